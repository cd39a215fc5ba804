#include "test_instance.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veldrune::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// ---- replies, records, actions --------------------------------------------------------

HttpReply HttpReply::json(std::string body, int status) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.body = std::move(body);
    return r;
}

HttpReply HttpReply::text(std::string body, int status) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = std::move(body);
    return r;
}

HttpReply HttpReply::redirect(std::string location, int status) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

HttpReply HttpReply::status_only(int status) {
    HttpReply r;
    r.status = status;
    return r;
}

namespace {
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::string RecordedRequest::path() const {
    return target.substr(0, target.find('?'));
}

std::string RecordedRequest::query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

WsAction WsAction::text(std::string message) {
    WsAction a;
    a.kind = Kind::Text;
    a.data = std::move(message);
    return a;
}

WsAction WsAction::binary(std::string bytes) {
    WsAction a;
    a.kind = Kind::Binary;
    a.data = std::move(bytes);
    return a;
}

WsAction WsAction::ping() {
    WsAction a;
    a.kind = Kind::Ping;
    return a;
}

WsAction WsAction::close(std::uint16_t code, std::string reason) {
    WsAction a;
    a.kind = Kind::Close;
    a.code = code;
    a.data = std::move(reason);
    return a;
}

WsAction WsAction::drop() {
    WsAction a;
    a.kind = Kind::Drop;
    return a;
}

WsAction WsAction::wait(std::chrono::milliseconds delay) {
    WsAction a;
    a.kind = Kind::Wait;
    a.delay = delay;
    return a;
}

WsAction WsAction::hold() {
    WsAction a;
    a.kind = Kind::Hold;
    return a;
}

WsAction WsAction::repeat(std::string message, std::size_t n) {
    WsAction a;
    a.kind = Kind::Repeat;
    a.data = std::move(message);
    a.count = n;
    return a;
}

WsScript WsScript::refuse(int status) {
    WsScript s;
    s.refuse_status = status;
    return s;
}

// ---- shared state -----------------------------------------------------------------------

struct TestInstance::State {
    struct Route {
        std::vector<HttpReply> replies;
        std::size_t next = 0;
        Handler handler;
    };

    mutable std::mutex mutex;
    std::map<std::string, Route> exact;    // path and query
    std::map<std::string, Route> by_path;  // path, any query
    std::vector<RecordedRequest> requests;
    std::vector<WsScript> ws_queue;
    std::size_t ws_queue_next = 0;
    std::optional<WsScript> ws_default;
    std::vector<std::string> ws_targets;
    std::vector<std::string> server_names;
    std::vector<std::string> ws_received;
    std::atomic<std::size_t> ws_open{0};
    std::atomic<std::size_t> ws_sent{0};
    std::atomic<std::size_t> tcp_connections{0};
    std::atomic<std::size_t> release_permits{0};
    std::atomic<bool> stopping{false};

    void add_route(std::string target, Route route) {
        std::lock_guard lock(mutex);
        auto& table = target.find('?') == std::string::npos ? by_path : exact;
        table[std::move(target)] = std::move(route);
    }

    HttpReply answer(const RecordedRequest& req) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(req);
            Route* route = nullptr;
            if (auto it = exact.find(req.target); it != exact.end()) {
                route = &it->second;
            } else if (auto jt = by_path.find(req.path()); jt != by_path.end()) {
                route = &jt->second;
            }
            if (route == nullptr) return HttpReply::status_only(404);
            if (!route->handler) {
                const auto& r = route->replies[std::min(route->next, route->replies.size() - 1)];
                ++route->next;
                return r;
            }
            handler = route->handler;
        }
        // Outside the lock, so that a handler may read the records.
        return handler(req);
    }

    // The script for the next upgrade request; nullopt: none, just stay open.
    std::optional<WsScript> next_script(const std::string& target, std::size_t& connection) {
        std::lock_guard lock(mutex);
        connection = ws_targets.size();
        ws_targets.push_back(target);
        if (ws_queue_next < ws_queue.size()) return ws_queue[ws_queue_next++];
        return ws_default;
    }

    bool take_permit() {
        auto n = release_permits.load();
        while (n > 0) {
            if (release_permits.compare_exchange_weak(n, n - 1)) return true;
        }
        return false;
    }
};

// ---- sessions ---------------------------------------------------------------------------

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;

template <typename Stream>
void close_lowest(Stream& s) {
    beast::error_code ec;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s).socket().close(ec);
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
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
        if (accepted) --state->ws_open;
    }
    websocket::stream<Stream> ws;
    std::shared_ptr<TestInstance::State> state;
    bool accepted = false;
    bool ended = false;  // the reader saw the end, or the writer dropped the connection
};

template <typename Stream>
awaitable<bool> run_action(std::shared_ptr<WsSession<Stream>> s, const WsAction& a) {
    beast::error_code ec;
    auto& ws = s->ws;
    auto& st = *s->state;
    switch (a.kind) {
        case WsAction::Kind::Text:
        case WsAction::Kind::Binary:
            ws.text(a.kind == WsAction::Kind::Text);
            co_await ws.async_write(asio::buffer(a.data), asio::redirect_error(use_awaitable, ec));
            if (ec) co_return false;
            ++st.ws_sent;
            co_return true;
        case WsAction::Kind::Repeat:
            ws.text(true);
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
            close_lowest(ws.next_layer());
            s->ended = true;
            co_return false;
        case WsAction::Kind::Drop:
            close_lowest(ws.next_layer());
            s->ended = true;
            co_return false;
        case WsAction::Kind::Wait:
            co_await sleep_for(a.delay);
            co_return !s->ended;
        case WsAction::Kind::Hold:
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
    auto script = st->next_script(std::string(req.target()), connection);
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
    co_await ws_reader(s);
}

template <typename Stream>
awaitable<void> serve_http(std::shared_ptr<TestInstance::State> st, Stream stream, bool tls) {
    beast::flat_buffer buf;
    for (;;) {
        http::request_parser<http::string_body> parser;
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
        res.keep_alive(req.keep_alive() && !reply.close);
        res.prepare_payload();
        if (reply.body_delay.count() > 0) {
            http::response_serializer<http::string_body> sr{res};
            co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            co_await sleep_for(reply.body_delay);
            co_await http::async_write(stream, sr, asio::redirect_error(use_awaitable, ec));
        } else {
            co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
        }
        if (ec || !res.keep_alive()) {
            close_lowest(stream);
            co_return;
        }
    }
}

awaitable<void> accept_loop(std::shared_ptr<TestInstance::State> st, tcp::acceptor& acceptor,
                            ssl::context* tls) {
    for (;;) {
        beast::error_code ec;
        tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            continue;
        }
        ++st->tcp_connections;
        auto ex = co_await asio::this_coro::executor;
        if (tls) {
            asio::co_spawn(
                ex,
                [st, tls, s = std::move(sock)]() mutable -> awaitable<void> {
                    TlsStream stream(beast::tcp_stream(std::move(s)), *tls);
                    beast::error_code hec;
                    co_await stream.async_handshake(ssl::stream_base::server,
                                                    asio::redirect_error(use_awaitable, hec));
                    if (hec) co_return;
                    const char* name =
                        SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                    {
                        std::lock_guard lock(st->mutex);
                        st->server_names.emplace_back(name ? name : "");
                    }
                    co_await serve_http(st, std::move(stream), true);
                },
                asio::detached);
        } else {
            asio::co_spawn(ex, serve_http(st, PlainStream(std::move(sock)), false), asio::detached);
        }
    }
}

tcp::acceptor listen(asio::io_context& io, std::uint16_t port) {
    tcp::acceptor a(io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    a.open(ep.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen();
    return a;
}

}  // namespace

// ---- the server -------------------------------------------------------------------------

struct TestInstance::Server {
    std::shared_ptr<const TestCa> ca;
    // Before the context, so that sessions destroyed with the context never outlive it.
    ssl::context tls{ssl::context::tls_server};
    asio::io_context io{1};
    std::optional<tcp::acceptor> tls_acceptor, plain_acceptor;
    std::thread thread;

    ~Server() {
        if (thread.joinable()) {
            io.stop();
            thread.join();
        }
    }
};

TestInstance::TestInstance() : TestInstance(Options{}) {}

TestInstance::TestInstance(Options options)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
    auto& srv = *server_;
    srv.ca = options.ca ? options.ca : shared_test_ca();
    srv.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3);
    srv.tls.use_certificate_chain(asio::buffer(srv.ca->cert_pem()));
    srv.tls.use_private_key(asio::buffer(srv.ca->key_pem()), ssl::context::pem);
    srv.tls_acceptor.emplace(listen(srv.io, options.port));
    srv.plain_acceptor.emplace(listen(srv.io, options.plain_port));
    asio::co_spawn(srv.io, accept_loop(state_, *srv.tls_acceptor, &srv.tls), asio::detached);
    asio::co_spawn(srv.io, accept_loop(state_, *srv.plain_acceptor, nullptr), asio::detached);
    srv.thread = std::thread([&srv] { srv.io.run(); });
}

TestInstance::~TestInstance() {
    state_->stopping = true;
    // Stopping the context and destroying it afterwards closes every socket of every
    // session, wherever it waits.
    server_.reset();
}

const TestCa& TestInstance::ca() const {
    return *server_->ca;
}
std::uint16_t TestInstance::port() const {
    return server_->tls_acceptor->local_endpoint().port();
}
std::uint16_t TestInstance::plain_port() const {
    return server_->plain_acceptor->local_endpoint().port();
}
std::string TestInstance::host() const {
    return "localhost:" + std::to_string(port());
}
std::string TestInstance::plain_host() const {
    return "localhost:" + std::to_string(plain_port());
}
std::string TestInstance::https_url(std::string_view target) const {
    return "https://" + host() + std::string(target);
}
std::string TestInstance::http_url(std::string_view target) const {
    return "http://" + plain_host() + std::string(target);
}
std::string TestInstance::wss_base() const {
    return "wss://" + host();
}
std::string TestInstance::ws_base() const {
    return "ws://" + plain_host();
}

void TestInstance::route(std::string target, HttpReply reply) {
    route(std::move(target), std::vector<HttpReply>{std::move(reply)});
}

void TestInstance::route(std::string target, std::vector<HttpReply> replies) {
    if (replies.empty()) throw std::invalid_argument("TestInstance::route: no reply");
    State::Route r;
    r.replies = std::move(replies);
    state_->add_route(std::move(target), std::move(r));
}

void TestInstance::route(std::string target, Handler handler) {
    State::Route r;
    r.handler = std::move(handler);
    state_->add_route(std::move(target), std::move(r));
}

std::vector<RecordedRequest> TestInstance::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<RecordedRequest> TestInstance::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
        if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
}

std::size_t TestInstance::tcp_connections() const {
    return state_->tcp_connections;
}

void TestInstance::push_ws(WsScript script) {
    std::lock_guard lock(state_->mutex);
    state_->ws_queue.push_back(std::move(script));
}

void TestInstance::set_ws_default(WsScript script) {
    std::lock_guard lock(state_->mutex);
    state_->ws_default = std::move(script);
}

void TestInstance::release() {
    ++state_->release_permits;
}

std::size_t TestInstance::ws_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->ws_targets.size();
}

std::vector<std::string> TestInstance::server_names() const {
    std::lock_guard lock(state_->mutex);
    return state_->server_names;
}

std::vector<std::string> TestInstance::ws_targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->ws_targets;
}

std::size_t TestInstance::ws_open() const {
    return state_->ws_open;
}

std::vector<std::string> TestInstance::ws_received() const {
    std::lock_guard lock(state_->mutex);
    return state_->ws_received;
}

std::size_t TestInstance::ws_messages_sent() const {
    return state_->ws_sent;
}

bool TestInstance::wait_until(const std::function<bool()>& pred,
                              std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// Snowflake-style ids: a longer run of digits is the larger number.
bool id_less(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::optional<std::string> query_value(const std::string& query, std::string_view key) {
    std::size_t at = 0;
    while (at <= query.size()) {
        auto end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string_view pair(query.data() + at, end - at);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == key) {
            return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

TestInstance::Handler timeline(std::vector<std::pair<std::string, std::string>> statuses) {
    std::sort(statuses.begin(), statuses.end(),
              [](const auto& a, const auto& b) { return id_less(a.first, b.first); });
    return [statuses = std::move(statuses)](const RecordedRequest& req) {
        const std::string q = req.query();
        std::size_t limit = 20;
        if (auto l = query_value(q, "limit")) limit = std::min<std::size_t>(std::stoul(*l), 40);
        auto min_id = query_value(q, "min_id");
        auto since_id = query_value(q, "since_id");
        // Oldest first: the statuses newer than the id.
        auto newer_than = [&](const std::string& id) {
            return std::upper_bound(
                statuses.begin(), statuses.end(), id,
                [](const std::string& v, const auto& s) { return id_less(v, s.first); });
        };
        auto first = statuses.begin(), last = statuses.end();
        if (min_id) {
            first = newer_than(*min_id);
            last = first + static_cast<std::ptrdiff_t>(
                               std::min<std::size_t>(limit, statuses.end() - first));
        } else {
            if (since_id) first = newer_than(*since_id);
            first = last - static_cast<std::ptrdiff_t>(std::min<std::size_t>(limit, last - first));
        }
        std::string body = "[";
        for (auto it = last; it != first;) {
            --it;
            if (body.size() > 1) body += ',';
            body += it->second;
        }
        body += ']';
        return HttpReply::json(std::move(body));
    };
}

}  // namespace veldrune::test
