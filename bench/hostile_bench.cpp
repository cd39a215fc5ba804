// Hostile peers: a socket client that never reads while large events stream in (memory
// above idle, drops counted), one that reads (nothing lost), and "/health" polled while
// idle and trickling HTTP connections come and go (polls answered within 1 s).
//
//   cmake --build build-rel --target hostile_bench && build-rel/bin/hostile_bench

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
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
#include "metrics.hpp"
#include "metrics_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace veldrune;
using Clock = std::chrono::steady_clock;

// The capacity passed to `broadcast::channel` for every Rig.
constexpr std::size_t CAPACITY = 16384;
constexpr std::size_t BIG_EVENT = 900 * 1000;
// At 900,000 bytes each, 3,000 events come to 2.7 GB sent to a client that is not reading.
constexpr std::uint64_t BIG_EVENTS = 3000;

// The second field of statm is the resident page count. For example, 25,600 pages of 4,096 bytes
// give 100 MiB. If the file cannot be read or parsed, the result is 0.
double rss_mib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// A process-wide counter that only grows, so callers take its value before a run and report the
// difference.
std::uint64_t lag_drops() {
    return metrics::EVENTS_DROPPED_TOTAL.with({"uds_subscriber_lagged"}).get();
}

// Reads frames until the stream ends; starts only once `go` is set.
void read_frames(int fd, const std::atomic<bool>& go, std::atomic<std::uint64_t>& frames) {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // 2 MiB must hold the largest frame. A 900,000-byte event plus its 4-byte prefix fits.
    count_frames(fd, std::size_t{1} << 21, frames);
}

// One IPC server runs on `io` in the `service` thread, and one connected client counts frames in
// `client`. `received` is the client's only output.
struct Rig {
    std::filesystem::path dir;
    asio::io_context io{1};
    // Keeps `io.run()` from returning while no handlers are queued, so the service thread lives
    // until the destructor stops `io`.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    broadcast::Sender tx = broadcast::channel(CAPACITY);
    std::thread service;
    int fd = -1;
    std::atomic<bool> reading{false};
    std::atomic<std::uint64_t> received{0};
    std::thread client;

    // Returns nullptr on success and otherwise a message; the Rig must not send before this
    // succeeds. It ends by waiting for the server to subscribe the accepted connection. Without
    // that wait, the first events could go out while no receiver exists.
    const char* start() {
        // `mkdtemp` fills in the X's of this writable array in place.
        char tmpl[] = "/tmp/veldrune-hostile-bench-XXXXXX";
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
        client = std::thread([this] { read_frames(fd, reading, received); });
        while (tx.receiver_count() == 0) std::this_thread::yield();
        return nullptr;
    }

    // Order matters. Setting `reading` lets the client leave its wait. `shutdown` then makes its
    // read end, so the join can finish. The descriptor is closed only after the join, so the
    // thread never reads a closed fd.
    ~Rig() {
        reading = true;
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (client.joinable()) client.join();
        if (fd >= 0) ::close(fd);
        io.stop();
        if (service.joinable()) service.join();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// 3,000 events of 900 KB, each its own allocation as the service makes them, to a client
// that reads nothing until all are sent; then it reads, so that every loss is reported.
void BM_NeverReadingClient(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig;
        if (const char* error = rig.start()) {
            state.SkipWithError(error);
            return;
        }
        const std::uint64_t drops_before = lag_drops();
        const double idle = rss_mib();
        double peak = idle;
        for (std::uint64_t i = 0; i < BIG_EVENTS; ++i) {
            rig.tx.send(std::make_shared<const std::string>(BIG_EVENT, 'e'));
            // RSS is sampled on every 50th send, 60 samples in all, to keep statm reads out of
            // most sends.
            if (i % 50 == 0) peak = std::max(peak, rss_mib());
        }
        peak = std::max(peak, rss_mib());
        // The client starts reading only now. The wait then lasts until every event is either
        // received or counted as a lag drop, or until 60 s have passed.
        rig.reading = true;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (rig.received.load() + (lag_drops() - drops_before) < BIG_EVENTS &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        state.counters["rss_above_idle_mib"] = peak - idle;
        state.counters["received"] = static_cast<double>(rig.received.load());
        state.counters["dropped_counted"] = static_cast<double>(lag_drops() - drops_before);
    }
}
BENCHMARK(BM_NeverReadingClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 events of 900 KB (900 MB, several times any byte bound) to a reading client, sent
// whenever fewer than 16 are in flight: nothing may be lost.
void BM_ReadingClient(benchmark::State& state) {
    constexpr std::uint64_t EVENTS = 1000;
    for (auto _ : state) {
        Rig rig;
        if (const char* error = rig.start()) {
            state.SkipWithError(error);
            return;
        }
        rig.reading = true;
        const std::uint64_t drops_before = lag_drops();
        const double idle = rss_mib();
        double peak = idle;
        for (std::uint64_t sent = 0; sent < EVENTS;) {
            // `sent - received` is the number in flight. With at most 16, no more than about 14.4
            // MB is unread at a time. The acquire load pairs with the release add in
            // `count_frames`.
            if (sent - rig.received.load(std::memory_order_acquire) < 16) {
                rig.tx.send(std::make_shared<const std::string>(BIG_EVENT, 'e'));
                ++sent;
                if (sent % 50 == 0) peak = std::max(peak, rss_mib());
            } else {
                std::this_thread::yield();
            }
        }
        // Drains the last events still in flight after the final send.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (rig.received.load() + (lag_drops() - drops_before) < EVENTS &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.counters["lost"] = static_cast<double>(EVENTS - rig.received.load());
        state.counters["dropped_counted"] = static_cast<double>(lag_drops() - drops_before);
        state.counters["rss_above_idle_mib"] = peak - idle;
    }
}
BENCHMARK(BM_ReadingClient)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Returns -1 if the connection fails. The timeout bounds each send and recv. For example, 1,500 ms
// becomes `timeval{1, 500000}`.
int connect_tcp(std::uint16_t port, int timeout_ms) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One GET on a fresh connection: true when a status line arrives within 1 s.
bool poll(std::uint16_t port, const char* target) {
    // The deadline is taken before connecting, so the one second covers connect, send and reply
    // together.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    int fd = connect_tcp(port, 1000);
    if (fd < 0) return false;
    std::string req =
        std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    std::string got;
    char buf[4096];
    // Stops at the first CRLF, once the status line is complete. The rest of the reply is not
    // read.
    while (ok && got.find("\r\n") == std::string::npos && Clock::now() < deadline) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // `rfind(…, 0) == 0` tests for the prefix. A status line that arrives after the deadline
    // counts as unanswered.
    return got.rfind("HTTP/1.1 ", 0) == 0 && Clock::now() <= deadline;
}

// 2,000 connections come and go, 100 held at a time for about 1.5 s each: half send
// nothing, half a header byte every 300 ms. "/health" and "/metrics" are polled meanwhile.
void BM_HealthUnderIdleConnections(benchmark::State& state) {
    constexpr int TOTAL = 2000;
    constexpr std::size_t HELD = 100;
    for (auto _ : state) {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        // Binds on loopback port 0 and yields the port that was chosen, which both the pollers and
        // the churn thread use.
        auto served = metrics::serve(io, SocketAddress{"127.0.0.1", 0, false},
                                     std::make_shared<std::atomic<std::uint64_t>>(1));
        if (!served) {
            state.SkipWithError("serve failed");
            return;
        }
        const std::uint16_t port = *served;
        std::vector<std::thread> runners;
        // Two threads run `io`, so the server's handlers may run concurrently.
        for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });

        std::atomic<bool> done{false};
        std::thread churn([&] {
            struct Held {
                int fd;
                bool trickles;
                Clock::time_point born, next_byte;
            };
            std::deque<Held> held;
            int opened = 0;
            // Runs until all 2,000 attempts are made and every held connection is closed.
            while (opened < TOTAL || !held.empty()) {
                const auto now = Clock::now();
                // The oldest connections close once they are older than 1.5 s. After the last
                // attempt, all close at once, so the tail drains without waiting.
                while (!held.empty() &&
                       (now - held.front().born > std::chrono::milliseconds(1500) ||
                        opened >= TOTAL)) {
                    ::close(held.front().fd);
                    held.pop_front();
                }
                // Refills to 100. `opened` counts failed attempts too, which are dropped, so TOTAL
                // is a number of attempts. Every even-numbered attempt trickles.
                while (held.size() < HELD && opened < TOTAL) {
                    int fd = connect_tcp(port, 100);
                    ++opened;
                    if (fd >= 0) held.push_back({fd, opened % 2 == 0, now, now});
                }
                for (auto& h : held) {
                    // MSG_DONTWAIT keeps a full send buffer from stalling the churn loop, and the
                    // result is ignored.
                    if (h.trickles && now >= h.next_byte) {
                        ::send(h.fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                        h.next_byte = now + std::chrono::milliseconds(300);
                    }
                }
                // A 15 ms tick, so the 300 ms byte interval and the 1.5 s age are met only to
                // within a tick.
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
            done = true;
        });

        std::uint64_t polls = 0, answered = 0;
        const auto start = Clock::now();
        // Each round polls both targets and then pauses 100 ms. A slow reply can hold a round for
        // up to a second per poll.
        while (!done) {
            for (const char* target : {"/health", "/metrics"}) {
                ++polls;
                answered += poll(port, target) ? 1 : 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        churn.join();
        state.counters["polls"] = static_cast<double>(polls);
        state.counters["answered_within_1s"] = static_cast<double>(answered);
        state.counters["run_s"] = std::chrono::duration<double>(Clock::now() - start).count();
        // Releasing the guard and stopping `io` lets both runner threads return, so the joins
        // finish.
        work.reset();
        io.stop();
        for (auto& t : runners) t.join();
    }
}
BENCHMARK(BM_HealthUnderIdleConnections)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
