// The test instance's listeners and its thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "test_instance_state.hpp"

namespace veldrune::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

awaitable<void> accept_loop(std::shared_ptr<TestInstance::State> st, tcp::acceptor& acceptor,
                            ssl::context* tls) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            // Only cancellation or a closed acceptor ends the loop; any other accept error is
            // skipped, and the loop waits for the next connection.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            continue;
        }
        // Counted before any serving, so connections whose TLS handshake later fails are counted
        // too.
        ++st->tcp_connections;
        auto ex = co_await asio::this_coro::executor;
        if (tls) {
            // Each connection runs detached on the same executor, so accepting resumes at once;
            // the session takes the socket and its own reference to the state.
            asio::co_spawn(ex, serve_tls_connection(st, std::move(sock), *tls), asio::detached);
        } else {
            asio::co_spawn(ex, serve_plain_connection(st, std::move(sock)), asio::detached);
        }
    }
}

tcp::acceptor listen(asio::io_context& io, std::uint16_t port) {
    tcp::acceptor a(io);
    // Bound to loopback only.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    a.open(ep.protocol());
    // reuse_address lets a fixed port be bound again soon after an earlier instance closed it.
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen();
    return a;
}

}  // namespace

TestInstance::TestInstance() : TestInstance(Options{}) {}

TestInstance::TestInstance(Options options)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
    auto& srv = *server_;
    // A null CA in the options falls back to the shared test CA.
    srv.ca = options.ca ? options.ca : shared_test_ca();
    srv.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3);
    srv.tls.use_certificate_chain(asio::buffer(srv.ca->cert_pem()));
    srv.tls.use_private_key(asio::buffer(srv.ca->key_pem()), ssl::context::pem);
    // Both acceptors exist before the loops are spawned, since each loop holds a reference to its
    // acceptor.
    srv.tls_acceptor.emplace(listen(srv.io, options.port));
    srv.plain_acceptor.emplace(listen(srv.io, options.plain_port));
    asio::co_spawn(srv.io, accept_loop(state_, *srv.tls_acceptor, &srv.tls), asio::detached);
    asio::co_spawn(srv.io, accept_loop(state_, *srv.plain_acceptor, nullptr), asio::detached);
    // A single thread runs the context. Capturing srv by reference holds because the Server lives
    // on the heap until server_ is reset, which stops and joins this thread first.
    srv.thread = std::thread([&srv] { srv.io.run(); });
}

TestInstance::~TestInstance() {
    // Set first so that sessions polling in Hold stop waiting for permits.
    state_->stopping = true;
    // Stopping the context and destroying it afterwards closes every socket of every
    // session, wherever it waits.
    server_.reset();
}

const TestCa& TestInstance::ca() const {
    return *server_->ca;
}
std::uint16_t TestInstance::port() const {
    // Asked of the acceptor, so it reports the port actually bound even when the options asked for
    // 0.
    return server_->tls_acceptor->local_endpoint().port();
}
std::uint16_t TestInstance::plain_port() const {
    return server_->plain_acceptor->local_endpoint().port();
}

}  // namespace veldrune::test
