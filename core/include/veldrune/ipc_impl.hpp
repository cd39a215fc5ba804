/*
 * Writes one length-prefixed frame. write_frame refuses an oversized payload, then sends the
 * 4-byte header and the payload through write_all, which repeats async_write_some until every byte
 * is out. Errors travel back as values through as_tuple rather than as exceptions, and the first
 * one stops the frame.
 */
#pragma once
// The definition of ipc::write_frame; included by ipc.hpp.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "veldrune/ipc.hpp"

namespace veldrune::ipc {
namespace detail {

// Writes all `len` bytes with async_write_some, continuing partial writes.
template <typename AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_all(AsyncWriteStream& stream,
                                                            const char* data, std::size_t len) {
    while (len > 0) {
        auto [ec, n] = co_await stream.async_write_some(
            boost::asio::buffer(data, len), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return ec;
        // A write that reports no error but moves zero bytes would loop forever, so it ends the
        // frame with write_zero.
        if (n == 0) co_return make_error_code(FrameError::write_zero);
        data += n;
        len -= n;
    }
    co_return boost::system::error_code{};
}

}  // namespace detail

template <typename AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_frame(AsyncWriteStream& stream,
                                                              std::string_view payload) {
    // Checked before any byte goes out, so a refused frame leaves the stream untouched. The later
    // cast to 32 bits cannot truncate, since the limit is 1 MiB.
    if (payload.size() > MAX_FRAME_BYTES) co_return make_error_code(FrameError::frame_too_large);

    const FrameHeader header = frame_header(static_cast<std::uint32_t>(payload.size()));
    // If the header write fails, the payload is never sent.
    if (auto ec = co_await detail::write_all(stream, header.data(), header.size())) co_return ec;
    co_return co_await detail::write_all(stream, payload.data(), payload.size());
}

}  // namespace veldrune::ipc
