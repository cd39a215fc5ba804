// The whole service: local instances stream update envelopes over WSS as fast as the
// service reads them, and one socket client reads every frame. Reports events per
// second, the service's CPU time per event and how that time spread over its threads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

// utime + stime of every thread of a process, in clock ticks, by thread id and name.
std::map<std::string, unsigned long long> thread_ticks(pid_t pid) {
    std::map<std::string, unsigned long long> out;
    const auto task = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(task, ec)) {
        auto stat = read_text(t.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        unsigned long long ticks = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stoull(field);
        }
        auto name = read_text(t.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        out[t.path().filename().string() + " " + name] = ticks;
    }
    return out;
}

// `instances` local instances stream `per_instance` update envelopes each, all at once,
// to one service; one socket client reads every frame. The statuses are distinct over all
// instances, except that with `half_repeated` every second envelope repeats the one
// before it, as another instance's copy of the same status would: only the first of each
// pair becomes a frame. Besides the rates, reports how the service's CPU time spread over
// its threads: each thread's share as the label, the busiest thread's share, and the
// number of threads that had at least a tenth of it.
void run_end_to_end(benchmark::State& state, std::size_t instances, std::size_t per_instance,
                    bool half_repeated) {
    const std::size_t events = per_instance * instances;
    auto status = read_text(std::filesystem::path(VELDRUNE_SOURCE_DIR) /
                            "tests/fixtures/mastodon_status.json");
    while (!status.empty() && status.back() == '\n') status.pop_back();

    std::vector<std::string> envelopes;
    envelopes.reserve(events);
    for (std::size_t i = 0; i < events; ++i) {
        if (half_repeated && i % 2 == 1) {
            envelopes.push_back(envelopes.back());
            continue;
        }
        std::string s = status;
        auto id = std::to_string(200000000000000000ull + i);
        for (std::size_t at = s.find("113581726382711045"); at != std::string::npos;
             at = s.find("113581726382711045", at + id.size())) {
            s.replace(at, 18, id);
        }
        std::string env = R"({"stream":["public"],"event":"update","payload":)";
        veldrune::json::write_string(env, s);
        envelopes.push_back(env + "}");
    }

    for (auto _ : state) {
        std::vector<std::unique_ptr<TestInstance>> ups;
        for (std::size_t k = 0; k < instances; ++k) {
            auto up = std::make_unique<TestInstance>();
            up->route("/api/v2/instance", HttpReply::status_only(404));
            WsScript script;
            script.generator = [&envelopes, k, per_instance](
                                   std::size_t step, std::size_t) -> std::optional<WsAction> {
                if (step == 0) return WsAction::hold();  // until the client is connected
                if (step <= per_instance)
                    return WsAction::text(envelopes[k * per_instance + step - 1]);
                return WsAction::hold();
            };
            up->push_ws(std::move(script));
            ups.push_back(std::move(up));
        }

        auto dir = std::filesystem::temp_directory_path() /
                   ("veldrune-e2e-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        auto sock = dir / "events.sock";
        {
            std::ofstream cfg(dir / "c.toml");
            cfg << "[translator]\nipc_socket_path = \"" << sock.string() << "\"\ncursor_path = \""
                << (dir / "cursor.json").string()
                << "\"\n[translator.metrics]\nbind = \"127.0.0.1:0\"\n";
            for (const auto& up : ups) {
                cfg << "[[translator.instances]]\nhost = \"" << up->host()
                    << "\"\naccess_token = \"t\"\nsoftware_hint = \"mastodon\"\n";
            }
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 1);
            ::setenv("SSL_CERT_FILE", shared_test_ca()->ca_file().c_str(), 1);
            ::setenv("VELDRUNE_LOG", "warn", 1);
            ::execl(VELDRUNE_BINARY, VELDRUNE_BINARY, "--config", (dir / "c.toml").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }

        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        bool ok = TestInstance::wait_until(
            [&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; });
        for (const auto& up : ups)
            ok = ok && TestInstance::wait_until([&] { return up->ws_open() == 1; });
        if (!ok) {
            state.SkipWithError("service did not come up");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }

        auto ticks_before = thread_ticks(pid);
        double cpu_before = cpu_seconds(pid);
        auto start = std::chrono::steady_clock::now();
        for (const auto& up : ups) up->release();
        std::vector<char> buf(1 << 21);
        std::size_t received = 0, bytes = 0;
        const std::size_t frames = half_repeated ? (events + 1) / 2 : events;
        while (received < frames) {
            char header[4];
            if (!read_exact(fd, header, 4)) break;
            std::uint32_t n;
            std::memcpy(&n, header, 4);
            if (!read_exact(fd, buf.data(), n)) break;
            ++received;
            bytes += n + 4;
        }
        auto elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = cpu_seconds(pid) - cpu_before;

        std::vector<double> spent;
        std::vector<std::pair<double, std::string>> named;
        double total = 0;
        for (const auto& [tid, ticks] : thread_ticks(pid)) {
            auto was = ticks_before.count(tid) ? ticks_before[tid] : 0;
            spent.push_back(static_cast<double>(ticks - was));
            named.emplace_back(spent.back(), tid.substr(tid.find(' ') + 1));
            total += spent.back();
        }
        // The threads' shares of the service's CPU time, largest first.
        std::sort(named.rbegin(), named.rend());
        std::string label;
        for (const auto& [t, name] : named) {
            if (total <= 0 || t < 0.01 * total) continue;
            label += (label.empty() ? "" : " ") + name + "=" +
                     std::to_string(static_cast<int>(100 * t / total + 0.5)) + "%";
        }
        state.SetLabel(label);
        std::sort(spent.rbegin(), spent.rend());
        std::size_t busy = 0;
        for (double t : spent) busy += total > 0 && t >= 0.1 * spent.front() ? 1 : 0;

        state.SetIterationTime(elapsed);
        // Per envelope handled: a repeated one costs the service as much as it costs.
        const double handled =
            received == frames ? static_cast<double>(events) : static_cast<double>(received);
        state.counters["events_per_s"] = handled / elapsed;
        state.counters["service_cpu_us_per_event"] = cpu * 1e6 / handled;
        state.counters["received"] = static_cast<double>(received);
        state.counters["busiest_thread_share"] = total > 0 ? spent.front() / total : 0;
        state.counters["threads_over_tenth_of_busiest"] = static_cast<double>(busy);
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));

        ::close(fd);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
}

void BM_EndToEnd(benchmark::State& state) {
    run_end_to_end(state, 1, static_cast<std::size_t>(state.range(0)), false);
}
BENCHMARK(BM_EndToEnd)->Arg(50000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EndToEnd_HalfRepeated(benchmark::State& state) {
    run_end_to_end(state, 1, static_cast<std::size_t>(state.range(0)), true);
}
BENCHMARK(BM_EndToEnd_HalfRepeated)
    ->Arg(50000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Several instances at once: range(0) envelopes from each of range(1) instances.
void BM_EndToEndInstances(benchmark::State& state) {
    run_end_to_end(state, static_cast<std::size_t>(state.range(1)),
                   static_cast<std::size_t>(state.range(0)), false);
}
BENCHMARK(BM_EndToEndInstances)
    ->Args({50000, 1})
    ->Args({10000, 6})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
