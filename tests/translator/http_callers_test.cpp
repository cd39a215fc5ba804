// The HTTP client as NodeInfo detection and the gap fill meet it: bodies beyond the
// streaming limit, and gap fills of silent hosts beside a healthy one.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "http_client.hpp"
#include "loopback_servers.hpp"
#include "nodeinfo.hpp"
#include "streaming_url.hpp"
#include "test_ca.hpp"
#include "test_instance.hpp"
#include "upstream.hpp"
#include "upstream_run_support.hpp"
#include "upstream_test_ctx.hpp"

namespace veldrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::BodyServer;
using test::HttpReply;
using test::TestInstance;
using GapResult = Expected<void, upstream::UpstreamError>;

constexpr std::uint64_t LIMIT = http_client::MAX_BODY_BYTES;
constexpr const char* TIMELINE = "/api/v1/timelines/public";

class HttpCallers : public ::testing::Test {
  protected:
    void SetUp() override { capture_ = test::CaptureLog::install(log::Level::Debug); }
    void TearDown() override { log::install(nullptr); }

    TestInstance up_;
    test::TrustCa trust_{up_.ca()};
    std::shared_ptr<test::CaptureLog> capture_;
};

TEST_F(HttpCallers, NodeInfoDocumentOfTwoGibibytesIsRefusedAtItsHead) {
    BodyServer doc({.size = 2ull << 30, .prefix = R"({"software":{"name":"mastodon"}})"});
    up_.route("/.well-known/nodeinfo", HttpReply::json(R"({"links":[{"rel":"r","href":")" +
                                                       doc.url("/nodeinfo/2.0") + R"("}]})"));
    auto client = http_client::Client::build(10s).value();

    EXPECT_EQ(nodeinfo::detect_software(client, up_.host()), SourceSoftware::Unknown);
    auto warn = capture_->with_message("nodeinfo probe failed; defaulting to Unknown");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("error"), "error reading response body for url (" +
                                          doc.url("/nodeinfo/2.0") +
                                          "): body exceeds 67108864 bytes");
    EXPECT_LT(doc.body_bytes_sent(), LIMIT / 2);
}

TEST_F(HttpCallers, GapFillPageOfOneGibibyteIsRefusedOnceTheBoundIsPassed) {
    BodyServer page({.size = 1ull << 30, .chunked = true, .prefix = "["});
    up_.route(TIMELINE, HttpReply::redirect(page.url("/page")));
    UpstreamCtx ctx = test::make_ctx(up_.host());
    ctx.cursor->update(up_.host(), "7");

    // Every pass of the loop fetches it again: each stops at the bound.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const auto sent0 = page.body_bytes_sent();
        test::Runner<GapResult> run(upstream::gap_fill(ctx, "7"));
        ASSERT_TRUE(run.wait(60s));
        ASSERT_FALSE(run.result());
        EXPECT_EQ(run.result().error(), "error reading response body for url (" +
                                            page.url("/page") + "): body exceeds 67108864 bytes");
        EXPECT_LT(page.body_bytes_sent() - sent0, LIMIT + LIMIT / 2);
    }
    EXPECT_EQ(ctx.cursor->get(up_.host()), "7");
}

// Where a redirect sends a request: another instance on its own port, or the same one
// under another name, both over https, so that the transfer moves to a new connection.
struct RedirectTarget {
    const char* name;
    bool other_port;
    friend void PrintTo(const RedirectTarget& t, std::ostream* os) { *os << t.name; }
};
constexpr RedirectTarget REDIRECT_TARGETS[] = {{"another_port", true}, {"another_name", false}};

class HttpRedirects : public HttpCallers, public ::testing::WithParamInterface<RedirectTarget> {
  protected:
    // "https://HOST:PORT" + target on the instance the redirect leads to.
    std::string target_url(const std::string& target) {
        if (GetParam().other_port) return other_.https_url(target);
        return "https://127.0.0.1:" + std::to_string(up_.port()) + target;
    }
    TestInstance& target_instance() { return GetParam().other_port ? other_ : up_; }

    TestInstance other_;  // same CA as up_
};

TEST_P(HttpRedirects, GapFillPageArrives) {
    // A page of one status padded to size: small, and large enough for many reads.
    for (std::size_t size : {std::size_t{40} << 10, std::size_t{20} << 20}) {
        SCOPED_TRACE(size);
        std::string page = "[" + test::status_json("9", "https://h.example/@a/9");
        page += std::string(size - page.size() - 1, ' ') + "]";
        target_instance().route("/page", HttpReply::json(page));
        // Closed after the answer: the new connection may take the old one's descriptor.
        HttpReply redirect = HttpReply::redirect(target_url("/page"));
        redirect.close = true;
        up_.route(TIMELINE, redirect);
        UpstreamCtx ctx = test::make_ctx(up_.host());
        ctx.instance.gap_fill_max_pages = 1;
        ctx.cursor->update(up_.host(), "7");
        auto rx = ctx.tx.subscribe();

        // A transfer that loses its new connection would wait for its 20 s time-out.
        test::Runner<GapResult> run(upstream::gap_fill(ctx, "7"));
        ASSERT_TRUE(run.wait(10s));
        ASSERT_TRUE(run.result()) << run.result().error();
        EXPECT_EQ(ctx.cursor->get(up_.host()), "9");
        EXPECT_EQ(test::take(rx, 1).size(), 1u);
    }
}

TEST_P(HttpRedirects, DetectionAndDiscoveryFollowToTheTarget) {
    target_instance().route("/nodeinfo", HttpReply::json(R"({"links":[{"rel":"r","href":")" +
                                                         target_url("/nodeinfo/2.0") + R"("}]})"));
    target_instance().route("/nodeinfo/2.0",
                            HttpReply::json(R"({"software":{"name":"pleroma","version":"2"}})"));
    target_instance().route(
        "/instance",
        HttpReply::json(R"({"configuration":{"urls":{"streaming":"wss://s.example/"}}})"));
    up_.route("/.well-known/nodeinfo", HttpReply::redirect(target_url("/nodeinfo")));
    up_.route("/api/v2/instance", HttpReply::redirect(target_url("/instance")));
    auto client = http_client::Client::build(10s).value();

    auto software = nodeinfo::probe(client, up_.host());
    ASSERT_TRUE(software) << software.error();
    EXPECT_EQ(*software, SourceSoftware::Pleroma);
    auto streaming = streaming_url::fetch_streaming_url(client, up_.host());
    ASSERT_TRUE(streaming) << streaming.error();
    EXPECT_EQ(*streaming, "wss://s.example");
    EXPECT_EQ(target_instance().requests_to("/nodeinfo/2.0").size(), 1u);
    EXPECT_EQ(target_instance().requests_to("/instance").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, HttpRedirects, ::testing::ValuesIn(REDIRECT_TARGETS),
                         [](const auto& info) { return std::string(info.param.name); });

// The one case that waits for the gap fill's own 20 s time-out.
TEST_F(HttpCallers, HealthyGapFillCompletesWhileFiftySilentOnesWait) {
    test::SilentHosts silent(50);
    // Whatever else the query holds: one page after the cursor, then nothing newer.
    const std::string first_page = "[" + test::status_json("3", "https://h.example/@a/3") + "," +
                                   test::status_json("2", "https://h.example/@a/2") + "]";
    up_.route(TIMELINE, [first_page](const test::RecordedRequest& req) {
        std::string q = "&" + req.query() + "&";
        return HttpReply::json(q.find("&since_id=1&") != std::string::npos ? first_page : "[]");
    });

    struct Fill {
        UpstreamCtx ctx;
        std::optional<GapResult> result;
    };
    std::vector<Fill> fills;
    for (std::size_t i = 0; i < silent.size(); ++i)
        fills.push_back({test::make_ctx(silent.host(i))});
    fills.push_back({test::make_ctx(up_.host())});  // started last
    for (auto& f : fills) f.ctx.cursor->update(f.ctx.instance.host, "1");

    asio::io_context io;  // one thread carries all 51, the worst spread
    std::vector<std::size_t> finish_order;
    for (std::size_t i = 0; i < fills.size(); ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto r = co_await upstream::gap_fill(fills[i].ctx, "1");
                fills[i].result.emplace(std::move(r));
                finish_order.push_back(i);
            },
            asio::detached);
    }
    io.run();

    const std::size_t healthy = silent.size();
    ASSERT_EQ(finish_order.size(), fills.size());
    EXPECT_EQ(finish_order.front(), healthy);
    ASSERT_TRUE(fills[healthy].result && *fills[healthy].result);
    EXPECT_EQ(fills[healthy].ctx.cursor->get(up_.host()), "3");
    for (std::size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(fills[i].result);
        ASSERT_FALSE(*fills[i].result);
        const std::string& e = fills[i].result->error();
        const std::string head = "error sending request for url (" + silent.url(i, TIMELINE) + "?";
        EXPECT_EQ(e.substr(0, head.size()), head) << e;
        EXPECT_NE(e.find("since_id=1"), std::string::npos) << e;
        EXPECT_EQ(e.back(), ')') << e;
    }
    EXPECT_EQ(silent.accepted(), silent.size());
}

}  // namespace
}  // namespace veldrune
