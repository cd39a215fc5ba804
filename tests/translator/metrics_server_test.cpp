#include "metrics_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.hpp"
#include "http_get.hpp"

namespace veldrune::metrics {
namespace {

// A raw HTTP/1.1 connection that can carry several requests.
class RawConnection {
  public:
    // ok_ is false when either socket or connect failed. The 20 s receive timeout makes a stuck
    // recv return -1, which read_answer treats as an ended connection.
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

    // MSG_NOSIGNAL makes a write to a connection the server has closed return an error instead of
    // raising SIGPIPE, which would end the test process. Success means the whole text went out in
    // a single call.
    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }

    // One answer, read by its Content-Length; "" when the connection ends first.
    std::string read_answer() {
        // buffer_ keeps any bytes past one answer, so pipelined answers come out one per call.
        // Content-Length is used only if it appears before the blank line (16 is the length of
        // "Content-Length: "); without it the body is taken as empty. For example, a blank line
        // starting at 40 with length 3 needs 47 buffered bytes.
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

    // recv returns 0 only on an orderly close; data, or -1 after the timeout, gives false.
    bool closed_by_peer() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::string buffer_;
};

// Each test starts and ends with an empty registry, so "/metrics" shows only its own families.
class ServerTest : public ::testing::Test {
  protected:
    // serve returns the port the system chose for port 0. connected_ is shared with the server,
    // and tests store into it to drive /health.
    void SetUp() override {
        reset_registry_for_tests();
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
        reset_registry_for_tests();
    }

    // work_ is declared after io_, so it is built from an io_context that already exists; it keeps
    // run() from returning while no work is pending, until io_.stop().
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

// One counter is incremented so /metrics is not empty. Only the exact paths are served: a trailing
// slash or another name gives 404 whatever the method, other methods on a known path give 405, and
// HEAD is accepted on /health. Content-Type is sent only with 200 and 503.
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
    // 23 is the length of the 503 body "no instances connected\n", which HEAD advertises without
    // sending it.
    EXPECT_NE(head->headers.find("Content-Length: 23"), std::string::npos) << head->headers;
}

// The count is read on every request: 0 gives 503, any positive value gives 200, and going back to
// 0 gives 503 again.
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

// Right after a registry reset the exposition is empty, but the status is still 200.
TEST_F(ServerTest, MetricsBeforeAnyFamilyIsEmpty) {
    auto a = test::http_get(port_, "/metrics");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "");
}

// The silent connection is opened first. Answers on the second one show that the server does not
// wait on one connection before serving another.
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
    // "Connection: close" makes the server close the connection after the third answer, which
    // closed_by_peer then sees.
    ASSERT_TRUE(conn.send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(conn.read_answer().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(conn.closed_by_peer());
}

// A request that does not parse gets no answer, only a close; a new connection is still served
// (503, since the count is 0).
TEST_F(ServerTest, MalformedRequestOnlyCostsItsConnection) {
    RawConnection bad(port_);
    ASSERT_TRUE(bad.ok());
    ASSERT_TRUE(bad.send("NOT HTTP AT ALL\r\n\r\n"));
    EXPECT_EQ(bad.read_answer(), "");
    auto a = test::http_get(port_, "/health");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 503);
}

// Each entry of /proc/self/fd is a descriptor open in this process, which includes both the test's
// sockets and the server's.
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

// Opens MAX_CONNECTIONS + 16 silent connections and 8 that send a byte every 200 ms but never
// finish a header. Past the cap the server closes the oldest waiting ones, so the first idle
// connection sees the end of the stream, and each of 40 fresh requests must still get 200 or 503.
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
    // send uses MSG_NOSIGNAL, so trickling into a connection the server has already closed just
    // fails quietly.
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
    // Descriptors are closed by the server threads asynchronously, hence the polling. The bound
    // allows the test's own client ends plus at most one server descriptor per seat.
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + ours + MAX_CONNECTIONS; }))
        << open_descriptors() - before - ours << " held by the server";
}

// The error chain holds the operating system message alone, with no added context.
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

// Skipped where no IPv6 loopback exists. The logged bind address puts the IPv6 host in brackets,
// and an AF_INET6 client must reach the chosen port.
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
