/*
 * Serves HTTP on Boost.Beast coroutines: serve opens, binds and listens on the calling thread so
 * that setup errors reach the caller, then spawns serve_task, which accepts each connection onto a
 * strand of its own and spawns a session for it. A session reads requests, routes each to the
 * metrics exposition or the health check, and writes the answer, looping while the client keeps
 * the connection alive. A Connections registry is shared by the accept loop and every session, and
 * a mutex guards it. Sessions mark themselves busy or waiting, so that at MAX_CONNECTIONS a
 * newcomer displaces the connection that has waited longest without a complete request.
 */
#include "metrics_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "veldrune/error.hpp"
#include "veldrune/log.hpp"

namespace veldrune::metrics {

namespace {

constexpr const char* TARGET = "veldrune_translator::metrics";

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto TEXT_PLAIN = "text/plain; charset=utf-8";
// A connection that sends nothing gets little time; one that has begun a request gets
// enough for a slow link; a kept-alive one may wait longer for its next request.
constexpr auto FIRST_BYTE_TIMEOUT = std::chrono::seconds(5);
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(10);
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(30);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);

// Operating-system and generic codes go through os_error_text with their raw value; codes of any
// other category use Boost's own message.
std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return os_error_text(std::error_code(ec.value(), std::system_category()));
    }
    return ec.message();
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Replies with the request's HTTP version and keep-alive choice. `typed` adds the text/plain
// content type, and every 405 carries an Allow header naming the two methods that route accepts.
Response answer(const Request& req, http::status status, std::string body, bool typed) {
    Response res{status, req.version()};
    if (typed) res.set(http::field::content_type, TEXT_PLAIN);
    if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET,HEAD");
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
        // HEAD announces the length of the body it leaves out.
        res.content_length(body.size());
    } else {
        res.body() = std::move(body);
        // Sets Content-Length from the body just stored.
        res.prepare_payload();
    }
    return res;
}

// An exception thrown while rendering the exposition becomes a 500 whose body is its message, so
// the session goes on.
Response metrics_handler(const Request& req) {
    try {
        return answer(req, http::status::ok, exposition(), true);
    } catch (const std::exception& e) {
        return answer(req, http::status::internal_server_error, e.what(), true);
    }
}

// Healthy only while the shared connected count is non-zero; the relaxed load reads that one value
// and nothing else depends on it.
Response health(const Request& req, const ConnectedCount& connected) {
    if (connected->load(std::memory_order_relaxed) != 0) {
        return answer(req, http::status::ok, "ok\n", true);
    }
    return answer(req, http::status::service_unavailable, "no instances connected\n", true);
}

Response route(const Request& req, const ConnectedCount& connected) {
    std::string_view target = req.target();
    // The query is cut off before matching, so "/metrics?x=1" is served as "/metrics". Paths match
    // exactly, so "/metrics/" gets a 404.
    target = target.substr(0, target.find('?'));
    bool is_metrics = target == "/metrics";
    bool is_health = target == "/health";
    // The path is checked before the method, so POST /other gets 404 while POST /metrics gets 405.
    if (!is_metrics && !is_health) return answer(req, http::status::not_found, "", false);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        return answer(req, http::status::method_not_allowed, "", false);
    }
    return is_metrics ? metrics_handler(req) : health(req, connected);
}

using Clock = std::chrono::steady_clock;

struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;  // used on its own strand only
    // Guarded by Connections::mutex: since when it has waited for a complete request,
    // or (busy) for its answer to be taken.
    Clock::time_point since = Clock::now();
    // True from a complete request until its answer has been written.
    bool busy = false;
};

// The open connections, so that at the cap the one that has waited longest without a
// complete request can make room for a newcomer: a real request always gets a seat.
class Connections {
  public:
    // The newcomer is always inserted. Past the cap, one victim is taken out under the lock, but
    // it is closed only after the lock is released, by a task posted to its own strand, because
    // its stream may be touched only there. The victim's pending read or write then fails, and its
    // session ends.
    void add(std::shared_ptr<Connection> c) {
        std::shared_ptr<Connection> victim;
        {
            std::lock_guard lock(mutex_);
            if (open_.size() >= MAX_CONNECTIONS) {
                // Waiting ones first, then the answer that has gone unread the longest.
                auto it = std::min_element(open_.begin(), open_.end(), [](auto& a, auto& b) {
                    // False sorts before true, so every waiting connection ranks ahead of every
                    // busy one, and among equals the oldest `since` ranks first. For example, a
                    // connection waiting since 12 s ago goes before one waiting since 3 s ago, and
                    // both go before any busy one.
                    return std::tie(a->busy, a->since) < std::tie(b->busy, b->since);
                });
                victim = std::move(*it);
                open_.erase(it);
            }
            open_.push_back(std::move(c));
        }
        if (victim) {
            auto ex = victim->stream.get_executor();
            asio::post(ex, [victim = std::move(victim)] {
                beast::error_code ignored;
                victim->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                victim->stream.close();
            });
        }
    }
    // Matches by address. A connection that add already evicted is not found, and then nothing
    // happens.
    void remove(const Connection* c) {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(open_.begin(), open_.end(), [c](auto& o) { return o.get() == c; });
        if (it != open_.end()) open_.erase(it);
    }
    // Also restarts `since`, so the clock used for eviction begins again at each request and at
    // each answer.
    void mark(Connection& c, bool busy) {
        std::lock_guard lock(mutex_);
        c.busy = busy;
        c.since = Clock::now();
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> open_;
};

asio::awaitable<void> session(std::shared_ptr<Connection> conn, ConnectedCount connected,
                              std::shared_ptr<Connections> open) {
    // However the session ends, its seat is given back.
    struct Seat {
        Connections& open;
        const Connection* conn;
        // Runs when the coroutine frame is destroyed, whether the loop broke or an exception
        // escaped.
        ~Seat() { open.remove(conn); }
    } seat{*open, conn.get()};
    beast::tcp_stream& stream = conn->stream;
    beast::flat_buffer buffer;
    // `fresh` is true only on the first pass, which picks the short first-byte timeout over the
    // idle one.
    for (bool fresh = true;; fresh = false) {
        // With no leftover pipelined bytes, it waits for the first byte under the shorter timeout.
        // Bytes already buffered go straight to parsing under the request timeout.
        if (buffer.size() == 0) {
            stream.expires_after(fresh ? FIRST_BYTE_TIMEOUT : IDLE_TIMEOUT);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024),
                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            buffer.commit(n);
        }
        Request req;
        stream.expires_after(REQUEST_TIMEOUT);
        auto [rec, rn] =
            co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (rec) break;  // end of stream, time-out or a malformed request: drop the connection
        // While it answers, eviction prefers connections that are still waiting over this one.
        open->mark(*conn, true);
        Response res = route(req, connected);
        // An HTTP/1.0 request without keep-alive, or one that says "Connection: close", ends the
        // session after this answer.
        bool keep = res.keep_alive();
        stream.expires_after(WRITE_TIMEOUT);
        auto [wec, wn] =
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !keep) break;
        open->mark(*conn, false);
    }
    beast::error_code ignored;
    // Half-closes the sending side so the client sees the end of the stream. Errors are ignored
    // because eviction may already have closed the socket.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_task(asio::io_context& io, tcp::acceptor acceptor,
                                 ConnectedCount connected) {
    asio::steady_timer pause(acceptor.get_executor());
    auto open = std::make_shared<Connections>();
    boost::system::error_code ec;
    for (;;) {
        // make_strand(io) gives each accepted socket its own strand executor, on which its session
        // and any eviction of it run.
        auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(io),
                                                            asio::as_tuple(asio::use_awaitable));
        if (!aec) {
            auto conn = std::make_shared<Connection>(std::move(socket));
            // Registered before its session starts. This registration can evict another
            // connection.
            open->add(conn);
            auto executor = conn->stream.get_executor();
            asio::co_spawn(executor, session(std::move(conn), connected, open),
                           [](std::exception_ptr) {});
            continue;
        }
        // These two codes mean the acceptor itself was closed, and they are the loop's only exit.
        if (aec == asio::error::operation_aborted || aec == asio::error::bad_descriptor) {
            ec = aec;  // the listener itself is gone
            break;
        }
        // One failed accept (a reset peer, no descriptors left) only costs that connection;
        // the short pause keeps a persistent condition from spinning the loop.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // `ec` is set only on that exit, so the log names the reason the listener stopped.
    VELDRUNE_LOG(Error, TARGET, "metrics server exited", {"error", error_text(ec)});
}

}  // namespace

// Each setup step's failure returns that step's system message. On any early return the local
// acceptor is closed as it is destroyed.
Expected<std::uint16_t, StartupError> serve(asio::io_context& io, const SocketAddress& bind,
                                            ConnectedCount connected) {
    boost::system::error_code ec;
    // Accepts IPv4 or IPv6 literal text only; anything else fails here.
    auto address = asio::ip::make_address(bind.ip, ec);
    if (ec) return unexpected(StartupError::message(error_text(ec)));
    tcp::endpoint endpoint(address, bind.port);

    tcp::acceptor acceptor(io);
    auto fail = [&]() { return unexpected(StartupError::message(error_text(ec))); };
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail();
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.non_blocking(true, ec);
    if (ec) return fail();
    // Allows a restarted process to bind while old connections on the port are still in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail();
    acceptor.bind(endpoint, ec);
    if (ec) return fail();
    acceptor.listen(128, ec);
    if (ec) return fail();
    // Reports the port the kernel picked when the requested port is 0.
    auto local = acceptor.local_endpoint(ec);
    if (ec) return fail();

    VELDRUNE_LOG(Info, TARGET, "translator metrics + health server listening",
                 {"bind", bind.to_string()});

    asio::co_spawn(io, serve_task(io, std::move(acceptor), std::move(connected)),
                   [](std::exception_ptr) {});
    return local.port();
}

}  // namespace veldrune::metrics
