#pragma once
// Streaming-URL discovery: the base URL of an instance's WebSocket streaming API, from
// `configuration.urls.streaming` of its "/api/v2/instance", else "wss://{host}".

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http_client.hpp"
#include "veldrune/expected.hpp"

namespace veldrune::streaming_url {

struct V2Urls {
    std::optional<std::string> streaming;  // absent or null: none
};

struct V2Configuration {
    V2Urls urls;
};

struct V2Instance {
    V2Configuration configuration;
};

// The instance document as a typed record; the error names the broken rule.
Expected<V2Instance, std::string> decode_instance(std::string_view body);

// The announced base without its trailing "/" characters, from a request on the caller's
// io_context; the error is its display text. `client` must outlive the call.
boost::asio::awaitable<Expected<std::string, std::string>> async_fetch_streaming_url(
    const http_client::Client& client, std::string host);

// `async_fetch_streaming_url`, with "wss://{host}" (and a WARN) on any failure.
boost::asio::awaitable<std::string> async_discover(const http_client::Client& client,
                                                   std::string host);

// The same, blocking the calling thread on an io_context of its own.
Expected<std::string, std::string> fetch_streaming_url(const http_client::Client& client,
                                                       std::string_view host);
std::string discover(const http_client::Client& client, std::string_view host);

}  // namespace veldrune::streaming_url
