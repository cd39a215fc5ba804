// The configuration file: environment expansion and the TOML reading, through
// `config::load` on an in-memory file so that the diagnostics' hiding of values that came
// from the environment runs too.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <simdjson.h>

#include "config.hpp"
#include "fuzz_support.hpp"

using namespace veldrune;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog::install();
    // Values of the kinds an operator's environment holds, and some that break TOML.
    ::setenv("TOKEN", "env-secret-token", 1);
    ::setenv("HOST", "mastodon.example", 1);
    ::setenv("NUM", "42", 1);
    ::setenv("QUOTE", "a\"b\\c", 1);
    ::setenv("NL", "line\nbreak", 1);
    ::setenv("EMPTY", "", 1);
    ::setenv("BADUTF8", "\xff\xfe", 1);
    ::setenv("REF", "${TOKEN}", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);

    const std::string expanded = config::expand_env(text);
    if (text.find("${") == std::string_view::npos && expanded != text) {
        fuzz::fail("text without a reference changed in the expansion", expanded);
    }

    // The loader refuses other bytes before parsing; the parser must still cope.
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        static_cast<void>(config::parse(text));
        return 0;
    }
    const int fd = ::memfd_create("veldrune-fuzz-config", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    static_cast<void>(config::load("/proc/self/fd/" + std::to_string(fd)));
    ::close(fd);
    return 0;
}
