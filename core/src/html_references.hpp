#pragma once
// Character references as the HTML tokenizer reads them: the named-reference table and
// its longest-match lookup, and numeric references with the values they stand for.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "html_chars.hpp"

namespace veldrune::html_strip::detail {

// The characters of the longest named reference that starts `text` (the text after the
// "&"), with the length of its name; length 0 when none does. A name that ends without a
// ";" is one of the legacy ones that the tokenizer also accepts.
struct NamedMatch {
    std::size_t length = 0;
    std::string_view value;
};
NamedMatch longest_in_reference_table(std::string_view text);

inline NamedMatch longest_named_reference(std::string_view text) {
    // The references that status content uses most, tried before the table. No name holds
    // a ";" before its end, so these are the longest matches.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> COMMON = {{
        {"amp;", "&"},
        {"quot;", "\""},
        {"lt;", "<"},
        {"gt;", ">"},
        {"nbsp;", "\xC2\xA0"},
    }};
    for (const auto& [name, value] : COMMON) {
        if (text.starts_with(name)) return {name.size(), value};
    }
    return longest_in_reference_table(text);
}

// The digits of a numeric reference whose "&" is at `amp` ("&#" must follow): where they
// start and end, and their value, which saturates at ABOVE_UNICODE.
constexpr std::uint32_t ABOVE_UNICODE = 0x110000;
struct NumericDigits {
    std::size_t first = 0;
    std::size_t end = 0;
    std::uint32_t value = 0;
    bool hex = false;
};

inline NumericDigits read_numeric_digits(std::string_view text, std::size_t amp) {
    NumericDigits digits;
    std::size_t k = amp + 2;
    digits.hex = k < text.size() && (text[k] == 'x' || text[k] == 'X');
    if (digits.hex) ++k;
    digits.first = k;
    // Past U+10FFFF the value no longer matters; saturating keeps it in 32 bits.
    const auto add = [&](std::uint32_t base, int d) {
        digits.value = std::min(digits.value * base + static_cast<std::uint32_t>(d), ABOVE_UNICODE);
    };
    if (digits.hex) {
        for (int d; k < text.size() && (d = hex_value(text[k])) >= 0; ++k) add(16, d);
    } else {
        for (; k < text.size() && is_digit(text[k]); ++k) add(10, text[k] - '0');
    }
    digits.end = k;
    return digits;
}

// The character a numeric reference with this value stands for: U+FFFD for zero, a
// surrogate or a value beyond Unicode, windows-1252's character for most of 0x80..0x9F.
std::uint32_t c1_replacement(std::uint32_t value);
inline std::uint32_t numeric_reference_character(std::uint32_t value) {
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
    if (value >= 0x80 && value <= 0x9F) return c1_replacement(value);
    return value;
}

// The HTML parser reads the digits of a numeric reference without a bound: past 2^31 its value
// wraps, which ends the text at once (-1 is its end of input), yields bytes that are not
// UTF-8 or another character. Every value above U+10FFFF stands for U+FFFD, so `out`
// gets the text with such references rewritten to that. False when none is found.
bool bound_numeric_references(std::string_view html, std::string& out);
bool has_reference_beyond_unicode(std::string_view html);

}  // namespace veldrune::html_strip::detail
