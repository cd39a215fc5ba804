// URLs of the HTTP client: parsed by libcurl, written without secrets.

#include "http_client/url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "http_client.hpp"

namespace veldrune::http_client {

namespace detail {

namespace {

// Lowers each byte, so scheme and host match lower-case literals such as "https" in written_form
// and check.
std::string ascii_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct CurluFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// True when any '&'-separated pair has exactly the key "access_token"; in "a=1&access_token=x" the
// second pair matches.
bool query_holds_token(std::string_view query) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto key = pair.substr(0, pair.find('='));
        if (key == "access_token") return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    std::unique_ptr<CURLU, CurluFree> u(curl_url());
    if (!u) return std::nullopt;
    std::string text(url);
    // c_str() would end the text at an embedded NUL, so libcurl would parse only a prefix; such
    // input is refused instead.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    // CURLU_NON_SUPPORT_SCHEME lets other schemes parse, so check can reject them with the URL in
    // its error text.
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    // A part libcurl does not have, such as an absent port or query, comes back empty.
    auto part = [&](CURLUPart which) -> std::string {
        char* out = nullptr;
        if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return {};
        std::string s(out);
        curl_free(out);
        return s;
    };
    UrlParts p;
    p.scheme = ascii_lower(part(CURLUPART_SCHEME));
    p.host = ascii_lower(part(CURLUPART_HOST));
    p.port = part(CURLUPART_PORT);
    p.path = part(CURLUPART_PATH);
    p.query = part(CURLUPART_QUERY);
    return p;
}

std::string written_form(const UrlParts& p) {
    std::string out = p.scheme + "://" + p.host;
    bool default_port =
        (p.scheme == "https" && p.port == "443") || (p.scheme == "http" && p.port == "80");
    if (!p.port.empty() && !default_port) out += ":" + p.port;
    out += p.path.empty() ? "/" : p.path;
    // A query holding an access_token is dropped whole, keeping the token out of error texts.
    if (!p.query.empty() && !query_holds_token(p.query)) out += "?" + p.query;
    return out;
}

std::string url_text(std::string_view url) {
    auto n = normalized_url(url);
    return n ? *n : std::string();
}

}  // namespace detail

std::optional<std::string> normalized_url(std::string_view url) {
    auto p = detail::parse_url(url);
    if (!p) return std::nullopt;
    return detail::written_form(*p);
}

}  // namespace veldrune::http_client
