// veldrune-test-instance: a Mastodon-like instance on loopback for running the service
// locally. It serves NodeInfo, the instance document (pointing at its own wss streaming
// URL) and an empty public timeline over HTTPS, and streams sample statuses over WSS:
// every connection begins with the same pinned status (a duplicate from the second
// connection on), then rounds of a new status, a boost, an edit and a delete, and ends
// with a Close frame after a few rounds, so the service reconnects and fills its gap.
//
//   veldrune-test-instance --port 8443 --ca-file /tmp/veldrune-ca.pem
//   SSL_CERT_FILE=/tmp/veldrune-ca.pem veldrune-translator --config ...  (host "localhost:8443")

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "test_ca.hpp"
#include "test_instance.hpp"
#include "veldrune/json.hpp"

namespace {

using namespace veldrune::test;

// Trailing newlines and carriage returns are stripped, so a fixture's final line break never ends
// up in a served document or after a substituted template.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Searching resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Formats the current time as UTC with millisecond precision, ending in Z. gmtime_r keeps the
// result independent of the local time zone, and the milliseconds come from the same clock reading
// as the seconds.
std::string now_rfc3339() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count()));
    return buf;
}

// The envelope as the servers send it: the payload as a JSON string.
std::string envelope(const std::string& event, const std::string& payload) {
    // `event` is inserted without escaping, so it must not contain a quote or a backslash.
    std::string out = R"({"stream":["public"],"event":")" + event + R"(","payload":)";
    veldrune::json::write_string(out, payload);
    out += "}";
    return out;
}

struct Samples {
    std::string host;
    std::string create, boost, edit, duplicate;

    // {{REBLOG_ID}} becomes id + 1, so a status and the one it carries take adjacent ids.
    // {{CREATED_AT}} is stamped when the message is built, not when the template was read.
    std::string fill(const std::string& tmpl, std::uint64_t id, std::uint64_t round) const {
        std::string s = replace_all(tmpl, "{{HOST}}", host);
        s = replace_all(s, "{{ID}}", std::to_string(id));
        s = replace_all(s, "{{REBLOG_ID}}", std::to_string(id + 1));
        s = replace_all(s, "{{ROUND}}", std::to_string(round));
        return replace_all(s, "{{CREATED_AT}}", now_rfc3339());
    }
};

// Set by the SIGINT and SIGTERM handlers; main checks it every 100 ms and then leaves the try
// block.
std::atomic<bool> stop_requested{false};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"A local Mastodon-like instance on 127.0.0.1 for trying veldrune-translator"};
    std::uint16_t port = 8443;
    std::filesystem::path ca_file = "veldrune-test-ca.pem";
    std::filesystem::path fixtures =
        std::filesystem::path(VELDRUNE_SOURCE_DIR) / "tests" / "fixtures" / "local_instance";
    unsigned interval_ms = 1500;
    unsigned rounds = 3;
    app.add_option("--port", port, "TCP port of HTTPS and WSS on 127.0.0.1 (0: any)")
        ->capture_default_str();
    app.add_option("--ca-file", ca_file, "Where to write the CA certificate to trust")
        ->capture_default_str();
    app.add_option("--fixtures", fixtures, "Directory of the sample documents")
        ->capture_default_str();
    app.add_option("--interval-ms", interval_ms, "Pause between two streamed messages")
        ->capture_default_str();
    app.add_option("--rounds", rounds, "Rounds of statuses per connection before a Close frame")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // On a parse error or --help, CLI11_PARSE returns from main with the parser's exit code before
    // anything is served.
    CLI11_PARSE(app, argc, argv);

    try {
        TestInstance::Options options;
        options.port = port;
        TestInstance up(options);
        up.ca().write_ca(ca_file);
        const std::string host = up.host();

        // Every served document has {{HOST}} replaced by this instance's own host, so the URLs
        // inside it point back here.
        auto doc = [&](const char* name) {
            return replace_all(read_text(fixtures / name), "{{HOST}}", host);
        };
        up.route("/.well-known/nodeinfo", HttpReply::json(doc("nodeinfo_links.json")));
        up.route("/nodeinfo/2.0", HttpReply::json(doc("nodeinfo.json")));
        up.route("/api/v2/instance", HttpReply::json(doc("instance.json")));
        // The public timeline is always an empty array, whatever the query.
        up.route("/api/v1/timelines/public", HttpReply::json("[]"));

        // Held through a shared_ptr so that the generator, which captures it by value, shares a
        // single set of templates.
        auto samples = std::make_shared<Samples>();
        samples->host = host;
        samples->create = read_text(fixtures / "create.json");
        samples->boost = read_text(fixtures / "boost.json");
        samples->edit = read_text(fixtures / "edit.json");
        samples->duplicate = read_text(fixtures / "duplicate.json");

        // Fresh ids in every round of every connection, above those of earlier runs.
        const std::uint64_t base =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count())
            << 16;
        const std::chrono::milliseconds pause(interval_ms);
        WsScript script;
        script.generator = [samples, base, pause, rounds](
                               std::size_t step,
                               std::size_t connection) -> std::optional<WsAction> {
            // Even steps send, odd steps wait.
            if (step % 2 == 1) return WsAction::wait(pause);
            // Step 2k sends message k. Step 0 is the pinned duplicate, and steps 2, 4, 6 and 8
            // carry the first round's create, boost, edit and delete.
            std::size_t msg = step / 2;
            if (msg == 0) {
                // Id 0 and round 0 are used on every connection, so from the second connection on
                // the service receives a status it has already seen.
                return WsAction::text(envelope("update", samples->fill(samples->duplicate, 0, 0)));
            }
            std::size_t round = (msg - 1) / 4;
            // With rounds = 3, messages 1 to 12 fill the rounds and message 13, which is step 26,
            // is the Close frame.
            if (round >= rounds) return WsAction::close(1000, "see you soon");
            // Ids advance by 10 per round and 10000 per connection above base, which is the
            // current millisecond shifted left by 16 bits. For example, connection 1, round 2
            // gives base + 10020. The offsets of the create, boost and edit (+0, +2 and +4, with
            // reblog ids +1, +3 and +5) stay inside that step of 10.
            std::uint64_t created = base + (connection * 1000 + round) * 10;
            switch ((msg - 1) % 4) {
                case 0:
                    return WsAction::text(
                        envelope("update", samples->fill(samples->create, created, round)));
                case 1:
                    return WsAction::text(
                        envelope("update", samples->fill(samples->boost, created + 2, round)));
                case 2:
                    return WsAction::text(envelope(
                        "status.update", samples->fill(samples->edit, created + 4, round)));
                default:
                    // The delete names this round's created status; its payload is the bare id as
                    // a JSON string.
                    return WsAction::text(envelope("delete", std::to_string(created)));
            }
        };
        up.set_ws_default(std::move(script));

        // The handlers only set the flag, and all shutdown work happens on the main thread.
        std::signal(SIGINT, [](int) { stop_requested = true; });
        std::signal(SIGTERM, [](int) { stop_requested = true; });
        std::cout << "veldrune-test-instance listening on https://" << host
                  << " (CA certificate in " << ca_file.string() << ")" << std::endl;
        while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const std::exception& e) {
        std::cerr << "veldrune-test-instance: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
