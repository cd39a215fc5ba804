/*
 * Tests for instance_pool::run, which for each configured instance settles its source software
 * from a hint or from NodeInfo, discovers a streaming base URL, sets a per-host software gauge and
 * starts one task per instance. The fixture runs the pool on a single io_context with a task that
 * only records what it was handed and the order in which tasks were started, then drains that
 * context. The tests cover hints and fallbacks, per-index placement of set-ups, silent hosts not
 * delaying healthy ones, the bound on set-ups in flight, an empty list, and the default task's log
 * line and websocket target.
 */
#include "instance_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "capture_log.hpp"
#include "loopback_servers.hpp"
#include "metrics.hpp"
#include "test_ca.hpp"
#include "test_instance.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::TestInstance;

// Builds a NodeInfo well-known document holding a single schema 2.0 link whose href the pool
// follows to read the software name.
std::string links_to(const std::string& href) {
    return R"({"links":[{"rel":"http://nodeinfo.diaspora.software/ns/schema/2.0","href":")" + href +
           R"("}]})";
}

// A NodeInfo body that carries only the software name and a fixed version.
std::string software(const std::string& name) {
    return R"({"software":{"name":")" + name + R"(","version":"1"}})";
}

// An /api/v2/instance body whose streaming URL the pool takes as the streaming base.
std::string streaming(const std::string& url) {
    return R"({"configuration":{"urls":{"streaming":")" + url + R"("}}})";
}

// Every instance gets the same token, so tests can check that it reaches the context and the
// streaming URL but never the log.
Instance instance(std::string host, std::optional<std::string> hint = std::nullopt) {
    Instance i;
    i.host = std::move(host);
    i.access_token = "pool-secret";
    i.software_hint = std::move(hint);
    return i;
}

// What each started task was given, and when it was started relative to the requests.
struct Started {
    // The host argument given to the task, kept apart from ctx.instance.host so the tests can
    // check that the two agree.
    std::string host;
    SourceSoftware software;
    UpstreamCtx ctx;
};

class InstancePool : public ::testing::Test {
  protected:
    // Resets the registry so that gauges set by earlier tests cannot change the counts of 1
    // expected here.
    void SetUp() override { metrics::reset_registry_for_tests(); }

    // Runs the pool with a task body that only records, then lets the tasks run.
    std::vector<Started> run(std::vector<Instance> instances,
                             std::chrono::milliseconds timeout = 5s) {
        instance_pool::Options options;
        options.timeout = timeout;
        options.task = [this](std::string host, SourceSoftware sw,
                              UpstreamCtx ctx) -> boost::asio::awaitable<void> {
            std::lock_guard lock(mutex_);
            started_.push_back({std::move(host), sw, std::move(ctx)});
            co_return;
        };
        // Records the order in which the pool starts the tasks, as it starts them.
        auto recording = options.task;
        // Wraps the recording task. The wrapper runs when the pool creates a task, before the
        // coroutine body runs on io_. That lets spawned_ and on_spawn_ see the moment each task is
        // started.
        options.task = [this, recording](std::string host, SourceSoftware sw, UpstreamCtx ctx) {
            spawned_.push_back(host);
            if (on_spawn_) on_spawn_(host);
            return recording(std::move(host), sw, std::move(ctx));
        };
        // The true here is what the first test reads back as ctx.retain_raw.
        instance_pool::run(io_, std::move(instances), dedup_, cursor_, tx_, connected_, true,
                           options);
        // Snapshot taken before io_ runs, so it counts only the tasks started inside
        // instance_pool::run itself.
        spawned_at_return_ = spawned_.size();
        // An io_context that has run out of work stays stopped; restart lets a second call in the
        // same test run it again.
        io_.restart();
        io_.run();
        std::lock_guard lock(mutex_);
        return started_;
    }

    // Reads the software gauge for one host and one lowercase software label.
    std::int64_t gauge(const std::string& host, const char* label) {
        return metrics::INSTANCE_SOFTWARE.with({host, label}).get();
    }

    TestInstance up_;
    test::TrustCa trust_{up_.ca()};
    boost::asio::io_context io_;
    std::shared_ptr<Dedup> dedup_ = Dedup::create(1000, 0.01, 3600).value();
    std::shared_ptr<Cursor> cursor_ = std::make_shared<Cursor>("/nonexistent/c.json", CursorMap{});
    broadcast::Sender tx_ = broadcast::channel(16);
    metrics::ConnectedCount connected_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Guards started_ between the task bodies and the final read in run.
    std::mutex mutex_;
    std::vector<Started> started_;
    // Written by the pool's thread only, as it starts each task.
    std::vector<std::string> spawned_;
    // Optional hook called with the host each time a task is started, before it is recorded.
    std::function<void(const std::string&)> on_spawn_;
    std::size_t spawned_at_return_ = 0;
};

TEST_F(InstancePool, HintDetectionAndFallBacksInFileOrder) {
    up_.route("/.well-known/nodeinfo", HttpReply::json(links_to(up_.https_url("/ni"))));
    up_.route("/ni", HttpReply::json(software("mastodon")));
    up_.route("/api/v2/instance", HttpReply::json(streaming("wss://stream.example/")));
    // The same server under a second name, for a second instance with its own requests.
    const std::string other = "127.0.0.1:" + std::to_string(up_.port());
    std::string dead;
    {
        // A server that is started and then destroyed leaves a host with nothing listening, so
        // both detection and discovery fail for it.
        TestInstance gone;
        dead = gone.host();
    }

    // The first host appears twice with different hints, so entries are matched by whole Instance
    // equality rather than by host.
    const std::vector<Instance> instances = {instance(up_.host()), instance(other, "GoToSocial"),
                                             instance(other, ""), instance(dead),
                                             instance(up_.host(), "pleroma")};
    auto started = run(instances, 2s);
    ASSERT_EQ(started.size(), 5u);
    // The set-ups overlap and the tasks start in any order: put them back in file order.
    std::vector<Started> in_file_order;
    for (const auto& i : instances) {
        for (auto& s : started) {
            if (s.ctx.instance == i) in_file_order.push_back(std::move(s));
        }
    }
    ASSERT_EQ(in_file_order.size(), 5u);
    started = std::move(in_file_order);
    struct Want {
        std::string host;
        SourceSoftware software;
        std::string base;
    };
    const std::vector<Want> want = {
        {up_.host(), SourceSoftware::Mastodon, "wss://stream.example"},
        {other, SourceSoftware::GoToSocial, "wss://stream.example"},
        {other, SourceSoftware::Unknown, "wss://stream.example"},
        {dead, SourceSoftware::Unknown, "wss://" + dead},
        {up_.host(), SourceSoftware::Pleroma, "wss://stream.example"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(started[i].host, want[i].host);
        EXPECT_EQ(started[i].software, want[i].software);
        const UpstreamCtx& ctx = started[i].ctx;
        EXPECT_EQ(ctx.instance.host, want[i].host);
        EXPECT_EQ(ctx.instance.access_token, "pool-secret");
        EXPECT_EQ(ctx.streaming_base_url, want[i].base);
        EXPECT_EQ(ctx.software, want[i].software);
        EXPECT_TRUE(ctx.retain_raw);
        EXPECT_EQ(ctx.dedup, dedup_);
        EXPECT_EQ(ctx.cursor, cursor_);
        EXPECT_EQ(ctx.connected, connected_);
    }

    // Only the instance without a hint asked for NodeInfo; hinted ones went to discovery.
    std::vector<std::string> asked;
    for (const auto& r : up_.requests()) asked.push_back(*r.header("Host") + " " + r.target);
    // Six requests: NodeInfo is fetched only for the unhinted entry, and each live entry fetches
    // the instance document once. The dead host sent nothing to this server.
    std::vector<std::string> expected = {
        up_.host() + " /.well-known/nodeinfo", up_.host() + " /ni",
        up_.host() + " /api/v2/instance",      other + " /api/v2/instance",
        other + " /api/v2/instance",           up_.host() + " /api/v2/instance",
    };
    // The set-ups overlap, so the requests are compared as sorted lists.
    std::sort(asked.begin(), asked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);

    // The first host has two gauges at 1, one for each of its two entries.
    EXPECT_EQ(gauge(up_.host(), "mastodon"), 1);
    EXPECT_EQ(gauge(up_.host(), "pleroma"), 1);
    EXPECT_EQ(gauge(other, "gotosocial"), 1);
    EXPECT_EQ(gauge(other, "unknown"), 1);
    EXPECT_EQ(gauge(dead, "unknown"), 1);
}

TEST_F(InstancePool, EachTaskRunsWhereItsPositionIsPlaced) {
    const std::string a = up_.host(), b = "127.0.0.1:" + std::to_string(up_.port());
    std::string c;
    {
        TestInstance gone;
        c = gone.host();
    }
    boost::asio::io_context workers[2];
    std::vector<std::thread> threads;
    std::vector<std::pair<std::string, boost::asio::io_context*>> ran;
    std::mutex ran_mutex;

    instance_pool::Options options;
    // Index modulo 2 places a on worker 0, b on worker 1 and c on worker 0.
    options.io_for = [&](std::size_t index) -> boost::asio::io_context& {
        return workers[index % 2];
    };
    instance_pool::TaskBody body = [&](std::string host, SourceSoftware,
                                       UpstreamCtx) -> boost::asio::awaitable<void> {
        // Asks the coroutine's executor for its io_context, to record which worker actually ran
        // the body.
        auto executor = co_await boost::asio::this_coro::executor;
        std::lock_guard lock(ran_mutex);
        ran.emplace_back(host, &static_cast<boost::asio::io_context&>(
                                   boost::asio::query(executor, boost::asio::execution::context)));
    };
    // The task is made at the end of its instance's set-up, on the thread that ran it.
    std::vector<std::pair<std::string, std::thread::id>> set_up_on;
    options.task = [&](std::string host, SourceSoftware sw, UpstreamCtx ctx) {
        {
            std::lock_guard lock(ran_mutex);
            set_up_on.emplace_back(host, std::this_thread::get_id());
        }
        return body(std::move(host), sw, std::move(ctx));
    };
    for (auto& w : workers) {
        threads.emplace_back([&w] {
            // The work guard keeps run from returning before the pool has posted anything to this
            // worker.
            auto guard = boost::asio::make_work_guard(w);
            w.run();
        });
    }
    const std::thread::id worker_ids[2] = {threads[0].get_id(), threads[1].get_id()};
    instance_pool::run(io_,
                       {instance(a, "mastodon"), instance(b, "mastodon"), instance(c, "mastodon")},
                       dedup_, cursor_, tx_, connected_, false, options);
    EXPECT_TRUE(TestInstance::wait_until([&] {
        std::lock_guard lock(ran_mutex);
        return ran.size() == 3;
    }));
    // Stop before join, because the work guards would otherwise keep run busy forever.
    for (auto& w : workers) w.stop();
    for (auto& t : threads) t.join();

    // The set-ups finish in any order; the worker follows the position in the file.
    std::sort(ran.begin(), ran.end());
    std::vector<std::pair<std::string, boost::asio::io_context*>> want = {
        {a, &workers[0]}, {b, &workers[1]}, {c, &workers[0]}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ran, want);
    // So did each set-up: not one thread for all of them.
    std::sort(set_up_on.begin(), set_up_on.end());
    std::vector<std::pair<std::string, std::thread::id>> want_set_up = {
        {a, worker_ids[0]}, {b, worker_ids[1]}, {c, worker_ids[0]}};
    std::sort(want_set_up.begin(), want_set_up.end());
    EXPECT_EQ(set_up_on, want_set_up);
}

TEST_F(InstancePool, SilentHostsAheadHoldUpOnlyThemselves) {
    up_.route("/.well-known/nodeinfo", HttpReply::json(links_to(up_.https_url("/ni"))));
    up_.route("/ni", HttpReply::json(software("mastodon")));
    up_.route("/api/v2/instance", HttpReply::json(streaming("wss://stream.example")));
    // Runs once without hints, so NodeInfo is used, and once with a hint, so only discovery is
    // used. Silent hosts must not hold up the healthy one in either path.
    for (std::optional<std::string> hint :
         {std::optional<std::string>(), std::optional<std::string>("mastodon")}) {
        SCOPED_TRACE(hint.value_or("no hint"));
        // Three hosts that accept connections but never answer.
        test::SilentHosts silent(3);
        std::vector<Instance> list;
        for (std::size_t i = 0; i < silent.size(); ++i)
            list.push_back(instance(silent.host(i), hint));
        list.push_back(instance(up_.host(), hint));
        // The fixture is reused across iterations, so the spawn record must start empty.
        spawned_.clear();
        std::size_t silent_open_at_healthy_start = 0;
        // When the healthy task starts, waits up to 1s for all silent connections to be accepted.
        // With a 2s timeout they are all still pending, so the count proves the healthy task was
        // not queued behind them.
        on_spawn_ = [&](const std::string& host) {
            // The silent hosts' server may not have counted its accepts yet under load;
            // it has well before their requests time out.
            if (host == up_.host()) {
                TestInstance::wait_until([&] { return silent.accepted() == silent.size(); }, 1s);
                silent_open_at_healthy_start = silent.accepted();
            }
        };

        auto started = run(list, 2s);
        EXPECT_EQ(started.size(), list.size());
        // The healthy task was started first, while every silent host still held an
        // unanswered request that had not yet timed out.
        ASSERT_EQ(spawned_.size(), list.size());
        EXPECT_EQ(spawned_.front(), up_.host());
        EXPECT_EQ(silent_open_at_healthy_start, silent.size());
        // Cleared so that the next iteration's run returns only its own tasks.
        started_.clear();
    }
}

TEST_F(InstancePool, NoMoreSetUpsInFlightThanTheBoundAndEachTaskStartsOnce) {
    test::SilentHosts silent(1);
    // Eight more than the bound, so eight set-ups have to wait for a slot.
    const std::size_t n = instance_pool::SETUPS_IN_FLIGHT + 8;
    std::vector<Instance> list;
    for (std::size_t i = 0; i < n; ++i) {
        // All entries share one silent host; their tokens tell them apart when checking that each
        // started once.
        list.push_back(instance(silent.host(0), "mastodon"));
        list.back().access_token = "token-" + std::to_string(i);
    }
    std::vector<Started> started;
    // On its own thread because run blocks until every set-up has timed out.
    std::thread pool([&] { started = run(list, 2s); });
    // Every set-up makes one request that the host never answers, each on a connection
    // of its own: the connections accepted are the set-ups in flight.
    EXPECT_TRUE(TestInstance::wait_until(
        [&] { return silent.accepted() >= instance_pool::SETUPS_IN_FLIGHT; }));
    // Gives any set-up beyond the bound time to connect. 200ms is well under the 2s timeout, so
    // the first batch is still pending.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(silent.accepted(), instance_pool::SETUPS_IN_FLIGHT);
    pool.join();

    // `run` returned only once every task had been started, and each was started once.
    EXPECT_EQ(spawned_at_return_, n);
    // After the first batch timed out, the rest connected too: n connections in total, one per
    // set-up.
    EXPECT_EQ(silent.accepted(), n);
    std::vector<std::string> tokens;
    for (const auto& s : started) tokens.push_back(s.ctx.instance.access_token);
    std::sort(tokens.begin(), tokens.end());
    std::vector<std::string> want;
    for (const auto& i : list) want.push_back(i.access_token);
    std::sort(want.begin(), want.end());
    // Sorted tokens equal to the input tokens mean that no instance was dropped or started twice.
    EXPECT_EQ(tokens, want);
}

TEST_F(InstancePool, NoInstancesMeansNoRequestNoGaugeNoTask) {
    EXPECT_TRUE(run({}).empty());
    EXPECT_TRUE(up_.requests().empty());
    // With no instances, the gauge family does not appear in the exposition at all.
    EXPECT_EQ(metrics::exposition().find("veldrune_translator_instance_software"),
              std::string::npos);
}

TEST_F(InstancePool, TheTaskLogsItsStartAndStreamsFromTheDiscoveredBase) {
    // The streaming base points back at this server, so the default task's websocket connection
    // can be observed.
    up_.route("/api/v2/instance", HttpReply::json(streaming(up_.wss_base() + "/")));
    auto log = test::CaptureLog::install(log::Level::Info);
    auto inst = instance(up_.host(), "gotosocial");
    inst.stream = "public:local";
    // No options are passed, so the pool's default task runs and actually connects.
    instance_pool::run(io_, {inst}, dedup_, cursor_, tx_, connected_, false);
    // io_ runs on a separate thread and is stopped as soon as one websocket connection has been
    // seen.
    std::thread runner([&] { io_.run(); });
    EXPECT_TRUE(TestInstance::wait_until([&] { return up_.ws_connections() >= 1; }));
    io_.stop();
    runner.join();

    auto spawned = log->with_message("spawning instance task");
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].level, log::Level::Info);
    EXPECT_EQ(spawned[0].target, "veldrune_translator::instance_pool");
    const std::vector<std::pair<std::string, std::string>> fields = {{"host", up_.host()},
                                                                     {"software", "GoToSocial"}};
    EXPECT_EQ(spawned[0].fields, fields);
    ASSERT_FALSE(up_.ws_targets().empty());
    // The configured stream name and the token both travel in the websocket query string.
    EXPECT_EQ(up_.ws_targets()[0],
              "/api/v1/streaming?stream=public:local&access_token=pool-secret");
    // The secret reaches the log nowhere.
    for (const auto& e : log->events()) {
        // Every field of every captured event is checked, not just the spawn line.
        for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("pool-secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace veldrune
