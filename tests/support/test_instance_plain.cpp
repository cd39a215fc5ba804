/*
 * Serves one accepted plaintext connection by wrapping the socket in a Beast TCP stream and
 * running the shared HTTP session, marked as not TLS.
 */
#include "test_instance_sessions.hpp"

namespace veldrune::test {

boost::asio::awaitable<void> serve_plain_connection(std::shared_ptr<TestInstance::State> st,
                                                    boost::asio::ip::tcp::socket socket) {
    co_await sessions::serve_http(std::move(st), boost::beast::tcp_stream(std::move(socket)),
                                  false);
}

}  // namespace veldrune::test
