#pragma once
// Text helpers of the configuration reader: code points, lines and columns, and the forms in
// which its messages quote keys and values.

#include <cstddef>
#include <string>
#include <string_view>

namespace veldrune::config::detail {

std::size_t codepoints(std::string_view s);

// Line `line` (1-based) of the text, without its line break and without a leading BOM;
// a null view past the last line.
std::string_view line_of(std::string_view text, std::size_t line);

// The byte offset of a 1-based line and code-point column (clamped to the line's end).
std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column);

// The quoted literal form of a string in messages: "a\"b\n".
std::string quote_literal(std::string_view s);

// Shortest round-trip digits, never in exponent form, and always read back as a float:
// 1.5, 2.0, 0.0000001, NaN, inf.
std::string float_text(double v);

// A character of a bare TOML key: A-Z a-z 0-9 _ -.
bool bare_key_char(char c);

// A key as a path segment in messages: bare when it can be, else quoted.
std::string key_text(const std::string& k);

struct StringEnd {
    std::size_t end;  // the byte after the string, or where an unterminated one stops
    bool closed;
};

// The TOML string (basic or literal, single- or multi-line) that starts at `i`. An
// unterminated single-line string stops at its line break, a multi-line one at the end
// of the text. With `closing_run`, up to two quotes after a multi-line string's closing
// three still belong to it, as the reader takes them.
StringEnd string_end(std::string_view text, std::size_t i, bool closing_run = true);

}  // namespace veldrune::config::detail
