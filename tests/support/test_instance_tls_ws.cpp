// The WebSocket half of the TLS sessions, apart from the HTTP half for compile time.

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "test_instance_sessions.hpp"

namespace veldrune::test::sessions {

template awaitable<void> serve_ws<beast::ssl_stream<beast::tcp_stream>>(
    std::shared_ptr<TestInstance::State>, beast::ssl_stream<beast::tcp_stream>,
    http::request<http::string_body>);

}  // namespace veldrune::test::sessions
