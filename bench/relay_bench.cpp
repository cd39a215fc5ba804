// The relay from the broadcast channel to a Unix-socket client: 1 KB events, the
// service side on one io_context thread, one client reading as fast as it can; and the
// channel's own cost per event.
//
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRUNE_BENCH=ON
//   cmake --build build-rel --target relay_bench && build-rel/bin/relay_bench

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "broadcast.hpp"
#include "ipc_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace veldrune;

constexpr std::size_t EVENT_BYTES = 1024;
constexpr std::size_t CAPACITY = 16384;

// Reads frames until the stream ends, counting whole frames as they complete.
void read_frames(int fd, std::atomic<std::uint64_t>& frames) {
    std::vector<char> buf(1 << 18);
    std::size_t have = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
        std::size_t pos = 0;
        std::uint64_t done = 0;
        while (have - pos >= 4) {
            std::uint32_t len;
            std::memcpy(&len, buf.data() + pos, 4);  // little-endian host
            if (have - pos - 4 < len) break;
            pos += 4 + len;
            ++done;
        }
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
        frames.fetch_add(done, std::memory_order_release);
    }
}

void BM_RelayToUnixSocketClient(benchmark::State& state) {
    char tmpl[] = "/tmp/veldrune-relay-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path dir = tmpl;
    const auto path = dir / "events.sock";

    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    auto tx = broadcast::channel(CAPACITY);
    if (!ipc_server::serve(io, path, tx)) {
        state.SkipWithError("serve failed");
        return;
    }
    std::thread service([&] { io.run(); });

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("connect failed");
        io.stop();
        service.join();
        return;
    }
    std::atomic<std::uint64_t> received{0};
    std::thread client([&] { read_frames(fd, received); });
    while (tx.receiver_count() == 0) std::this_thread::yield();

    // One shared buffer: the channel and the relay never copy an event's bytes.
    const auto payload = std::make_shared<const std::string>(EVENT_BYTES, 'e');
    const std::uint64_t batch = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const std::uint64_t target = sent + batch;
        while (sent < target) {
            // Stay well inside the channel's capacity, so that nothing is lost to a lag
            // and every event counted was delivered.
            if (sent - received.load(std::memory_order_acquire) < CAPACITY / 2) {
                tx.send(payload);
                ++sent;
            } else {
                std::this_thread::yield();
            }
        }
        while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * (EVENT_BYTES + 4)));

    ::shutdown(fd, SHUT_RDWR);
    client.join();
    ::close(fd);
    io.stop();
    service.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RelayToUnixSocketClient)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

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
