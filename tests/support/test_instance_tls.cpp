/*
 * Serves one accepted TLS connection. It runs the server handshake with the shared context,
 * records the SNI host name the client sent (an empty string when none was sent), then runs the
 * shared HTTP session over the TLS stream, marked as TLS. A failed handshake ends the connection
 * silently and records no name.
 */
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_instance_sessions.hpp"

namespace veldrune::test {

namespace sessions {
// Instantiated in test_instance_tls_ws.cpp, so that the two halves compile side by side.
extern template awaitable<void> serve_ws<beast::ssl_stream<beast::tcp_stream>>(
    std::shared_ptr<TestInstance::State>, beast::ssl_stream<beast::tcp_stream>,
    http::request<http::string_body>);
}  // namespace sessions

boost::asio::awaitable<void> serve_tls_connection(std::shared_ptr<TestInstance::State> st,
                                                  boost::asio::ip::tcp::socket socket,
                                                  boost::asio::ssl::context& tls) {
    using namespace sessions;
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
    beast::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
        // server_names is shared by every connection, so it is appended under the state mutex.
        std::lock_guard lock(st->mutex);
        st->server_names.emplace_back(name ? name : "");
    }
    co_await serve_http(std::move(st), std::move(stream), true);
}

}  // namespace veldrune::test
