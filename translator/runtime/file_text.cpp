#include "file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "veldrune/error.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::file_text {

Expected<std::string, std::string> read(const std::filesystem::path& path) {
    auto os = [](int err) {
        return unexpected(os_error_text(std::error_code(err, std::system_category())));
    };
    // Non-blocking, so that opening a FIFO does not wait for a writer; checked on the
    // open descriptor, so that the file cannot change kind in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return os(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os(errno);
    // A device or a FIFO could block or never end (/dev/zero).
    if (S_ISDIR(st.st_mode)) return os(EISDIR);
    if (!S_ISREG(st.st_mode)) return unexpected(std::string("not a regular file"));
    static const std::string too_large = "larger than " + std::to_string(MAX_BYTES >> 20) + " MiB";
    if (static_cast<std::uint64_t>(st.st_size) > MAX_BYTES) return unexpected(too_large);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // The file may have grown since the fstat.
            if (out.size() + static_cast<std::size_t>(n) > MAX_BYTES) return unexpected(too_large);
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return os(errno);
        }
    }
    if (!utf8::valid(out)) {
        return unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return out;
}

}  // namespace veldrune::file_text
