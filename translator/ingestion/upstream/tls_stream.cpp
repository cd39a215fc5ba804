#include "upstream/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace veldrune::upstream {

namespace asio = boost::asio;

namespace {

// Room for several records, so that a burst of messages costs one socket read.
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;

int clamp(std::size_t size) {
    return size < INT_MAX ? static_cast<int>(size) : INT_MAX;
}

}  // namespace

TlsStream::TlsStream(const executor_type& executor, ssl_ctx_st* context)
    : tcp_(executor), ssl_(SSL_new(context)) {}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

bool TlsStream::prepare_client(const std::string& host) {
    if (!ssl_ || !socket().is_open()) return false;
    error_code ec;
    socket().non_blocking(true, ec);
    if (ec || SSL_set_fd(ssl_, static_cast<int>(socket().native_handle())) != 1) return false;
    SSL_set_connect_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                           SSL_MODE_RELEASE_BUFFERS);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, READ_BUFFER_BYTES);
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);

    asio::ip::make_address(host, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

void TlsStream::shutdown_now() noexcept {
    if (ssl_ && socket().is_open() && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
}

// Every call first checks the socket: once it is closed (a time limit, a Close frame) its
// descriptor may already belong to another connection, so OpenSSL must not touch it.
TlsStream::Step TlsStream::try_shutdown() {
    if (!socket().is_open()) return {Step::Want::nothing, asio::error::bad_descriptor, 0};
    ERR_clear_error();
    errno = 0;
    int result = SSL_shutdown(ssl_);
    if (result == 0) result = SSL_shutdown(ssl_);
    return finish(result, true);
}

TlsStream::Step TlsStream::try_read(void* data, std::size_t size) {
    if (size == 0) return {};
    if (!socket().is_open()) return {Step::Want::nothing, asio::error::bad_descriptor, 0};
    ERR_clear_error();
    errno = 0;
    return finish(SSL_read(ssl_, data, clamp(size)), true);
}

TlsStream::Step TlsStream::try_write(const void* data, std::size_t size) {
    if (size == 0) return {};
    if (!socket().is_open()) return {Step::Want::nothing, asio::error::bad_descriptor, 0};
    ERR_clear_error();
    errno = 0;
    const int result = SSL_write(ssl_, data, clamp(size));
    // The first write also makes the handshake, whose end of stream reads as a truncation.
    return finish(result, !SSL_is_init_finished(ssl_));
}

// The errors are those the Asio SSL stream gave: OpenSSL's own in the SSL category, the
// socket's in the system category, and a transport that ended without close_notify as a
// truncated stream.
TlsStream::Step TlsStream::finish(int result, bool reading) {
    const int saved_errno = errno;
    if (result > 0) return {Step::Want::nothing, {}, static_cast<std::size_t>(result)};
    const int kind = SSL_get_error(ssl_, result);
    const unsigned long queued = ERR_get_error();
    switch (kind) {
        case SSL_ERROR_NONE:
            return {};
        case SSL_ERROR_WANT_READ:
            return {Step::Want::read, {}, 0};
        case SSL_ERROR_WANT_WRITE:
            return {Step::Want::write, {}, 0};
        case SSL_ERROR_ZERO_RETURN:
            return {Step::Want::nothing, asio::error::eof, 0};
        default:
            break;
    }
    if (queued != 0) {
        if (ERR_GET_LIB(queued) == ERR_LIB_SYS) {
            return {Step::Want::nothing,
                    error_code(ERR_GET_REASON(queued), boost::system::system_category()), 0};
        }
        if (reading && ERR_GET_LIB(queued) == ERR_LIB_SSL &&
            ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            return {Step::Want::nothing, asio::ssl::error::stream_truncated, 0};
        }
        return {Step::Want::nothing,
                error_code(static_cast<int>(queued), asio::error::get_ssl_category()), 0};
    }
    if (kind == SSL_ERROR_SYSCALL && result < 0 && saved_errno != 0) {
        return {Step::Want::nothing, error_code(saved_errno, boost::system::system_category()), 0};
    }
    if (kind == SSL_ERROR_SYSCALL) {
        return {Step::Want::nothing,
                reading ? error_code(asio::ssl::error::stream_truncated)
                        : error_code(asio::ssl::error::unspecified_system_error),
                0};
    }
    return {Step::Want::nothing, asio::ssl::error::unexpected_result, 0};
}

}  // namespace veldrune::upstream
