#pragma once
// UTF-8: validation, code points in and out, the replacement of ill-formed bytes, and
// Unicode white space. What runs per character is inline here, since the HTML
// reduction's writer calls it on every byte it cannot skip.

#include <cstddef>
#include <string>
#include <string_view>

namespace veldrune::utf8 {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Well-formed UTF-8: no overlong form, surrogate, value beyond U+10FFFF or cut-off
// sequence. Checked in place, many bytes at a time.
bool valid(std::string_view bytes) noexcept;

// A byte that continues a multi-byte sequence rather than starting a character.
constexpr bool is_continuation(char c) noexcept {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Writes the UTF-8 form of a scalar value to out, which has room for 4 bytes; returns
// its length.
constexpr std::size_t encode(char32_t cp, char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

inline void append(std::string& out, char32_t cp) {
    char bytes[4];
    out.append(bytes, encode(cp, bytes));
}

struct Decoded {
    char32_t cp;         // U+FFFD when the bytes are ill-formed
    std::size_t length;  // bytes taken, at least 1
    bool well_formed;
};

// The character that starts at `at` (before the end of s). An ill-formed sequence is
// its maximal subpart: the longest start of a well-formed sequence, or the one byte when
// none starts there, so that each reads as one U+FFFD.
constexpr Decoded decode(std::string_view s, std::size_t at) noexcept {
    const auto byte = [&](std::size_t k) -> unsigned {
        return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u;
    };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t length = 0;
    char32_t cp = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong below
        if (b0 == 0xED) hi = 0x9F;  // surrogates above
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong below
        if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
    } else {
        return {REPLACEMENT_CHARACTER, 1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned b = byte(k);
        if (b < lo || b > hi) return {REPLACEMENT_CHARACTER, k, false};
        cp = (cp << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, length, true};
}

// The bytes with each ill-formed sequence (by its maximal subpart, as decode reads it)
// replaced by one U+FFFD.
std::string replace_ill_formed(std::string_view bytes);

// The length of the Unicode White_Space character whose UTF-8 form starts at p, or 0.
constexpr std::size_t white_space_at(std::string_view s, std::size_t p) noexcept {
    const auto byte = [&](std::size_t k) -> unsigned {
        return p + k < s.size() ? static_cast<unsigned char>(s[p + k]) : 0u;
    };
    const unsigned b0 = byte(0);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
    if (b0 == 0xC2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    if (b0 == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;  // U+1680
    if (b0 == 0xE2) {
        const unsigned b1 = byte(1), b2 = byte(2);
        if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
            return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
        }
        return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    }
    if (b0 == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

}  // namespace veldrune::utf8
