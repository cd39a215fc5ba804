#pragma once
// A minimal HTTP/1.1 client for tests: one request over loopback, connection closed after.

#include <optional>
#include <string>

namespace veldrune::test {

struct HttpAnswer {
    int status = 0;
    std::string headers;  // the raw header block
    std::string body;
};

// nullopt when the connection fails.
std::optional<HttpAnswer> http_request(unsigned short port, const std::string& method,
                                       const std::string& target);
inline std::optional<HttpAnswer> http_get(unsigned short port, const std::string& target) {
    return http_request(port, "GET", target);
}

}  // namespace veldrune::test
