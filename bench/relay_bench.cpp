// The relay from the broadcast channel to a Unix-socket client: 1 KB events, the
// service side on one io_context thread, one client reading as fast as it can; and the
// channel's own cost per event; and the relay fed at a steady rate.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRUNE_BENCH=ON
//   cmake --build build-rel --target relay_bench && build-rel/bin/relay_bench

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_process.hpp"
#include "broadcast.hpp"
#include "ipc_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace veldrune;

constexpr std::size_t EVENT_BYTES = 1024;
constexpr std::size_t CAPACITY = 16384;

// The service side on one io_context thread and one client reading every frame.
struct Rig {
    std::filesystem::path dir;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    broadcast::Sender tx = broadcast::channel(CAPACITY);
    std::thread service;
    int fd = -1;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> reads{0};
    std::thread client;

    // An error text, or nothing once the client is subscribed.
    const char* start() {
        char tmpl[] = "/tmp/veldrune-relay-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return "mkdtemp failed";
        dir = tmpl;
        const auto path = dir / "events.sock";
        if (!ipc_server::serve(io, path, tx)) return "serve failed";
        service = std::thread([this] { io.run(); });
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            return "connect failed";
        }
        client = std::thread([this] { count_frames(fd, std::size_t{1} << 18, received, &reads); });
        while (tx.receiver_count() == 0) std::this_thread::yield();
        return nullptr;
    }

    // CPU time of the service thread so far, in seconds.
    double service_cpu() {
        clockid_t clock;
        timespec ts{};
        if (pthread_getcpuclockid(service.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &ts) != 0) {
            return 0;
        }
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }

    ~Rig() {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (client.joinable()) client.join();
        if (fd >= 0) ::close(fd);
        io.stop();
        if (service.joinable()) service.join();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

void BM_RelayToUnixSocketClient(benchmark::State& state) {
    Rig rig;
    if (const char* error = rig.start()) {
        state.SkipWithError(error);
        return;
    }

    // One shared buffer: the channel and the relay never copy an event's bytes.
    const auto payload = std::make_shared<const std::string>(EVENT_BYTES, 'e');
    const std::uint64_t batch = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const std::uint64_t target = sent + batch;
        while (sent < target) {
            // Stay well inside the channel's capacity, so that nothing is lost to a lag
            // and every event counted was delivered.
            if (sent - rig.received.load(std::memory_order_acquire) < CAPACITY / 2) {
                rig.tx.send(payload);
                ++sent;
            } else {
                std::this_thread::yield();
            }
        }
        while (rig.received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * (EVENT_BYTES + 4)));
}
BENCHMARK(BM_RelayToUnixSocketClient)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Events one at a time at a steady rate (events per second), as an instance streaming
// at that rate sends them: what the relay costs its thread per event, what a send costs
// the sender (a send that finds the relay parked wakes it across threads), and how many
// reads the client needs per frame (one per write the relay makes, while it keeps up).
void BM_RelayPaced(benchmark::State& state) {
    Rig rig;
    if (const char* error = rig.start()) {
        state.SkipWithError(error);
        return;
    }
    const auto payload = std::make_shared<const std::string>(EVENT_BYTES, 'e');
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / state.range(0));
    constexpr std::uint64_t EVENTS = 50000;
    std::uint64_t sent = 0;
    double cpu = 0;
    std::chrono::nanoseconds sending{0};
    for (auto _ : state) {
        const double cpu_before = rig.service_cpu();
        const std::uint64_t reads_before = rig.reads.load();
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < EVENTS; ++i) {
            while (std::chrono::steady_clock::now() < next) {
            }
            next += gap;
            const auto t0 = std::chrono::steady_clock::now();
            rig.tx.send(payload);
            sending += std::chrono::steady_clock::now() - t0;
            ++sent;
        }
        while (rig.received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
        cpu += rig.service_cpu() - cpu_before;
        state.counters["client_reads_per_frame"] =
            static_cast<double>(rig.reads.load() - reads_before) / EVENTS;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.counters["relay_cpu_us_per_event"] = cpu * 1e6 / static_cast<double>(sent);
    state.counters["send_ns_per_event"] =
        static_cast<double>(sending.count()) / static_cast<double>(sent);
}
BENCHMARK(BM_RelayPaced)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The channel alone, on one thread: one send and one take per receiver, with 1 or 2
// receivers, as an instance task and the relay do for every event.
void BM_ChannelSendAndTake(benchmark::State& state) {
    auto tx = broadcast::channel(CAPACITY);
    std::vector<broadcast::Receiver> rx;
    for (std::int64_t i = 0; i < state.range(0); ++i) rx.push_back(tx.subscribe());
    for (auto _ : state) {
        tx.send(std::make_shared<const std::string>(EVENT_BYTES, 'e'));
        for (auto& r : rx) benchmark::DoNotOptimize(r.try_recv());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelSendAndTake)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
