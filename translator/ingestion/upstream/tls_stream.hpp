#pragma once
// The TLS layer under a wss connection: OpenSSL reads and writes the non-blocking socket
// itself, and the stream waits for the socket only when OpenSSL asks for it. There is no
// second pair of record buffers beside OpenSSL's own, which an idle connection gives back,
// and one socket read brings in every record that has arrived. The TLS handshake runs
// inside the first write, so it counts against whatever bounds that write. Included only
// by the connection's translation unit.

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;
struct ssl_ctx_st;

namespace veldrune::upstream {

class TlsStream {
  public:
    using executor_type = boost::asio::any_io_executor;
    // Below it the TCP stream, for its bounded connect and as the layer that a WebSocket
    // time limit closes; OpenSSL reads and writes its socket directly.
    using next_layer_type = boost::beast::tcp_stream;
    using socket_type = next_layer_type::socket_type;
    using error_code = boost::system::error_code;

    // What one attempt of an OpenSSL call came to: done (with `ec` and `bytes`), or a wait
    // for the socket before the same call is made again.
    struct Step {
        enum class Want { nothing, read, write };
        Want want = Want::nothing;
        error_code ec;
        std::size_t bytes = 0;
    };

    // The SSL object takes its own reference to `context`.
    TlsStream(const executor_type& executor, ssl_ctx_st* context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return tcp_.get_executor(); }
    next_layer_type& next_layer() noexcept { return tcp_; }
    const next_layer_type& next_layer() const noexcept { return tcp_; }

    // After the TCP connect: binds OpenSSL to the socket as a client, sends `host` as the
    // server name (unless it is an address) and requires a chain to a trusted root whose
    // leaf names `host`. False when OpenSSL refuses any of it.
    bool prepare_client(const std::string& host);
    // Sends close_notify and waits for the peer's.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<false>([this] { return try_shutdown(); }, std::forward<Token>(token));
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        boost::asio::mutable_buffer b = boost::beast::buffers_front(buffers);
        return start<true>([this, b] { return try_read(b.data(), b.size()); },
                           std::forward<Token>(token));
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return start<true>(
            [this, buffers] {
                // A frame header and a small payload go out as one record. The copy is the
                // same on every retry, as OpenSSL requires of a retried write.
                std::array<unsigned char, 1536> gathered;
                boost::asio::const_buffer b = boost::beast::buffers_front(buffers);
                if (b.size() < gathered.size() && boost::asio::buffer_size(buffers) > b.size()) {
                    b = boost::asio::buffer(
                        gathered.data(),
                        boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers));
                }
                return try_write(b.data(), b.size());
            },
            std::forward<Token>(token));
    }

    // One non-blocking close_notify, for the synchronous teardown.
    void shutdown_now() noexcept;

  private:
    // Makes `attempt` until it is done, waiting on the socket in between. A result that is
    // there at once is posted, never handed to the caller from inside the initiation.
    template <bool Sized, class Attempt>
    struct Op {
        TlsStream& stream;
        Attempt attempt;
        bool waited = false;
        bool done = false;
        Step result{};

        template <class Self>
        void operator()(Self& self, error_code wait_ec = {}) {
            if (!done) {
                if (wait_ec) {
                    result = Step{Step::Want::nothing, wait_ec, 0};
                } else {
                    result = attempt();
                    if (result.want != Step::Want::nothing) {
                        waited = true;
                        stream.socket().async_wait(result.want == Step::Want::read
                                                       ? socket_type::wait_read
                                                       : socket_type::wait_write,
                                                   std::move(self));
                        return;
                    }
                }
                done = true;
                if (!waited) {
                    boost::asio::post(stream.get_executor(), std::move(self));
                    return;
                }
            }
            if constexpr (Sized) {
                self.complete(result.ec, result.bytes);
            } else {
                self.complete(result.ec);
            }
        }
    };

    template <bool Sized, class Attempt, class Token>
    auto start(Attempt attempt, Token&& token) {
        using Signature =
            std::conditional_t<Sized, void(error_code, std::size_t), void(error_code)>;
        return boost::asio::async_compose<Token, Signature>(
            Op<Sized, Attempt>{*this, std::move(attempt)}, token, socket());
    }

    socket_type& socket() noexcept { return tcp_.socket(); }

    Step try_shutdown();
    Step try_read(void* data, std::size_t size);
    Step try_write(const void* data, std::size_t size);
    Step finish(int result, bool reading);

    next_layer_type tcp_;
    ssl_st* ssl_;
};

namespace detail {

// close_notify both ways, then the TCP teardown of the socket, as for any TLS stream.
struct TlsTeardownOp : boost::asio::coroutine {
    TlsStream& stream;
    boost::beast::role_type role;
    boost::system::error_code shutdown_ec{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        BOOST_ASIO_CORO_REENTER(*this) {
            self.reset_cancellation_state(boost::asio::enable_total_cancellation());
            BOOST_ASIO_CORO_YIELD stream.async_shutdown(std::move(self));
            shutdown_ec = ec;
            BOOST_ASIO_CORO_YIELD {
                using boost::beast::websocket::async_teardown;
                async_teardown(role, stream.next_layer().socket(), std::move(self));
            }
            self.complete(shutdown_ec ? shutdown_ec : ec);
        }
    }
};

}  // namespace detail

// The WebSocket stream's teardown of its next layer, found by argument-dependent lookup.
inline void teardown(boost::beast::role_type role, TlsStream& stream,
                     boost::system::error_code& ec) {
    stream.shutdown_now();
    boost::system::error_code ignored;
    stream.next_layer().socket().non_blocking(false, ignored);
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer().socket(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
    boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
        detail::TlsTeardownOp{{}, stream, role}, handler, stream.next_layer().socket());
}

}  // namespace veldrune::upstream
