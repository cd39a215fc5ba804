// The event broadcast channel: capacity, delivery to the receivers present at a send,
// lag reports, closing, sharing, the release of events nobody can read again, and
// waiting receivers (woken, cancelled).

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "broadcast.hpp"
#include "ipc_server.hpp"
#include "metrics.hpp"
#include "process.hpp"

namespace veldrune::broadcast {
namespace {

namespace asio = boost::asio;

Payload event(const std::string& text) {
    return std::make_shared<const std::string>(text);
}

// The text of an event result, or a marker for the other results.
std::string show(const std::optional<RecvResult>& r) {
    if (!r) return "<empty>";
    if (auto* p = std::get_if<Payload>(&*r)) return **p;
    if (auto* l = std::get_if<Lagged>(&*r)) return "<lagged " + std::to_string(l->missed) + ">";
    return "<closed>";
}

// Runs one recv() on `io` to completion.
std::string recv_now(asio::io_context& io, Receiver& rx) {
    auto f = asio::co_spawn(io, rx.recv(), asio::use_future);
    io.restart();
    io.run();
    return show(f.get());
}

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 1}, {1, 1}, {3, 4}, {1000, 1024}, {1024, 1024}, {1025, 2048}, {10000, 16384}};
    for (auto [asked, got] : cases) {
        EXPECT_EQ(channel(asked).capacity(), got) << asked;
    }
}

TEST(Broadcast, SendReachesOnlyTheReceiversPresentAtThatMoment) {
    auto tx = channel(8);
    EXPECT_FALSE(tx.send(event("before")));  // nobody listens: discarded

    auto rx = tx.subscribe();
    EXPECT_TRUE(tx.send(event("a")));
    auto late = tx.subscribe();
    EXPECT_TRUE(tx.send(event("b")));

    EXPECT_EQ(show(rx.try_recv()), "a");
    EXPECT_EQ(show(rx.try_recv()), "b");
    EXPECT_EQ(show(rx.try_recv()), "<empty>");
    EXPECT_EQ(show(late.try_recv()), "b");
    EXPECT_EQ(tx.receiver_count(), 2u);

    { auto gone = std::move(rx); }
    { auto gone = std::move(late); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send(event("after")));

    // A new receiver never sees what was sent before it.
    auto again = tx.subscribe();
    EXPECT_EQ(show(again.try_recv()), "<empty>");
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItLostThenGoesOnFromTheOldestHeld) {
    auto tx = channel(4);
    auto rx = tx.subscribe();
    auto keeping_up = tx.subscribe();
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(tx.send(event(std::to_string(i))));
        if (i < 2) {
            EXPECT_EQ(show(keeping_up.try_recv()), std::to_string(i));
        }
    }
    EXPECT_EQ(show(rx.try_recv()), "<lagged 5>");
    for (int i = 5; i < 9; ++i) EXPECT_EQ(show(rx.try_recv()), std::to_string(i));
    EXPECT_EQ(show(rx.try_recv()), "<empty>");
    // Each receiver counts its own losses.
    EXPECT_EQ(show(keeping_up.try_recv()), "<lagged 3>");
    EXPECT_EQ(show(keeping_up.try_recv()), "5");

    // A lag reported through the awaitable form too.
    asio::io_context io;
    for (int i = 9; i < 15; ++i) tx.send(event(std::to_string(i)));
    EXPECT_EQ(recv_now(io, rx), "<lagged 2>");
    EXPECT_EQ(recv_now(io, rx), "11");
}

TEST(Broadcast, ClosedOnlyOnceEverySenderIsGoneAndNothingIsLeft) {
    auto tx = channel(4);
    auto rx = tx.subscribe();
    tx.send(event("last"));
    auto copy = tx;
    { auto gone = std::move(tx); }
    EXPECT_EQ(show(rx.try_recv()), "last");
    EXPECT_EQ(show(rx.try_recv()), "<empty>");  // a copy still sends
    copy = Sender();
    EXPECT_EQ(show(rx.try_recv()), "<closed>");
    asio::io_context io;
    EXPECT_EQ(recv_now(io, rx), "<closed>");
}

TEST(Broadcast, ReceiversShareTheEventBytes) {
    auto tx = channel(2);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto sent = event(std::string(1024, 'x'));
    tx.send(sent);
    auto ra = a.try_recv();
    auto rb = b.try_recv();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(std::get<Payload>(*ra).get(), sent.get());
    EXPECT_EQ(std::get<Payload>(*rb).get(), sent.get());
}

// Sends `n` events, keeping only weak references to them: what stays alive is what the
// channel (or a reader) still holds.
std::vector<std::weak_ptr<const std::string>> send_tracked(Sender& tx, int n,
                                                           std::size_t bytes = 16) {
    std::vector<std::weak_ptr<const std::string>> sent;
    for (int i = 0; i < n; ++i) {
        auto e = std::make_shared<const std::string>(bytes, static_cast<char>('a' + i % 26));
        sent.push_back(e);
        tx.send(std::move(e));
    }
    return sent;
}

std::size_t alive(const std::vector<std::weak_ptr<const std::string>>& sent) {
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [](const auto& w) { return !w.expired(); }));
}

void drain(Receiver& rx) {
    while (rx.try_recv().has_value()) {
    }
}

TEST(Broadcast, AnEventIsLetGoOnceEveryReceiverPresentAtItsSendHasTakenIt) {
    auto tx = channel(16384);
    {
        // Nobody listens: nothing is kept.
        auto sent = send_tracked(tx, 10);
        EXPECT_EQ(alive(sent), 0u);
    }
    {
        // One reader that keeps its receiver after reading everything.
        auto rx = tx.subscribe();
        auto sent = send_tracked(tx, 1500, 4096);
        EXPECT_EQ(alive(sent), 1500u);
        for (int i = 0; i < 700; ++i) ASSERT_TRUE(rx.try_recv());
        EXPECT_EQ(alive(sent), 800u);
        drain(rx);
        EXPECT_EQ(alive(sent), 0u);
    }
    {
        // Two readers: held until the slower one has taken it; one that goes without
        // reading gives up its share.
        auto a = tx.subscribe();
        auto b = tx.subscribe();
        auto sent = send_tracked(tx, 100);
        drain(a);
        EXPECT_EQ(alive(sent), 100u);
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(b.try_recv());
        EXPECT_EQ(alive(sent), 60u);
        { auto gone = std::move(b); }
        EXPECT_EQ(alive(sent), 0u);
        EXPECT_EQ(show(a.try_recv()), "<empty>");
    }
    {
        // A receiver that came later holds nothing sent before it.
        auto early = tx.subscribe();
        auto before = send_tracked(tx, 50);
        auto late = tx.subscribe();
        auto after = send_tracked(tx, 5);
        drain(early);
        EXPECT_EQ(alive(before), 0u);
        EXPECT_EQ(alive(after), 5u);
        drain(late);
        EXPECT_EQ(alive(after), 0u);
    }
}

TEST(Broadcast, ReleaseKeepsTheLagRule) {
    auto tx = channel(4);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    auto sent = send_tracked(tx, 10);
    drain(fast);
    // Overwritten slots are gone; the four held wait for the slow receiver alone.
    EXPECT_EQ(alive(sent), 4u);
    EXPECT_EQ(show(slow.try_recv()), "<lagged 6>");
    EXPECT_EQ(show(slow.try_recv()), std::string(16, 'g'));
    EXPECT_EQ(alive(sent), 3u);

    // The slow one falls behind again: it loses what was overwritten meanwhile, and
    // each event still goes once both have taken it.
    auto more = send_tracked(tx, 6);
    EXPECT_EQ(show(fast.try_recv()), "<lagged 2>");
    drain(fast);
    EXPECT_EQ(alive(more), 4u);
    EXPECT_EQ(show(slow.try_recv()), "<lagged 5>");
    drain(slow);
    EXPECT_EQ(alive(sent), 0u);
    EXPECT_EQ(alive(more), 0u);
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The socket client reads every event and goes; its relay notices only at the next
// write, and meanwhile nothing of what it relayed stays in memory.
TEST(Broadcast, EventsRelayedToAClientThatWentHoldNoMemory) {
    test::TempDir dir;
    const std::string path = (dir / "events.sock").string();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto tx = channel(16384);
    ASSERT_TRUE(ipc_server::serve(io, path, tx));
    std::thread runtime([&] { io.run(); });

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(eventually([&] { return tx.receiver_count() == 1; }));

    constexpr int events = 1500;
    constexpr std::size_t bytes = 64 * 1024;
    auto sent = send_tracked(tx, events, bytes);
    std::size_t want = events * (4 + bytes), got = 0;
    std::vector<char> buf(1 << 16);
    while (got < want) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, want);
    ::close(fd);

    EXPECT_TRUE(eventually([&] { return alive(sent) == 0; })) << alive(sent) << " still held";
    EXPECT_EQ(tx.receiver_count(), 1u);  // the relay is still there, waiting
    io.stop();
    runtime.join();
}

TEST(Broadcast, ByteBoundLetsTheOldestGoAsAFullRingDoes) {
    // Room for 64 events but only 1,000 bytes: three events of 300 bytes fit.
    auto tx = channel(64, 1000);
    auto rx = tx.subscribe();
    const auto padded = [](int i) { return std::to_string(i) + std::string(299, '.'); };
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(event(padded(i))));
    EXPECT_EQ(show(rx.try_recv()), "<lagged 7>");
    for (int i = 7; i < 10; ++i) EXPECT_EQ(show(rx.try_recv()), padded(i));

    // An event that a receiver took counts until it is let go: with one held, only two
    // more fit.
    ASSERT_TRUE(tx.send(event(padded(10))));
    auto taken = rx.try_recv();
    for (int i = 11; i < 14; ++i) ASSERT_TRUE(tx.send(event(padded(i))));
    EXPECT_EQ(show(rx.try_recv()), "<lagged 1>");
    EXPECT_EQ(show(rx.try_recv()), padded(12));
    taken.reset();
    EXPECT_EQ(show(rx.try_recv()), padded(13));
    for (int i = 14; i < 17; ++i) ASSERT_TRUE(tx.send(event(padded(i))));
    EXPECT_EQ(show(rx.try_recv()), padded(14));  // room again for three

    // An event larger than the bound is still delivered, in place of everything older.
    auto other = tx.subscribe();
    ASSERT_TRUE(tx.send(event(std::string(1500, 'x'))));
    EXPECT_EQ(show(rx.try_recv()), "<lagged 2>");
    EXPECT_EQ(show(rx.try_recv()), std::string(1500, 'x'));
    EXPECT_EQ(show(other.try_recv()), std::string(1500, 'x'));
}

// A relay client on a socket: reads frames and keeps the index at the start of each.
struct FrameReader {
    int fd;
    std::vector<int> indices;
    std::string pending;

    bool read_some() {
        char buf[1 << 16];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            if (pending.size() < 4) return true;
            std::uint32_t len;
            std::memcpy(&len, pending.data(), 4);  // little-endian host
            if (pending.size() < 4 + len) return true;
            indices.push_back(std::stoi(pending.substr(4, 8)));
            pending.erase(0, 4 + len);
        }
    }
};

TEST(Broadcast, ByteBoundCostsAReadingClientNothingAndANonReadingOneItsOldest) {
    test::TempDir dir;
    const std::string path = (dir / "events.sock").string();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    constexpr std::size_t bound = 1 << 20;
    constexpr std::size_t bytes = 64 * 1024;
    auto tx = channel(16384, bound);
    ASSERT_TRUE(ipc_server::serve(io, path, tx));
    std::thread runtime([&] { io.run(); });
    const auto dropped = [] {
        return metrics::EVENTS_DROPPED_TOTAL.with({"uds_subscriber_lagged"}).get();
    };
    const auto payload = [](int i) {
        char head[9];
        std::snprintf(head, sizeof head, "%08d", i);
        return std::make_shared<const std::string>(head + std::string(bytes - 8, 'e'));
    };
    const auto connect = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };

    // Sixteen times the bound in total, never more than four events ahead of the client.
    constexpr int burst = 256;
    {
        FrameReader reader{connect(), {}, {}};
        ASSERT_TRUE(eventually([&] { return tx.receiver_count() == 1; }));
        const std::uint64_t dropped_before = dropped();
        for (int i = 0; i < burst; ++i) {
            while (static_cast<std::size_t>(i) >= reader.indices.size() + 4) {
                ASSERT_TRUE(reader.read_some());
            }
            ASSERT_TRUE(tx.send(payload(i)));
        }
        while (reader.indices.size() < burst) ASSERT_TRUE(reader.read_some());
        std::vector<int> want(burst);
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(reader.indices, want);
        EXPECT_EQ(dropped(), dropped_before);
        // The relay ends at its next write, which the next client must not share.
        ::close(reader.fd);
        ASSERT_TRUE(eventually([&] {
            tx.send(payload(-1));
            return tx.receiver_count() == 0;
        }));
    }

    // A client that reads nothing until the burst is sent: the channel holds no more than
    // the bound (and the event past it), and every event the client misses is counted.
    {
        FrameReader reader{connect(), {}, {}};
        ASSERT_TRUE(eventually([&] { return tx.receiver_count() == 1; }));
        const std::uint64_t dropped_before = dropped();
        std::vector<std::weak_ptr<const std::string>> sent;
        for (int i = 0; i < burst; ++i) {
            auto e = payload(i);
            sent.push_back(e);
            ASSERT_TRUE(tx.send(std::move(e)));
            EXPECT_LE(alive(sent), bound / bytes + 1) << i;
        }
        while (reader.indices.empty() || reader.indices.back() != burst - 1) {
            ASSERT_TRUE(reader.read_some());
        }
        EXPECT_TRUE(std::is_sorted(reader.indices.begin(), reader.indices.end()));
        EXPECT_GT(dropped() - dropped_before, 0u);
        EXPECT_EQ(dropped() - dropped_before, burst - reader.indices.size());
        ::close(reader.fd);
    }
    io.stop();
    runtime.join();
}

TEST(Broadcast, WaitingReceiverWakesOnSendFromAnotherThreadAndOnClose) {
    asio::io_context io;
    auto tx = channel(4);
    auto rx = tx.subscribe();
    auto first = asio::co_spawn(io, rx.recv(), asio::use_future);
    std::thread runner([&] { io.run(); });
    // The receiver may or may not be parked yet; either way the event must arrive.
    tx.send(event("woken"));
    runner.join();
    EXPECT_EQ(show(first.get()), "woken");

    auto second = asio::co_spawn(io, rx.recv(), asio::use_future);
    io.restart();
    std::thread runner2([&] { io.run(); });
    tx = Sender();
    runner2.join();
    EXPECT_EQ(show(second.get()), "<closed>");
}

TEST(Broadcast, PendingRecvIsCancelledAndTheReceiverStaysUsable) {
    asio::io_context io;
    auto tx = channel(4);
    auto rx = tx.subscribe();
    asio::cancellation_signal abort;
    auto pending =
        asio::co_spawn(io, rx.recv(), asio::bind_cancellation_slot(abort.slot(), asio::use_future));
    io.run_one();  // starts the wait; nothing to receive yet
    io.poll();
    ASSERT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    abort.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();
    try {
        pending.get();
        ADD_FAILURE() << "a cancelled recv completed";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }

    // The cancelled wait left nothing behind that swallows or reorders events.
    tx.send(event("one"));
    tx.send(event("two"));
    EXPECT_EQ(recv_now(io, rx), "one");
    EXPECT_EQ(recv_now(io, rx), "two");
}

TEST(Broadcast, ConcurrentSendersLoseNothingAndKeepEachSendersOrder) {
    constexpr int senders = 4;
    constexpr int per_sender = 5000;
    auto tx = channel(senders * per_sender);
    auto rx = tx.subscribe();

    asio::io_context io;
    std::vector<std::string> got;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await rx.recv();
                if (auto* p = std::get_if<Payload>(&r)) {
                    got.push_back(**p);
                } else {
                    co_return;
                }
            }
        },
        asio::use_future);
    std::thread runner([&] { io.run(); });

    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([tx, s]() mutable {
            for (int i = 0; i < per_sender; ++i) {
                tx.send(event(std::to_string(s) + ":" + std::to_string(i)));
            }
        });
    }
    for (auto& t : threads) t.join();
    tx = Sender();
    runner.join();
    done.get();

    ASSERT_EQ(got.size(), std::size_t{senders * per_sender});
    std::vector<int> next(senders, 0);
    for (const auto& text : got) {
        int s = std::stoi(text.substr(0, text.find(':')));
        int i = std::stoi(text.substr(text.find(':') + 1));
        ASSERT_EQ(i, next[s]) << "sender " << s << " out of order";
        ++next[s];
    }
}

}  // namespace
}  // namespace veldrune::broadcast
