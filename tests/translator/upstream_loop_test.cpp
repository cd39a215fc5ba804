#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "metrics.hpp"
#include "test_instance.hpp"
#include "upstream.hpp"
#include "upstream_run_support.hpp"
#include "upstream_test_ctx.hpp"

namespace veldrune {
namespace {

using test::TestInstance;
using test::WsAction;
using test::WsScript;

constexpr const char* TIMELINE = "/api/v1/timelines/public";

boost::asio::awaitable<bool> run_loop(UpstreamCtx ctx) {
    co_await upstream::run(std::move(ctx));
    co_return true;
}

class Loop : public ::testing::Test {
  protected:
    void SetUp() override { capture_ = test::CaptureLog::install(log::Level::Info); }
    void TearDown() override { log::install(nullptr); }

    UpstreamCtx local_ctx(std::uint64_t min_ms, std::uint64_t max_ms) {
        UpstreamCtx ctx = test::make_ctx(up_.host());
        ctx.streaming_base_url = up_.wss_base();
        ctx.instance.reconnect_min_delay_ms = min_ms;
        ctx.instance.reconnect_max_delay_ms = max_ms;
        return ctx;
    }

    // The loop's own events as "W<backoff_ms>" (connection error), "C" (clean end) and
    // "G" (gap fill failed), in order.
    std::string trace() const {
        std::string out;
        for (const auto& e : capture_->events()) {
            if (e.message == "WS connection error; backing off") {
                out += "W" + e.field("backoff_ms") + " ";
            } else if (e.message == "WS stream ended cleanly; reconnecting") {
                out += "C ";
            } else if (e.message == "gap-fill failed; continuing to WS connect") {
                out += "G ";
            }
        }
        return out;
    }

    // Runs the loop until `connections` upgrade requests have arrived and the last one is
    // open, then drops the task.
    void run_until(UpstreamCtx ctx, std::size_t connections) {
        test::Runner<bool> run(run_loop(std::move(ctx)));
        ASSERT_TRUE(TestInstance::wait_until(
            [&] { return up_.ws_connections() == connections && up_.ws_open() == 1; }));
        run.cancel();
        ASSERT_TRUE(run.wait());
        EXPECT_EQ(run.exception(), nullptr);
    }

    TestInstance up_;
    test::TrustCa trust_{up_.ca()};
    std::shared_ptr<test::CaptureLog> capture_;
};

TEST_F(Loop, BackoffGrowsAfterErrorsAndOnlyACleanEndResetsIt) {
    struct Row {
        const char* name;
        std::uint64_t min_ms, max_ms;
        std::string script;  // one letter per connection: R refused, C clean close
        std::string want;
    };
    const Row rows[] = {
        {"grows_to_cap", 5, 20, "RRRRCCRR", "W5 W10 W20 W20 C C W5 W10 "},
        {"zero_min_never_sleeps", 0, 30000, "RRR", "W0 W0 W0 "},
        {"cap_below_min", 30, 10, "RRRCR", "W30 W10 W10 C W30 "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        capture_ = test::CaptureLog::install(log::Level::Info);
        UpstreamCtx ctx = local_ctx(r.min_ms, r.max_ms);
        const auto before = up_.ws_connections();
        const auto reconnects0 = metrics::INSTANCE_RECONNECTS_TOTAL.with({up_.host()}).get();
        for (char c : r.script) {
            up_.push_ws(c == 'R' ? WsScript::refuse(503) : WsScript{{WsAction::close()}});
        }
        up_.push_ws(WsScript{{WsAction::hold()}});
        run_until(std::move(ctx), before + r.script.size() + 1);

        EXPECT_EQ(trace(), r.want);
        const auto errors =
            static_cast<std::uint64_t>(std::count(r.want.begin(), r.want.end(), 'W'));
        EXPECT_EQ(metrics::INSTANCE_RECONNECTS_TOTAL.with({up_.host()}).get() - reconnects0,
                  errors);
        // No cursor id, so no gap fill.
        EXPECT_TRUE(up_.requests_to(TIMELINE).empty());
    }

    auto warn = capture_->with_message("WS connection error; backing off");
    ASSERT_FALSE(warn.empty());
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].target, "veldrune_translator::upstream");
    ASSERT_EQ(warn[0].fields.size(), 3u);
    EXPECT_EQ(warn[0].fields[0].first, "host");
    EXPECT_EQ(warn[0].fields[0].second, up_.host());
    EXPECT_EQ(warn[0].fields[1].first, "error");
    EXPECT_EQ(warn[0].fields[1].second, "HTTP error: 503 Service Unavailable");
    EXPECT_EQ(warn[0].fields[2].first, "backoff_ms");
}

// A delay the loop must keep: after the first attempt it waits, neither reconnecting nor
// spinning, until it is dropped.
TEST_F(Loop, ALongDelayIsSleptAfterACleanEndAndAfterAnError) {
    struct Row {
        const char* name;
        std::uint64_t min_ms;
        WsScript first;
        const char* want;
    };
    const Row rows[] = {
        // An upstream that closes at once is not reconnected to sooner than min_ms after
        // the attempt began.
        {"clean_end_spaced", 3'600'000, WsScript{{WsAction::close()}}, "C "},
        // Past what the timer can hold: the longest sleep it can, not none.
        {"error_beyond_the_timer", 4'600'000'000'000'000'000ull, WsScript::refuse(503),
         "W4600000000000000000 "},
        {"largest_delay", UINT64_MAX, WsScript::refuse(503), "W18446744073709551615 "},
        {"clean_end_beyond_the_timer", UINT64_MAX, WsScript{{WsAction::close()}}, "C "},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        capture_ = test::CaptureLog::install(log::Level::Info);
        UpstreamCtx ctx = local_ctx(r.min_ms, UINT64_MAX);
        const auto before = up_.ws_connections();
        up_.push_ws(r.first);  // a second connection, if any, would just stay open

        test::Runner<bool> run(run_loop(std::move(ctx)));
        ASSERT_TRUE(TestInstance::wait_until([&] { return trace() == r.want; })) << trace();
        // A loop that did not sleep would reconnect (or spin through attempts) at once.
        EXPECT_FALSE(TestInstance::wait_until([&] { return up_.ws_connections() > before + 1; },
                                              std::chrono::milliseconds(300)));
        EXPECT_EQ(trace(), r.want);
        run.cancel();
        ASSERT_TRUE(run.wait());
        EXPECT_EQ(run.exception(), nullptr);
    }
}

TEST_F(Loop, FailedGapFillIsLoggedOncePerPassAndDoesNotDelayTheAttempt) {
    UpstreamCtx ctx = local_ctx(1, 1);
    ctx.cursor->update(up_.host(), "55");
    up_.route(TIMELINE, test::HttpReply::json("{}"));  // not an array: the gap fill fails
    up_.push_ws(WsScript::refuse(503));
    up_.push_ws(WsScript::refuse(503));
    up_.push_ws(WsScript{{WsAction::hold()}});
    const auto reconnects0 = metrics::INSTANCE_RECONNECTS_TOTAL.with({up_.host()}).get();
    run_until(std::move(ctx), 3);

    EXPECT_EQ(trace(), "G W1 G W1 G ");
    EXPECT_EQ(metrics::INSTANCE_RECONNECTS_TOTAL.with({up_.host()}).get() - reconnects0, 2u);
    auto fills = up_.requests_to(TIMELINE);
    ASSERT_EQ(fills.size(), 3u);
    for (const auto& f : fills) EXPECT_EQ(f.query(), "since_id=55&min_id=55&limit=40");
    auto g = capture_->with_message("gap-fill failed; continuing to WS connect");
    ASSERT_EQ(g[0].fields.size(), 2u);
    EXPECT_EQ(g[0].fields[0], (std::pair<std::string, std::string>{"host", up_.host()}));
    EXPECT_EQ(g[0].fields[1].first, "error");
    EXPECT_EQ(g[0].level, log::Level::Warn);
}

// The host comes back between a failed gap fill and the connection attempt: the stream
// opens and moves the cursor past the gap, whose statuses must still arrive.
TEST_F(Loop, AGapFillThatFailedBeforeTheStreamOpenedIsFetchedFromItsIdAtTheNextPass) {
    UpstreamCtx ctx = local_ctx(1, 1);
    ctx.cursor->update(up_.host(), "55");
    auto cursor = ctx.cursor;
    auto rx = ctx.tx.subscribe();
    std::atomic<int> fills_seen{0};
    up_.route(TIMELINE, [&](const test::RecordedRequest& r) {
        if (fills_seen++ == 0) return test::HttpReply::json("{}");  // the first fill fails
        if (r.query().find("min_id=55&") != std::string::npos) {
            return test::HttpReply::json("[" + test::status_json("56", "https://l/56") + "]");
        }
        return test::HttpReply::json("[]");
    });
    up_.push_ws(
        WsScript{{WsAction::text(test::envelope("update", test::status_json("77", "https://l/77"))),
                  WsAction::drop()}});
    up_.push_ws(WsScript{{WsAction::hold()}});
    run_until(std::move(ctx), 2);

    std::vector<std::string> queries;
    for (const auto& f : up_.requests_to(TIMELINE)) queries.push_back(f.query());
    // Failed; owed, one status and the empty page after it; then from the cursor.
    const std::vector<std::string> want = {
        "since_id=55&min_id=55&limit=40", "since_id=55&min_id=55&limit=40",
        "since_id=56&min_id=56&limit=40", "since_id=77&min_id=77&limit=40"};
    EXPECT_EQ(queries, want);
    auto events = test::take(rx, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find("https://l/77"), std::string::npos);
    EXPECT_NE(events[1].find("https://l/56"), std::string::npos);
    EXPECT_EQ(cursor->get(up_.host()), "77");  // where the stream left it
    EXPECT_EQ(trace().substr(0, 2), "G ");
    EXPECT_EQ(capture_->with_message("gap-fill failed; continuing to WS connect").size(), 1u);
}

TEST_F(Loop, ALiveEventStartsGapFillsFromItsId) {
    UpstreamCtx ctx = local_ctx(1, 1);
    up_.route(TIMELINE, test::HttpReply::json("[]"));
    up_.push_ws(
        WsScript{{WsAction::text(test::envelope("update", test::status_json("77", "https://l/77"))),
                  WsAction::drop()}});
    up_.push_ws(WsScript{{WsAction::hold()}});
    run_until(std::move(ctx), 2);

    auto fills = up_.requests_to(TIMELINE);
    ASSERT_EQ(fills.size(), 1u);  // none before the first connection
    EXPECT_EQ(fills[0].query(), "since_id=77&min_id=77&limit=40");
}

TEST_F(Loop, EmptyCursorIdStillFillsTheGap) {
    UpstreamCtx ctx = local_ctx(1, 1);
    ctx.cursor->update(up_.host(), "");
    up_.route(TIMELINE, test::HttpReply::json("[]"));
    up_.push_ws(WsScript{{WsAction::hold()}});
    run_until(std::move(ctx), 1);
    auto fills = up_.requests_to(TIMELINE);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].query(), "since_id=&min_id=&limit=40");
}

}  // namespace
}  // namespace veldrune
