/*
 * Table-driven checks of the upstream URL helpers: percent-encoding, the split of a streaming URL
 * into what a connection needs, the doubling and capping of the reconnect delay, and the rule for
 * when the access token may go into the streaming URL. Each row pairs an input with its expected
 * output, and SCOPED_TRACE or a streamed message names the failing row. The refusal test also
 * checks that error text never repeats the URL, whose query may carry the token.
 */
#include <gtest/gtest.h>

#include <string>

#include "upstream.hpp"
#include "upstream/ws_url.hpp"

namespace veldrune {
namespace {

// Only letters, digits, "-._~" and, per the second row, ':' pass through; every other byte,
// including NUL, control bytes and bytes of 0x80 and above, becomes %XX with upper-case hex.
TEST(UrlEncode, KeepsUnreservedBytesAndEscapesTheRest) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"public", "public"},
        {"hashtag:local", "hashtag:local"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"", ""},
        {" ", "%20"},
        {"+", "%2B"},
        {"/", "%2F"},
        {"=", "%3D"},
        {"&", "%26"},
        {"%", "%25"},
        {"?#@", "%3F%23%40"},
        {"\n", "%0A"},
        {std::string("\0\x1f\x7f", 3), "%00%1F%7F"},
        {"\xc3\xa9", "%C3%A9"},
        {"\xff", "%FF"},
        {"a b&c=d", "a%20b%26c%3Dd"},
    };
    for (const Row& r : rows) EXPECT_EQ(upstream::url_encode(r.in), r.out) << r.in;
}

// Each expected WsUrl lists, in order: the TLS flag, the host to connect to without brackets, the
// port (443 or 80 by scheme when absent or empty), the host text with brackets and a written
// non-default port, and the target as path plus query. The target is "/" when the path is empty,
// and userinfo and fragment are dropped.
TEST(WsUrl, SplitsWhatTheConnectionNeeds) {
    using upstream::WsUrl;
    struct Row {
        const char* url;
        WsUrl want;
    };
    const Row rows[] = {
        {"wss://h.example/api/v1/streaming?stream=public&access_token=t",
         {true, "h.example", "443", "h.example", "/api/v1/streaming?stream=public&access_token=t"}},
        {"ws://h.example:8080/x", {false, "h.example", "8080", "h.example:8080", "/x"}},
        {"WSS://h.example", {true, "h.example", "443", "h.example", "/"}},
        {"wss://h.example?q=1", {true, "h.example", "443", "h.example", "/?q=1"}},
        // a base with a trailing slash keeps it: the path then begins with two slashes
        {"wss://h.example//api/v1/streaming",
         {true, "h.example", "443", "h.example", "//api/v1/streaming"}},
        {"wss://h.example/base/api/v1/streaming",
         {true, "h.example", "443", "h.example", "/base/api/v1/streaming"}},
        {"wss://[::1]:9443/s", {true, "::1", "9443", "[::1]:9443", "/s"}},
        {"ws://[::1]/s", {false, "::1", "80", "[::1]", "/s"}},
        {"wss://user:pw@h.example/s", {true, "h.example", "443", "h.example", "/s"}},
        {"wss://h.example/s#frag", {true, "h.example", "443", "h.example", "/s"}},
        {"wss://h.example:/s", {true, "h.example", "443", "h.example", "/s"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.url);
        auto got = upstream::parse_ws_url(r.url);
        // ASSERT ends the row on a parse failure and prints the error, so the comparison never
        // dereferences an empty result.
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, r.want);
    }
}

TEST(WsUrl, RefusesOtherSchemesAndMissingHostsWithoutQuotingTheUrl) {
    // Rejected: a non-ws scheme, no scheme, an empty host, a port above 65535, a non-numeric port
    // and an unclosed bracket; each query holds the marker so the error text can be searched for
    // it.
    const char* urls[] = {
        "https://h.example/api/v1/streaming?access_token=SECRET",
        "/api/v1/streaming?access_token=SECRET",
        "wss:///api/v1/streaming?access_token=SECRET",
        "wss://h.example:99999/?access_token=SECRET",
        "wss://h.example:8x/?access_token=SECRET",
        "wss://[::1/?access_token=SECRET",
    };
    for (const char* url : urls) {
        auto got = upstream::parse_ws_url(url);
        ASSERT_FALSE(got) << url;
        EXPECT_EQ(got.error().find("SECRET"), std::string::npos) << got.error();
    }
}

// The delay doubles and is clamped to max, so 0 stays 0 and a delay already above the cap drops to
// it.
TEST(NextDelay, DoublesUpToTheCapAndSaturates) {
    struct Row {
        std::uint64_t delay, max, want;
    };
    // UINT64_MAX / 2 doubled is UINT64_MAX - 1, still representable; one more would wrap, so the
    // result saturates at UINT64_MAX.
    const Row rows[] = {
        {500, 30000, 1000},
        {16000, 30000, 30000},
        {30000, 30000, 30000},
        {0, 30000, 0},
        {1000, 100, 100},  // a cap below the minimum applies from the first doubling
        {UINT64_MAX / 2, UINT64_MAX, UINT64_MAX - 1},
        {UINT64_MAX / 2 + 1, UINT64_MAX, UINT64_MAX},  // doubling would overflow
        {UINT64_MAX, 30000, 30000},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(upstream::next_delay_ms(r.delay, r.max), r.want) << r.delay << " " << r.max;
    }

    // The sequence with the defaults.
    std::uint64_t d = 500;
    std::vector<std::uint64_t> seq;
    // From the defaults, 16000 doubles to 32000, which the cap turns into 30000, and the delay
    // stays there.
    for (int i = 0; i < 8; ++i, d = upstream::next_delay_ms(d, 30000)) seq.push_back(d);
    EXPECT_EQ(seq, (std::vector<std::uint64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
}

TEST(StreamingUrl, TheTokenNeverGoesUnencryptedToAHostOutsideLoopback) {
    struct Row {
        const char* base;
        bool token_sent;
        const char* withheld_from;  // when not sent
    };
    const Row rows[] = {
        {"wss://m.example", true, ""},
        {"WSS://m.example:8443/base", true, ""},
        {"ws://localhost:8080", true, ""},
        {"ws://LocalHost", true, ""},
        {"ws://127.0.0.1:9", true, ""},
        {"ws://127.200.3.4", true, ""},
        {"ws://[::1]:80", true, ""},
        {"ws://[::ffff:127.0.0.1]", true, ""},
        {"ws://m.example", false, "m.example"},
        {"ws://user@m.example:80/x", false, "m.example"},
        {"ws://128.0.0.1", false, "128.0.0.1"},
        {"ws://[::2]", false, "::2"},
        {"ws://localhost.m.example", false, "localhost.m.example"},
        // Not a usable URL: the token may stay, as the attempt fails before anything is sent.
        {"http://m.example", true, ""},
        {"", true, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.base);
        auto got = upstream::streaming_url(r.base, "public", "s3cret/+");
        const std::string query = "/api/v1/streaming?stream=public";
        if (r.token_sent) {
            EXPECT_EQ(got.url, std::string(r.base) + query + "&access_token=s3cret%2F%2B");
            EXPECT_FALSE(got.token_withheld_from);
        } else {
            EXPECT_EQ(got.url, std::string(r.base) + query);
            EXPECT_EQ(got.token_withheld_from, r.withheld_from);
        }
    }
}

}  // namespace
}  // namespace veldrune
