#include "veldrune/utf8.hpp"

// The one unit that pays for simdjson.h to validate.
#include <simdjson.h>

namespace veldrune::utf8 {

bool valid(std::string_view bytes) noexcept {
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::string replace_ill_formed(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t from = 0;  // start of the well-formed stretch not yet copied
    std::size_t p = 0;
    while (p < bytes.size()) {
        if (static_cast<unsigned char>(bytes[p]) < 0x80) {
            ++p;
            continue;
        }
        const Decoded d = decode(bytes, p);
        if (!d.well_formed) {
            out.append(bytes, from, p - from);
            out.append(REPLACEMENT);
            from = p + d.length;
        }
        p += d.length;
    }
    out.append(bytes, from);
    return out;
}

}  // namespace veldrune::utf8
