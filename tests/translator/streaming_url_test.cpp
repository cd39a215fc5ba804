#include "streaming_url.hpp"

#include <gtest/gtest.h>

#include "capture_log.hpp"
#include "test_ca.hpp"
#include "test_instance.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::TestInstance;

TEST(StreamingUrlDecode, InstanceDocuments) {
    // One document per row: an empty error means decoding must succeed, and streaming is the field
    // expected, nullopt when it is absent or null.
    struct Case {
        std::string body;
        std::string error;  // "" when it decodes
        std::optional<std::string> streaming;
    };
    const std::vector<Case> cases = {
        {R"({"domain":"m.example","configuration":{"urls":{"streaming":"wss://m.example"},"statuses":{}}})",
         "", "wss://m.example"},
        {R"({"configuration":{"urls":{}}})", "", std::nullopt},
        {R"({"configuration":{"urls":{"streaming":null}}})", "", std::nullopt},
        {R"({"configuration":{"urls":[]}})", "", std::nullopt},
        {R"({"configuration":{"urls":[null]}})", "", std::nullopt},
        {R"([[["wss://p.example"]]])", "", "wss://p.example"},
        {R"({"configuration":{"urls":{"streaming":"wss://a","streaming":"wss://a"}}})",
         "duplicate field `streaming`"},
        {R"({"configuration":{"urls":{"streaming":5}}})",
         "invalid type: number, expected a string"},
        {R"({"configuration":{}})", "missing field `urls`"},
        {R"({"urls":{"streaming":"wss://a"}})", "missing field `configuration`"},
        {R"({"configuration":null})", "invalid type: null, expected struct V2Configuration"},
        {R"({"configuration":{"urls":["a","b"]}})",
         "invalid length 2, expected struct V2Urls with 1 element"},
        {R"({"configuration":[]})",
         "invalid length 0, expected struct V2Configuration with 1 element"},
        {R"([])", "invalid length 0, expected struct V2Instance with 1 element"},
    };
    for (const auto& c : cases) {
        auto r = streaming_url::decode_instance(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(r->configuration.urls.streaming, c.streaming) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), c.error) << c.body;
        }
    }
    // A complete document followed by other text is refused, not cut short.
    EXPECT_FALSE(streaming_url::decode_instance(R"({"configuration":{"urls":{}}} !)"));
}

class StreamingUrlDiscover : public ::testing::Test {
  protected:
    TestInstance up_;
    // Declared after up_, so the instance and its CA exist when this is built from them.
    test::TrustCa trust_{up_.ca()};
    http_client::Client client_ = http_client::Client::build(5s).value();
};

// The argument is spliced in as raw JSON, so callers pass a quoted string, null or a number to
// reach each branch.
std::string instance_doc(const std::string& streaming_json) {
    return R"({"domain":"x","configuration":{"urls":{"streaming":)" + streaming_json + "}}}";
}

TEST_F(StreamingUrlDiscover, AnnouncedUrlWithoutTrailingSlashes) {
    // Only slashes at the end are cut, all of them: "///" loses three and a lone "/" becomes
    // empty. A path such as /base stays, and blanks or a non-ws scheme are kept as sent.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("wss://stream.example/")", "wss://stream.example"},
        {R"("wss://stream.example///")", "wss://stream.example"},
        {R"("wss://stream.example:4443/base")", "wss://stream.example:4443/base"},
        {R"("/")", ""},
        {R"("")", ""},
        {R"("https://stream.example/")", "https://stream.example"},
        {R"("wss://stream.example/ ")", "wss://stream.example/ "},
        {R"(" wss://stream.example")", " wss://stream.example"},
    };
    for (const auto& [json, want] : cases) {
        up_.route("/api/v2/instance", HttpReply::json(instance_doc(json)));
        // A new capture per row, so ev holds only that discovery's events.
        auto log = test::CaptureLog::install();
        EXPECT_EQ(streaming_url::discover(client_, up_.host()), want) << json;
        auto ev = log->events();
        ASSERT_EQ(ev.size(), 1u) << json;
        EXPECT_EQ(ev[0].level, log::Level::Info);
        EXPECT_EQ(ev[0].target, "veldrune_translator::streaming_url");
        EXPECT_EQ(ev[0].message, "discovered streaming URL");
        const std::vector<std::pair<std::string, std::string>> fields = {{"host", up_.host()},
                                                                         {"streaming_url", want}};
        EXPECT_EQ(ev[0].fields, fields);
    }
    // Discovery asks for the public document without credentials.
    for (const auto& r : up_.requests()) EXPECT_FALSE(r.header("Authorization"));
}

TEST_F(StreamingUrlDiscover, FailuresFallBackToTheHostOverWss) {
    const std::string url = up_.https_url("/api/v2/instance");
    struct Case {
        std::string name;
        HttpReply reply;
        std::string error;
    };
    // Any decode failure reaches the log only as the client's generic text. A document that
    // decodes but lacks the URL has its own message, and status errors quote the full URL.
    const std::vector<Case> cases = {
        {"absent", HttpReply::json(R"({"configuration":{"urls":{}}})"),
         "no streaming URL in /api/v2/instance"},
        {"null", HttpReply::json(instance_doc("null")), "no streaming URL in /api/v2/instance"},
        {"no urls", HttpReply::json(R"({"configuration":{}})"), "error decoding response body"},
        {"no configuration", HttpReply::json(R"({"title":"x"})"), "error decoding response body"},
        {"a number", HttpReply::json(instance_doc("1")), "error decoding response body"},
        {"404", HttpReply::status_only(404),
         "HTTP status client error (404 Not Found) for url (" + url + ")"},
        {"502", HttpReply::text("<h1>Bad Gateway</h1>", 502),
         "HTTP status server error (502 Bad Gateway) for url (" + url + ")"},
    };
    for (const auto& c : cases) {
        up_.route("/api/v2/instance", c.reply);
        auto log = test::CaptureLog::install();
        EXPECT_EQ(streaming_url::discover(client_, up_.host()), "wss://" + up_.host()) << c.name;
        auto ev = log->events();
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0].level, log::Level::Warn);
        EXPECT_EQ(ev[0].message, "streaming URL discovery failed; falling back to host");
        const std::vector<std::pair<std::string, std::string>> fields = {
            {"host", up_.host()}, {"error", c.error}, {"streaming_url", "wss://" + up_.host()}};
        EXPECT_EQ(ev[0].fields, fields) << c.name;
    }
}

TEST_F(StreamingUrlDiscover, SilentServerFallsBackAfterTheTimeOut) {
    HttpReply slow = HttpReply::json(instance_doc(R"("wss://x")"));
    // The head of the reply is held 3 s, far past the 200 ms client below, so the request fails
    // while sending rather than while decoding.
    slow.head_delay = 3s;
    up_.route("/api/v2/instance", slow);
    auto fast = http_client::Client::build(200ms).value();
    auto log = test::CaptureLog::install();
    EXPECT_EQ(streaming_url::discover(fast, up_.host()), "wss://" + up_.host());
    EXPECT_EQ(log->events().at(0).field("error"),
              "error sending request for url (" + up_.https_url("/api/v2/instance") + ")");
}

}  // namespace
}  // namespace veldrune
