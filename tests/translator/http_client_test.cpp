#include "http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "loopback_servers.hpp"
#include "test_ca.hpp"
#include "test_instance.hpp"
#include "trust_store.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using http_client::Client;
using http_client::HttpError;
using http_client::Request;
using test::HttpReply;
using test::TestInstance;

// Sets or clears environment variables for one test and restores them afterwards.
class ScopedEnv {
  public:
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) set(name, value);
    }

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

const std::map<std::string, std::optional<std::string>> NO_PROXIES = {
    {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
    {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
    {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt},
};

class HttpClientTest : public ::testing::Test {
  protected:
    ScopedEnv no_proxies_{NO_PROXIES};
    TestInstance up_;
    test::TrustCa trust_{up_.ca()};
    Client client_ = Client::build(5s).value();
};

TEST_F(HttpClientTest, FinalStatusDecidesBetweenBodyAndError) {
    struct Case {
        int status;
        std::string error;  // "" for success
    };
    const std::vector<Case> cases = {
        {200, ""},
        {204, ""},
        {302, ""},  // a redirect without Location is final
        {399, ""},
        {400, "HTTP status client error (400 Bad Request) for url ({url})"},
        {404, "HTTP status client error (404 Not Found) for url ({url})"},
        {451, "HTTP status client error (451 Unavailable For Legal Reasons) for url ({url})"},
        {499, "HTTP status client error (499 <unknown status code>) for url ({url})"},
        {500, "HTTP status server error (500 Internal Server Error) for url ({url})"},
        {503, "HTTP status server error (503 Service Unavailable) for url ({url})"},
        {599, "HTTP status server error (599 <unknown status code>) for url ({url})"},
    };
    for (const auto& c : cases) {
        std::string path = "/s" + std::to_string(c.status);
        HttpReply reply = HttpReply::json("{\"code\":" + std::to_string(c.status) + "}", c.status);
        if (c.status == 204) reply.body.clear();
        up_.route(path + "?q=1", reply);
        auto url = up_.https_url(path + "?q=1");
        auto res = client_.get({.url = url});
        if (c.error.empty()) {
            ASSERT_TRUE(res) << c.status << ": " << res.error().message;
            EXPECT_EQ(res->status, c.status);
            EXPECT_EQ(res->body, reply.body) << c.status;
        } else {
            ASSERT_FALSE(res) << c.status;
            EXPECT_EQ(res.error().kind, HttpError::Kind::Status);
            std::string want = c.error;
            want.replace(want.find("{url}"), 5, url);
            EXPECT_EQ(res.error().message, want);
        }
    }
}

TEST_F(HttpClientTest, StatusCheckAndBodyCanBeLeftToTheCaller) {
    up_.route("/gone", HttpReply::json("{\"error\":\"gone\"}", 410));
    auto unchecked = client_.get({.url = up_.https_url("/gone"), .error_for_status = false});
    ASSERT_TRUE(unchecked);
    EXPECT_EQ(unchecked->status, 410);
    EXPECT_EQ(unchecked->body, "{\"error\":\"gone\"}");

    auto skipped = client_.get(
        {.url = up_.https_url("/gone"), .error_for_status = false, .body_only_on_success = true});
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->status, 410);
    EXPECT_EQ(skipped->body, "");
}

TEST_F(HttpClientTest, SendsOnlyTheDefaultHeaders) {
    up_.route("/h", HttpReply::json("{}"));
    ASSERT_TRUE(client_.get({.url = up_.https_url("/h")}));
    auto reqs = up_.requests_to("/h");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("Accept"), "*/*");
    EXPECT_FALSE(reqs[0].header("User-Agent"));
    EXPECT_FALSE(reqs[0].header("Authorization"));
    EXPECT_TRUE(reqs[0].tls);
}

TEST_F(HttpClientTest, ReadsALargeSlowBodyWhole) {
    std::string body(3 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
    HttpReply reply = HttpReply::json(body);
    reply.body_delay = 50ms;
    up_.route("/big", reply);
    auto res = client_.get({.url = up_.https_url("/big")});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, body);
}

// Runs one request through the asynchronous form on an io_context of its own.
Expected<http_client::Response, HttpError> async_once(const Client& client, Request req) {
    boost::asio::io_context io;
    std::optional<Expected<http_client::Response, HttpError>> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto r = co_await client.async_get(std::move(req));
            result.emplace(std::move(r));
        },
        boost::asio::detached);
    io.run();
    return std::move(*result);
}

TEST_F(HttpClientTest, BodiesAreBoundedToTheStreamingLimit) {
    constexpr std::uint64_t LIMIT = http_client::MAX_BODY_BYTES;
    static_assert(LIMIT == 67108864);
    struct Case {
        std::uint64_t size;
        bool chunked;
        bool async;
        bool ok;
    };
    const std::vector<Case> cases = {
        {LIMIT, false, false, true},       {LIMIT, true, true, true},
        {LIMIT + 1, false, true, false},  // refused at the head, from its Content-Length
        {LIMIT + 1, true, false, false},  // refused once the bound is passed
        {2ull << 30, false, false, false}, {2ull << 30, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << (c.chunked ? " chunked" : " sized")
                                          << (c.async ? " async" : " blocking"));
        test::BodyServer server({.size = c.size, .chunked = c.chunked, .fill = 'b'});
        // The bound is what is tested, not the time: 64 MiB under ThreadSanitizer beside
        // other tests can take longer than the client's 5 s.
        Request req{.url = server.url("/doc?x=1"), .timeout = 60s};
        auto res = c.async ? async_once(client_, req) : client_.get(req);
        if (c.ok) {
            ASSERT_TRUE(res) << res.error().message;
            EXPECT_EQ(res->body.size(), c.size);
            EXPECT_EQ(res->body.find_first_not_of('b'), std::string::npos);
            continue;
        }
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, HttpError::Kind::Body);
        EXPECT_EQ(res.error().message, "error reading response body for url (" +
                                           server.url("/doc?x=1") +
                                           "): body exceeds 67108864 bytes");
        // The transfer stopped at the bound: what the server could still hand to the
        // kernel is what the socket buffers hold.
        if (c.chunked) {
            EXPECT_LT(server.body_bytes_sent(), LIMIT + LIMIT / 2);
        } else {
            EXPECT_LT(server.body_bytes_sent(), LIMIT / 2);
        }
    }
}

TEST_F(HttpClientTest, FollowsUpToTenRedirects) {
    // /r/N redirects to /r/N-1 (relative, absolute and 301/303/307/308 mixed), /r/0 answers.
    const int statuses[] = {301, 302, 303, 307, 308};
    up_.route("/r/0", HttpReply::json("\"done\""));
    for (int i = 1; i <= 11; ++i) {
        std::string next = "/r/" + std::to_string(i - 1);
        up_.route("/r/" + std::to_string(i),
                  HttpReply::redirect(i % 2 ? next : up_.https_url(next), statuses[i % 5]));
    }
    auto ten = client_.get({.url = up_.https_url("/r/10")});
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->body, "\"done\"");

    auto eleven = client_.get({.url = up_.https_url("/r/11")});
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, HttpError::Kind::Redirect);
    EXPECT_NE(eleven.error().message.find("for url (https://" + up_.host() + "/r/"),
              std::string::npos)
        << eleven.error().message;
}

TEST_F(HttpClientTest, RedirectErrorsNameTheLastUrl) {
    up_.route("/moved", HttpReply::redirect("/missing"));
    auto res = client_.get({.url = up_.https_url("/moved")});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "HTTP status client error (404 Not Found) for url (" +
                                       up_.https_url("/missing") + ")");

    up_.route("/to-ftp", HttpReply::redirect("ftp://localhost/file"));
    auto ftp = client_.get({.url = up_.https_url("/to-ftp")});
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().kind, HttpError::Kind::Redirect);
}

TEST_F(HttpClientTest, BearerTokenStaysWithTheFirstHost) {
    up_.route("/same", HttpReply::redirect("/landing"));
    // The certificate covers both names, so only the host name changes.
    up_.route("/other",
              HttpReply::redirect("https://127.0.0.1:" + std::to_string(up_.port()) + "/landing"));
    up_.route("/landing", HttpReply::json("[]"));

    ASSERT_TRUE(client_.get({.url = up_.https_url("/same"), .bearer_token = "tok-123"}));
    ASSERT_TRUE(client_.get({.url = up_.https_url("/other"), .bearer_token = "tok-123"}));
    ASSERT_TRUE(client_.get({.url = up_.https_url("/landing"), .bearer_token = ""}));

    auto reqs = up_.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");  // /same
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-123");  // /landing, same host
    EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok-123");  // /other
    EXPECT_EQ(reqs[3].header("Host"), "127.0.0.1:" + std::to_string(up_.port()));
    EXPECT_FALSE(reqs[3].header("Authorization"));  // /landing on the other host
    // An empty token still sends the scheme (the parser drops the trailing blank).
    EXPECT_EQ(reqs[4].header("Authorization"), "Bearer");
}

TEST_F(HttpClientTest, RefusesBadUrlsAndTokensBeforeAnyRequest) {
    struct Case {
        std::string url;
        std::optional<std::string> token;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/.well-known/nodeinfo", std::nullopt, "builder error"},
        {"nodeinfo/2.0", std::nullopt, "builder error"},
        {"https://", std::nullopt, "builder error"},
        {"https://exa mple.org/x", std::nullopt, "builder error"},
        {"ftp://localhost/file", std::nullopt, "builder error for url (ftp://localhost/file)"},
        {"file:///etc/passwd", std::nullopt, "builder error for url (file:///etc/passwd)"},
        {up_.https_url("/t"), "tok\r\nX-Injected: 1", "builder error"},
        {up_.https_url("/t"), std::string("tok\0en", 6), "builder error"},
    };
    for (const auto& c : cases) {
        auto res = client_.get({.url = c.url, .bearer_token = c.token});
        ASSERT_FALSE(res) << c.url;
        EXPECT_EQ(res.error().kind, HttpError::Kind::Builder) << c.url;
        EXPECT_EQ(res.error().message, c.error) << c.url;
    }
    EXPECT_EQ(up_.tcp_connections(), 0u);
    // A tab is allowed in a header value.
    up_.route("/t", HttpReply::json("{}"));
    EXPECT_TRUE(client_.get({.url = up_.https_url("/t"), .bearer_token = "a\tb"}));
}

TEST(HttpClientUrl, WrittenFormInErrorTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://Example.ORG", "https://example.org/"},
        {"HTTPS://example.org:443/a/b", "https://example.org/a/b"},
        {"http://example.org:80/", "http://example.org/"},
        {"https://example.org:8443/x?since_id=5&limit=40",
         "https://example.org:8443/x?since_id=5&limit=40"},
        {"https://user:secret@example.org/x#frag", "https://example.org/x"},
        {"wss://example.org/api/v1/streaming?stream=public&access_token=s3cr3t",
         "wss://example.org/api/v1/streaming"},
        {"https://[::1]:8443/", "https://[::1]:8443/"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(http_client::normalized_url(in), want) << in;
    }
    EXPECT_FALSE(http_client::normalized_url("not a url"));
}

// Every code from 100 to 599: a standard phrase, or the text for a code without one.
TEST(HttpClientStatusText, GivesTheReasonPhraseOfEveryCode) {
    const std::map<int, std::string> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (int code = 100; code <= 599; ++code) {
        auto it = phrases.find(code);
        std::string phrase = it != phrases.end() ? it->second : "<unknown status code>";
        EXPECT_EQ(http_client::status_text(code), std::to_string(code) + " " + phrase);
    }
}

TEST_F(HttpClientTest, TimeOutBeforeTheHeadIsASendErrorAndDuringTheBodyABodyError) {
    auto fast = Client::build(300ms).value();
    HttpReply slow_head = HttpReply::json("{}");
    slow_head.head_delay = 3s;
    HttpReply slow_body = HttpReply::json("{}");
    slow_body.body_delay = 3s;
    up_.route("/slow-head", slow_head);
    up_.route("/slow-body", slow_body);

    auto head = fast.get({.url = up_.https_url("/slow-head")});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, HttpError::Kind::Send);
    EXPECT_EQ(head.error().message,
              "error sending request for url (" + up_.https_url("/slow-head") + ")");

    auto body = fast.get({.url = up_.https_url("/slow-body")});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, HttpError::Kind::Body);

    // One time-out covers every hop of a redirected request.
    for (int i = 1; i <= 3; ++i) {
        HttpReply hop = HttpReply::redirect("/hop/" + std::to_string(i - 1));
        hop.head_delay = 150ms;
        up_.route("/hop/" + std::to_string(i), hop);
    }
    up_.route("/hop/0", HttpReply::json("{}"));
    ASSERT_TRUE(client_.get({.url = up_.https_url("/hop/3")}));
    auto hops = fast.get({.url = up_.https_url("/hop/3")});
    ASSERT_FALSE(hops);
    EXPECT_EQ(hops.error().kind, HttpError::Kind::Send);

    // A request's own time-out wins over the client's.
    auto own = client_.get({.url = up_.https_url("/slow-head"), .timeout = 200ms});
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().kind, HttpError::Kind::Send);
}

TEST_F(HttpClientTest, RefusesAServerOutsideTheTrustedStore) {
    TestInstance stranger({.ca = std::make_shared<test::TestCa>()});
    stranger.route("/x", HttpReply::json("{}"));
    auto res = client_.get({.url = stranger.https_url("/x")});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpError::Kind::Send);
    EXPECT_EQ(res.error().message,
              "error sending request for url (" + stranger.https_url("/x") + ")");
    EXPECT_TRUE(stranger.requests().empty());

    // Trusting its CA instead makes it reachable, and the first one unreachable.
    test::TrustCa other(stranger.ca());
    EXPECT_TRUE(client_.get({.url = stranger.https_url("/x")}));
    up_.route("/x", HttpReply::json("{}"));
    EXPECT_FALSE(client_.get({.url = up_.https_url("/x")}));
}

// Every new connection sees the store as it is now: a root taken out of the bundle file
// or the hashed directory fails the next request, and one put back passes it again.
TEST_F(HttpClientTest, EveryRequestSeesTheStoreAsItIsNow) {
    HttpReply reply = HttpReply::json("{}");
    reply.headers = {{"Connection", "close"}};  // so that each request makes a new connection
    reply.close = true;
    up_.route("/x", reply);
    const test::TestCa& ca = up_.ca();
    for (bool in_directory : {false, true}) {
        SCOPED_TRACE(in_directory ? "hashed directory" : "bundle file");
        test::TrustStore store;
        for (bool trusted : {true, false, true}) {
            store.trust(ca, in_directory, trusted);
            auto res = client_.get({.url = up_.https_url("/x")});
            EXPECT_EQ(static_cast<bool>(res), trusted) << (res ? "" : res.error().message);
        }
    }
}

TEST_F(HttpClientTest, ConnectionRefusedIsASendError) {
    std::string url;
    {
        TestInstance gone;
        url = gone.https_url("/x");
    }
    auto res = client_.get({.url = url});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironment) {
    // The proxy is a second instance's plain listener: it records what it is asked for
    // and answers 404. A request that goes direct reaches up_ and succeeds.
    TestInstance proxy;
    const std::string p = "http://127.0.0.1:" + std::to_string(proxy.plain_port());
    up_.route("/doc", HttpReply::json("{}"));
    const std::string http_url = "http://127.0.0.1:" + std::to_string(up_.plain_port()) + "/doc";
    const std::string https_url = "https://127.0.0.1:" + std::to_string(up_.port()) + "/doc";
    struct Case {
        std::string name;
        std::map<std::string, std::optional<std::string>> env;
        std::string url;
        bool proxied;
    };
    const std::vector<Case> cases = {
        {"http_proxy", {{"http_proxy", p}}, http_url, true},
        {"HTTP_PROXY", {{"HTTP_PROXY", p}}, http_url, true},
        {"HTTP_PROXY over ALL_PROXY",
         {{"HTTP_PROXY", p}, {"ALL_PROXY", "http://127.0.0.1:9"}},
         http_url,
         true},
        {"https_proxy", {{"https_proxy", p}}, https_url, true},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", p}}, https_url, true},
        {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", p}}, http_url, false},
        {"HTTP_PROXY is not for https", {{"HTTP_PROXY", p}}, https_url, false},
        {"all_proxy", {{"all_proxy", p}}, https_url, true},
        {"ALL_PROXY", {{"ALL_PROXY", p}}, http_url, true},
        {"NO_PROXY", {{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, http_url, false},
        {"no_proxy", {{"ALL_PROXY", p}, {"no_proxy", "127.0.0.1"}}, https_url, false},
        {"none", {}, http_url, false},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.env);
        auto before = proxy.requests().size();
        auto res = client_.get({.url = c.url});
        EXPECT_EQ(res.has_value(), !c.proxied) << c.name;
        auto reqs = proxy.requests();
        ASSERT_EQ(reqs.size() - before, c.proxied ? 1u : 0u) << c.name;
        if (c.proxied) {
            const auto& r = reqs.back();
            if (c.url == https_url) {
                EXPECT_EQ(r.method, "CONNECT") << c.name;
                EXPECT_EQ(r.target, "127.0.0.1:" + std::to_string(up_.port())) << c.name;
            } else {
                EXPECT_EQ(r.method, "GET") << c.name;
                EXPECT_EQ(r.target, http_url) << c.name;
            }
        }
    }
}

// ---- the asynchronous form --------------------------------------------------------------

TEST_F(HttpClientTest, AsyncRequestResumesOnTheCallersThread) {
    up_.route("/a", HttpReply::json("[1,2]"));
    boost::asio::io_context io;
    std::thread::id resumed_on;
    std::optional<Expected<http_client::Response, HttpError>> result;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            Request req{.url = up_.https_url("/a")};
            auto r = co_await client_.async_get(std::move(req));
            resumed_on = std::this_thread::get_id();
            result.emplace(std::move(r));
        },
        boost::asio::detached);
    io.run();  // returns only once the request is done: it counts as outstanding work
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->body, "[1,2]");
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST_F(HttpClientTest, CancellingTheAwaitingTaskAbortsTheTransfer) {
    HttpReply never = HttpReply::json("{}");
    never.head_delay = 60s;
    up_.route("/never", never);
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    std::optional<HttpError::Kind> kind;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            Request req{.url = up_.https_url("/never")};
            auto r = co_await client_.async_get(std::move(req));
            kind = r ? std::nullopt : std::optional(r.error().kind);
        },
        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(TestInstance::wait_until([&] { return !up_.requests_to("/never").empty(); }));
    boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    runner.join();
    // Canceled, not the Send error that the client's time-out would give.
    EXPECT_EQ(kind, HttpError::Kind::Canceled);
}

TEST_F(HttpClientTest, DestroyingTheContextWhileARequestRunsIsSafe) {
    HttpReply never = HttpReply::json("{}");
    never.head_delay = 60s;
    up_.route("/never", never);
    bool resumed = false;
    {
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto keep = std::make_shared<int>(1);  // destroyed with the frame
                Request req{.url = up_.https_url("/never")};
                (void)co_await client_.async_get(std::move(req));
                resumed = true;
            },
            boost::asio::detached);
        std::thread runner([&] { io.run(); });
        ASSERT_TRUE(TestInstance::wait_until([&] { return !up_.requests_to("/never").empty(); }));
        io.stop();
        runner.join();
    }
    EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace veldrune
