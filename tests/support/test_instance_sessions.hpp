/*
 * Implements the test server's per-connection protocol, generic over the stream so that plain and
 * TLS connections share it. serve_http reads requests in a loop on one buffer, records each one
 * and answers from State::answer, with optional pauses before the head and before the body. An
 * upgrade request is recorded and handed to serve_ws, which takes the next script from State and
 * either refuses with a status or accepts. It then runs the reader inline and, when a script
 * exists, a detached writer. Both hold the WsSession through a shared_ptr, and its ended flag is
 * how each one learns that the other has finished.
 */
#pragma once
// The test instance's HTTP and WebSocket sessions, for any stream type; instantiated
// once per stream type by test_instance_plain.cpp and test_instance_tls.cpp.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "test_instance_state.hpp"

namespace veldrune::test::sessions {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Shuts down and closes the TCP socket beneath any layers and ignores errors, so it also works on
// a socket that the peer or an earlier call already closed.
template <typename Stream>
void close_lowest(Stream& s) {
    beast::error_code ec;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s).socket().close(ec);
}

// Errors are swallowed, so a cancelled timer simply ends the sleep early instead of throwing.
inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    beast::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

template <typename Stream>
struct WsSession {
    WsSession(Stream s, std::shared_ptr<TestInstance::State> st)
        : ws(std::move(s)), state(std::move(st)) {}
    ~WsSession() {
        // ws_open counts only sessions that finished the handshake, matching the increment that
        // serve_ws makes after a successful accept.
        if (accepted) --state->ws_open;
    }
    websocket::stream<Stream> ws;
    std::shared_ptr<TestInstance::State> state;
    bool accepted = false;
    bool ended = false;  // the reader saw the end, or the writer dropped the connection
};

// Runs one scripted step and returns whether the writer should go on. It returns false after a
// write error, a Close or a Drop, or once the reader has ended.
template <typename Stream>
awaitable<bool> run_action(std::shared_ptr<WsSession<Stream>> s, const WsAction& a) {
    beast::error_code ec;
    auto& ws = s->ws;
    auto& st = *s->state;
    switch (a.kind) {
        case WsAction::Kind::Text:
        case WsAction::Kind::Binary:
            // Text and Binary share one write path; the frame type is set on the stream before
            // each write.
            ws.text(a.kind == WsAction::Kind::Text);
            co_await ws.async_write(asio::buffer(a.data), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return false;
            ++st.ws_sent;
            co_return true;
        case WsAction::Kind::Repeat:
            ws.text(true);
            // Every frame is counted in ws_sent as it goes out; a count of 0 writes nothing and
            // still returns true.
            for (std::size_t i = 0; i < a.count; ++i) {
                co_await ws.async_write(asio::buffer(a.data),
                                        asio::redirect_error(use_awaitable, ec));
                if (ec) co_return false;
                ++st.ws_sent;
            }
            co_return true;
        case WsAction::Kind::Ping:
            co_await ws.async_ping({}, asio::redirect_error(use_awaitable, ec));
            co_return !ec;
        case WsAction::Kind::Close:
            co_await ws.async_close(
                websocket::close_reason(static_cast<websocket::close_code>(a.code), a.data),
                asio::redirect_error(use_awaitable, ec));
            // The close handshake's result is ignored. The socket is closed regardless, so the
            // reader's pending read fails and the reader marks the end.
            close_lowest(ws.next_layer());
            s->ended = true;
            co_return false;
        case WsAction::Kind::Drop:
            close_lowest(ws.next_layer());
            s->ended = true;
            co_return false;
        case WsAction::Kind::Wait:
            co_await sleep_for(a.delay);
            // After the pause, reports false if the reader saw the end in the meantime.
            co_return !s->ended;
        case WsAction::Kind::Hold:
            // Polls every 5 ms until the session ends, the instance stops, or a permit is taken.
            // When stopping, it returns true unless the session has ended, so the script goes on.
            while (!s->ended && !st.stopping && !st.take_permit()) {
                co_await sleep_for(std::chrono::milliseconds(5));
            }
            co_return !s->ended;
    }
    co_return false;
}

template <typename Stream>
awaitable<void> ws_writer(std::shared_ptr<WsSession<Stream>> s, WsScript script,
                          std::size_t connection) {
    // A generator takes precedence. It is called with a rising step and the connection index until
    // it yields nothing or an action fails, and the action list is never used.
    if (script.generator) {
        for (std::size_t step = 0;; ++step) {
            auto a = script.generator(step, connection);
            if (!a || !co_await run_action(s, *a)) co_return;
        }
    }
    do {
        for (const auto& a : script.actions) {
            if (!co_await run_action(s, a)) co_return;
        }
    } while (script.loop && !script.actions.empty() && !s->ended);
}

template <typename Stream>
awaitable<void> ws_reader(std::shared_ptr<WsSession<Stream>> s) {
    // Each message is stored whole in ws_received under the state mutex. The first read error,
    // including the peer's close, ends the loop and marks the session ended for the writer.
    for (;;) {
        beast::flat_buffer buf;
        beast::error_code ec;
        co_await s->ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        std::lock_guard lock(s->state->mutex);
        s->state->ws_received.push_back(beast::buffers_to_string(buf.data()));
    }
    s->ended = true;
}

template <typename Stream>
awaitable<void> serve_ws(std::shared_ptr<TestInstance::State> st, Stream stream,
                         http::request<http::string_body> req) {
    std::size_t connection = 0;
    // connection becomes this upgrade's index among all upgrade requests so far, and it is passed
    // on to the script generator.
    auto script = st->next_script(std::string(req.target()), connection);
    // A non-zero refuse_status answers the upgrade with that plain HTTP status and closes the
    // connection, so no WebSocket handshake happens.
    if (script && script->refuse_status != 0) {
        http::response<http::string_body> res{static_cast<http::status>(script->refuse_status),
                                              req.version()};
        res.keep_alive(false);
        res.prepare_payload();
        beast::error_code ec;
        co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        close_lowest(stream);
        co_return;
    }
    // Shared so that the detached writer keeps the session alive after the reader returns.
    auto s = std::make_shared<WsSession<Stream>>(std::move(stream), st);
    beast::error_code ec;
    co_await s->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    s->accepted = true;
    ++st->ws_open;
    if (script) {
        asio::co_spawn(co_await asio::this_coro::executor,
                       ws_writer(s, std::move(*script), connection), asio::detached);
    }
    // The reader runs inline, which keeps this coroutine, and with it the connection, alive until
    // the read side ends.
    co_await ws_reader(s);
}

template <typename Stream>
awaitable<void> serve_http(std::shared_ptr<TestInstance::State> st, Stream stream, bool tls) {
    // A single buffer across iterations keeps any bytes the client pipelined past the previous
    // request.
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // A fresh parser for each request; the 64 MiB limit lets large test bodies through.
        parser.body_limit(64 * 1024 * 1024);
        beast::error_code ec;
        co_await http::async_read(stream, buf, parser, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        auto req = parser.release();

        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        rec.tls = tls;
        rec.upgrade = websocket::is_upgrade(req);
        for (const auto& f : req) {
            rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        // Upgrade requests are recorded here directly, because State::answer, which records every
        // other request, is never called for them.
        if (rec.upgrade) {
            {
                std::lock_guard lock(st->mutex);
                st->requests.push_back(rec);
            }
            co_await serve_ws(st, std::move(stream), std::move(req));
            co_return;
        }

        HttpReply reply = st->answer(rec);
        if (reply.head_delay.count() > 0) co_await sleep_for(reply.head_delay);

        http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                              req.version()};
        for (const auto& [k, v] : reply.headers) res.insert(k, v);
        // These statuses carry no body; Beast refuses to frame one.
        bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
        if (!bodiless) res.body() = std::move(reply.body);
        // The connection stays open only if the client asked for keep-alive and the reply does not
        // ask to close.
        res.keep_alive(req.keep_alive() && !reply.close);
        res.prepare_payload();
        // With a body delay, the header goes out first through a serializer, and after the pause
        // the rest is written from that same serializer.
        if (reply.body_delay.count() > 0) {
            http::response_serializer<http::string_body> sr{res};
            co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            co_await sleep_for(reply.body_delay);
            co_await http::async_write(stream, sr, asio::redirect_error(use_awaitable, ec));
        } else {
            co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        }
        // A write error or a reply without keep-alive ends the connection; otherwise the loop
        // reads the next request.
        if (ec || !res.keep_alive()) {
            close_lowest(stream);
            co_return;
        }
    }
}

}  // namespace veldrune::test::sessions
