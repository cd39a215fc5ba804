/*
 * Client for a Unix-domain stream socket that reads length-prefixed frames: a 4-byte little-endian
 * length, then that many payload bytes. The constructor retries connect every 2 ms until its
 * deadline and records the outcome in connected_. next reads the header and then the payload
 * through read_exact, and each of the two reads gets the full timeout of its own.
 */
#include "socket_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

namespace veldrune::test {

SocketClient::SocketClient(const std::filesystem::path& path,
                           std::chrono::milliseconds connect_timeout) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Longer paths are truncated; the last byte of sun_path stays zero from the value-initialised
    // struct.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The service may not have bound its socket yet.
    auto deadline = std::chrono::steady_clock::now() + connect_timeout;
    while (!(connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

SocketClient::~SocketClient() {
    ::close(fd_);
}

std::optional<std::string> SocketClient::next(std::chrono::milliseconds timeout) {
    std::string header, payload;
    if (!read_exact(header, 4, timeout)) return std::nullopt;
    std::uint32_t n = 0;
    // Header bytes 01 02 00 00 give n = 0x0201 = 513.
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(header[i]);
    if (!read_exact(payload, n, timeout)) return std::nullopt;
    return payload;
}

bool SocketClient::read_exact(std::string& out, std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        // Asking only for the missing bytes leaves the following frame's bytes in the socket for
        // the next call.
        auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) return false;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace veldrune::test
