#include "metrics.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.hpp"
#include "http_get.hpp"

namespace veldrune::metrics {
namespace {

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_registry_for_tests(); }
    void TearDown() override { reset_registry_for_tests(); }
};

// Runs `promtool check metrics` on `text`; nullopt when promtool is not installed.
std::optional<std::pair<int, std::string>> promtool_check(const std::string& text) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
    char path[] = "/tmp/veldrune-metrics-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return std::nullopt;
    auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) return std::nullopt;
    std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    int status = p ? ::pclose(p) : -1;
    ::unlink(path);
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
}

TEST_F(RegistryTest, NothingTouchedGivesAnEmptyExposition) {
    EXPECT_EQ(exposition(), "");
}

TEST_F(RegistryTest, FamiliesAppearOnlyOnceTouched) {
    EVENTS_DEDUPED_TOTAL.inc();
    auto text = exposition();
    EXPECT_NE(text.find("veldrune_translator_events_deduped_total 1\n"), std::string::npos);
    EXPECT_EQ(text.find("events_emitted_total"), std::string::npos);
    EXPECT_EQ(text.find("instance_connected"), std::string::npos);
}

TEST_F(RegistryTest, ExpositionIsSortedEscapedAndExact) {
    // Touched out of order, children created out of order.
    DEDUP_BLOOM_FILL_PERMILLE.set(1000);
    INSTANCE_CONNECTED.with({"b.example"}).set(1);
    INSTANCE_CONNECTED.with({"a\"q\\b\nc"}).set(0);
    INSTANCE_CONNECTED.with({"a.example"}).set(1);
    PARSE_ERRORS_TOTAL.with({"b.example", "normalize"}).inc();
    PARSE_ERRORS_TOTAL.with({"a.example", "no_payload"}).inc(2);
    PARSE_ERRORS_TOTAL.with({"a.example", "envelope_json"}).inc();
    INSTANCE_LAG_SECONDS.with({"a.example"}).set(-3);
    EVENTS_DROPPED_TOTAL.with({"uds_subscriber_lagged"}).inc(37);
    EVENTS_EMITTED_TOTAL.inc();

    const std::string expected =
        "# HELP veldrune_translator_dedup_bloom_fill_permille Current dedup bloom fill, in "
        "permille (0-1000)\n"
        "# TYPE veldrune_translator_dedup_bloom_fill_permille gauge\n"
        "veldrune_translator_dedup_bloom_fill_permille 1000\n"
        "# HELP veldrune_translator_events_dropped_total Events dropped before / instead of "
        "broadcast\n"
        "# TYPE veldrune_translator_events_dropped_total counter\n"
        "veldrune_translator_events_dropped_total{reason=\"uds_subscriber_lagged\"} 37\n"
        "# HELP veldrune_translator_events_emitted_total Events emitted to UDS broadcast "
        "(post-dedup)\n"
        "# TYPE veldrune_translator_events_emitted_total counter\n"
        "veldrune_translator_events_emitted_total 1\n"
        "# HELP veldrune_translator_instance_connected 1 if upstream WS for instance is "
        "currently connected\n"
        "# TYPE veldrune_translator_instance_connected gauge\n"
        "veldrune_translator_instance_connected{instance=\"a\\\"q\\\\b\\nc\"} 0\n"
        "veldrune_translator_instance_connected{instance=\"a.example\"} 1\n"
        "veldrune_translator_instance_connected{instance=\"b.example\"} 1\n"
        "# HELP veldrune_translator_instance_lag_seconds now - status.created_at, last "
        "observation\n"
        "# TYPE veldrune_translator_instance_lag_seconds gauge\n"
        "veldrune_translator_instance_lag_seconds{instance=\"a.example\"} -3\n"
        "# HELP veldrune_translator_parse_errors_total Streaming envelope parse / normalize "
        "errors\n"
        "# TYPE veldrune_translator_parse_errors_total counter\n"
        "veldrune_translator_parse_errors_total{instance=\"a.example\",reason=\"envelope_json\"} "
        "1\n"
        "veldrune_translator_parse_errors_total{instance=\"a.example\",reason=\"no_payload\"} 2\n"
        "veldrune_translator_parse_errors_total{instance=\"b.example\",reason=\"normalize\"} 1\n";
    auto text = exposition();
    EXPECT_EQ(text, expected);

    auto checked = promtool_check(text);
    if (!checked) GTEST_SKIP() << "promtool is not installed: the text-format check is skipped";
    EXPECT_EQ(checked->first, 0) << checked->second;
}

TEST_F(RegistryTest, EveryFamilyPassesPromtool) {
    INSTANCE_CONNECTED.with({"h"}).set(1);
    INSTANCE_SOFTWARE.with({"h", "mastodon"}).set(1);
    EVENTS_RECEIVED_TOTAL.with({"h"}).inc();
    EVENTS_EMITTED_TOTAL.inc();
    EVENTS_DEDUPED_TOTAL.inc();
    EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).inc();
    INSTANCE_DROPPED_TOTAL.with({"h", "gap_fill_status"}).inc();
    PARSE_ERRORS_TOTAL.with({"h", "gap_normalize"}).inc();
    INSTANCE_RECONNECTS_TOTAL.with({"h"}).inc();
    INSTANCE_LAG_SECONDS.with({"h"}).set(5);
    DEDUP_BLOOM_FILL_PERMILLE.set(7);
    auto text = exposition();
    for (const char* help : {
             "# HELP veldrune_translator_instance_software Detected source software per "
             "instance (info-style; value always 1)\n",
             "# TYPE veldrune_translator_instance_software gauge\n",
             "# HELP veldrune_translator_events_received_total Streaming envelopes received per "
             "instance\n",
             "# HELP veldrune_translator_instance_dropped_total Per-instance drops (rate limits, "
             "parse errors, etc)\n",
             "# HELP veldrune_translator_instance_reconnects_total Per-instance WS reconnect "
             "attempts\n",
             "# HELP veldrune_translator_events_deduped_total Events suppressed by "
             "cross-instance dedup\n",
             "veldrune_translator_instance_software{instance=\"h\",software=\"mastodon\"} 1\n",
         }) {
        EXPECT_NE(text.find(help), std::string::npos) << help;
    }
    auto checked = promtool_check(text);
    if (!checked) GTEST_SKIP() << "promtool is not installed: the text-format check is skipped";
    EXPECT_EQ(checked->first, 0) << checked->second;
}

TEST_F(RegistryTest, SameLabelValuesShareOneChild) {
    auto& first = EVENTS_RECEIVED_TOTAL.with({"dup.example"});
    first.inc();
    EVENTS_RECEIVED_TOTAL.with({"dup.example"}).inc(4);
    EXPECT_EQ(&first, &EVENTS_RECEIVED_TOTAL.with({"dup.example"}));
    EXPECT_EQ(first.get(), 5u);
    // Values are a list, not a joined text: ("ab","c") and ("a","bc") are two children.
    INSTANCE_DROPPED_TOTAL.with({"ab", "c"}).inc();
    INSTANCE_DROPPED_TOTAL.with({"a", "bc"}).inc(2);
    EXPECT_EQ(INSTANCE_DROPPED_TOTAL.with({"ab", "c"}).get(), 1u);
    EXPECT_EQ(INSTANCE_DROPPED_TOTAL.with({"a", "bc"}).get(), 2u);
}

TEST_F(RegistryTest, ConcurrentFirstUseRegistersOnceAndLosesNoUpdate) {
    constexpr int threads = 8, per_thread = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            std::string own = "host" + std::to_string(t);
            for (int i = 0; i < per_thread; ++i) {
                EVENTS_RECEIVED_TOTAL.with({"shared"}).inc();
                EVENTS_RECEIVED_TOTAL.with({own}).inc();
                EVENTS_EMITTED_TOTAL.inc();
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(EVENTS_RECEIVED_TOTAL.with({"shared"}).get(),
              static_cast<std::uint64_t>(threads * per_thread));
    EXPECT_EQ(EVENTS_EMITTED_TOTAL.value().get(), static_cast<std::uint64_t>(threads * per_thread));
    auto text = exposition();
    std::size_t helps = 0;
    for (auto at = text.find("# HELP"); at != std::string::npos; at = text.find("# HELP", at + 1)) {
        ++helps;
    }
    EXPECT_EQ(helps, 2u) << text;
    EXPECT_NE(text.find("{instance=\"host7\"} 2000\n"), std::string::npos);
}

TEST_F(RegistryTest, SeriesRegistersNothingBeforeItsFirstUse) {
    InstanceSeries series;
    Series<Kind::Counter, 2> copy_before_use(series.error_no_payload);
    EXPECT_EQ(exposition(), "");

    // The same text as the same updates through `with`, in another registry.
    series.received.get({"s.example"}).inc();
    series.error_no_payload.get({"s.example", "no_payload"}).inc(2);
    const auto cached = exposition();
    reset_registry_for_tests();
    EVENTS_RECEIVED_TOTAL.with({"s.example"}).inc();
    PARSE_ERRORS_TOTAL.with({"s.example", "no_payload"}).inc(2);
    EXPECT_EQ(cached, exposition());

    // After a reset the series looks its child up again, in the new registry.
    reset_registry_for_tests();
    EXPECT_EQ(exposition(), "");
    series.received.get({"s.example"}).inc(5);
    EXPECT_EQ(EVENTS_RECEIVED_TOTAL.with({"s.example"}).get(), 5u);
    // Copies share what was found; one made before the first use finds it itself.
    Series<Kind::Counter, 1> copy(series.received);
    EXPECT_EQ(&copy.get({"s.example"}), &series.received.get({"s.example"}));
    copy_before_use.get({"s.example", "no_payload"}).inc();
    EXPECT_EQ(PARSE_ERRORS_TOTAL.with({"s.example", "no_payload"}).get(), 1u);
}

// Updates through cached children, first uses of new children and scrapes all at once:
// no update is lost, and every scrape is whole and in order.
TEST_F(RegistryTest, UpdatesAndFirstUsesRunBesideScrapes) {
    constexpr int threads = 4, per_thread = 3000;
    std::atomic<bool> stop{false};
    std::vector<std::string> bad;
    std::thread scraper([&] {
        while (!stop.load()) {
            // Within a family, each sample's labels come after the one before.
            std::istringstream lines(exposition());
            std::string line, family, labels;
            while (std::getline(lines, line)) {
                auto brace = line.find('{');
                if (line.starts_with("#") || brace == std::string::npos) continue;
                auto now_labels = line.substr(brace, line.find('}') - brace);
                if (line.compare(0, brace, family) == 0 && !(labels < now_labels)) {
                    bad.push_back(labels + " before " + now_labels);
                }
                family = line.substr(0, brace);
                labels = now_labels;
            }
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            InstanceSeries shared_host, own_host;
            const std::string own = "own" + std::to_string(t);
            for (int i = 0; i < per_thread; ++i) {
                shared_host.received.get({"shared"}).inc();
                own_host.received.get({own}).inc();
                // A new child now and then, so that inserts meet the scrapes.
                if (i % 100 == 0) {
                    INSTANCE_LAG_SECONDS.with({own + "-" + std::to_string(i)}).set(i);
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    stop = true;
    scraper.join();
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_EQ(EVENTS_RECEIVED_TOTAL.with({"shared"}).get(),
              static_cast<std::uint64_t>(threads * per_thread));
    auto text = exposition();
    EXPECT_NE(text.find("{instance=\"own3\"} 3000\n"), std::string::npos);
    EXPECT_NE(text.find("{instance=\"own0-2900\"} 2900\n"), std::string::npos);
}

TEST(Permille, SaturatingTruncation) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const struct {
        double ratio;
        std::int64_t want;
    } cases[] = {
        {1.0, 1000},
        {0.0, 0},
        {0.0004, 0},
        {0.0015, 1},
        {0.9999, 999},
        {-0.0015, -1},  // toward zero, not down
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), max},
        {-std::numeric_limits<double>::infinity(), min},
        {1e300, max},
        {-1e300, min},
        {9.2233720368547758e15, max},  // times 1000 is 2^63 exactly: one past the range
        {-9.2233720368547758e15, min},
    };
    for (const auto& c : cases) EXPECT_EQ(permille(c.ratio), c.want) << c.ratio;
}

// ---- the HTTP server ------------------------------------------------------------------

// A raw HTTP/1.1 connection that can carry several requests.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // A fault fails the test instead of hanging it.
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }

    // One answer, read by its Content-Length; "" when the connection ends first.
    std::string read_answer() {
        for (;;) {
            auto head_end = buffer_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                auto at = buffer_.find("Content-Length: ");
                std::size_t length =
                    at < head_end ? std::strtoul(buffer_.c_str() + at + 16, nullptr, 10) : 0;
                if (buffer_.size() >= head_end + 4 + length) {
                    auto answer = buffer_.substr(0, head_end + 4 + length);
                    buffer_.erase(0, answer.size());
                    return answer;
                }
            }
            char buf[4096];
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    bool closed_by_peer() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::string buffer_;
};

class ServerTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        log_ = test::CaptureLog::install();
        connected_ = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto served = serve(io_, SocketAddress{"127.0.0.1", 0, false}, connected_);
        ASSERT_TRUE(served) << served.error().display();
        port_ = *served;
        for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
    }
    void TearDown() override {
        io_.stop();
        for (auto& t : runners_) t.join();
        RegistryTest::TearDown();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        io_.get_executor()};
    std::vector<std::thread> runners_;
    std::shared_ptr<test::CaptureLog> log_;
    ConnectedCount connected_;
    std::uint16_t port_ = 0;
};

TEST_F(ServerTest, LogsTheConfiguredAddress) {
    auto events = log_->with_message("translator metrics + health server listening");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, "veldrune_translator::metrics");
    EXPECT_EQ(events[0].field("bind"), "127.0.0.1:0");  // as configured, not the chosen port
    EXPECT_NE(port_, 0);
}

TEST_F(ServerTest, RoutesAndStatusCodes) {
    EVENTS_EMITTED_TOTAL.inc();
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* body;  // nullptr: not checked
    } cases[] = {
        {"GET", "/metrics", 200, nullptr}, {"GET", "/health", 503, "no instances connected\n"},
        {"GET", "/metrics/", 404, ""},     {"GET", "/", 404, ""},
        {"GET", "/healthz", 404, ""},      {"POST", "/health", 405, ""},
        {"DELETE", "/metrics", 405, ""},   {"POST", "/elsewhere", 404, ""},
        {"HEAD", "/health", 503, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto a = test::http_request(port_, c.method, c.target);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
        if (c.body) {
            EXPECT_EQ(a->body, c.body);
        }
        bool typed = c.status == 200 || c.status == 503;
        EXPECT_EQ(a->headers.find("Content-Type: text/plain; charset=utf-8") != std::string::npos,
                  typed)
            << a->headers;
    }
    auto m = test::http_get(port_, "/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->body, exposition());
    EXPECT_NE(m->body.find("veldrune_translator_events_emitted_total 1\n"), std::string::npos);

    auto head = test::http_request(port_, "HEAD", "/health");
    ASSERT_TRUE(head);
    EXPECT_NE(head->headers.find("Content-Length: 23"), std::string::npos) << head->headers;
}

TEST_F(ServerTest, HealthFollowsTheConnectedCount) {
    struct Step {
        std::uint64_t connected;
        int status;
        const char* body;
    };
    for (auto s : {Step{0, 503, "no instances connected\n"}, Step{1, 200, "ok\n"},
                   Step{3, 200, "ok\n"}, Step{0, 503, "no instances connected\n"}}) {
        connected_->store(s.connected);
        auto a = test::http_get(port_, "/health");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, s.status) << s.connected;
        EXPECT_EQ(a->body, s.body);
    }
}

TEST_F(ServerTest, MetricsBeforeAnyFamilyIsEmpty) {
    auto a = test::http_get(port_, "/metrics");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "");
}

TEST_F(ServerTest, KeepAliveAndConcurrentConnections) {
    // An idle connection must not hold up another one.
    RawConnection idle(port_);
    ASSERT_TRUE(idle.ok());

    RawConnection conn(port_);
    ASSERT_TRUE(conn.ok());
    connected_->store(1);
    // Two pipelined requests, then a third after the answers: all on one connection.
    ASSERT_TRUE(
        conn.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = conn.read_answer();
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
    EXPECT_TRUE(first.ends_with("\r\n\r\nok\n")) << first;
    EXPECT_EQ(conn.read_answer().rfind("HTTP/1.1 404", 0), 0u);
    ASSERT_TRUE(conn.send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(conn.read_answer().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(conn.closed_by_peer());
}

TEST_F(ServerTest, MalformedRequestOnlyCostsItsConnection) {
    RawConnection bad(port_);
    ASSERT_TRUE(bad.ok());
    ASSERT_TRUE(bad.send("NOT HTTP AT ALL\r\n\r\n"));
    EXPECT_EQ(bad.read_answer(), "");
    auto a = test::http_get(port_, "/health");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(ServerTest, IdleAndTricklingConnectionsNeverShutOutARequest) {
    const std::size_t before = open_descriptors();
    std::vector<std::unique_ptr<RawConnection>> idle, slow;
    for (std::size_t i = 0; i < MAX_CONNECTIONS + 16; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(idle.back()->ok()) << i;
    }
    // A header byte every 200 ms, never a whole request.
    for (int i = 0; i < 8; ++i) slow.push_back(std::make_unique<RawConnection>(port_));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (auto& c : slow) c->send("G");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    // Past the cap the oldest waiting connection gives up its seat: the first ones see
    // the end of the stream, and every request is answered.
    EXPECT_TRUE(idle.front()->closed_by_peer());
    for (int i = 0; i < 20; ++i) {
        for (const char* target : {"/health", "/metrics"}) {
            RawConnection poll(port_);
            ASSERT_TRUE(poll.ok());
            ASSERT_TRUE(poll.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
            const std::string answer = poll.read_answer();
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ") || answer.starts_with("HTTP/1.1 503 "))
                << target << " poll " << i << ": " << answer;
        }
    }
    stop = true;
    trickle.join();

    // The server holds one descriptor per connection within the cap and no more (at most:
    // a descriptor that the runtime or a sanitizer held at the start may have gone since).
    const std::size_t ours = idle.size() + slow.size();
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + ours + MAX_CONNECTIONS; }))
        << open_descriptors() - before - ours << " held by the server";
}

TEST(Serve, BindFailureIsTheOperatingSystemErrorAlone) {
    boost::asio::io_context io;
    auto connected = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto first = serve(io, SocketAddress{"127.0.0.1", 0, false}, connected);
    ASSERT_TRUE(first);
    auto second = serve(io, SocketAddress{"127.0.0.1", *first, false}, connected);
    ASSERT_FALSE(second);
    ASSERT_EQ(second.error().chain.size(), 1u);
    EXPECT_EQ(second.error().display(), "Address already in use (os error 98)");

    // Not a local address.
    auto foreign = serve(io, SocketAddress{"192.0.2.1", 0, false}, connected);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().display(), "Cannot assign requested address (os error 99)");
}

TEST(Serve, ListensOnIpv6) {
    boost::asio::io_context io;
    auto connected = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto log = test::CaptureLog::install();
    auto served = serve(io, SocketAddress{"::1", 0, true}, connected);
    if (!served) GTEST_SKIP() << "no IPv6 loopback here: " << served.error().display();
    auto events = log->with_message("translator metrics + health server listening");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("bind"), "[::1]:0");

    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(*served);
    addr.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

}  // namespace
}  // namespace veldrune::metrics
