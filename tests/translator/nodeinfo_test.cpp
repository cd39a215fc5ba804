/*
 * Tests the nodeinfo probe in two layers. The pure layer covers decode_well_known and
 * decode_nodeinfo, including object and array forms, duplicate and missing fields, length errors,
 * a nesting limit and trailing text, along with choose_link's ordering of rels. The network layer
 * runs detect_software against a local TLS TestInstance. It fetches /.well-known/nodeinfo, picks
 * one link, fetches that document and maps the software name to a SourceSoftware. Each probe must
 * log exactly one event under the nodeinfo target: an info line on success, or on failure a
 * warning whose error field is compared word for word.
 */
#include "nodeinfo.hpp"

#include <gtest/gtest.h>

#include "capture_log.hpp"
#include "test_ca.hpp"
#include "test_instance.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::TestInstance;

// The 2.0 and 2.1 schema rels used as link rel values in the choose_link and probe tests.
const std::string REL_20 = "http://nodeinfo.diaspora.software/ns/schema/2.0";
const std::string REL_21 = "http://nodeinfo.diaspora.software/ns/schema/2.1";

// nested(3) gives "[[[]]]", a value that is only deep, used to find the decoder's nesting limit.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(NodeinfoDecode, WellKnownDocuments) {
    struct Case {
        std::string body;
        std::string error;  // "" when it decodes
        // Zero unless the case says otherwise; it is checked only for cases that must decode.
        std::size_t links = 0;
    };
    const std::vector<Case> cases = {
        {R"({"links":[]})", ""},
        {R"({"links":[{"rel":"a","href":"b","type":"x"}],"other":{"n":123456789012345678901234567890}})",
         "", 1},
        {R"({"links":[["a","b"],{"href":"d","rel":"c"}]})", "", 2},
        {R"([[["a","b"]]])", "", 1},
        {" {\"links\":[]} \t\r\n", ""},
        {R"({"links":[],"x":1,"x":2})", ""},  // unnamed keys may repeat
        {R"({"links":[],"skip":)" + nested(126) + "}", ""},
        {R"({"links":[],"skip":)" + nested(127) + "}", "depth"},
        {R"({"links":[],"links":[]})", "duplicate field `links`"},
        {R"({"li\u006eks":[],"links":[]})", "duplicate field `links`"},
        {R"({"links":[{"rel":"a","href":"b","rel":"a"}]})", "duplicate field `rel`"},
        {R"({})", "missing field `links`"},
        {R"({"links":[{"rel":"a"}]})", "missing field `href`"},
        {R"({"links":[["a"]]})", "invalid length 1, expected struct WellKnownLink with 2 elements"},
        {R"({"links":[["a","b","c"]]})",
         "invalid length 3, expected struct WellKnownLink with 2 elements"},
        {R"([])", "invalid length 0, expected struct WellKnown with 1 element"},
        {R"({"links":null})", "invalid type: null"},
        {R"({"links":[{"rel":null,"href":"b"}]})", "invalid type: null, expected a string"},
        {R"({"links":[{"rel":1,"href":"b"}]})", "invalid type: number, expected a string"},
        {R"("links")", "invalid type"},
        {R"({"links":[]} x)", "trailing"},
        {R"({"links":[]}{})", "trailing"},
        {"<html><body>hi</body></html>", "?"},
        {"", "?"},
    };
    for (const auto& c : cases) {
        auto r = nodeinfo::decode_well_known(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(r->links.size(), c.links) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            // For "?", "depth" and "trailing" only the failure itself is required, because their
            // message text is not pinned.
            if (c.error != "?" && c.error != "depth" && c.error != "trailing") {
                EXPECT_NE(r.error().find(c.error), std::string::npos)
                    << c.body << ": " << r.error();
            }
        }
    }
    // Array and object links may mix in one list, and an object's fields may come in any order.
    auto mixed = nodeinfo::decode_well_known(R"({"links":[["a","b"],{"href":"d","rel":"c"}]})");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->links[1].rel, "c");
    EXPECT_EQ(mixed->links[1].href, "d");
}

// Unlike the well-known cases, every error here is compared as the whole string.
TEST(NodeinfoDecode, NodeInfoDocuments) {
    struct Case {
        std::string body;
        std::string error;
        std::string name, version;
    };
    const std::vector<Case> cases = {
        {R"({"version":"2.0","software":{"name":"mastodon","version":"4.3.2"},"usage":{}})", "",
         "mastodon", "4.3.2"},
        {R"({"software":{"name":"sharkey"}})", "", "sharkey", ""},
        {R"({"software":["gotosocial","0.17.1"]})", "", "gotosocial", "0.17.1"},
        {R"({"software":["akkoma"]})", "", "akkoma", ""},
        {R"([{"name":"pixelfed"}])", "", "pixelfed", ""},
        {R"({"software":{"name":"x","version":null}})", "invalid type: null, expected a string"},
        {R"({"software":{"name":"x","name":"x"}})", "duplicate field `name`"},
        {R"({"software":{"version":"1"}})", "missing field `name`"},
        {R"({"software":[]})", "invalid length 0, expected struct Software with 2 elements"},
        {R"({"software":["a","b","c"]})",
         "invalid length 3, expected struct Software with 2 elements"},
        {R"({"software":null})", "invalid type: null, expected struct Software"},
        {R"({"links":[]})", "missing field `software`"},
        {R"([])", "invalid length 0, expected struct NodeInfo with 1 element"},
    };
    for (const auto& c : cases) {
        auto r = nodeinfo::decode_nodeinfo(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(r->software.name, c.name);
            EXPECT_EQ(r->software.version, c.version);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), c.error) << c.body;
        }
    }
}

// choose_link takes the greatest rel by plain byte comparison, and the later link wins a tie. The
// "10.0" rel loses to "2.0" because '1' < '2', the https rel beats http because 's' > ':', a
// longer string beats its own prefix, and a byte such as 0xc3 beats 'z', so bytes compare
// unsigned.
TEST(NodeinfoChooseLink, GreatestRelLastAmongEquals) {
    using L = nodeinfo::WellKnownLink;
    struct Case {
        std::vector<L> links;
        std::string href;
    };
    const std::vector<Case> cases = {
        {{{REL_20, "a"}, {REL_21, "b"}}, "b"},
        {{{REL_21, "a"}, {REL_20, "b"}}, "a"},
        {{{REL_20, "first"}, {REL_20, "second"}}, "second"},
        {{{"anything", "only"}}, "only"},
        {{{"http://nodeinfo.diaspora.software/ns/schema/10.0", "ten"}, {REL_20, "two"}}, "two"},
        {{{REL_21, "nodeinfo"}, {"https://nodeinfo.diaspora.software/ns/schema/2.0", "s"}}, "s"},
        {{{"ab", "longer"}, {"a", "prefix"}}, "longer"},
        {{{"\xc3\xa9", "high byte"}, {"z", "ascii"}}, "high byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(nodeinfo::choose_link(c.links).href, c.href);
}

// ---- against an instance ----------------------------------------------------------------

std::string links_doc(const std::vector<std::pair<std::string, std::string>>& links) {
    std::string out = R"({"links":[)";
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (i) out += ",";
        out += R"({"rel":")" + links[i].first + R"(","href":")" + links[i].second + R"("})";
    }
    return out + "]}";
}

std::string software_doc(const std::string& name, const std::string& version = "1.0") {
    return R"({"version":"2.0","software":{"name":")" + name + R"(","version":")" + version +
           R"("},"protocols":["activitypub"]})";
}

// Members are initialized in declaration order, so up_ exists before trust_ is built from its CA.
// The log capture is installed before any probe runs.
class NodeinfoProbe : public ::testing::Test {
  protected:
    TestInstance up_;
    test::TrustCa trust_{up_.ca()};
    http_client::Client client_ = http_client::Client::build(5s).value();
    std::shared_ptr<test::CaptureLog> log_ = test::CaptureLog::install();

    SourceSoftware detect() { return nodeinfo::detect_software(client_, up_.host()); }

    // Filters out events from other targets, so only the probe's own log lines are counted.
    std::vector<test::CapturedEvent> events() const {
        std::vector<test::CapturedEvent> out;
        for (auto& e : log_->events()) {
            if (e.target == "veldrune_translator::nodeinfo") out.push_back(e);
        }
        return out;
    }

    // Requires exactly one warning so far, with its fields in the order host, then error.
    void expect_warn(const std::string& error) {
        auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].level, log::Level::Warn);
        EXPECT_EQ(ev[0].message, "nodeinfo probe failed; defaulting to Unknown");
        ASSERT_EQ(ev[0].fields.size(), 2u);
        EXPECT_EQ(ev[0].fields[0], (std::pair<std::string, std::string>{"host", up_.host()}));
        EXPECT_EQ(ev[0].fields[1], (std::pair<std::string, std::string>{"error", error}));
    }
};

TEST_F(NodeinfoProbe, DetectsFromTheChosenLink) {
    // The 2.1 link is listed first and the 2.0 link second, but the greater rel is chosen, so
    // /ni/2.0 must never be requested.
    up_.route("/.well-known/nodeinfo",
              HttpReply::json(links_doc(
                  {{REL_21, up_.https_url("/ni/2.1")}, {REL_20, up_.https_url("/ni/2.0")}})));
    up_.route("/ni/2.0", HttpReply::json(software_doc("pleroma")));
    up_.route("/ni/2.1", HttpReply::json(software_doc("GoToSocial", "0.17.3")));

    EXPECT_EQ(detect(), SourceSoftware::GoToSocial);
    EXPECT_TRUE(up_.requests_to("/ni/2.0").empty());
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Info);
    EXPECT_EQ(ev[0].message, "nodeinfo: detected");
    // The success line carries host, software and version in that order, with the enum's spelling
    // of the software.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"host", up_.host()}, {"software", "GoToSocial"}, {"version", "0.17.3"}};
    EXPECT_EQ(ev[0].fields, fields);
    // No token and no User-Agent on set-up requests.
    for (const auto& r : up_.requests()) {
        EXPECT_FALSE(r.header("Authorization"));
        EXPECT_FALSE(r.header("User-Agent"));
    }
}

TEST_F(NodeinfoProbe, SharkeyWithoutVersionIsMisskey) {
    up_.route("/.well-known/nodeinfo", HttpReply::json(links_doc({{REL_20, up_.https_url("/n")}})));
    up_.route("/n", HttpReply::json(R"({"software":{"name":"sharkey"}})"));
    // A "sharkey" name maps to SourceSoftware::Misskey, and the missing version is logged as an
    // empty field.
    EXPECT_EQ(detect(), SourceSoftware::Misskey);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].field("software"), "Misskey");
    EXPECT_EQ(ev[0].field("version"), "");
}

TEST_F(NodeinfoProbe, FollowsAnHttpLinkWithoutTls) {
    up_.route("/.well-known/nodeinfo",
              HttpReply::json(links_doc({{REL_20, up_.http_url("/plain")}})));
    up_.route("/plain", HttpReply::json(software_doc("akkoma")));
    EXPECT_EQ(detect(), SourceSoftware::Akkoma);
    auto plain = up_.requests_to("/plain");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0].tls);
}

TEST_F(NodeinfoProbe, FailuresGiveUnknownWithTheirText) {
    // "{https}" stands for the case's own instance, "https://localhost:PORT".
    struct Case {
        // second_request says whether the probe got as far as fetching the linked document.
        std::string name;
        HttpReply well_known;
        std::optional<HttpReply> doc;  // served at /doc
        std::string error;
        bool second_request;
    };
    const auto link = links_doc({{REL_20, "{https}/doc"}});
    const std::vector<Case> cases = {
        {"404", HttpReply::status_only(404), std::nullopt,
         "HTTP status client error (404 Not Found) for url ({https}/.well-known/nodeinfo)", false},
        {"500 on the document", HttpReply::json(link), HttpReply::status_only(500),
         "HTTP status server error (500 Internal Server Error) for url ({https}/doc)", true},
        {"no links", HttpReply::json(R"({"links":[]})"), std::nullopt, "no nodeinfo links", false},
        {"html", HttpReply::text("<html><body>Welcome</body></html>"), std::nullopt,
         "error decoding response body", false},
        {"links twice", HttpReply::json(R"({"links":[],"links":[]})"), std::nullopt,
         "error decoding response body", false},
        {"trailing text", HttpReply::json(link + " <!-- -->"), std::nullopt,
         "error decoding response body", false},
        {"relative href", HttpReply::json(links_doc({{REL_20, "/nodeinfo/2.0"}})), std::nullopt,
         "builder error", false},
        {"ftp href", HttpReply::json(links_doc({{REL_20, "ftp://localhost/ni"}})), std::nullopt,
         "builder error for url (ftp://localhost/ni)", false},
        {"version null", HttpReply::json(link),
         HttpReply::json(R"({"software":{"name":"mastodon","version":null}})"),
         "error decoding response body", true},
        {"a rel sorting after the schema ones, without software",
         HttpReply::json(
             links_doc({{REL_21, "{https}/ok"},
                        {"https://nodeinfo.diaspora.software/ns/schema/2.0", "{https}/doc"}})),
         HttpReply::json(R"({"links":[]})"), "error decoding response body", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own instance and log, so the request count and the single warning
        // belong to that case alone.
        TestInstance up;
        auto log = test::CaptureLog::install();
        // https_url("") yields this instance's base URL, and every placeholder is replaced, in the
        // expected error text as well as the body.
        auto subst = [&](std::string text) {
            const std::string key = "{https}";
            for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
                text.replace(at, key.size(), up.https_url(""));
            }
            return text;
        };
        HttpReply wk = c.well_known;
        wk.body = subst(wk.body);
        up.route("/.well-known/nodeinfo", wk);
        if (c.doc) up.route("/doc", *c.doc);
        // /ok is routed in every case, but only the last case links to it.
        up.route("/ok", HttpReply::json(software_doc("mastodon")));
        EXPECT_EQ(nodeinfo::detect_software(client_, up.host()), SourceSoftware::Unknown);
        auto warns = log->with_message("nodeinfo probe failed; defaulting to Unknown");
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_EQ(warns[0].field("host"), up.host());
        EXPECT_EQ(warns[0].field("error"), subst(c.error));
        // One request means the failure came from the well-known step or from choosing or building
        // the link.
        EXPECT_EQ(up.requests().size(), c.second_request ? 2u : 1u);
    }
}

TEST_F(NodeinfoProbe, UnreachableHostAndTimeOut) {
    // A 200 ms client against a reply whose head is delayed 3 s makes the request fail while it is
    // being sent.
    auto fast = http_client::Client::build(200ms).value();
    HttpReply slow = HttpReply::json(links_doc({}));
    slow.head_delay = 3s;
    up_.route("/.well-known/nodeinfo", slow);
    EXPECT_EQ(nodeinfo::detect_software(fast, up_.host()), SourceSoftware::Unknown);
    // Only the host and path appear in the error text; nothing about the timeout itself is in it.
    expect_warn("error sending request for url (https://" + up_.host() + "/.well-known/nodeinfo)");

    // A host containing a space fails while the URL is being built, so no request is made. It is
    // read from the last warning because log_ still holds the timeout warning from before.
    EXPECT_EQ(nodeinfo::detect_software(client_, "exa mple"), SourceSoftware::Unknown);
    EXPECT_EQ(
        log_->with_message("nodeinfo probe failed; defaulting to Unknown").back().field("error"),
        "builder error");
}

}  // namespace
}  // namespace veldrune
