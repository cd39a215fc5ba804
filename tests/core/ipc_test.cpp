/*
 * Tests write_frame, which sends a payload as one frame: a four-byte length, least significant
 * byte first, then the payload bytes. ScriptedStream stands in for a socket. It lets each test
 * decide, write by write, how many bytes are taken or which error comes back, and it records what
 * each write offered and from where. The write helper runs write_frame to completion on the
 * stream's io_context and returns its error code. A last test reads frames back through a
 * connected Unix socket pair and checks the error after the peer closes.
 */
#include "veldrune/ipc.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

namespace veldrune::ipc {
namespace {

using boost::system::error_code;

// A write stream whose every write is decided by a script: given the write's index and
// the bytes offered, it returns the error and how many bytes the stream takes.
struct ScriptedStream {
    using executor_type = boost::asio::io_context::executor_type;
    using Script = std::function<std::pair<error_code, std::size_t>(int, std::size_t)>;

    // Completions are posted to this executor, so none of them runs until its io_context runs.
    executor_type ex;
    Script script;
    std::string taken;                 // every byte taken, in order
    std::vector<std::size_t> offered;  // bytes offered per write
    std::vector<const char*> from;     // where each write read its bytes

    executor_type get_executor() const { return ex; }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this, buffers](auto handler) {
                // Only the first buffer of the sequence is read, and `offered` and `from` record
                // its size and address.
                auto b = *boost::asio::buffer_sequence_begin(buffers);
                const char* data = static_cast<const char*>(b.data());
                // The script sees the number of earlier writes, so the first write is index 0.
                // Whatever count it returns is appended to `taken`, even next to an error.
                auto [ec, n] = script(static_cast<int>(offered.size()), b.size());
                offered.push_back(b.size());
                from.push_back(data);
                taken.append(data, n);
                // The handler is posted rather than called, so each completion runs from
                // io_context::run and never inside async_write_some itself.
                boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
            },
            token);
    }
};

// Passing -1 as `max` converts to the largest size_t, so every write takes all it is offered.
ScriptedStream::Script take_up_to(std::size_t max) {
    return [max](int, std::size_t n) { return std::pair{error_code{}, std::min(n, max)}; };
}

// Takes everything until write number `at`, which gets `result`.
ScriptedStream::Script until(int at, error_code ec, std::size_t n, std::size_t per_write) {
    // All other writes take up to `per_write` bytes. With per_write 1 and at 2, writes 0 and 1
    // take one byte each, and write 2 returns `ec` with `n`.
    return [=](int i, std::size_t offered) {
        if (i == at) return std::pair{ec, n};
        return std::pair{error_code{}, std::min(offered, per_write)};
    };
}

// Runs write_frame to completion and returns its error code; an exception thrown by the coroutine
// is rethrown out of run.
error_code write(ScriptedStream& s, std::string_view payload) {
    std::optional<error_code> result;
    boost::asio::co_spawn(s.ex, write_frame(s, payload), [&](std::exception_ptr e, error_code ec) {
        if (e) std::rethrow_exception(e);
        result = ec;
    });
    // The stream holds only an executor, so its io_context is reached through context(). run
    // returns once the coroutine and all posted completions are done.
    static_cast<boost::asio::io_context&>(s.ex.context()).run();
    // If there is no result, the coroutine never finished during run; the test then fails and an
    // empty code is returned.
    EXPECT_TRUE(result.has_value());
    return result.value_or(error_code{});
}

// Builds the expected length header, least significant byte first; header(7) gives the bytes 7, 0,
// 0, 0.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
            static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)};
}

TEST(WriteFrame, SendsTheHeaderThenThePayloadWhateverTheStreamTakesPerWrite) {
    const std::string payloads[] = {"", "{}", std::string(1000, 'x'),
                                    std::string(MAX_FRAME_BYTES, 'y')};
    // size_t(-1) means no limit, while 3 and 1 split the four-byte header across several writes.
    const std::size_t per_write[] = {std::size_t(-1), 3, 1};
    for (const auto& payload : payloads) {
        for (auto max : per_write) {
            if (max != std::size_t(-1) && payload.size() > 1000) continue;  // slow, nothing new
            SCOPED_TRACE("payload " + std::to_string(payload.size()) + ", up to " +
                         std::to_string(max) + " per write");
            boost::asio::io_context io;
            ScriptedStream s{io.get_executor(), take_up_to(max)};
            EXPECT_FALSE(write(s, payload));
            ASSERT_EQ(s.taken.size(), 4 + payload.size());
            EXPECT_EQ(s.taken, header(static_cast<std::uint32_t>(payload.size())) + payload);
            // The header is its own write; the payload goes out from the caller's buffer.
            ASSERT_FALSE(s.offered.empty());
            // Whatever the limit, the first write offers exactly the four header bytes and never
            // header and payload together.
            EXPECT_EQ(s.offered[0], 4u);
            if (max == std::size_t(-1)) {
                ASSERT_EQ(s.offered.size(), payload.empty() ? 1u : 2u);
                if (!payload.empty()) {
                    // The payload's write reads from the caller's own buffer address, not from a
                    // copy.
                    EXPECT_EQ(s.from[1], payload.data());
                }
            }
        }
    }
}

TEST(WriteFrame, WireBytesOfKnownFrames) {
    boost::asio::io_context io;
    ScriptedStream s{io.get_executor(), take_up_to(-1)};
    EXPECT_FALSE(write(s, "{}"));
    // A two-byte payload gives the header 2, 0, 0, 0 ahead of the text.
    EXPECT_EQ(s.taken, std::string("\x02\x00\x00\x00{}", 6));

    ScriptedStream big{io.get_executor(), take_up_to(-1)};
    // run returned once the first write finished, so the context must be restarted before it can
    // run the second.
    io.restart();
    EXPECT_FALSE(write(big, std::string(MAX_FRAME_BYTES, 'z')));
    // Only the header of the largest allowed frame is checked, against fixed bytes, so both the
    // size limit and the byte order are pinned.
    EXPECT_EQ(big.taken.substr(0, 4), std::string("\x00\x00\x10\x00", 4));
}

TEST(WriteFrame, RefusesAnOversizedPayloadBeforeAnyWrite) {
    boost::asio::io_context io;
    ScriptedStream s{io.get_executor(), take_up_to(-1)};
    const std::string payload(MAX_FRAME_BYTES + 1, 'x');
    const error_code ec = write(s, payload);
    // One byte over the limit fails with FrameError::frame_too_large, and that code also compares
    // equal to the generic invalid_argument condition.
    EXPECT_EQ(ec, FrameError::frame_too_large);
    EXPECT_EQ(ec.message(), "frame exceeds MAX_FRAME_BYTES");
    EXPECT_EQ(ec, boost::system::errc::invalid_argument);  // an invalid-data error
    // The size check comes before any write, so the stream is never offered a byte.
    EXPECT_TRUE(s.offered.empty());
}

TEST(WriteFrame, StopsAtTheFirstZeroWriteOrError) {
    const error_code pipe = boost::asio::error::broken_pipe;
    const error_code zero = FrameError::write_zero;
    struct Row {
        const char* what;
        ScriptedStream::Script script;
        error_code expected;
        std::size_t bytes_taken;
        std::size_t writes;
    };
    const std::string payload = "{\"k\":1}";
    // Tracing the last row through `until`: two-byte writes take the header in writes 0 and 1,
    // write 2 takes two payload bytes, and write 3 fails, which gives 6 bytes over 4 writes.
    const Row rows[] = {
        {"zero on the first write", until(0, {}, 0, -1), zero, 0, 1},
        {"zero inside the header", until(2, {}, 0, 1), zero, 2, 3},
        {"zero inside the payload", until(5, {}, 0, 1), zero, 5, 6},
        {"error on the header", until(0, pipe, 0, -1), pipe, 0, 1},
        {"error on the payload", until(1, pipe, 0, -1), pipe, 4, 2},
        {"error after a partial payload", until(3, boost::asio::error::connection_reset, 0, 2),
         boost::asio::error::connection_reset, 6, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        boost::asio::io_context io;
        ScriptedStream s{io.get_executor(), r.script};
        const error_code ec = write(s, payload);
        EXPECT_EQ(ec, r.expected);
        EXPECT_EQ(s.taken.size(), r.bytes_taken);
        EXPECT_EQ(s.offered.size(), r.writes);  // never retried
    }
    // write_zero carries its own message, distinct from the stream errors that pass through
    // unchanged.
    EXPECT_EQ(zero.message(), "write zero");
}

TEST(WriteFrame, FramesReadBackFromAUnixSocketAndAClosedPeerFails) {
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket writer(io), reader(io);
    // connect_pair links the two sockets, so bytes written on one are read on the other.
    boost::asio::local::connect_pair(writer, reader);

    std::optional<error_code> first, second;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // Both frames go out in order from one coroutine, and the empty payload still sends
            // its four-byte header.
            first = co_await write_frame(writer, "{\"a\":1}");
            second = co_await write_frame(writer, "");
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*second);

    std::string got(4 + 7 + 4, '\0');
    // Reads exactly 15 bytes: a 7-byte frame and an empty one, each behind its header.
    boost::asio::read(reader, boost::asio::buffer(got));
    EXPECT_EQ(got, header(7) + "{\"a\":1}" + header(0));

    // The peer has gone: the socket's own error comes back unchanged.
    reader.close();
    std::optional<error_code> after;
    // run returned after the first coroutine finished, so restart is needed before running again.
    io.restart();
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { after = co_await write_frame(writer, "{}"); },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(after);
    // broken_pipe comes straight from the socket; write_frame does not turn it into a FrameError.
    EXPECT_EQ(*after, boost::asio::error::broken_pipe);
}

}  // namespace
}  // namespace veldrune::ipc
