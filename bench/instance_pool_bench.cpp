// Instance set-up: how long a healthy instance waits behind hosts that never answer, and
// how long a list of hinted instances takes against one local upstream. Each iteration
// is one whole `instance_pool::run`, with the service's 10 s request time-out.
//
//   build-rel/bin/instance_pool_bench --benchmark_filter=BehindSilent
//   build-rel/bin/instance_pool_bench --benchmark_filter=Hinted

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broadcast.hpp"
#include "cursor.hpp"
#include "instance_pool.hpp"
#include "loopback_servers.hpp"
#include "metrics.hpp"
#include "test_ca.hpp"
#include "test_instance.hpp"
#include "veldrune/dedup.hpp"

namespace {

using namespace veldrune;
using Clock = std::chrono::steady_clock;

struct Shared {
    std::shared_ptr<Dedup> dedup = Dedup::create(1000, 0.01, 3600).value();
    std::shared_ptr<Cursor> cursor = std::make_shared<Cursor>("/nonexistent/c.json", CursorMap{});
    broadcast::Sender tx = broadcast::channel(16);
    metrics::ConnectedCount connected = std::make_shared<std::atomic<std::uint64_t>>(0);
};

Instance instance(std::string host, std::optional<std::string> hint) {
    Instance i;
    i.host = std::move(host);
    i.software_hint = std::move(hint);
    return i;
}

void route_healthy(test::TestInstance& up) {
    up.route("/.well-known/nodeinfo", test::HttpReply::json(R"({"links":[{"rel":"r","href":")" +
                                                            up.https_url("/ni") + R"("}]})"));
    up.route("/ni", test::HttpReply::json(R"({"software":{"name":"mastodon","version":"4"}})"));
    up.route("/api/v2/instance",
             test::HttpReply::json(R"({"configuration":{"urls":{"streaming":")" + up.wss_base() +
                                   R"("}}})"));
}

// Time from the start of `run` until the healthy instance's task is started, with three
// silent hosts ahead of it in the file; arg 1: every instance has a `software_hint`.
void BM_HealthyBehindSilentHosts(benchmark::State& state) {
    const bool hinted = state.range(0) == 1;
    test::TestInstance up;
    test::TrustCa trust(up.ca());
    route_healthy(up);
    Shared shared;
    double healthy_s = 0;
    for (auto _ : state) {
        test::SilentHosts silent(3);
        std::vector<Instance> list;
        std::optional<std::string> hint;
        if (hinted) hint = "mastodon";
        for (std::size_t i = 0; i < silent.size(); ++i)
            list.push_back(instance(silent.host(i), hint));
        list.push_back(instance(up.host(), hint));
        boost::asio::io_context io;
        Clock::time_point start = Clock::now(), healthy;
        instance_pool::Options options;
        // Called as the pool starts the task, not when the task first runs.
        options.task = [&](std::string host, SourceSoftware, UpstreamCtx) {
            if (host == up.host()) healthy = Clock::now();
            return []() -> boost::asio::awaitable<void> { co_return; }();
        };
        instance_pool::run(io, list, shared.dedup, shared.cursor, shared.tx, shared.connected,
                           false, options);
        io.run();
        healthy_s = std::chrono::duration<double>(healthy - start).count();
    }
    state.counters["healthy_started_s"] = healthy_s;
}
BENCHMARK(BM_HealthyBehindSilentHosts)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Time for `run` to return with N hinted instances, all on one local upstream (one
// discovery request each); the tasks only record their start.
void BM_HintedInstancesSetUp(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    test::TestInstance up;
    test::TrustCa trust(up.ca());
    route_healthy(up);
    Shared shared;
    std::vector<Instance> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(instance(up.host(), "mastodon"));
    for (auto _ : state) {
        boost::asio::io_context io;
        std::size_t started = 0;
        instance_pool::Options options;
        options.task = [&started](std::string, SourceSoftware,
                                  UpstreamCtx) -> boost::asio::awaitable<void> {
            ++started;
            co_return;
        };
        instance_pool::run(io, list, shared.dedup, shared.cursor, shared.tx, shared.connected,
                           false, options);
        io.run();
        if (started != n) state.SkipWithError("not every task started");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_HintedInstancesSetUp)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
