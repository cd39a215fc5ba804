// "/metrics" with 1,000 `instance` values in every labelled family: the exposition alone
// and a whole request over loopback; and the per-update child lookup.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "metrics.hpp"

namespace {

using namespace veldrune;

constexpr int INSTANCES = 1000;

std::vector<std::string> hosts() {
    std::vector<std::string> out;
    for (int i = 0; i < INSTANCES; ++i) out.push_back("instance-" + std::to_string(i) + ".example");
    return out;
}

void populate() {
    static bool done = false;
    if (done) return;
    done = true;
    for (const auto& h : hosts()) {
        metrics::INSTANCE_CONNECTED.with({h}).set(1);
        metrics::INSTANCE_SOFTWARE.with({h, "mastodon"}).set(1);
        metrics::EVENTS_RECEIVED_TOTAL.with({h}).inc(123456);
        metrics::INSTANCE_DROPPED_TOTAL.with({h, "non_utf8_binary"}).inc(3);
        metrics::PARSE_ERRORS_TOTAL.with({h, "normalize"}).inc(7);
        metrics::INSTANCE_RECONNECTS_TOTAL.with({h}).inc(2);
        metrics::INSTANCE_LAG_SECONDS.with({h}).set(4);
    }
    metrics::EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).inc(11);
    metrics::EVENTS_EMITTED_TOTAL.inc(99);
    metrics::EVENTS_DEDUPED_TOTAL.inc(5);
    metrics::DEDUP_BLOOM_FILL_PERMILLE.set(250);
}

void BM_Exposition(benchmark::State& state) {
    populate();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = metrics::exposition();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition)->Unit(benchmark::kMillisecond);

// One GET "/metrics" on a kept-alive loopback connection, read to its last byte.
void BM_MetricsRequest(benchmark::State& state) {
    populate();
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    auto connected = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto port = metrics::serve(io, SocketAddress{"127.0.0.1", 0, false}, connected);
    if (!port) {
        state.SkipWithError(port.error().display().c_str());
        return;
    }
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("connect failed");
    } else {
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
        std::string buf(1 << 20, '\0');
        std::size_t answer_bytes = 0;
        for (auto _ : state) {
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
            std::size_t have = 0, want = 0;
            for (;;) {
                auto n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
                if (n <= 0) break;
                have += static_cast<std::size_t>(n);
                if (want == 0) {
                    std::string_view head(buf.data(), have);
                    auto end = head.find("\r\n\r\n");
                    auto at = head.find("Content-Length: ");
                    if (end == std::string_view::npos || at == std::string_view::npos) continue;
                    want = end + 4 + std::strtoul(buf.data() + at + 16, nullptr, 10);
                    if (want > buf.size()) buf.resize(want);
                }
                if (have >= want) break;
            }
            answer_bytes = have;
        }
        state.counters["bytes"] = static_cast<double>(answer_bytes);
    }
    ::close(fd);
    io.stop();
    for (auto& t : runners) t.join();
}
BENCHMARK(BM_MetricsRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The live path's update: a labelled child found again by its value.
void BM_LabelledIncrement(benchmark::State& state) {
    populate();
    const std::string host = "instance-500.example";
    for (auto _ : state) metrics::EVENTS_RECEIVED_TOTAL.with({host}).inc();
}
BENCHMARK(BM_LabelledIncrement)->ThreadRange(1, 2);

}  // namespace

BENCHMARK_MAIN();
