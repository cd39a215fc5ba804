// "/metrics" with 100, 1,000 and 5,000 `instance` values in every labelled family: the
// exposition alone and a whole request over loopback; the per-update child lookup, the
// cached child, and both while scrapes run; and the cursor's per-event update.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cursor.hpp"
#include "metrics.hpp"
#include "metrics_server.hpp"

namespace {

using namespace veldrune;

// The benchmarks rebuild this name to reach the children populate created; for example, index 3
// gives "instance-3.example".
std::string host_name(int i) {
    return "instance-" + std::to_string(i) + ".example";
}

// Grows the registry to `instances` hosts; the rows run smallest first.
void populate(int instances) {
    // The static count persists across every benchmark in the process, so a call only adds hosts
    // from done up to instances. A smaller request after a larger one adds nothing, and the
    // registry keeps the larger set.
    static int done = 0;
    for (; done < instances; ++done) {
        const auto h = host_name(done);
        metrics::INSTANCE_CONNECTED.with({h}).set(1);
        metrics::INSTANCE_SOFTWARE.with({h, "mastodon"}).set(1);
        metrics::EVENTS_RECEIVED_TOTAL.with({h}).inc(123456);
        metrics::INSTANCE_DROPPED_TOTAL.with({h, "non_utf8_binary"}).inc(3);
        metrics::PARSE_ERRORS_TOTAL.with({h, "normalize"}).inc(7);
        metrics::INSTANCE_RECONNECTS_TOTAL.with({h}).inc(2);
        metrics::INSTANCE_LAG_SECONDS.with({h}).set(4);
    }
    // These series are touched on every call. Repeated calls raise their values but add no rows.
    metrics::EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).inc(11);
    metrics::EVENTS_EMITTED_TOTAL.inc(99);
    metrics::EVENTS_DEDUPED_TOTAL.inc(5);
    metrics::DEDUP_BLOOM_FILL_PERMILLE.set(250);
}

void populate(const benchmark::State& state) {
    populate(static_cast<int>(state.range(0)));
}

void BM_Exposition(benchmark::State& state) {
    populate(state);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Timing covers building the whole text. The counter keeps the last text's size, which
        // does not change within one run.
        auto text = metrics::exposition();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// One GET "/metrics" on a kept-alive loopback connection, read to its last byte.
void BM_MetricsRequest(benchmark::State& state) {
    populate(state);
    boost::asio::io_context io;
    // The work guard keeps io.run() on the runner threads from returning while no handlers are
    // pending, until io.stop() below.
    auto work = boost::asio::make_work_guard(io);
    auto connected = std::make_shared<std::atomic<std::uint64_t>>(1);
    // Port 0 lets the system pick a free port; the value returned is the one the client connects
    // to.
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
        // The buffer starts at 1 MiB and grows once Content-Length shows a longer answer.
        std::string buf(1 << 20, '\0');
        std::size_t answer_bytes = 0;
        for (auto _ : state) {
            // The same connection serves every iteration. A failed send ends the timing loop
            // early.
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
            std::size_t have = 0, want = 0;
            for (;;) {
                auto n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
                if (n <= 0) break;
                have += static_cast<std::size_t>(n);
                // The expected length is set once per response, as soon as the header end and
                // Content-Length are both in: the header length plus the number after the
                // 16-character "Content-Length: ". With the blank line at offset 200 and a length
                // of 300000, want is 200 + 4 + 300000 = 300204.
                if (want == 0) {
                    std::string_view head(buf.data(), have);
                    auto end = head.find("\r\n\r\n");
                    auto at = head.find("Content-Length: ");
                    if (end == std::string_view::npos || at == std::string_view::npos) continue;
                    want = end + 4 + std::strtoul(buf.data() + at + 16, nullptr, 10);
                    if (want > buf.size()) buf.resize(want);
                }
                // Stops once the whole answer is in. A recv of 0 or less also ends the loop,
                // leaving a short count in answer_bytes.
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
BENCHMARK(BM_MetricsRequest)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The former live path's update: a labelled child found again by its value, the hosts
// taken in turn as the events of many instances arrive.
void BM_LabelledIncrement(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    populate(n);
    std::vector<std::string> hosts;
    for (int i = 0; i < n; ++i) hosts.push_back(host_name(i));
    // Threads start 7919 hosts apart so two threads do not update the same child in step; with 100
    // hosts, thread 1 begins at 7919 % 100 = 19.
    std::size_t at = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        // with() finds the child by its label value on every call; that lookup is what this
        // benchmark measures.
        metrics::EVENTS_RECEIVED_TOTAL.with({hosts[at % hosts.size()]}).inc();
        ++at;
    }
}
BENCHMARK(BM_LabelledIncrement)->Arg(100)->Arg(5000)->Threads(1)->Threads(2);

// The live path's update now: each instance's child found once, in its context.
void BM_SeriesIncrement(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    populate(n);
    // Static so every thread of a Threads(2) run shares one vector. Only thread 0 rebuilds it, and
    // only when its size differs from n.
    static std::vector<metrics::Series<metrics::Kind::Counter, 1>> series;
    if (state.thread_index() == 0 && series.size() != static_cast<std::size_t>(n)) {
        series.assign(static_cast<std::size_t>(n),
                      metrics::Series<metrics::Kind::Counter, 1>(metrics::EVENTS_RECEIVED_TOTAL));
        // The first get binds each series to its host's child. Later calls pass a different label
        // and still reach that child.
        for (int i = 0; i < n; ++i) series[static_cast<std::size_t>(i)].get({host_name(i)});
    }
    std::size_t at = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        series[at % series.size()].get({"unused once found"}).inc();
        ++at;
    }
}
BENCHMARK(BM_SeriesIncrement)->Arg(100)->Arg(5000)->Threads(1)->Threads(2);

// Scrapes without pause on another thread while the timed thread updates: the update
// must not wait for them.
template <bool Cached>
void update_during_scrapes(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    populate(n);
    std::atomic<bool> stop{false};
    std::atomic<int> scrapes{0};
    // Scrapes repeat until stop is set after the timed loop. Relaxed ordering is enough: stop only
    // ends the loop, and scrapes is read after join.
    std::thread scraper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            benchmark::DoNotOptimize(metrics::exposition());
            scrapes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::vector<std::string> hosts;
    for (int i = 0; i < n; ++i) hosts.push_back(host_name(i));
    std::size_t at = 0;
    if constexpr (Cached) {
        // Each series is bound to its host once, before timing, so the loop pays no lookup; the
        // index walk matches the uncached branch.
        std::vector<metrics::Series<metrics::Kind::Gauge, 1>> series(
            hosts.size(), metrics::Series<metrics::Kind::Gauge, 1>(metrics::INSTANCE_LAG_SECONDS));
        for (std::size_t i = 0; i < hosts.size(); ++i) series[i].get({hosts[i]});
        for (auto _ : state) {
            // Passes hosts[0] every time; the child bound during setup is the one that gets set.
            series[at % series.size()].get({hosts[0]}).set(static_cast<std::int64_t>(at));
            ++at;
        }
    } else {
        for (auto _ : state) {
            metrics::INSTANCE_LAG_SECONDS.with({hosts[at % hosts.size()]})
                .set(static_cast<std::int64_t>(at));
            ++at;
        }
    }
    stop = true;
    scraper.join();
    // Shows how many full expositions ran alongside the timed updates.
    state.counters["scrapes"] = scrapes.load();
}

void BM_LookupDuringScrapes(benchmark::State& state) {
    update_during_scrapes<false>(state);
}
BENCHMARK(BM_LookupDuringScrapes)->Arg(5000);

void BM_SeriesDuringScrapes(benchmark::State& state) {
    update_during_scrapes<true>(state);
}
BENCHMARK(BM_SeriesDuringScrapes)->Arg(5000);

// The cursor's update for every event, the hosts taken in turn.
void BM_CursorUpdate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // Shared by all threads. Thread 0 rebuilds the hosts and a cursor holding one id per host, and
    // every timed update then writes a different id.
    static std::shared_ptr<Cursor> cursor;
    static std::vector<std::string> hosts;
    if (state.thread_index() == 0) {
        hosts.clear();
        CursorMap map;
        for (int i = 0; i < n; ++i) {
            hosts.push_back(host_name(i));
            map.emplace(hosts.back(), "113581726382711045");
        }
        cursor = std::make_shared<Cursor>("/nonexistent/cursor.json", std::move(map));
    }
    std::size_t at = static_cast<std::size_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        cursor->update(hosts[at % hosts.size()], "113581726382711046");
        ++at;
    }
}
BENCHMARK(BM_CursorUpdate)->Arg(100)->Arg(1000)->Arg(5000)->Threads(1)->Threads(2);

// The same through each instance's slot, as the live path updates now.
void BM_CursorSlotUpdate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    static std::shared_ptr<Cursor> cursor;
    static std::vector<std::string> hosts;
    // slots[i] belongs to hosts[i]. Setup binds each slot with its first update, before any timed
    // update.
    static std::vector<Cursor::Slot> slots;
    if (state.thread_index() == 0) {
        hosts.clear();
        for (int i = 0; i < n; ++i) hosts.push_back(host_name(i));
        cursor = std::make_shared<Cursor>("/nonexistent/cursor.json", CursorMap{});
        slots.assign(hosts.size(), Cursor::Slot{});
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            cursor->update(slots[i], hosts[i], "113581726382711045");
        }
    }
    // Each thread its own instances, as each instance's task updates its own slot.
    const std::size_t half = static_cast<std::size_t>(n) / 2;
    std::size_t at = 0;
    for (auto _ : state) {
        // Thread t uses indices t*half up to t*half+half-1. With n = 100, thread 0 takes 0 to 49
        // and thread 1 takes 50 to 99; a single thread only ever touches the first half.
        const std::size_t i = static_cast<std::size_t>(state.thread_index()) * half + at % half;
        cursor->update(slots[i], hosts[i], "113581726382711046");
        ++at;
    }
}
BENCHMARK(BM_CursorSlotUpdate)->Arg(100)->Arg(1000)->Arg(5000)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
