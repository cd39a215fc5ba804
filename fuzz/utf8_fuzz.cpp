// The UTF-8 decoder against simdjson's validator: the replacement gives valid UTF-8, and
// gives the input back exactly when the validator takes it; the decoder's steps cover the
// input and rebuild the replacement.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "veldrune/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace utf8 = veldrune::utf8;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string replaced = utf8::replace_ill_formed(in);
    if (!utf8::valid(replaced)) fail("the replacement is not valid UTF-8");
    if ((replaced == in) != utf8::valid(in)) fail("the replacement and the validator disagree");
    std::string rebuilt;
    for (std::size_t p = 0; p < in.size();) {
        const utf8::Decoded d = utf8::decode(in, p);
        if (d.length == 0 || p + d.length > in.size()) fail("a step outside the input");
        if (d.well_formed) {
            utf8::append(rebuilt, d.cp);
            if (rebuilt.compare(rebuilt.size() - d.length, d.length, in.substr(p, d.length)) != 0) {
                fail("a character that encodes to other bytes");
            }
        } else {
            rebuilt += utf8::REPLACEMENT;
        }
        p += d.length;
    }
    if (rebuilt != replaced) fail("the decoder's steps differ from the replacement");
    return 0;
}
