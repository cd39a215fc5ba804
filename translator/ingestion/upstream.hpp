#pragma once
// Upstream ingestion of one instance: its context, the per-instance loop, the gap fill,
// the streaming connection and the handling of each streaming envelope.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "broadcast.hpp"
#include "config.hpp"
#include "cursor.hpp"
#include "metrics.hpp"
#include "veldrune/dedup.hpp"
#include "veldrune/event.hpp"
#include "veldrune/expected.hpp"

namespace veldrune {

// Everything one instance's ingestion needs; built once, never changed.
struct UpstreamCtx {
    Instance instance;
    std::string streaming_base_url;
    std::shared_ptr<Dedup> dedup;
    std::shared_ptr<Cursor> cursor;
    // Sending does not change the context; the sender's send is simply not const.
    mutable broadcast::Sender tx;
    std::shared_ptr<std::atomic<std::uint64_t>> connected;
    bool retain_raw = false;
    SourceSoftware software = SourceSoftware::Unknown;
    // The instance's metric children, found once each; caching them changes nothing else.
    mutable metrics::InstanceSeries series;
    mutable Cursor::Slot cursor_slot;  // this instance's entry in `cursor`
};

namespace upstream {

// An upstream failure as its display text, which never holds the token or the
// streaming URL's query.
using UpstreamError = std::string;

// Percent-encodes a query value: unreserved bytes stay, every other byte is %XX.
std::string url_encode(std::string_view value);

// One streaming message, from parse to broadcast, with every outcome counted.
void handle_envelope(const UpstreamCtx& ctx, std::string_view text);
// The same, for a message in a buffer of which `readable` bytes from `text.data()` may be
// read: a large message is then read where it lies, without a copy.
void handle_envelope(const UpstreamCtx& ctx, std::string_view text, std::size_t readable);

// Time limits of one streaming connection; each expiry ends the call with an error.
struct StreamLimits {
    // Resolve, TCP connect, TLS set-up and the WebSocket handshake together.
    std::chrono::milliseconds connect_timeout{30'000};
    // An open connection on which no frame at all (message, ping, pong) arrives.
    std::chrono::milliseconds idle_timeout{300'000};
};

// Opens one streaming connection and reads it until it ends: success after a Close
// frame or the end of the stream, the client's error otherwise; a cancelled call ends with
// an error too. `ctx` must outlive the call. The connection and its time limits run on
// the caller's executor, which must run one handler at a time (an io_context run by one
// thread, as each worker is, or a strand).
boost::asio::awaitable<Expected<void, UpstreamError>> connect_and_stream(const UpstreamCtx& ctx,
                                                                         StreamLimits limits = {});

// Fetches the public-timeline statuses newer than `id` and sends them down the same
// road as streamed ones. `ctx` must outlive the call.
boost::asio::awaitable<Expected<void, UpstreamError>> gap_fill(const UpstreamCtx& ctx,
                                                               std::string id);

// Decodes one gap-fill page and sends its statuses down the live road, oldest first; the id to
// continue from, none when the page is empty, or the decode error.
Expected<std::optional<std::string>, UpstreamError> handle_page(const UpstreamCtx& ctx,
                                                                std::string_view body);

// The delay after the next connection error: twice `delay`, capped at `max_ms`; a
// doubling that does not fit in 64 bits gives `max_ms`.
constexpr std::uint64_t next_delay_ms(std::uint64_t delay, std::uint64_t max_ms) noexcept {
    if (delay > UINT64_MAX / 2) return max_ms;
    return delay * 2 < max_ms ? delay * 2 : max_ms;
}

// Fills the gap and reconnects for ever; never returns. On an executor as above.
boost::asio::awaitable<void> run(UpstreamCtx ctx);

// `run` with other streaming time limits, for tests.
boost::asio::awaitable<void> run(UpstreamCtx ctx, StreamLimits limits);

}  // namespace upstream
}  // namespace veldrune
