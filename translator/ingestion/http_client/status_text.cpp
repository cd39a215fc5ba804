// Status texts: Beast's reason phrases, but for the few codes where the client's error
// texts have always read otherwise.

#include <ostream>  // Beast's status header streams without including it

#include <boost/beast/http/status.hpp>

#include <string>
#include <string_view>

#include "http_client.hpp"

namespace veldrune::http_client {

namespace {

constexpr std::string_view UNKNOWN = "<unknown status code>";

struct Override {
    int status;
    std::string_view phrase;
};

constexpr Override OVERRIDES[] = {
    {203, "Non Authoritative Information"},
    {418, "I'm a teapot"},
    // Beast names these codes from outside the registry; the client never did.
    {444, UNKNOWN},
    {499, UNKNOWN},
    {599, UNKNOWN},
};

std::string_view phrase(int status) {
    for (const auto& o : OVERRIDES) {
        if (o.status == status) return o.phrase;
    }
    namespace http = boost::beast::http;
    http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return UNKNOWN;
    auto text = http::obsolete_reason(known);
    return {text.data(), text.size()};
}

}  // namespace

std::string status_text(int status) {
    return std::to_string(status) + " " + std::string(phrase(status));
}

}  // namespace veldrune::http_client
