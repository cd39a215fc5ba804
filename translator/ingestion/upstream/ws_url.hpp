#pragma once
// The parts of a ws or wss URL that a connection needs.

#include <optional>
#include <string>
#include <string_view>

#include "veldrune/expected.hpp"

namespace veldrune::upstream {

struct WsUrl {
    bool tls = false;
    std::string host;         // for resolution, SNI and certificate checks: no brackets
    std::string port;         // as written, else "443" for wss and "80" for ws
    std::string host_header;  // the authority without user information
    std::string target;       // path and query; "/" when the path is empty

    friend bool operator==(const WsUrl&, const WsUrl&) = default;
};

// Errors never quote the URL: its query carries the access token.
Expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// "localhost", an IPv4 address in 127.0.0.0/8, or ::1 (also as an IPv4-mapped form).
// Decided on the name alone: a name that merely resolves to loopback does not count.
bool is_loopback_host(std::string_view host);

struct StreamingUrl {
    std::string url;
    // The host of a plain "ws" base outside loopback: the token was left out of the URL,
    // since it would cross the network unencrypted.
    std::optional<std::string> token_withheld_from;
};

// The streaming URL on `base`: `stream` and, where it is safe, `access_token`.
StreamingUrl streaming_url(std::string_view base, std::string_view stream,
                           std::string_view access_token);

}  // namespace veldrune::upstream
