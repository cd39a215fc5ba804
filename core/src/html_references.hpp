#pragma once
// Character references as the HTML tokenizer reads them: the named-reference table and
// its longest-match lookup, and numeric references with the values they stand for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veldrune::html_strip::detail {

// The characters of the longest named reference that starts `text` (the text after the
// "&"), with the length of its name; length 0 when none does. A name that ends without a
// ";" is one of the legacy ones that the tokenizer also accepts.
struct NamedMatch {
    std::size_t length = 0;
    std::string_view value;
};
NamedMatch longest_named_reference(std::string_view text);

// The digits of a numeric reference whose "&" is at `amp` ("&#" must follow): where they
// start and end, and their value, which saturates at ABOVE_UNICODE.
constexpr std::uint32_t ABOVE_UNICODE = 0x110000;
struct NumericDigits {
    std::size_t first = 0;
    std::size_t end = 0;
    std::uint32_t value = 0;
    bool hex = false;
};
NumericDigits read_numeric_digits(std::string_view text, std::size_t amp);

// The character a numeric reference with this value stands for: U+FFFD for zero, a
// surrogate or a value beyond Unicode, windows-1252's character for most of 0x80..0x9F.
std::uint32_t numeric_reference_character(std::uint32_t value);

// The HTML parser reads the digits of a numeric reference without a bound: past 2^31 its value
// wraps, which ends the text at once (-1 is its end of input), yields bytes that are not
// UTF-8 or another character. Every value above U+10FFFF stands for U+FFFD, so `out`
// gets the text with such references rewritten to that. False when none is found.
bool bound_numeric_references(std::string_view html, std::string& out);
bool has_reference_beyond_unicode(std::string_view html);

}  // namespace veldrune::html_strip::detail
