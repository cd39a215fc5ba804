#pragma once
// What several benchmarks need to watch a process and read the socket's frames.

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// utime + stime of a process, in seconds.
inline double cpu_seconds(pid_t pid) {
    auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline bool read_exact(int fd, char* buf, std::size_t n) {
    while (n > 0) {
        auto got = ::recv(fd, buf, n, 0);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads length-prefixed frames until the stream ends, counting whole frames as they
// complete and, when given, each read. `buffer_bytes` must hold the largest frame.
inline void count_frames(int fd, std::size_t buffer_bytes, std::atomic<std::uint64_t>& frames,
                         std::atomic<std::uint64_t>* reads = nullptr) {
    std::vector<char> buf(buffer_bytes);
    std::size_t have = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n <= 0) return;
        if (reads) reads->fetch_add(1, std::memory_order_relaxed);
        have += static_cast<std::size_t>(n);
        std::size_t pos = 0;
        std::uint64_t done = 0;
        while (have - pos >= 4) {
            std::uint32_t len;
            std::memcpy(&len, buf.data() + pos, 4);  // little-endian host
            if (have - pos - 4 < len) break;
            pos += 4 + len;
            ++done;
        }
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
        frames.fetch_add(done, std::memory_order_release);
    }
}
