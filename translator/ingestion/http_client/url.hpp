#pragma once
// URLs as libcurl reads them, and their written form in error texts.

#include <optional>
#include <string>
#include <string_view>

namespace veldrune::http_client::detail {

// Scheme and host in lower case; the other parts as libcurl gives them, empty when absent.
struct UrlParts {
    std::string scheme, host, port, path, query;
};

// nullopt when libcurl does not take the text as a URL (any scheme is accepted).
std::optional<UrlParts> parse_url(std::string_view url);

// The form that normalized_url describes.
std::string written_form(const UrlParts& parts);

// normalized_url, or "" for a text that does not parse.
std::string url_text(std::string_view url);

}  // namespace veldrune::http_client::detail
