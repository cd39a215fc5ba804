/*
 * Tests upstream::gap_fill and upstream::handle_page. The gap fill asks the public timeline for
 * statuses after a given id (since_id and min_id both set, limit 40) and hands each body to
 * handle_page, which emits the statuses oldest first on the broadcast channel. The fill then
 * continues from the page's first (newest) id until an empty page, a non-2xx reply or the page
 * cap. The GapFill fixture runs one TestInstance whose CA is trusted and installs a capturing
 * Debug log for every test. Counters are process-wide, so most checks compare a metric before and
 * after rather than its absolute value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "metrics.hpp"
#include "test_instance.hpp"
#include "upstream.hpp"
#include "upstream_run_support.hpp"
#include "upstream_test_ctx.hpp"
#include "veldrune/ipc.hpp"
#include "veldrune/json.hpp"

namespace veldrune {
namespace {

using test::HttpReply;
using test::TestInstance;
using Result = Expected<void, upstream::UpstreamError>;

// Path every route and request here is matched on; target() appends the query the gap fill is
// expected to send.
constexpr const char* TIMELINE = "/api/v1/timelines/public";

// Builds a JSON array of statuses in the given order, newest first as a server sends them. A size
// above 1 means an element already follows the "[", so a comma is needed; for example {"3","2"}
// gives "[s3,s2]".
std::string page(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (const auto& id : ids) {
        if (out.size() > 1) out += ",";
        out += test::status_json(id, "https://g.example/@ann/" + id);
    }
    return out + "]";
}

// Exact request target for one page. Ids must already be percent-encoded by the caller, as with
// "a%20b%2F0" for the id "a b/0".
std::string target(const std::string& since_id) {
    return std::string(TIMELINE) + "?since_id=" + since_id + "&min_id=" + since_id + "&limit=40";
}

class GapFill : public ::testing::Test {
  protected:
    // A fresh capture per test; table-driven tests reinstall it per row so that each row's log
    // counts start empty.
    void SetUp() override { capture_ = test::CaptureLog::install(log::Level::Debug); }
    // Uninstalls the capture so a later test does not log into this fixture's sink.
    void TearDown() override { log::install(nullptr); }

    // Context for the fixture's own instance with the page cap overridden; the default of 5 is
    // above what most routes here serve.
    UpstreamCtx local_ctx(std::uint32_t max_pages = 5) {
        UpstreamCtx ctx = test::make_ctx(up_.host());
        ctx.instance.gap_fill_max_pages = max_pages;
        return ctx;
    }
    // Runs the gap_fill task to completion. It uses EXPECT rather than ASSERT on wait so that a
    // result is still returned and checked by the caller.
    Result fill(const UpstreamCtx& ctx, std::string id) {
        test::Runner<Result> run(upstream::gap_fill(ctx, std::move(id)));
        EXPECT_TRUE(run.wait());
        return run.result();
    }
    // The "gap_fill_status" reason is kept in INSTANCE_DROPPED_TOTAL, and every other reason in
    // PARSE_ERRORS_TOTAL. Both are labelled by host and reason.
    std::uint64_t count(const char* family_reason) {
        std::string r = family_reason;
        if (r == "gap_fill_status") {
            return metrics::INSTANCE_DROPPED_TOTAL.with({up_.host(), r}).get();
        }
        return metrics::PARSE_ERRORS_TOTAL.with({up_.host(), r}).get();
    }
    // Assumes each emitted event parses as JSON and carries a string "id".
    std::vector<std::string> ids_of(const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(*json::parse(e)->find("id")->as_string());
        return out;
    }

    TestInstance up_;
    // Declared after up_ so that up_ exists when its CA is read; reordering these members would
    // read an unconstructed instance.
    test::TrustCa trust_{up_.ca()};
    std::shared_ptr<test::CaptureLog> capture_;
};

// With a cap of 2: page one [3,2,1] is emitted as 1,2,3 and the fill continues from "3". Page two
// [5,4] is emitted as 4,5 and the cursor becomes "5". The route for "5" is never asked for,
// because the cap stops the walk after two pages.
TEST_F(GapFill, HandlesPagesOldestFirstAndFollowsTheFirstIdUpToTheCap) {
    UpstreamCtx ctx = local_ctx(2);
    auto rx = ctx.tx.subscribe();
    // The raw id "a b/0" must reach the query encoded, with the space as %20 and the slash as %2F.
    up_.route(target("a%20b%2F0"), HttpReply::json(page({"3", "2", "1"})));
    up_.route(target("3"), HttpReply::json(page({"5", "4"})));
    // Served only to prove the cap: the request count below stays at 2.
    up_.route(target("5"), HttpReply::json(page({"6"})));
    const auto emitted0 = metrics::EVENTS_EMITTED_TOTAL.value().get();

    Result r = fill(ctx, "a b/0");
    ASSERT_TRUE(r) << r.error();

    EXPECT_EQ(ids_of(test::take(rx, 5)), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(metrics::EVENTS_EMITTED_TOTAL.value().get() - emitted0, 5u);
    EXPECT_EQ(ctx.cursor->get(up_.host()), "5");

    auto requests = up_.requests_to(TIMELINE);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, target("a%20b%2F0"));
    EXPECT_EQ(requests[1].target, target("3"));
    // Every page request goes over TLS and carries the context's bearer token.
    for (const auto& req : requests) {
        EXPECT_TRUE(req.tls);
        EXPECT_EQ(req.header("Authorization"), "Bearer secret-token");
    }

    auto cap = capture_->with_message("gap-fill: reached page cap");
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_EQ(cap[0].level, log::Level::Info);
    EXPECT_EQ(cap[0].target, "veldrune_translator::upstream");
    EXPECT_EQ(cap[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                 {"host", up_.host()}, {"max_pages", "2"}}));
    // No captured log field may contain the token's text.
    for (const auto& e : capture_->events()) {
        for (const auto& f : e.fields) EXPECT_EQ(f.second.find("secret-token"), std::string::npos);
    }
}

// The instance holds statuses 1 to 1100 and the fill starts from 1000, so 100 are missed. Each
// page gives the 40 oldest after since_id. With a cap of 5, the requests are since 1000, 1040,
// 1080 and 1100, and the last one is empty, so the fill ends without the cap message. With a cap
// of 2, only 1001 to 1080 arrive, the cursor stops at 1080 and the cap is logged.
TEST_F(GapFill, WalksForwardThroughAGapLongerThanAPage) {
    std::vector<std::pair<std::string, std::string>> statuses;
    for (int id = 1; id <= 1100; ++id) {
        statuses.emplace_back(
            std::to_string(id),
            test::status_json(std::to_string(id), "https://g.example/@ann/" + std::to_string(id)));
    }
    std::vector<std::string> missed;  // 1001 to 1100, oldest first
    for (int id = 1001; id <= 1100; ++id) missed.push_back(std::to_string(id));

    struct Row {
        const char* name;
        bool server_knows_min_id;
        std::uint32_t max_pages;
        std::size_t delivered;  // how many of the missed, counted from the oldest
        std::vector<std::string> since_ids;
        bool cap;
    };
    const Row rows[] = {
        {"all_within_the_cap", true, 5, 100, {"1000", "1040", "1080", "1100"}, false},
        {"stopped_by_the_cap", true, 2, 80, {"1000", "1040"}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own instance, context, capture, and a channel of capacity 256, which
        // has room for all 100 events.
        TestInstance up;
        test::TrustCa trust(up.ca());
        up.route(TIMELINE, test::timeline(statuses));
        UpstreamCtx ctx = test::make_ctx(up.host());
        ctx.instance.gap_fill_max_pages = r.max_pages;
        ctx.tx = broadcast::channel(256);
        auto rx = ctx.tx.subscribe();
        capture_ = test::CaptureLog::install(log::Level::Debug);

        Result res = fill(ctx, "1000");
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(ids_of(test::take(rx, r.delivered)),
                  std::vector<std::string>(missed.begin(), missed.begin() + r.delivered));
        // The cursor ends on the newest delivered id, for example "1080" for the capped row.
        EXPECT_EQ(ctx.cursor->get(up.host()), missed[r.delivered - 1]);
        auto requests = up.requests_to(TIMELINE);
        ASSERT_EQ(requests.size(), r.since_ids.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].target, target(r.since_ids[i]));
        }
        EXPECT_EQ(capture_->with_message("gap-fill: reached page cap").size(), r.cap ? 1u : 0u);
    }
}

// The route drops min_id before answering, so the server gives the newest 40 after since_id, 61 to
// 100, instead of the oldest. The fill still emits them oldest first. Its next request, since 100,
// finds nothing.
TEST_F(GapFill, AServerThatIgnoresMinIdGetsTheNewestPageAsBefore) {
    std::vector<std::pair<std::string, std::string>> statuses;
    for (int id = 1; id <= 100; ++id) {
        statuses.emplace_back(
            std::to_string(id),
            test::status_json(std::to_string(id), "https://g/" + std::to_string(id)));
    }
    auto newest_only = test::timeline(statuses);
    up_.route(TIMELINE, [newest_only](const test::RecordedRequest& req) {
        test::RecordedRequest without = req;
        // Rebuilds the query as since_id plus limit. The 9 skips the "since_id=" prefix, and the
        // length runs up to the first '&', which is where min_id began.
        without.target =
            std::string(TIMELINE) + "?" + "since_id=" +
            req.target.substr(req.target.find("since_id=") + 9,
                              req.target.find('&') - req.target.find("since_id=") - 9) +
            "&limit=40";
        return newest_only(without);
    });
    UpstreamCtx ctx = local_ctx(5);
    ctx.tx = broadcast::channel(256);
    auto rx = ctx.tx.subscribe();
    ASSERT_TRUE(fill(ctx, "0"));
    auto sent = ids_of(test::take(rx, 40));
    ASSERT_EQ(sent.size(), 40u);
    EXPECT_EQ(sent.front(), "61");
    EXPECT_EQ(sent.back(), "100");
    EXPECT_EQ(ctx.cursor->get(up_.host()), "100");
    EXPECT_EQ(up_.requests_to(TIMELINE).size(), 2u);  // the second page is empty
}

// The first status has a spoiler of MAX_FRAME_BYTES characters, so it cannot fit a frame and is
// dropped as serialize_error. Status 1 is still emitted. The cursor still moves to "2", the page's
// first id.
TEST_F(GapFill, AnEventTooLongForAFrameIsDroppedAndCounted) {
    UpstreamCtx ctx = local_ctx(1);
    auto rx = ctx.tx.subscribe();
    const std::string huge = R"({"id":"2","url":"https://g/2","account":{"acct":"a"},)"
                             R"("spoiler_text":")" +
                             std::string(ipc::MAX_FRAME_BYTES, 's') + R"("})";
    up_.route(target("0"),
              HttpReply::json("[" + huge + "," + test::status_json("1", "https://g/1") + "]"));
    const auto serialize0 = metrics::EVENTS_DROPPED_TOTAL.with({"serialize_error"}).get();
    ASSERT_TRUE(fill(ctx, "0"));
    EXPECT_EQ(metrics::EVENTS_DROPPED_TOTAL.with({"serialize_error"}).get() - serialize0, 1u);
    EXPECT_EQ(ids_of(test::take(rx, 1)), std::vector<std::string>{"1"});
    EXPECT_EQ(ctx.cursor->get(up_.host()), "2");
}

// handle_page gives the newest (first) id to continue from, an empty optional for an empty array
// even with surrounding white space, and the error "error decoding response body" for an empty
// body, an object, a truncated array or trailing text.
TEST_F(GapFill, HandlePageReportsTheIdToContinueFrom) {
    UpstreamCtx ctx = local_ctx(1);
    auto rx = ctx.tx.subscribe();
    auto next = upstream::handle_page(ctx, page({"9", "8"}));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "9");
    EXPECT_EQ(ids_of(test::take(rx, 2)), (std::vector<std::string>{"8", "9"}));

    auto empty = upstream::handle_page(ctx, " [] ");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    for (const char* bad : {"", "{}", "[", "[] x"}) {
        auto r = upstream::handle_page(ctx, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "error decoding response body");
    }
}

// A page above the size where it is read sparsely gives what the same page gives below
// it: white space inside the array takes it over that size without changing it.
TEST_F(GapFill, ALargePageHasTheOutcomeOfTheSameSmallPage) {
    const std::string boost = R"({"id":"20","url":"https://g.example/@bob/20","account":)"
                              R"({"acct":"bob"},"reblog":)" +
                              test::status_json("7", "https://g.example/@ann/7") + "}";
    // Covers duplicates, non-object elements, a boost, a numeric id, a truncated array, trailing
    // text, an out-of-range number, a lone surrogate and an object body.
    const std::vector<std::string> pages = {
        page({"9", "8", "8", "7"}),
        "[1,\"x\",null,[],{}," + test::status_json("5", "https://g.example/@ann/5") + "]",
        "[" + boost + "," + test::status_json("4", "https://g.example/@ann/4") + "]",
        R"([{"id":3},{"id":"2","url":"https://g.example/2","account":{"acct":"a"},"tags":[{},1]}])",
        "[1,2",
        "[] x",
        "[1e400]",
        R"(["\ud800"])",
        "{}",
    };
    // Renders one body's whole outcome as text: the next id or the error, the gap_normalize delta,
    // and every emitted event. This lets the large and small runs be compared with one EXPECT_EQ.
    auto outcome = [&](const std::string& body) {
        UpstreamCtx ctx = local_ctx(1);
        auto rx = ctx.tx.subscribe();
        const auto normalize0 = count("gap_normalize");
        auto next = upstream::handle_page(ctx, body);
        std::string out = next ? "next " + next->value_or("none") : "error " + next.error();
        out += "; gap_normalize +" + std::to_string(count("gap_normalize") - normalize0);
        // Whole events, but for the clock reading.
        static const std::regex time_us("\"time_us\":[0-9]+");
        // Takes up to 64 events, more than any page here holds, so none are left out of the
        // comparison.
        for (auto& e : test::take(rx, 64)) out += "; " + std::regex_replace(e, time_us, "");
        return out;
    };
    for (const std::string& small : pages) {
        SCOPED_TRACE(small);
        // The small body must stay under 64 KiB, and 70 KiB of padding puts the large one over it.
        ASSERT_LT(small.size(), 64u * 1024);
        std::string large = small;
        // Inserts right after the first character, inside the array or object, where white space
        // is allowed and leaves the meaning unchanged.
        large.insert(1, 70 * 1024, ' ');
        EXPECT_EQ(outcome(large), outcome(small));
    }
}

// Non-2xx replies count one gap_fill_status drop and one Warn carrying the status text, yet the
// fill succeeds. Malformed bodies fail with the decode error. An array of four non-statuses
// succeeds with four gap_normalize refusals.
TEST_F(GapFill, OutcomesOfOnePage) {
    struct Row {
        const char* name;
        HttpReply reply;
        bool ok;
        std::uint64_t status_drops, normalize_errors;
        const char* warn_status;  // the status field of "gap-fill non-2xx", or ""
    };
    const Row rows[] = {
        {"empty_array", HttpReply::json(" [ ] \n"), true, 0, 0, ""},
        {"not_found", HttpReply::json("[]", 404), true, 1, 0, "404 Not Found"},
        {"server_error", HttpReply::text("oops", 503), true, 1, 0, "503 Service Unavailable"},
        {"redirect_status", HttpReply::status_only(304), true, 1, 0, "304 Not Modified"},
        {"empty_body", HttpReply::text(""), false, 0, 0, ""},
        {"object", HttpReply::json("{}"), false, 0, 0, ""},
        {"trailing", HttpReply::json("[] []"), false, 0, 0, ""},
        {"not_statuses", HttpReply::json(R"([1,"x",null,{"id":"9"}])"), true, 0, 4, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        capture_ = test::CaptureLog::install(log::Level::Debug);
        UpstreamCtx ctx = local_ctx(1);
        // The row name doubles as the since id, so each row's request target is distinct on the
        // shared instance.
        up_.route(target(r.name), r.reply);
        const auto status0 = count("gap_fill_status");
        const auto normalize0 = count("gap_normalize");

        Result res = fill(ctx, r.name);
        EXPECT_EQ(res.has_value(), r.ok) << (res ? "" : res.error());
        if (!res) {
            EXPECT_EQ(res.error(), "error decoding response body");
        }
        EXPECT_EQ(count("gap_fill_status") - status0, r.status_drops);
        EXPECT_EQ(count("gap_normalize") - normalize0, r.normalize_errors);
        // The row's own request was the last one sent, so the checks above are about this row.
        EXPECT_EQ(up_.requests_to(TIMELINE).back().target, target(r.name));

        auto warn = capture_->with_message("gap-fill non-2xx");
        // An empty warn_status (first character NUL) means no warning is expected.
        if (*r.warn_status) {
            ASSERT_EQ(warn.size(), 1u);
            EXPECT_EQ(warn[0].level, log::Level::Warn);
            EXPECT_EQ(warn[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                          {"host", up_.host()}, {"status", r.warn_status}}));
        } else {
            EXPECT_TRUE(warn.empty());
        }
        // Only a page that was handled whole can reach the cap.
        EXPECT_EQ(capture_->with_message("gap-fill: reached page cap").size(),
                  std::string(r.name) == "not_statuses" ? 1u : 0u);
        // Nothing in the normaliser's refusals is logged here.
        EXPECT_TRUE(capture_->with_message("normalize failed").empty());
    }
}

// The live road and the gap fill share their last steps but not all their counts: the
// same status through each must leave that road's counts and no other's.
TEST_F(GapFill, TheSameStatusLeavesEachRoadsOwnCounts) {
    struct Row {
        const char* name;
        std::string status;
        bool seen;      // its URL already delivered
        bool receiver;  // a socket client listening
        bool admitted;  // past the normaliser: cursor moved, lag set on the live road
        std::uint64_t emitted, deduped, serialize_error, no_subscriber;
    };
    const std::string huge = R"({"id":"3","url":"https://t/3","account":{"acct":"a"},)"
                             R"("created_at":"2024-01-01T00:00:00Z","spoiler_text":")" +
                             std::string(ipc::MAX_FRAME_BYTES, 's') + R"("})";
    const Row rows[] = {
        {"new", test::status_json("1", "https://t/1"), false, true, true, 1, 0, 0, 0},
        {"refused", R"({"id":"2"})", false, true, false, 0, 0, 0, 0},
        {"seen", test::status_json("4", "https://t/4"), true, true, true, 0, 1, 0, 0},
        {"too_long", huge, false, true, true, 0, 0, 1, 0},
        {"no_receiver", test::status_json("5", "https://t/5"), false, false, true, 0, 0, 0, 1},
    };
    constexpr std::int64_t LAG_BEFORE = 77;
    for (const Row& r : rows) {
        for (bool live : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (live ? " live" : " gap fill"));
            capture_ = test::CaptureLog::install(log::Level::Debug);
            const std::string host =
                std::string("road-") + r.name + (live ? "-live" : "-gap") + ".example";
            UpstreamCtx ctx = test::make_ctx(host);
            // No receiver means the admitted status has nobody to go to and counts as
            // no_subscriber.
            std::optional<broadcast::Receiver> rx;
            if (r.receiver) rx.emplace(ctx.tx.subscribe());
            // Pre-inserting the URL makes the status count as deduped instead of emitted.
            if (r.seen)
                ctx.dedup->check_and_insert(*json::parse(r.status)->find("url")->as_string());
            // The lag is preset to a known value so that a change made by the live road can be
            // seen.
            metrics::INSTANCE_LAG_SECONDS.with({host}).set(LAG_BEFORE);
            // Indices 0 to 3 of the result are emitted, deduped, serialize_error and
            // no_subscriber, in that order.
            auto global = [] {
                return std::vector<std::uint64_t>{
                    metrics::EVENTS_EMITTED_TOTAL.value().get(),
                    metrics::EVENTS_DEDUPED_TOTAL.value().get(),
                    metrics::EVENTS_DROPPED_TOTAL.with({"serialize_error"}).get(),
                    metrics::EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).get()};
            };
            const auto before = global();

            if (live) {
                upstream::handle_envelope(ctx, test::envelope("update", r.status));
            } else {
                ASSERT_TRUE(upstream::handle_page(ctx, "[" + r.status + "]"));
            }

            const auto after = global();
            EXPECT_EQ(after[0] - before[0], r.emitted);
            EXPECT_EQ(after[1] - before[1], r.deduped);
            EXPECT_EQ(after[2] - before[2], r.serialize_error);
            EXPECT_EQ(after[3] - before[3], r.no_subscriber);
            // Only the live road counts a received event.
            EXPECT_EQ(metrics::EVENTS_RECEIVED_TOTAL.with({host}).get(), live ? 1u : 0u);
            const bool refused = !r.admitted;
            // A refusal is counted under "normalize" on the live road and under "gap_normalize" in
            // the gap fill, and only the live road logs it.
            EXPECT_EQ(metrics::PARSE_ERRORS_TOTAL.with({host, "normalize"}).get(),
                      live && refused ? 1u : 0u);
            EXPECT_EQ(metrics::PARSE_ERRORS_TOTAL.with({host, "gap_normalize"}).get(),
                      !live && refused ? 1u : 0u);
            EXPECT_EQ(capture_->with_message("normalize failed").size(), live && refused ? 1u : 0u);
            // Every admitted status moves the cursor, even when it is deduped, too long or
            // unheard.
            EXPECT_EQ(ctx.cursor->get(host).has_value(), r.admitted);
            // The status is from 2024: a lag set on the live road is well above a minute.
            EXPECT_EQ(metrics::INSTANCE_LAG_SECONDS.with({host}).get() > LAG_BEFORE,
                      live && r.admitted);
            if (rx) {
                // Either one event or none arrives, matching the emitted count.
                EXPECT_EQ(test::take(*rx, 1).size(), r.emitted);
            }
        }
    }
}

// Page one emits 1 and 2 and sets the cursor to "2". The 500 reply for the next page counts one
// status drop and ends the fill successfully, without undoing what was delivered.
TEST_F(GapFill, LaterNonSuccessKeepsEarlierPagesDelivered) {
    UpstreamCtx ctx = local_ctx(5);
    auto rx = ctx.tx.subscribe();
    up_.route(target("0"), HttpReply::json(page({"2", "1"})));
    up_.route(target("2"), HttpReply::status_only(500));
    const auto status0 = count("gap_fill_status");
    ASSERT_TRUE(fill(ctx, "0"));
    EXPECT_EQ(ids_of(test::take(rx, 2)), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(count("gap_fill_status") - status0, 1u);
    EXPECT_EQ(up_.requests_to(TIMELINE).size(), 2u);
    EXPECT_EQ(ctx.cursor->get(up_.host()), "2");
}

// The first element's id is the number 7, so no string id is available to continue from, and the
// second request repeats since 0. Across both pages, 7 is refused twice (gap_normalize +2). Status
// 8 is emitted once, then deduped on the repeat.
TEST_F(GapFill, FirstElementWithoutStringIdRepeatsTheRequest) {
    UpstreamCtx ctx = local_ctx(2);
    auto rx = ctx.tx.subscribe();
    up_.route(target("0"),
              HttpReply::json(R"([{"id":7},)" + test::status_json("8", "https://g/8") + "]"));
    const auto deduped0 = metrics::EVENTS_DEDUPED_TOTAL.value().get();
    const auto normalize0 = count("gap_normalize");
    ASSERT_TRUE(fill(ctx, "0"));
    auto requests = up_.requests_to(TIMELINE);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, target("0"));
    EXPECT_EQ(metrics::EVENTS_DEDUPED_TOTAL.value().get() - deduped0, 1u);
    EXPECT_EQ(count("gap_normalize") - normalize0, 2u);
    EXPECT_EQ(test::take(rx, 1).size(), 1u);
}

// With no receiver, status 2 is deduped, status 1 is dropped as no_subscriber and nothing is
// emitted. The cursor still reaches "2".
TEST_F(GapFill, SeenStatusesMoveTheCursorAndUnheardOnesAreNotEmitted) {
    UpstreamCtx ctx = local_ctx(1);                           // no receiver
    ctx.dedup->check_and_insert("https://g.example/@ann/2");  // delivered live already
    up_.route(target("0"), HttpReply::json(page({"2", "1"})));
    const auto emitted0 = metrics::EVENTS_EMITTED_TOTAL.value().get();
    const auto deduped0 = metrics::EVENTS_DEDUPED_TOTAL.value().get();
    const auto no_sub0 = metrics::EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).get();
    ASSERT_TRUE(fill(ctx, "0"));
    EXPECT_EQ(metrics::EVENTS_DEDUPED_TOTAL.value().get() - deduped0, 1u);
    EXPECT_EQ(metrics::EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).get() - no_sub0, 1u);
    EXPECT_EQ(metrics::EVENTS_EMITTED_TOTAL.value().get() - emitted0, 0u);
    EXPECT_EQ(ctx.cursor->get(up_.host()), "2");
}

// A timeline element wrapping a reblog is emitted with kind "boost".
TEST_F(GapFill, BoostOnTheTimelineStaysABoost) {
    UpstreamCtx ctx = local_ctx(1);
    auto rx = ctx.tx.subscribe();
    const std::string boost = R"([{"id":"30","url":"https://g/30","account":{"acct":"ann"},)"
                              R"("reblog":)" +
                              test::status_json("4", "https://b.example/@bob/4") + "}]";
    up_.route(target("0"), HttpReply::json(boost));
    ASSERT_TRUE(fill(ctx, "0"));
    auto sent = test::take(rx, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*json::parse(sent[0])->find("kind")->as_string(), "boost");
}

TEST_F(GapFill, ZeroPagesSendsNothingAndEmptyTokenStillSendsTheHeader) {
    // A cap of 0 sends no request but still logs the cap message once.
    UpstreamCtx none = local_ctx(0);
    ASSERT_TRUE(fill(none, "1"));
    EXPECT_TRUE(up_.requests_to(TIMELINE).empty());
    EXPECT_EQ(capture_->with_message("gap-fill: reached page cap").size(), 1u);

    // With an empty token, the Authorization header is still sent: "Bearer" followed by nothing
    // but spaces.
    UpstreamCtx ctx = local_ctx(1);
    ctx.instance.access_token = "";
    up_.route(target("1"), HttpReply::json("[]"));
    ASSERT_TRUE(fill(ctx, "1"));
    ASSERT_EQ(up_.requests_to(TIMELINE).size(), 1u);
    auto auth = up_.requests_to(TIMELINE)[0].header("Authorization");
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->substr(0, 6), "Bearer");
    EXPECT_EQ(auth->find_first_not_of(' ', 6), std::string::npos);
}

TEST_F(GapFill, RequestFailureIsAnError) {
    UpstreamCtx ctx = local_ctx(1);
    // A closed port on loopback: the connection is refused.
    {
        TestInstance gone;
        ctx.instance.host = gone.host();
    }
    Result r = fill(ctx, "1");
    ASSERT_FALSE(r);
    // A connection failure fails the whole fill, and the error mentions "error sending request".
    EXPECT_NE(r.error().find("error sending request"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace veldrune
