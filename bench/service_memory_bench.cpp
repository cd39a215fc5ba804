// The running service under large messages, as an operator sees it: resident memory
// above idle at the peak and 3 s later, the time to handle, and how long another
// instance's events wait meanwhile. The service runs pinned to two CPUs (VELDRUNE_BENCH_CPUS,
// default "2,3"), the local instances and the client on the others.
//
//   service_memory_bench [one|eight|burst]...   default: all three, each in a fresh service
//
// VELDRUNE_BENCH_BINARY runs another build of the service (an older one, to compare).
// VELDRUNE_BENCH_ENV="NAME=VALUE ..." is set for the service alone (LD_PRELOAD of another
// allocator, MALLOC_* or GLIBC_TUNABLES settings), so that the allocators can be compared.
//
// - one: a 60 MiB `{"event":"update","payload":[0,0,...]}` then a normal status on the same
//   connection; "handled" runs from the last byte sent to the status's frame;
// - eight: eight instances send such a message at once, each followed by a status;
//   "handled" runs from the start to the last of the eight statuses;
// - burst: 300 statuses of 900 KB of text, all sent while the client does not read, then
//   read by it; then the client leaves.
// In each, a further instance sends a status every 20 ms; its delay is from the moment
// it is sent to its frame.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.hpp"
#include "test_ca.hpp"
#include "test_instance.hpp"
#include "veldrune/json.hpp"

namespace {

using namespace veldrune::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// VmRSS or VmHWM of a process, in MiB.
double status_mib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
    return -1;
}

void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

std::string status_json(const std::string& id, const std::string& content) {
    return R"({"id":")" + id +
           R"(","created_at":"2026-12-15T10:00:00.000Z","url":"https://a.example/@ann/)" + id +
           R"(","account":{"acct":"ann"},"content":")" + content +
           R"(","visibility":"public","sensitive":false,"spoiler_text":""})";
}

std::string envelope(const std::string& payload) {
    std::string out = R"({"stream":["public"],"event":"update","payload":)";
    veldrune::json::write_string(out, payload);
    return out + "}";
}

std::string large_non_object_envelope() {
    std::string out = R"({"event":"update","payload":[0)";
    out.reserve(60 * MiB + 8);
    while (out.size() + 4 < 60 * MiB) out += ",0";
    return out + "]}";
}

// The socket client: records when each event id arrived.
class Client {
  public:
    explicit Client(const std::filesystem::path& sock) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        ok_ = TestInstance::wait_until(
            [&] { return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; },
            30s);
        if (ok_) reader_ = std::thread([this] { read_all(); });
    }
    ~Client() { leave(); }
    bool ok() const { return ok_; }
    // While paused, frames wait in the service.
    void pause(bool on) { paused_ = on; }
    void leave() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
        fd_ = -1;
    }
    std::optional<Clock::time_point> arrival(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = arrivals_.find(id);
        if (it == arrivals_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return arrivals_.size();
    }

  private:
    void read_all() {
        std::vector<char> buf(2 * MiB);
        for (;;) {
            while (paused_) std::this_thread::sleep_for(1ms);
            char header[4];
            if (!read_exact(fd_, header, 4)) return;
            std::uint32_t n;
            std::memcpy(&n, header, 4);
            if (n > buf.size() || !read_exact(fd_, buf.data(), n)) return;
            auto v = veldrune::json::parse(std::string_view(buf.data(), n));
            const std::string* id = v ? v->find("id")->as_string() : nullptr;
            std::lock_guard lock(mutex_);
            if (id) arrivals_[*id] = Clock::now();
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> paused_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> arrivals_;
};

// An instance that sends a small status every 20 ms once released, and remembers when.
struct Ticker {
    std::mutex mutex;
    std::map<std::string, Clock::time_point> sent;
    WsScript script() {
        WsScript s;
        s.generator = [this](std::size_t step, std::size_t) -> std::optional<WsAction> {
            if (step == 0) return WsAction::hold();
            if (step % 2 == 1) return WsAction::wait(20ms);
            const std::string id = std::to_string(900000 + step / 2);
            std::lock_guard lock(mutex);
            sent[id] = Clock::now();
            return WsAction::text(envelope(status_json(id, "<p>tick</p>")));
        };
        return s;
    }
    // The longest wait of a status sent in [from, to]; -1 for one that never came.
    double worst_delay(Client& client, Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mutex);
        double worst = 0;
        for (const auto& [id, at] : sent) {
            if (at < from || at > to) continue;
            auto got = client.arrival(id);
            if (!got) return -1;
            worst = std::max(worst, std::chrono::duration<double>(*got - at).count());
        }
        return worst;
    }
};

struct Service {
    pid_t pid = -1;
    std::filesystem::path dir;
    ~Service() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
};

void start(Service& s, const std::vector<const TestInstance*>& ups) {
    s.dir = std::filesystem::temp_directory_path() /
            ("veldrune-memory-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(s.dir);
    {
        std::ofstream cfg(s.dir / "c.toml");
        cfg << "[translator]\nipc_socket_path = \"" << (s.dir / "events.sock").string()
            << "\"\ncursor_path = \"" << (s.dir / "cursor.json").string()
            << "\"\n[translator.metrics]\nbind = \"127.0.0.1:0\"\n";
        for (const auto* up : ups) {
            cfg << "[[translator.instances]]\nhost = \"" << up->host()
                << "\"\naccess_token = \"t\"\nsoftware_hint = \"mastodon\"\n";
        }
    }
    const char* cpus = std::getenv("VELDRUNE_BENCH_CPUS");
    const std::string pin = cpus ? cpus : "2,3";
    std::vector<std::string> extra_env;
    if (const char* env = std::getenv("VELDRUNE_BENCH_ENV")) {
        std::istringstream in(env);
        for (std::string kv; in >> kv;) extra_env.push_back(kv);
    }
    s.pid = ::fork();
    if (s.pid == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::setenv("SSL_CERT_FILE", shared_test_ca()->ca_file().c_str(), 1);
        ::setenv("VELDRUNE_LOG", "warn", 1);
        for (const auto& kv : extra_env) ::putenv(const_cast<char*>(kv.c_str()));
        const std::string config = (s.dir / "c.toml").string();
        const char* other_binary = std::getenv("VELDRUNE_BENCH_BINARY");
        const char* binary = other_binary ? other_binary : VELDRUNE_BINARY;
        ::execl("/usr/bin/taskset", "taskset", "-c", pin.c_str(), binary, "--config",
                config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

bool wait_open(const std::vector<TestInstance*>& ups) {
    for (auto* up : ups) {
        if (!TestInstance::wait_until([&] { return up->ws_open() == 1; }, 30s)) return false;
    }
    return true;
}

// After a connection settles: what the service holds with nothing to do.
double idle_rss(pid_t pid) {
    std::this_thread::sleep_for(1s);
    return status_mib(pid, "VmRSS:");
}

int large_messages(std::size_t senders) {
    const std::string large = large_non_object_envelope();
    std::vector<std::unique_ptr<TestInstance>> busy;
    for (std::size_t k = 0; k < senders; ++k) {
        auto up = std::make_unique<TestInstance>();
        up->route("/api/v2/instance", HttpReply::status_only(404));
        up->push_ws(WsScript{{WsAction::hold(), WsAction::text(large),
                              WsAction::text(envelope(status_json(std::to_string(100 + k),
                                                                  "<p>after the large one</p>"))),
                              WsAction::hold()}});
        busy.push_back(std::move(up));
    }
    TestInstance other;
    other.route("/api/v2/instance", HttpReply::status_only(404));
    Ticker ticker;
    other.push_ws(ticker.script());

    std::vector<const TestInstance*> all;
    std::vector<TestInstance*> open;
    for (auto& up : busy) {
        all.push_back(up.get());
        open.push_back(up.get());
    }
    all.push_back(&other);
    open.push_back(&other);
    Service service;
    start(service, all);
    Client client(service.dir / "events.sock");
    if (!client.ok() || !wait_open(open)) {
        std::fprintf(stderr, "service did not come up\n");
        return 1;
    }
    other.release();
    const double idle = idle_rss(service.pid);
    reset_peak(service.pid);

    const auto start_at = Clock::now();
    for (auto& up : busy) up->release();
    Clock::time_point last_sent = start_at;
    if (senders == 1) {
        TestInstance::wait_until([&] { return busy[0]->ws_messages_sent() >= 1; }, 60s);
        last_sent = Clock::now();
    }
    bool all_came = TestInstance::wait_until(
        [&] {
            for (std::size_t k = 0; k < senders; ++k) {
                if (!client.arrival(std::to_string(100 + k))) return false;
            }
            return true;
        },
        120s);
    Clock::time_point done_at = start_at;
    for (std::size_t k = 0; k < senders; ++k) {
        if (auto at = client.arrival(std::to_string(100 + k))) done_at = std::max(done_at, *at);
    }
    const double handled = std::chrono::duration<double>(done_at - last_sent).count();
    const double peak = status_mib(service.pid, "VmHWM:");
    // The other instance's statuses sent while the large ones were on their way.
    std::this_thread::sleep_for(200ms);
    const double worst = ticker.worst_delay(client, start_at, done_at);
    std::this_thread::sleep_for(3s);
    const double later = status_mib(service.pid, "VmRSS:");
    std::printf(
        "%s: %zu x %.0f MiB message%s: idle %.1f MiB, peak +%.1f MiB (%.1fx one message), 3 s "
        "later +%.1f MiB; handled in %.2f s%s; other instance's longest wait %.2f s\n",
        senders == 1 ? "one" : "eight", senders, double(large.size()) / MiB,
        senders == 1 ? "" : "s", idle, peak - idle, (peak - idle) / (double(large.size()) / MiB),
        later - idle, handled, all_came ? "" : " (NOT ALL ARRIVED)", worst);
    return all_came ? 0 : 1;
}

int burst() {
    constexpr std::size_t EVENTS = 300;
    std::string content = "<p>";
    content.append(900 * 1000, 'a');
    content += "</p>";
    TestInstance up;
    up.route("/api/v2/instance", HttpReply::status_only(404));
    WsScript script;
    script.generator = [&content](std::size_t step, std::size_t) -> std::optional<WsAction> {
        if (step == 0) return WsAction::hold();
        if (step <= EVENTS)
            return WsAction::text(envelope(status_json(std::to_string(step), content)));
        return WsAction::hold();
    };
    up.push_ws(std::move(script));
    TestInstance other;
    other.route("/api/v2/instance", HttpReply::status_only(404));
    Ticker ticker;
    other.push_ws(ticker.script());

    Service service;
    start(service, {&up, &other});
    auto client = std::make_unique<Client>(service.dir / "events.sock");
    if (!client->ok() || !wait_open({&up, &other})) {
        std::fprintf(stderr, "service did not come up\n");
        return 1;
    }
    other.release();
    const double idle = idle_rss(service.pid);
    reset_peak(service.pid);
    // The client reads only once the whole burst is in the service.
    client->pause(true);
    const auto start_at = Clock::now();
    up.release();
    TestInstance::wait_until([&] { return up.ws_messages_sent() == EVENTS; }, 120s);
    std::this_thread::sleep_for(500ms);
    client->pause(false);
    bool all_came = TestInstance::wait_until(
        [&] { return client->arrival(std::to_string(EVENTS)).has_value(); }, 120s);
    const double took = seconds_since(start_at);
    const double peak = status_mib(service.pid, "VmHWM:");
    client->leave();
    std::this_thread::sleep_for(3s);
    const double later = status_mib(service.pid, "VmRSS:");
    std::printf(
        "burst: %zu events of %.0f KB, read by a client once all were sent, which then left: "
        "idle %.1f MiB, peak +%.1f MiB, 3 s after it left +%.1f MiB; %.2f s%s\n",
        EVENTS, double(content.size()) / 1000, idle, peak - idle, later - idle, took,
        all_came ? "" : " (NOT ALL ARRIVED)");
    return all_came ? 0 : 1;
}

int run(std::string_view name) {
    if (name == "one") return large_messages(1);
    if (name == "eight") return large_messages(8);
    if (name == "burst") return burst();
    std::fprintf(stderr, "unknown scenario %.*s\n", int(name.size()), name.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    if (argc == 1) {
        for (const char* name : {"one", "eight", "burst"}) status |= run(name);
        return status;
    }
    for (int i = 1; i < argc; ++i) status |= run(argv[i]);
    return status;
}
