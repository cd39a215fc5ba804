// The WebSocket streaming connection of one instance.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>

#include "metrics.hpp"
#include "tls_trust.hpp"
#include "upstream.hpp"
#include "upstream/doc_budget.hpp"
#include "upstream/tls_stream.hpp"
#include "upstream/ws_url.hpp"
#include "veldrune/log.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view TARGET = "veldrune_translator::upstream";
constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

using Result = Expected<void, UpstreamError>;

// Marks one open connection: the instance's gauge and the process-wide count follow it.
class ConnectedGuard {
  public:
    ConnectedGuard(const UpstreamCtx& ctx, std::shared_ptr<std::atomic<std::uint64_t>> connected)
        : ctx_(ctx), connected_(std::move(connected)) {}
    ConnectedGuard(const ConnectedGuard&) = delete;
    ConnectedGuard& operator=(const ConnectedGuard&) = delete;
    ~ConnectedGuard() {
        ctx_.series.connected.get({ctx_.instance.host}).set(0);
        connected_->fetch_sub(1, std::memory_order_seq_cst);
    }

  private:
    const UpstreamCtx& ctx_;  // outlives the connection
    std::shared_ptr<std::atomic<std::uint64_t>> connected_;
};

// Ends an open connection on which no frame (message, ping, pong) arrives for `limit`.
// Beast's idle timeout cannot say this: it restarts with every read and every byte read,
// so a peer that trickles one frame byte by byte would never be timed out. The clock is
// only moved on per frame; the timer catches up lazily when it fires early. Shared with
// its pending wait, which may run after the connection's frame is gone.
class FrameWatchdog : public std::enable_shared_from_this<FrameWatchdog> {
  public:
    FrameWatchdog(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
                  tcp::socket& socket)
        : timer_(executor), limit_(limit), socket_(&socket) {}

    void start() {
        last_ = Clock::now();
        wait_until(last_ + limit_);
    }
    void touch() noexcept { last_ = Clock::now(); }
    // Before the socket goes: a wait that completes later touches nothing.
    void stop() noexcept {
        socket_ = nullptr;
        timer_.cancel();
    }
    bool expired() const noexcept { return expired_; }

  private:
    using Clock = std::chrono::steady_clock;

    void wait_until(Clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](error_code ec) { self->fired(ec); });
    }
    void fired(error_code ec) {
        if (ec || !socket_) return;
        if (auto due = last_ + limit_; Clock::now() < due) {
            wait_until(due);
            return;
        }
        expired_ = true;
        error_code ignored;
        socket_->close(ignored);
    }

    asio::steady_timer timer_;
    std::chrono::milliseconds limit_;
    tcp::socket* socket_;
    Clock::time_point last_{};
    bool expired_ = false;
};

struct StopOnExit {
    std::shared_ptr<FrameWatchdog> watchdog;
    ~StopOnExit() { watchdog->stop(); }
};

std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

// A cancelled task ends with an error at its next step instead of going on: an operation
// that ignores the cancellation (name resolution) or a message that completed just before
// it would otherwise leave the next read waiting for ever.
bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

Result aborted() {
    return unexpected(error_code(asio::error::operation_aborted).message());
}

template <class Ws>
asio::awaitable<Result> open_and_read(Ws& ws, const WsUrl& url, const UpstreamCtx& ctx,
                                      StreamLimits limits) {
    const auto state = co_await asio::this_coro::cancellation_state;
    auto& tcp_layer = beast::get_lowest_layer(ws);
    auto tuple = asio::as_tuple(asio::use_awaitable);
    // One deadline for the whole attempt. The TCP stream holds it through the connect;
    // name resolution cannot be interrupted, so it is checked afterwards; the TLS
    // handshake runs inside the WebSocket handshake's first write, under the WebSocket
    // stream's handshake limit set to what is left.
    const auto deadline = std::chrono::steady_clock::now() + limits.connect_timeout;
    auto attempt_failed = [&](const error_code& ec) -> Result {
        if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
            return unexpected("WebSocket connection attempt timed out after " +
                              seconds_text(limits.connect_timeout));
        }
        return unexpected(ec.message());
    };
    tcp_layer.expires_at(deadline);

    tcp::resolver resolver(ws.get_executor());
    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, tuple);
    if (cancelled(state)) co_return aborted();
    if (rec) co_return attempt_failed(rec);
    if (endpoints.empty()) co_return unexpected(std::string("no address for the host"));
    auto [cec, endpoint] = co_await tcp_layer.async_connect(endpoints, tuple);
    if (cancelled(state)) co_return aborted();
    if (cec) co_return attempt_failed(cec);
    tcp_layer.expires_never();

    if constexpr (std::is_same_v<typename Ws::next_layer_type, TlsStream>) {
        if (!ws.next_layer().prepare_client(url.host)) {
            co_return unexpected(std::string("TLS error: cannot set the server name"));
        }
    }

    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) co_return attempt_failed(beast::error::timeout);
    websocket::stream_base::timeout handshake_limit{};
    handshake_limit.handshake_timeout = left;
    handshake_limit.idle_timeout = websocket::stream_base::none();
    handshake_limit.keep_alive_pings = false;
    ws.set_option(handshake_limit);

    ws.read_message_max(MAX_MESSAGE_BYTES);
    websocket::response_type response;
    auto [hec] = co_await ws.async_handshake(response, url.host_header, url.target, tuple);
    if (cancelled(state)) co_return aborted();
    if (hec == websocket::error::upgrade_declined) {
        co_return unexpected("HTTP error: " + std::to_string(response.result_int()) + " " +
                             std::string(beast::http::obsolete_reason(response.result())));
    }
    if (hec) co_return attempt_failed(hec);

    const std::string& host = ctx.instance.host;
    std::string status = std::to_string(response.result_int()) + " " +
                         std::string(beast::http::obsolete_reason(response.result()));
    VELDRUNE_LOG(Info, TARGET, "WS handshake ok", {"host", host}, {"status", status});
    ctx.series.connected.get({host}).set(1);
    ctx.connected->fetch_add(1, std::memory_order_seq_cst);
    ConnectedGuard guard(ctx, ctx.connected);

    auto& socket = tcp_layer.socket();
    auto watchdog = std::make_shared<FrameWatchdog>(ws.get_executor(), limits.idle_timeout, socket);
    StopOnExit stop{watchdog};
    watchdog->start();

    // After a Close frame nothing more is read or written: closing the socket here keeps
    // the client from answering it and from waiting for the closing handshake.
    bool close_received = false;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        watchdog->touch();
        if (kind == websocket::frame_type::close) {
            close_received = true;
            error_code ignored;
            socket.close(ignored);
        }
    });

    constexpr std::size_t KEEP_BUFFER_BYTES = 64 * 1024;
    beast::flat_buffer buffer;
    while (!cancelled(state)) {
        auto [ec, size] = co_await ws.async_read(buffer, tuple);
        if (close_received || ec == websocket::error::closed) {
            VELDRUNE_LOG(Info, TARGET, "upstream sent Close", {"host", host});
            co_return Result{};
        }
        if (ec) {
            if (watchdog->expired()) {
                co_return unexpected("no frame from upstream for " +
                                     seconds_text(limits.idle_timeout));
            }
            co_return unexpected(ec.message());
        }
        watchdog->touch();
        auto data = buffer.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        // A large message waits for its share of the process's budget before it is read;
        // the worker runs other instances meanwhile.
        std::optional<DocBudget::Permit> permit;
        if (text.size() > LARGE_DOCUMENT_BYTES) {
            permit = co_await DocBudget::process().acquire(text.size());
            if (!permit) co_return unexpected(std::string("cancelled"));
            // What is ready for the instances sharing this worker goes first, not after a
            // run of large messages: a timer completes only once the worker has polled.
            asio::steady_timer after_poll(socket.get_executor(),
                                          std::chrono::steady_clock::time_point::min());
            co_await after_poll.async_wait(tuple);
            watchdog->touch();
        }
        if (ws.got_binary() && !utf8::valid(text)) {
            ctx.series.dropped_non_utf8_binary.get({host, "non_utf8_binary"}).inc();
        } else {
            // Each message is consumed whole, so it starts where the buffer does: the room
            // past it lets a large one be read in place.
            handle_envelope(ctx, text, buffer.capacity());
        }
        buffer.consume(buffer.size());
        // An idle connection keeps no buffer the size of the largest message it saw.
        if (buffer.capacity() > KEEP_BUFFER_BYTES) buffer = beast::flat_buffer();
    }
    co_return aborted();
}

asio::awaitable<Result> session(const UpstreamCtx& ctx, StreamLimits limits) {
    const Instance& instance = ctx.instance;
    auto [url, withheld_from] =
        streaming_url(ctx.streaming_base_url, instance.stream, instance.access_token);
    VELDRUNE_LOG(Info, TARGET, "connecting upstream", {"host", instance.host},
                 {"stream", instance.stream}, {"streaming_base_url", ctx.streaming_base_url});
    if (withheld_from) {
        VELDRUNE_LOG(Warn, TARGET,
                     "streaming base is unencrypted ws to a host outside loopback; connecting "
                     "without access_token so that it never crosses the network in the clear",
                     {"host", instance.host}, {"streaming_host", *withheld_from});
    }

    auto parsed = parse_ws_url(url);
    if (!parsed) co_return unexpected(std::move(parsed.error()));

    // The caller's executor runs one handler at a time, so the time limits never run
    // beside the connection's own steps.
    auto executor = co_await asio::this_coro::executor;
    if (!parsed->tls) {
        websocket::stream<beast::tcp_stream> ws(executor);
        co_return co_await open_and_read(ws, *parsed, ctx, limits);
    }

    // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set: the store is looked
    // at anew for this attempt, but parsed only when it changed, and shared, not copied.
    auto trust = tls_trust::current();
    if (!trust) co_return unexpected("TLS error: " + trust.error());
    websocket::stream<TlsStream> ws(executor, (*trust)->client_context());
    co_return co_await open_and_read(ws, *parsed, ctx, limits);
}

}  // namespace

asio::awaitable<Result> connect_and_stream(const UpstreamCtx& ctx, StreamLimits limits) {
    // Cancelled, each step ends the call with an error (checked there), never with an
    // exception; the caller's own setting comes back afterwards.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    Result result = co_await session(ctx, limits);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return result;
}

}  // namespace veldrune::upstream
