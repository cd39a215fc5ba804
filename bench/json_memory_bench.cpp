// Resident memory before, at the peak and after one large document: each scenario runs in
// a fresh copy of this process so that none inherits another's heap.
//
//   json_memory_bench            all scenarios
//   json_memory_bench NAME       one of: envelope_zeros string_zeros string_status
//                                string_status_read page gap_fill_page payload_zeros
//                                media_zeros nested_objects big_content other_event
//                                string_payload_zeros

#include <malloc.h>
#include <unistd.h>

#include <sys/wait.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "bench_fixture.hpp"
#include "broadcast.hpp"
#include "cursor.hpp"
#include "upstream.hpp"
#include "veldrune/dedup.hpp"
#include "veldrune/json.hpp"

namespace {

using namespace veldrune;

constexpr std::size_t MiB = 1024 * 1024;

// VmRSS or VmHWM in MiB.
double status_mib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
    return -1;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string zeros(std::size_t bytes) {
    std::string out = "[0";
    out.reserve(bytes + 2);
    while (out.size() + 3 <= bytes) out += ",0";
    out += ']';
    return out;
}

// A status whose content is a paragraph of `bytes` letters, as a string payload.
std::string string_payload_envelope(std::size_t bytes) {
    std::string status = read_status_fixture();
    const std::string key = "\"content\":\"";
    auto at = status.find(key) + key.size();
    auto end = status.find("\",\"reblog\"", at);
    std::string content = "<p>";
    content.append(bytes, 'a');
    content += "</p>";
    status.replace(at, end - at, content);
    std::string out = R"({"stream":["public"],"event":"update","payload":)";
    json::write_string(out, status);
    out += '}';
    return out;
}

// A public-timeline page: the typical status again and again, each with its own id.
std::string page(std::size_t bytes) {
    const std::string status = read_status_fixture();
    std::string out = "[";
    out.reserve(bytes + status.size());
    for (std::size_t i = 0; out.size() + status.size() + 1 < bytes; ++i) {
        if (i > 0) out += ',';
        std::string s = status;
        s.replace(s.find("113581726382711045"), 18, std::to_string(100000000000000000 + i));
        out += s;
    }
    out += ']';
    return out;
}

struct Ctx {
    UpstreamCtx ctx;
    broadcast::Receiver rx;
    Ctx() {
        ctx.instance.host = "mastodon.social";
        ctx.dedup = Dedup::create(1000, 0.01, 21600).value();
        ctx.cursor = std::make_shared<Cursor>("/nonexistent/cursor.json", CursorMap{});
        ctx.tx = broadcast::channel(16);
        ctx.connected = std::make_shared<std::atomic<std::uint64_t>>(0);
        ctx.software = SourceSoftware::Mastodon;
        rx = ctx.tx.subscribe();
    }
};

// An update envelope around a payload object with one member of about `bytes` bytes.
std::string object_payload(std::string_view member, std::string value) {
    std::string out = R"({"event":"update","payload":{"id":"1","url":"https://a.example/1",)";
    out += R"("account":{"acct":"a"},")";
    out += member;
    out += "\":";
    out += value;
    out += "}}";
    return out;
}

std::string tiny_objects(std::size_t bytes) {
    std::string out = "[{}";
    out.reserve(bytes + 4);
    while (out.size() + 4 <= bytes) out += ",{}";
    out += ']';
    return out;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int run(std::string_view name) {
    Ctx c;
    // Warm the reader and the logger so that their first-use costs are not counted.
    upstream::handle_envelope(c.ctx, R"({"event":"update","payload":{}})");

    std::string doc;
    if (name == "envelope_zeros") {
        doc = zeros(60 * MiB);
    } else if (name == "string_zeros") {
        doc = R"({"stream":["public"],"event":"update","payload":)";
        json::write_string(doc, zeros(30 * MiB));
        doc += '}';
    } else if (name == "string_status") {
        doc = string_payload_envelope(30 * MiB);
    } else if (name == "string_status_read") {
        doc = string_payload_envelope(30 * MiB);
    } else if (name == "payload_zeros") {
        doc = R"({"event":"update","payload":)" + zeros(60 * MiB) + "}";
    } else if (name == "string_payload_zeros") {
        doc = R"({"event":"update","payload":)";
        json::write_string(doc, zeros(60 * MiB));
        doc += '}';
    } else if (name == "media_zeros") {
        doc = object_payload("media_attachments", zeros(60 * MiB));
    } else if (name == "nested_objects") {
        doc = object_payload("tags", tiny_objects(60 * MiB));
    } else if (name == "big_content") {
        std::string content = "\"<p>";
        content.append(60 * MiB, 'a');
        content += "</p>\"";
        doc = object_payload("content", std::move(content));
    } else if (name == "other_event") {
        doc = R"({"event":"notification","payload":)" + zeros(60 * MiB) + "}";
    } else if (name == "page" || name == "gap_fill_page") {
        doc = page(60 * MiB);
    } else {
        std::fprintf(stderr, "unknown scenario %.*s\n", int(name.size()), name.data());
        return 2;
    }
    reset_peak();
    double before = status_mib("VmRSS:");
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    if (name == "gap_fill_page") {
        // The body as the gap fill hands it on: read, and every status sent down the road.
        auto next = upstream::handle_page(c.ctx, doc);
        if (!next) std::fprintf(stderr, "page refused: %s\n", next.error().c_str());
    } else if (name == "page") {
        auto v = json::parse(doc);
        if (!v) std::fprintf(stderr, "page refused: %s\n", v.error().message.c_str());
    } else if (name == "string_status_read") {
        // The reader's share of string_status: the envelope, then the payload inside it.
        auto envelope = json::parse(doc);
        auto payload = json::parse(*envelope->find("payload")->as_string());
        if (!payload) std::fprintf(stderr, "payload refused\n");
    } else {
        upstream::handle_envelope(c.ctx, doc);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = cpu_seconds() - cpu_start;
    double peak = status_mib("VmHWM:");
    double after = status_mib("VmRSS:");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double later = status_mib("VmRSS:");
    malloc_trim(0);
    double trimmed = status_mib("VmRSS:");
    // The document itself is the caller's and stays resident throughout.
    std::printf(
        "%-15s %6.1f MiB document: before %7.1f MiB, peak %7.1f MiB (+%.1f, %.1fx), after %7.1f "
        "MiB (+%.1f), 3 s later +%.1f; %.1f MiB after malloc_trim; %.2f s wall, %.2f s CPU\n",
        std::string(name).c_str(), double(doc.size()) / MiB, before, peak, peak - before,
        (peak - before) / (double(doc.size()) / MiB), after, after - before, later - before,
        trimmed, wall, cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) return run(argv[1]);
    int status = 0;
    for (const char* name :
         {"envelope_zeros", "string_zeros", "string_status", "string_status_read", "page",
          "gap_fill_page", "payload_zeros", "string_payload_zeros", "media_zeros", "nested_objects",
          "big_content", "other_event"}) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", argv[0], name, static_cast<char*>(nullptr));
            _exit(127);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
    }
    return status;
}
