// Percent-encoding of the query values of the streaming and timeline URLs.

#include "upstream.hpp"

namespace veldrune::upstream {

namespace {

// Letters, digits and the four marks - . : _ ~ pass through unchanged; every other byte is
// escaped.
constexpr bool is_unreserved(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '.' || c == ':' || c == '_' || c == '~';
}

}  // namespace

std::string url_encode(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Read as unsigned so that bytes above 0x7F give nibbles 0 to 15 rather than a negative
        // value.
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // Each escaped byte becomes %XY from its high and low nibble: a space, 0x20, gives
            // %20, and 0xC3 gives %C3.
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace veldrune::upstream
