/*
 * Splits a ws or wss URL into what a connection needs: host, port, Host header and request target.
 * It also judges from the host text alone whether a host is loopback, and builds the streaming
 * URL. streaming_url ties these together: it parses its own base with parse_ws_url and, for a
 * plain ws base whose host is_loopback_host rejects, leaves out the access token and records the
 * host instead. Parse errors are fixed texts that never include the URL.
 */
#include "upstream/ws_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "upstream.hpp"

namespace veldrune::upstream {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool valid_port(std::string_view p) {
    // At most five digits keeps v below 100000, so it cannot overflow; "65536" passes this length
    // test and fails the range check below.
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
    // The last @ ends the user information, so an @ inside it stays out of the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    // For a bracketed literal, only a colon and port may follow the bracket: "[::1]:9000" gives
    // host "::1" and port "9000", while "[::1]x" is rejected.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return unexpected(std::string("URL error: invalid IPv6 address"));
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return unexpected(std::string("URL error: invalid port number"));
            port = after.substr(1);
        }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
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
    if (!authority.empty() && authority.back() == ':') out.host_header.pop_back();
    // A target that starts with a query gains a slash: "?a=1" becomes "/?a=1", and an empty target
    // becomes "/".
    out.target =
        target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
    return out;
}

bool is_loopback_host(std::string_view host) {
    if (iequals(host, "localhost")) return true;
    const std::string text(host);
    std::array<unsigned char, 16> addr{};
    if (::inet_pton(AF_INET, text.c_str(), addr.data()) == 1) return addr[0] == 127;
    // Text that parses as neither family, including any DNS name other than localhost, is not
    // loopback.
    if (::inet_pton(AF_INET6, text.c_str(), addr.data()) != 1) return false;
    constexpr std::array<unsigned char, 16> LOOPBACK6{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
    if (addr == LOOPBACK6) return true;
    // ::ffff:127.x.y.z
    const bool mapped =
        std::all_of(addr.begin(), addr.begin() + 10, [](auto b) { return b == 0; }) &&
        addr[10] == 0xff && addr[11] == 0xff;
    // In the mapped form the IPv4 address sits in the last four bytes.
    return mapped && addr[12] == 127;
}

StreamingUrl streaming_url(std::string_view base, std::string_view stream,
                           std::string_view access_token) {
    StreamingUrl out;
    // The extra 64 covers the fixed path text and the token separator; escaping may still grow the
    // string, since each escaped byte takes three characters.
    out.url.reserve(base.size() + 64 + stream.size() + access_token.size());
    out.url += base;
    out.url += "/api/v1/streaming?stream=";
    out.url += url_encode(stream);
    // A base that does not parse fails the attempt before anything is sent.
    auto parsed = parse_ws_url(base);
    // Only a base that parses as plain ws to a non-loopback host withholds the token; wss bases
    // and loopback ws bases both carry it.
    if (parsed && !parsed->tls && !is_loopback_host(parsed->host)) {
        out.token_withheld_from = parsed->host;
        return out;
    }
    out.url += "&access_token=";
    out.url += url_encode(access_token);
    return out;
}

}  // namespace veldrune::upstream
