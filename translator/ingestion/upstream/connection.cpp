// The WebSocket streaming connection of one instance.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>

#include "metrics.hpp"
#include "tls_trust.hpp"
#include "upstream.hpp"
#include "upstream/tls_stream.hpp"
#include "upstream/utf8.hpp"
#include "upstream/ws_url.hpp"
#include "veldrune/log.hpp"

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

// Fires its action once when `limit` has passed since the last touch. Lives on the
// connection's strand, so the action never runs beside the connection's own steps.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
  public:
    explicit Watchdog(const asio::any_io_executor& strand) : timer_(strand) {}

    void arm(std::chrono::milliseconds limit, std::function<void()> on_expire) {
        limit_ = limit;
        on_expire_ = std::move(on_expire);
        expired_ = false;
        last_ = Clock::now();
        wait_until(last_ + limit_);
    }
    // Cheap: the timer is moved on lazily when it fires early.
    void touch() noexcept { last_ = Clock::now(); }
    void disarm() noexcept {
        on_expire_ = nullptr;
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
        if (ec || !on_expire_) return;
        auto due = last_ + limit_;
        if (Clock::now() < due) {
            wait_until(due);
            return;
        }
        expired_ = true;
        auto action = std::move(on_expire_);
        on_expire_ = nullptr;
        action();
    }

    asio::steady_timer timer_;
    std::chrono::milliseconds limit_{0};
    std::function<void()> on_expire_;
    Clock::time_point last_{};
    bool expired_ = false;
};

// Disarms on every way out, before the objects that its action touches are gone.
struct Disarm {
    std::shared_ptr<Watchdog> watchdog;
    ~Disarm() { watchdog->disarm(); }
};

// A cancelled task ends with an error at its next step instead of going on: an operation
// that ignores the cancellation (name resolution) or a message that completed just before
// it would otherwise leave the next read waiting for ever.
bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

Result aborted() {
    return unexpected(error_code(asio::error::operation_aborted).message());
}

std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

template <class Ws>
asio::awaitable<Result> open_and_read(Ws& ws, tcp::resolver& resolver, const WsUrl& url,
                                      const UpstreamCtx& ctx, StreamLimits limits,
                                      const std::shared_ptr<Watchdog>& watchdog) {
    const auto state = co_await asio::this_coro::cancellation_state;
    auto& socket = beast::get_lowest_layer(ws);
    auto tuple = asio::as_tuple(asio::use_awaitable);
    auto attempt_failed = [&](const error_code& ec) -> Result {
        if (watchdog->expired()) {
            return unexpected("WebSocket connection attempt timed out after " +
                              seconds_text(limits.connect_timeout));
        }
        return unexpected(ec.message());
    };

    watchdog->arm(limits.connect_timeout, [&resolver, &socket] {
        resolver.cancel();
        error_code ignored;
        socket.close(ignored);
    });

    auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, tuple);
    if (cancelled(state)) co_return aborted();
    if (rec) co_return attempt_failed(rec);
    if (endpoints.empty()) co_return unexpected(std::string("no address for the host"));
    if (watchdog->expired()) co_return attempt_failed({});
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, tuple);
    if (cancelled(state)) co_return aborted();
    if (cec || watchdog->expired()) co_return attempt_failed(cec);

    if constexpr (!std::is_same_v<typename Ws::next_layer_type, tcp::socket>) {
        auto& tls = ws.next_layer();
        if (!tls.prepare_client(url.host)) {
            co_return unexpected(std::string("TLS error: cannot set the server name"));
        }
        auto [tec] = co_await tls.async_handshake(tuple);
        if (cancelled(state)) co_return aborted();
        if (tec || watchdog->expired()) co_return attempt_failed(tec);
    }

    ws.read_message_max(MAX_MESSAGE_BYTES);
    websocket::response_type response;
    auto [hec] = co_await ws.async_handshake(response, url.host_header, url.target, tuple);
    if (cancelled(state)) co_return aborted();
    if (watchdog->expired()) co_return attempt_failed(hec);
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

    watchdog->arm(limits.idle_timeout, [&socket] {
        error_code ignored;
        socket.close(ignored);
    });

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
        if (ws.got_binary() && !is_valid_utf8(text)) {
            ctx.series.dropped_non_utf8_binary.get({host, "non_utf8_binary"}).inc();
        } else {
            handle_envelope(ctx, text);
        }
        buffer.consume(buffer.size());
    }
    co_return aborted();
}

// Runs on a strand of its own, so the watchdog's action never races the connection.
asio::awaitable<Result> session(const UpstreamCtx& ctx, StreamLimits limits) {
    // Cancelled, each step ends with an error (checked below), never with an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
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

    auto strand = co_await asio::this_coro::executor;
    tcp::resolver resolver(strand);
    auto watchdog = std::make_shared<Watchdog>(strand);

    if (!parsed->tls) {
        websocket::stream<tcp::socket> ws(strand);
        Disarm disarm{watchdog};
        co_return co_await open_and_read(ws, resolver, *parsed, ctx, limits, watchdog);
    }

    // The system's roots, or SSL_CERT_FILE / SSL_CERT_DIR when set: the store is looked
    // at anew for this attempt, but parsed only when it changed, and shared, not copied.
    auto trust = tls_trust::current();
    if (!trust) co_return unexpected("TLS error: " + trust.error());
    websocket::stream<TlsStream> ws(strand, (*trust)->client_context());
    Disarm disarm{watchdog};
    co_return co_await open_and_read(ws, resolver, *parsed, ctx, limits, watchdog);
}

}  // namespace

asio::awaitable<Result> connect_and_stream(const UpstreamCtx& ctx, StreamLimits limits) {
    // A caller cancelled before the session starts gets its error too, not an exception;
    // the caller's own setting comes back afterwards.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    Result result = co_await asio::co_spawn(strand, session(ctx, limits), asio::use_awaitable);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return result;
}

}  // namespace veldrune::upstream
