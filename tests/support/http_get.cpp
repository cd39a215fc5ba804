#include "http_get.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace veldrune::test {

std::optional<HttpAnswer> http_request(unsigned short port, const std::string& method,
                                       const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A server that never answers fails the request instead of hanging the test.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, and a partial send counts as failure.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string raw;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed. An error, including the 20-second receive limit, ends the
        // read too and keeps whatever arrived.
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return std::nullopt;
    HttpAnswer a;
    // The status code starts after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
    a.status = std::atoi(raw.c_str() + 9);
    a.headers = raw.substr(0, head_end);
    a.body = raw.substr(head_end + 4);
    // Chunked answers are joined so the body reads as sent.
    if (a.headers.find("chunked") != std::string::npos) {
        std::string joined, rest = a.body;
        for (;;) {
            auto eol = rest.find("\r\n");
            if (eol == std::string::npos) break;
            // Each chunk is a hex size line, that many bytes, then CRLF. For example, "1a\r\n"
            // takes the next 26 bytes and skips the CRLF after them, and a size of 0 ends the
            // body.
            auto size = std::strtoul(rest.substr(0, eol).c_str(), nullptr, 16);
            if (size == 0) break;
            joined += rest.substr(eol + 2, size);
            rest = rest.substr(eol + 2 + size + 2);
        }
        a.body = joined;
    }
    return a;
}

}  // namespace veldrune::test
