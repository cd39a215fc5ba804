#pragma once
// The HTTP client of instance set-up and of the gap fill, over libcurl.
//
// Every request: GET, redirects followed (at most 10, http and https only), the default
// Accept header "*/*" and no User-Agent, proxies from the environment ("https_proxy",
// "http_proxy", "all_proxy", "no_proxy", lower case first, then upper case), TLS verified
// against the system's roots or SSL_CERT_FILE / SSL_CERT_DIR when set, one time-out
// from the start of the request until the whole body has been read, and a body of at
// most MAX_BODY_BYTES (a longer one, or one announced longer, is a body error, "error
// reading response body for url ({url}): body exceeds 67108864 bytes", and the transfer
// stops there).
//
//   auto client = http_client::Client::build(std::chrono::seconds(10));
//   auto res = client->get({.url = "https://" + host + "/api/v2/instance"});
//   if (!res) log(res.error().message);   // "HTTP status client error (404 Not Found) ..."
//
// Error texts never hold the bearer token, URL credentials or a query with an
// `access_token`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "veldrune/expected.hpp"

namespace veldrune::http_client {

// The largest body read, the streaming message limit.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024 * 1024;

struct Request {
    std::string url;
    // The client's time-out when absent.
    std::optional<std::chrono::milliseconds> timeout;
    // Sent as "Authorization: Bearer {token}", never to another host after a redirect.
    // A token with a control character other than tab cannot be sent: "builder error".
    std::optional<std::string> bearer_token;
    // A final status from 400 to 599 is an error; the body is not read.
    bool error_for_status = true;
    // A final status outside 200 to 299 is returned without reading the body.
    bool body_only_on_success = false;
    // False: the connection closes when the request ends, for the last request to a host
    // (a kept connection holds a descriptor and its TLS state until it is reused or ages out).
    bool keep_connection = true;
};

struct Response {
    int status = 0;
    std::string body;  // read whole
};

struct HttpError {
    enum class Kind {
        Builder,   // the URL or the request cannot be built
        Send,      // name lookup, connection, TLS, sending, or the time-out before the head
        Redirect,  // too many redirects, or a redirect that cannot be followed
        Status,    // a final status from 400 to 599
        Body,      // reading the body failed, it passed MAX_BODY_BYTES, or the time-out
                   // expired while it was read
        Decode,    // the body is not the document expected (made by the caller)
        Canceled,  // the awaiting task was cancelled
    };
    Kind kind = Kind::Send;
    std::string message;  // the display text

    const std::string& display() const { return message; }
};

// "error decoding response body", for callers that decode a body.
HttpError decode_error();

// "404 Not Found": the code, a blank and the standard reason phrase, or
// "<unknown status code>" for a code without one.
std::string status_text(int status);

// The written form of a URL in error texts: lower-case scheme and host, no credentials,
// no default port, "/" for an empty path, the query kept (dropped when it holds an
// `access_token`), no fragment. nullopt when the text does not parse as a URL.
std::optional<std::string> normalized_url(std::string_view url);

class Client {
  public:
    // A client whose requests time out after `timeout` unless they set their own.
    // Fails only when libcurl cannot be initialised.
    static Expected<Client, HttpError> build(std::chrono::milliseconds timeout);

    // Blocks the calling thread; for the main sequence, never on a runtime worker.
    Expected<Response, HttpError> get(const Request& request) const;

    // Runs the request on the io_context that the caller's executor belongs to (another
    // kind of execution context gets "builder error"), with no thread of its own: one
    // libcurl multi handle per client and io_context, driven by readiness waits on the
    // context, keeps the client's connections between its requests. Resumes the caller
    // on its own executor. Cancelling the awaiting operation aborts the transfer (a
    // Canceled error); destroying the caller's io_context meanwhile is safe, and ends
    // the transfer without resuming the caller.
    // Pass a named Request: g++ 12 can destroy a temporary of a co_await expression
    // twice when the coroutine is cancelled.
    boost::asio::awaitable<Expected<Response, HttpError>> async_get(Request request) const;

    std::chrono::milliseconds timeout() const;

    struct Impl;

  private:
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace veldrune::http_client
