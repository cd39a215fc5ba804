// One transfer on an easy handle, from the request's checks to its result.

#include "http_client/transfer.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "http_client/url.hpp"
#include "tls_trust.hpp"

namespace veldrune::http_client {

namespace detail {

namespace {

constexpr long MAX_REDIRECTS = 10;

bool ascii_iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

std::optional<std::uint64_t> parse_length(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
        value.remove_suffix(1);
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (ascii_iequals_prefix(line, "HTTP/")) {
        t->has_location = false;
        t->content_length.reset();
    } else if (ascii_iequals_prefix(line, "location:")) {
        t->has_location = true;
    } else if (ascii_iequals_prefix(line, "content-length:")) {
        t->content_length = parse_length(line.substr(15));
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        bool followed = code >= 300 && code < 400 && t->has_location;
        if (code >= 200 && !followed) {
            t->final_head = true;
            t->final_status = code;
            bool failure = code >= 400 && code < 600;
            bool success = code >= 200 && code < 300;
            if ((t->request->error_for_status && failure) ||
                (t->request->body_only_on_success && !success)) {
                t->stopped = true;
                return 0;
            }
            // A body announced beyond the bound is refused before any of it is read (a
            // 204 or 304 has none, whatever its Content-Length says).
            bool has_body = code != 204 && code != 304;
            if (has_body && t->content_length && *t->content_length > MAX_BODY_BYTES) {
                t->too_large = true;
                return 0;
            }
        }
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string& body = t->body;
    if (len > MAX_BODY_BYTES - body.size()) {
        t->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    // Grown by doubling as append would, but never past the bound.
    if (body.size() + len > body.capacity()) {
        body.reserve(std::min<std::size_t>(std::max(body.capacity() * 2, body.size() + len),
                                           MAX_BODY_BYTES));
    }
    body.append(data, len);
    return len;
}

// Called for each new TLS connection, so a changed store applies at the next one.
CURLcode use_shared_trust(CURL*, void* ssl_ctx, void*) {
    auto trust = tls_trust::current();
    if (!trust) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), (*trust)->store());
    return CURLE_OK;
}

// The written form of the last URL asked, "" when libcurl has none that parses.
std::string effective_url(CURL* easy, const Request& req) {
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    return url_text(url ? std::string_view(url) : std::string_view(req.url));
}

HttpError status_error(long status, const std::string& url) {
    std::string cls = status < 500 ? "client" : "server";
    return error(HttpError::Kind::Status, "HTTP status " + cls + " error (" +
                                              status_text(static_cast<int>(status)) +
                                              ") for url (" + url + ")");
}

}  // namespace

HttpError error(HttpError::Kind kind, std::string message) {
    return {kind, std::move(message)};
}

Expected<Checked, HttpError> check(const Request& req) {
    auto parts = parse_url(req.url);
    if (!parts) return unexpected(error(HttpError::Kind::Builder, "builder error"));
    if (parts->host.empty() || (parts->scheme != "http" && parts->scheme != "https")) {
        return unexpected(error(HttpError::Kind::Builder,
                                "builder error for url (" + written_form(*parts) + ")"));
    }
    if (req.bearer_token && !valid_header_value(*req.bearer_token)) {
        return unexpected(error(HttpError::Kind::Builder, "builder error"));
    }
    return Checked{written_form(*parts), parts->scheme};
}

void prepare(Transfer& t, CURL* easy, const Request& req, std::chrono::milliseconds timeout,
             const Checked& checked) {
    t.request = &req;
    t.easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Counted from the moment the transfer starts, across every redirect.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // The process's shared store, not one that libcurl would load and parse itself.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_shared_trust);
    // libcurl's own cache of a parsed store would otherwise replace the shared one.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A resumed session skips the chain check, so a root taken out would still pass.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // No cache of looked-up names: a multi handle walks its whole cache at every lookup,
    // which with thousands of hosts costs more than the lookups, and each host is looked up
    // once per connection anyway.
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // libcurl reads every proxy variable itself except the upper-case HTTP_PROXY.
    if (checked.scheme == "http" && !env("http_proxy")) {
        if (const char* proxy = env("HTTP_PROXY")) curl_easy_setopt(easy, CURLOPT_PROXY, proxy);
    }
    if (!req.keep_connection) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    if (req.bearer_token) {
        // With the bearer scheme libcurl sends the header to the first host only.
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
        curl_easy_setopt(easy, CURLOPT_XOAUTH2_BEARER, req.bearer_token->c_str());
    }
}

Result outcome(Transfer& t, CURLcode rc, const Checked& checked) {
    std::string last_url = effective_url(t.easy, *t.request);
    if (last_url.empty()) last_url = checked.url;
    if (t.too_large) {
        return unexpected(error(HttpError::Kind::Body, "error reading response body for url (" +
                                                           last_url + "): body exceeds " +
                                                           std::to_string(MAX_BODY_BYTES) +
                                                           " bytes"));
    }
    if (t.stopped || (rc == CURLE_OK && t.final_head)) {
        if (t.request->error_for_status && t.final_status >= 400 && t.final_status < 600) {
            return unexpected(status_error(t.final_status, last_url));
        }
        Response res;
        res.status = static_cast<int>(t.final_status);
        if (!t.stopped) res.body = std::move(t.body);
        return res;
    }
    switch (rc) {
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return unexpected(error(HttpError::Kind::Redirect,
                                    "error following redirect for url (" + last_url + ")"));
        default:
            break;
    }
    if (t.final_head) {
        return unexpected(
            error(HttpError::Kind::Body, "error reading response body for url (" + last_url + ")"));
    }
    return unexpected(
        error(HttpError::Kind::Send, "error sending request for url (" + last_url + ")"));
}

}  // namespace detail

HttpError decode_error() {
    return detail::error(HttpError::Kind::Decode, "error decoding response body");
}

}  // namespace veldrune::http_client
