// The Unix-socket event server as its client sees it: frames for the events sent on the
// channel, replacement by a newer client, lag accounting, dropped clients, and the rules
// for the socket path.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "broadcast.hpp"
#include "capture_log.hpp"
#include "ipc_server.hpp"
#include "metrics.hpp"
#include "process.hpp"
#include "veldrune/ipc.hpp"

namespace veldrune::ipc_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::TempDir;

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

broadcast::Payload event(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// The service side: the server on a two-thread runtime, and the channel's sender.
class Server {
  public:
    explicit Server(const fs::path& path, std::size_t capacity = 64)
        : tx(broadcast::channel(capacity)) {
        auto served = serve(io, path, tx);
        EXPECT_TRUE(served) << (served ? "" : served.error().display());
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Server() {
        io.stop();
        for (auto& t : threads) t.join();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    broadcast::Sender tx;
    std::vector<std::thread> threads;
};

// A blocking client with a generous receive deadline, so that a fault fails the test
// instead of hanging it.
class Client {
  public:
    explicit Client(const std::string& path, bool connect_now = true) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect_now) connect();
    }
    void connect() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() +
                                          (path_[0] == '\0' ? 0 : 1));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Exactly n bytes, or fewer when the stream ends first.
    std::string read_exact(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(fd_, out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }

    // One frame's payload; nothing when the stream ends at a frame boundary. A stream
    // that ends inside a frame fails the test.
    std::optional<std::string> read_frame() {
        std::string header = read_exact(4);
        if (header.empty()) return std::nullopt;
        EXPECT_EQ(header.size(), 4u) << "stream ended inside a header";
        if (header.size() != 4) return std::nullopt;
        std::uint32_t len = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(header[i]);
        EXPECT_LE(len, ipc::MAX_FRAME_BYTES);
        std::string payload = read_exact(len);
        EXPECT_EQ(payload.size(), len) << "stream ended inside a payload";
        return payload;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool connected_ = false;
};

std::size_t count(const test::CaptureLog& log, const std::string& message) {
    return log.with_message(message).size();
}

std::uint64_t lagged_total() {
    return metrics::EVENTS_DROPPED_TOTAL.with({"uds_subscriber_lagged"}).get();
}

TEST(IpcServer, RelaysEveryEventSentWhileTheClientIsConnected) {
    auto log = test::CaptureLog::install(log::Level::Info);
    TempDir dir;
    auto path = dir / "run/sub/events.sock";  // missing directories are created
    Server server(path);
    auto listening = log->with_message("UDS server listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].target, "veldrune_translator::ipc_server");
    EXPECT_EQ(listening[0].field("path"), path.string());

    EXPECT_FALSE(server.tx.send(event("nobody")));  // before any client: lost for good
    Client client(path);
    ASSERT_TRUE(client.connected());
    // What the client writes is never read and changes nothing.
    ASSERT_EQ(::write(client.fd(), "hello?", 6), 6);
    ASSERT_TRUE(eventually([&] { return server.tx.receiver_count() == 1; }));
    EXPECT_EQ(count(*log, "UDS client connected"), 1u);

    const std::vector<std::string> sent = {"{}", "", std::string(1024, 'x'),
                                           "{\"kind\":\"create\"}"};
    for (const auto& s : sent) ASSERT_TRUE(server.tx.send(event(s)));
    // The exact bytes of the first frame: length, little-endian, then the payload.
    EXPECT_EQ(client.read_exact(6), std::string("\x02\x00\x00\x00{}", 6));
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(client.read_frame(), sent[i]);

    // Many events in a burst arrive whole and in order, however they are gathered.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(server.tx.send(event(std::to_string(i))));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(client.read_frame(), std::to_string(i));

    // After a quiet spell the relay waits for the channel again, and the next event,
    // alone, still wakes it and arrives.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(server.tx.send(event("after a pause " + std::to_string(i))));
        ASSERT_EQ(client.read_frame(), "after a pause " + std::to_string(i));
    }
}

TEST(IpcServer, NewClientReplacesThePreviousOne) {
    auto log = test::CaptureLog::install(log::Level::Info);
    TempDir dir;
    auto path = (dir / "events.sock").string();
    Server server(path);

    Client first(path);
    ASSERT_TRUE(eventually([&] { return server.tx.receiver_count() == 1; }));
    server.tx.send(event("for first"));
    EXPECT_EQ(first.read_frame(), "for first");

    // The first connection is closed once the second one has its receiver.
    Client second(path);
    EXPECT_EQ(first.read_frame(), std::nullopt);  // closed at a frame boundary
    EXPECT_EQ(count(*log, "UDS client connected"), 2u);
    server.tx.send(event("for second"));
    EXPECT_EQ(second.read_frame(), "for second");

    // Two connections in quick succession: the first is closed before any frame.
    Client third(path);
    Client fourth(path);
    EXPECT_EQ(second.read_frame(), std::nullopt);
    EXPECT_EQ(third.read_exact(1), "");
    server.tx.send(event("for fourth"));
    EXPECT_EQ(fourth.read_frame(), "for fourth");
    EXPECT_EQ(count(*log, "UDS client connected"), 4u);

    // A client that stopped reading is replaced while its relay is inside a write:
    // that relay is aborted there, and the stream ends inside the frame.
    const std::string big(900 * 1024, 'b');
    server.tx.send(event(big));
    ASSERT_EQ(fourth.read_exact(4).size(), 4u);  // the write has begun
    Client fifth(path);
    pollfd hangup{fourth.fd(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hangup, 1, 20000), 1);
    EXPECT_LT(fourth.read_exact(big.size()).size(), big.size());
    server.tx.send(event("for fifth"));
    EXPECT_EQ(fifth.read_frame(), "for fifth");

    // Replaced clients leave without a disconnect line.
    EXPECT_EQ(count(*log, "UDS client disconnected"), 0u);
}

TEST(IpcServer, LaggingClientGetsTheLossCountedAndThenTheOldestEventsHeld) {
    auto log = test::CaptureLog::install(log::Level::Info);
    TempDir dir;
    auto path = (dir / "events.sock").string();
    Server server(path, 4);
    Client client(path);
    ASSERT_TRUE(eventually([&] { return server.tx.receiver_count() == 1; }));
    const auto before = lagged_total();

    // A frame far larger than the socket buffers holds the relay inside its write
    // while the client reads nothing; the header shows that the write has begun.
    const std::string big(900 * 1024, 'b');
    server.tx.send(event(big));
    ASSERT_EQ(client.read_exact(4), std::string("\x00\x10\x0e\x00", 4));
    for (int i = 1; i <= 9; ++i) server.tx.send(event(std::to_string(i)));

    EXPECT_EQ(client.read_exact(big.size()), big);
    // Events 1 to 5 were overwritten; 6 to 9 are the oldest still held.
    for (int i = 6; i <= 9; ++i) EXPECT_EQ(client.read_frame(), std::to_string(i));
    EXPECT_EQ(lagged_total() - before, 5u);
    auto lagged = log->with_message("UDS subscriber lagged");
    ASSERT_EQ(lagged.size(), 1u);
    EXPECT_EQ(lagged[0].level, log::Level::Warn);
    EXPECT_EQ(lagged[0].field("lagged"), "5");

    // The client stays connected.
    server.tx.send(event("after"));
    EXPECT_EQ(client.read_frame(), "after");
    EXPECT_EQ(count(*log, "UDS client disconnected"), 0u);
}

TEST(IpcServer, OversizedEventDropsTheClientAtAFrameBoundary) {
    auto log = test::CaptureLog::install(log::Level::Info);
    TempDir dir;
    auto path = (dir / "events.sock").string();
    Server server(path);
    Client client(path);
    ASSERT_TRUE(eventually([&] { return server.tx.receiver_count() == 1; }));

    // The largest frame, far beyond the socket buffers, holds the relay inside its
    // write, so that the events after it are taken together once it is out.
    const std::string largest(ipc::MAX_FRAME_BYTES, 'm');
    server.tx.send(event(largest));
    ASSERT_EQ(client.read_exact(4), std::string("\x00\x00\x10\x00", 4));
    server.tx.send(event("before"));
    server.tx.send(event(std::string(ipc::MAX_FRAME_BYTES + 1, 'o')));
    server.tx.send(event("after"));
    EXPECT_EQ(client.read_exact(largest.size()), largest);
    EXPECT_EQ(client.read_frame(), "before");
    EXPECT_EQ(client.read_frame(), std::nullopt);

    ASSERT_TRUE(eventually([&] { return count(*log, "UDS client disconnected") == 1; }));
    auto failed = log->with_message("UDS write failed; dropping client");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_EQ(failed[0].field("error"), "frame exceeds MAX_FRAME_BYTES");
    // No client, no receiver: sends fail until the next connection.
    ASSERT_TRUE(eventually([&] { return server.tx.receiver_count() == 0; }));
    EXPECT_FALSE(server.tx.send(event("lost")));

    Client next(path);
    ASSERT_TRUE(eventually([&] { return server.tx.receiver_count() == 1; }));
    server.tx.send(event("works"));
    EXPECT_EQ(next.read_frame(), "works");
}

TEST(IpcServer, ClientThatWentAwayIsDroppedAtTheNextEvent) {
    auto log = test::CaptureLog::install(log::Level::Info);
    TempDir dir;
    auto path = (dir / "events.sock").string();
    Server server(path);
    Client client(path);
    ASSERT_TRUE(eventually([&] { return server.tx.receiver_count() == 1; }));
    client.close();
    EXPECT_EQ(server.tx.receiver_count(), 1u);  // unnoticed while nothing is written

    server.tx.send(event("into the void"));
    ASSERT_TRUE(eventually([&] { return count(*log, "UDS client disconnected") == 1; }));
    auto failed = log->with_message("UDS write failed; dropping client");
    ASSERT_EQ(failed.size(), 1u);
    const auto error = failed[0].field("error");
    EXPECT_TRUE(error == "Broken pipe (os error 32)" ||
                error == "Connection reset by peer (os error 104)")
        << error;
}

TEST(IpcServer, AcceptErrorsAreLoggedAndAcceptingGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own for its checks, and reports
    // false errors once the limit below leaves it none.
    GTEST_SKIP() << "needs the descriptor limit lowered, which the sanitizer runtime cannot bear";
#endif
    auto log = test::CaptureLog::install(log::Level::Info);
    TempDir dir;
    auto path = (dir / "events.sock").string();
    Server server(path);

    // With the descriptor limit at the lowest free number, the server has no descriptor
    // left for the connection it is about to accept.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    Client client(path, false);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    client.connect();
    const bool retried = eventually([&] { return count(*log, "UDS accept error") >= 2; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(retried);

    auto errors = log->with_message("UDS accept error");
    EXPECT_EQ(errors[0].level, log::Level::Error);
    EXPECT_EQ(errors[0].field("error"), "Too many open files (os error 24)");
    // The waiting connection is taken once descriptors are available again.
    ASSERT_TRUE(eventually([&] { return server.tx.receiver_count() == 1; }));
    server.tx.send(event("late"));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.read_frame(), "late");
}

TEST(IpcServer, SocketPathRules) {
    TempDir dir;
    const auto base = dir.path().string() + "/";
    auto of_length = [&](std::size_t n) { return base + std::string(n - base.size(), 'p'); };
    const std::string abstract_prefix =
        std::string(1, '\0') + "veldrune-test-" + std::to_string(::getpid()) + "-";

    struct Case {
        std::string path;
        std::string error;  // empty: binds
    };
    const Case cases[] = {
        {of_length(107), ""},
        {of_length(108), "path must be shorter than SUN_LEN"},
        {of_length(200), "path must be shorter than SUN_LEN"},
        {base + std::string("a\0b", 3), "paths must not contain interior null bytes"},
        {abstract_prefix + "ok", ""},
        {abstract_prefix + std::string(107 - abstract_prefix.size() + 1, 'a'), ""},
        {abstract_prefix + std::string(108 - abstract_prefix.size() + 1, 'a'),
         "abstract socket name must be shorter than SUN_LEN"},
        {dir.write("regular", "keep me").string(), "Address already in use (os error 98)"},
        {(dir / "run").string(), "Address already in use (os error 98)"},
    };
    fs::create_directories(dir / "run/inside");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.size());
        asio::io_context io;
        auto tx = broadcast::channel(4);
        auto served = serve(io, c.path, tx);
        if (c.error.empty()) {
            ASSERT_TRUE(served) << served.error().display();
            Client client(c.path);
            EXPECT_TRUE(client.connected());
        } else {
            ASSERT_FALSE(served);
            EXPECT_EQ(served.error().chain, std::vector<std::string>{c.error});
        }
    }
    // Entries that are not sockets are left alone.
    EXPECT_EQ(test::read_file(dir / "regular"), "keep me");
    EXPECT_TRUE(fs::is_directory(dir / "run/inside"));
}

TEST(IpcServer, StaleSocketIsReplacedAndABareNameBindsInTheWorkingDirectory) {
    TempDir dir;
    auto path = dir / "events.sock";
    {
        asio::io_context io;
        ASSERT_TRUE(serve(io, path, broadcast::channel(4)));
    }  // the listener is gone, its file stays
    ASSERT_TRUE(fs::is_socket(path));
    {
        Server again(path);
        Client client(path.string());
        ASSERT_TRUE(eventually([&] { return again.tx.receiver_count() == 1; }));
        again.tx.send(event("fresh"));
        EXPECT_EQ(client.read_frame(), "fresh");
    }

    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    asio::io_context io;
    auto served = serve(io, "bare.sock", broadcast::channel(4));
    fs::current_path(cwd);
    ASSERT_TRUE(served);
    EXPECT_TRUE(fs::is_socket(dir / "bare.sock"));
}

}  // namespace
}  // namespace veldrune::ipc_server
