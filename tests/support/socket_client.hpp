#pragma once
// The one client of the service's socket, as a process test sees it: reads frames.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace veldrune::test {

class SocketClient {
  public:
    // Connects, retrying while the service comes up.
    explicit SocketClient(const std::filesystem::path& path,
                          std::chrono::milliseconds connect_timeout = std::chrono::seconds(20));
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    bool connected() const { return connected_; }

    // The next frame's payload; nullopt when none arrives in time or the stream ends.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    bool read_exact(std::string& out, std::size_t n, std::chrono::milliseconds timeout);

    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace veldrune::test
