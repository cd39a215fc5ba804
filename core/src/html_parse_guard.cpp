#include "html_parse_guard.hpp"

#include <dlfcn.h>

#include <csetjmp>
#include <cstdlib>

namespace veldrune::html_strip::detail {
namespace {

// Where a failed assertion on this thread goes while it is inside a Gumbo parse.
thread_local sigjmp_buf* assertion_target = nullptr;

// Kept out of line, so that nothing of the caller's lives across the jump but its buffer.
[[gnu::noinline]] const GumboOutput* parse(const GumboOptions* options, const char* data,
                                           std::size_t size) {
    return gumbo_parse_with_options(options, data, size);
}

}  // namespace

const GumboOutput* parse_guarded(const GumboOptions& options, std::string_view input) {
    sigjmp_buf target;
    // The signal mask is not saved: Gumbo never changes it, and saving it costs a call
    // into the kernel on every parse.
    if (sigsetjmp(target, 0) != 0) return nullptr;
    assertion_target = &target;
    const GumboOutput* output = parse(&options, input.data(), input.size());
    assertion_target = nullptr;
    return output;
}

}  // namespace veldrune::html_strip::detail

// Replaces glibc's for the whole process (the executable's definition comes first for
// libgumbo too): inside parse_guarded a failed assertion leaves the parse; anywhere else
// glibc's own prints its usual message and aborts.
extern "C" [[noreturn]] void __assert_fail(  // NOLINT(bugprone-reserved-identifier)
    const char* assertion, const char* file, unsigned int line, const char* function) noexcept {
    using veldrune::html_strip::detail::assertion_target;
    if (sigjmp_buf* target = assertion_target) {
        assertion_target = nullptr;
        siglongjmp(*target, 1);
    }
    using AssertFail = void (*)(const char*, const char*, unsigned int, const char*);
    if (const auto glibc = reinterpret_cast<AssertFail>(dlsym(RTLD_NEXT, "__assert_fail"))) {
        glibc(assertion, file, line, function);
    }
    std::abort();
}
