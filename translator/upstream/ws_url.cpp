/*
 * Splits a ws or wss URL into the parts a connection needs: TLS flag, bare host, port, Host header
 * value and request target. The scheme matches case-insensitively, the fragment is dropped, user
 * information is cut and bracketed IPv6 hosts are unwrapped. An empty port falls back to the
 * scheme default.
 */
#include "upstream/ws_url.hpp"

#include <algorithm>
#include <cctype>

namespace veldrune::upstream {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The four-iterator form is false when the lengths differ, so "wsx" or "w" never match "ws".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool valid_port(std::string_view p) {
    // Five digits at most keeps v far below overflow, so the range check works; "65536" fails.
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

}  // namespace

Expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return unexpected(std::string("URL error: no scheme"));
    std::string_view scheme = url.substr(0, colon);
    WsUrl out;
    if (iequals(scheme, "wss")) {
        out.tls = true;
    } else if (!iequals(scheme, "ws")) {
        return unexpected(std::string("URL error: unsupported URL scheme"));
    }

    std::string_view rest = url.substr(colon + 3);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
    // The last '@' wins, so "a@b@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return unexpected(std::string("URL error: invalid IPv6 address"));
        }
        // "[]" yields an empty host and is rejected below.
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return unexpected(std::string("URL error: invalid port number"));
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        // "host:8080" splits into "host" and "8080"; "host:" leaves an empty port that takes the
        // default.
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return unexpected(std::string("URL error: empty host"));
    if (!port.empty() && !valid_port(port)) {
        return unexpected(std::string("URL error: invalid port number"));
    }

    out.host = std::string(host);
    out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
    out.host_header = std::string(authority);
    // An empty port leaves no trailing colon in the header: "host:" becomes "host".
    if (!authority.empty() && authority.back() == ':') out.host_header.pop_back();
    // A bare query gains a leading slash: "?a=1" becomes "/?a=1".
    out.target =
        target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
    return out;
}

}  // namespace veldrune::upstream
