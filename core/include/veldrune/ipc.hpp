#pragma once
// The frame format of the client socket: a 4-byte little-endian length, then the payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace veldrune::ipc {

inline constexpr std::size_t MAX_FRAME_BYTES = 1048576;

// The header that precedes a payload of `len` bytes, for writers that send it among other
// buffers; the caller has checked `len` against MAX_FRAME_BYTES.
using FrameHeader = std::array<char, 4>;
constexpr FrameHeader frame_header(std::uint32_t len) noexcept {
    return {static_cast<char>(len & 0xff), static_cast<char>((len >> 8) & 0xff),
            static_cast<char>((len >> 16) & 0xff), static_cast<char>((len >> 24) & 0xff)};
}

// Errors of the frame writer that are not the stream's own: "frame exceeds
// MAX_FRAME_BYTES" (an invalid-data error, equivalent to errc::invalid_argument) and
// "write zero".
enum class FrameError { frame_too_large = 1, write_zero };
const boost::system::error_category& frame_category() noexcept;
boost::system::error_code make_error_code(FrameError e) noexcept;

// Writes one frame: the size check before any byte, the header as its own write, then
// the payload straight from the caller's buffer, partial writes continued. Returns the
// stream's first error unchanged.
template <typename AsyncWriteStream>
boost::asio::awaitable<boost::system::error_code> write_frame(AsyncWriteStream& stream,
                                                              std::string_view payload);

}  // namespace veldrune::ipc

template <>
struct boost::system::is_error_code_enum<veldrune::ipc::FrameError> : std::true_type {};

// The template's definition.
#include "veldrune/ipc_impl.hpp"
