// The HTTP client under the loads that hurt it: a healthy instance's gap fill beside
// instances that never answer, and a NodeInfo document of 2 GiB.
//
//   build-rel/bin/http_client_bench --benchmark_filter=GapFill
//   build-rel/bin/http_client_bench --benchmark_filter='NodeInfo.*/1'   # one per process,
//                                                                       # for its RSS figures

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/translator/upstream_test_ctx.hpp"
#include "broadcast.hpp"
#include "cursor.hpp"
#include "http_client.hpp"
#include "loopback_servers.hpp"
#include "nodeinfo.hpp"
#include "test_ca.hpp"
#include "test_instance.hpp"
#include "upstream.hpp"
#include "veldrune/dedup.hpp"

namespace {

using namespace veldrune;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using veldrune::test::make_ctx;

// Time until the healthy instance's gap fill completes, with `silent` gap fills started
// before it on the same io_context, run by one thread. The context is then destroyed
// under the silent ones.
void BM_GapFillBesideSilentHosts(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    test::TestInstance up;
    test::TrustCa trust(up.ca());
    up.route("/api/v1/timelines/public", test::HttpReply::json("[]"));
    double total = 0;
    for (auto _ : state) {
        test::SilentHosts silent(n);
        std::vector<UpstreamCtx> ctxs;
        for (std::size_t i = 0; i < n; ++i) ctxs.push_back(make_ctx(silent.host(i)));
        ctxs.push_back(make_ctx(up.host()));
        std::atomic<bool> healthy_done{false};
        Clock::time_point start, end;
        {
            auto io = std::make_unique<boost::asio::io_context>();
            for (std::size_t i = 0; i < ctxs.size(); ++i) {
                boost::asio::co_spawn(
                    *io,
                    [&, i]() -> boost::asio::awaitable<void> {
                        auto r = co_await upstream::gap_fill(ctxs[i], "1");
                        if (i == n) {
                            if (!r) state.SkipWithError(r.error().c_str());
                            end = Clock::now();
                            healthy_done = true;
                        }
                    },
                    boost::asio::detached);
            }
            start = Clock::now();
            std::thread runner([&] { io->run(); });
            while (!healthy_done) std::this_thread::sleep_for(1ms);
            io->stop();
            runner.join();
        }
        double seconds = std::chrono::duration<double>(end - start).count();
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["healthy_s"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GapFillBesideSilentHosts)
    ->Arg(4)
    ->Arg(50)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// Resident memory before, at the peak of and after detection against a 2 GiB NodeInfo
// document, with a Content-Length (0) or chunked (1). Run alone in its process.
void BM_NodeInfoOfTwoGibibytes(benchmark::State& state) {
    const bool chunked = state.range(0) != 0;
    test::TestInstance up;
    test::TrustCa trust(up.ca());
    test::BodyServer doc(
        {.size = 2ull << 30, .chunked = chunked, .prefix = R"({"software":{"name":"mastodon"}})"});
    up.route("/.well-known/nodeinfo",
             test::HttpReply::json(R"({"links":[{"rel":"r","href":")" + doc.url("/n") + R"("}]})"));
    auto client = http_client::Client::build(60s).value();
    double before = 0, peak = 0, after = 0;
    for (auto _ : state) {
        before = resident_mib();
        std::atomic<bool> done{false};
        std::atomic<double> max{before};
        std::thread sampler([&] {
            while (!done) {
                double now = resident_mib();
                if (now > max) max = now;
                std::this_thread::sleep_for(2ms);
            }
        });
        auto software = nodeinfo::detect_software(client, up.host());
        benchmark::DoNotOptimize(software);
        done = true;
        sampler.join();
        peak = std::max(max.load(), resident_mib());
        after = resident_mib();
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_after_MiB"] = after;
    state.counters["body_bytes_sent_MiB"] =
        static_cast<double>(doc.body_bytes_sent()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_NodeInfoOfTwoGibibytes)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
