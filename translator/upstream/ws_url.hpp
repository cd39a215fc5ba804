#pragma once
// The parts of a ws or wss URL that a connection needs.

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

}  // namespace veldrune::upstream
