#pragma once
// Two raw loopback servers for HTTP client tests and benchmarks, on plain sockets so that
// they cost nothing to compile:
//
//   SilentHosts silent(50);          // 50 listeners that accept and never answer
//   silent.url(i, "/x");             // "https://127.0.0.1:PORT/x"
//
//   BodyServer big({.size = 2ull << 30, .chunked = true});
//   big.url("/doc");                 // "http://127.0.0.1:PORT/doc": answers any request
//   big.body_bytes_sent();           // with a generated body, never held in memory
//
// Both stop and close every connection when destroyed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veldrune::test {

namespace loopback_detail {

inline int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A pipe whose read end becomes readable when the owner stops.
struct StopPipe {
    int fds[2] = {-1, -1};
    StopPipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~StopPipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void stop() { (void)!::write(fds[1], "x", 1); }
    int fd() const { return fds[0]; }
};

}  // namespace loopback_detail

// Listeners on 127.0.0.1 that accept every connection and never send or read a byte.
class SilentHosts {
  public:
    explicit SilentHosts(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint16_t port = 0;
            listeners_.push_back(loopback_detail::listen_loopback(port));
            ports_.push_back(port);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~SilentHosts() {
        stop_.stop();
        thread_.join();
        for (int fd : listeners_) ::close(fd);
        for (int fd : accepted_) ::close(fd);
    }
    SilentHosts(const SilentHosts&) = delete;
    SilentHosts& operator=(const SilentHosts&) = delete;

    std::size_t size() const { return ports_.size(); }
    std::uint16_t port(std::size_t i) const { return ports_[i]; }
    std::string host(std::size_t i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
    std::string url(std::size_t i, const std::string& target) const {
        return "https://" + host(i) + target;
    }
    std::size_t accepted() const { return accepted_count_; }

  private:
    void run() {
        std::vector<pollfd> fds;
        for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
        fds.push_back({stop_.fd(), POLLIN, 0});
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds.back().revents) return;
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    accepted_.push_back(c);
                    ++accepted_count_;
                }
            }
        }
    }

    std::vector<int> listeners_;
    std::vector<std::uint16_t> ports_;
    std::vector<int> accepted_;  // the thread's own until it ends
    std::atomic<std::size_t> accepted_count_{0};
    loopback_detail::StopPipe stop_;
    std::thread thread_;
};

// A plain HTTP/1.1 server on 127.0.0.1 that answers every request, one connection at a
// time, with status 200 and a body of `size` bytes: `prefix`, then `fill` repeated. The
// body is written as it goes, with a Content-Length or chunked, and the connection is
// closed after it (or when the client goes).
class BodyServer {
  public:
    struct Options {
        std::uint64_t size = 0;
        bool chunked = false;
        std::string prefix;
        char fill = ' ';
    };

    explicit BodyServer(Options options) : options_(std::move(options)) {
        listener_ = loopback_detail::listen_loopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~BodyServer() {
        stop_.stop();
        thread_.join();
        ::close(listener_);
    }
    BodyServer(const BodyServer&) = delete;
    BodyServer& operator=(const BodyServer&) = delete;

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }
    // Body bytes handed to the kernel so far, over every connection.
    std::uint64_t body_bytes_sent() const { return sent_; }
    // Requests whose answer was written whole.
    std::size_t complete_answers() const { return complete_; }

  private:
    // Waits until `fd` is ready for `events` or the server stops; false on stop.
    bool wait(int fd, short events) {
        pollfd fds[2] = {{fd, events, 0}, {stop_.fd(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return false;
            if (fds[0].revents) return true;
        }
    }

    bool send_all(int fd, const char* data, std::size_t len, bool body) {
        while (len > 0) {
            if (!wait(fd, POLLOUT)) return false;
            ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return false;
            }
            if (body) sent_ += static_cast<std::uint64_t>(n);
            data += n;
            len -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads up to the end of a request head; false when the client went or on stop.
    bool read_head(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait(fd, POLLIN)) return false;
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return false;
            }
            head.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    bool answer(int fd) {
        const auto& o = options_;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        head += o.chunked ? "Transfer-Encoding: chunked\r\n"
                          : "Content-Length: " + std::to_string(o.size) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!send_all(fd, head.data(), head.size(), false)) return false;
        constexpr std::size_t PIECE = 256 * 1024;
        std::string piece(PIECE, o.fill);
        std::uint64_t left = o.size;
        std::string first = o.prefix.substr(0, std::min<std::uint64_t>(o.prefix.size(), left));
        auto write_data = [&](const char* data, std::size_t len) {
            if (o.chunked) {
                char line[32];
                int n = std::snprintf(line, sizeof line, "%zx\r\n", len);
                if (!send_all(fd, line, static_cast<std::size_t>(n), false)) return false;
            }
            if (!send_all(fd, data, len, true)) return false;
            return !o.chunked || send_all(fd, "\r\n", 2, false);
        };
        if (!first.empty()) {
            if (!write_data(first.data(), first.size())) return false;
            left -= first.size();
        }
        while (left > 0) {
            std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(left, PIECE));
            if (!write_data(piece.data(), len)) return false;
            left -= len;
        }
        return !o.chunked || send_all(fd, "0\r\n\r\n", 5, false);
    }

    void run() {
        for (;;) {
            if (!wait(listener_, POLLIN)) return;
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (read_head(c) && answer(c)) ++complete_;
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }

    Options options_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::size_t> complete_{0};
    loopback_detail::StopPipe stop_;
    std::thread thread_;
};

}  // namespace veldrune::test
