#pragma once
// The ASCII character classes of the HTML tokenizer, shared by the parts of the linear
// reduction.

#include <cstddef>
#include <string_view>

namespace veldrune::html_strip::detail {

constexpr bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_alnum(char c) {
    return is_alpha(c) || is_digit(c);
}
constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// The tokenizer's white space; a carriage return is a line feed by then.
constexpr bool is_tag_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '\r';
}
constexpr int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where a comment whose text starts at `k` ends: just past a ">" that follows "--" or
// "--!" within it, or at once for "<!-->" and "<!--->"; npos when the input ends first.
inline std::size_t comment_end(std::string_view in, std::size_t k) {
    const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    if (at(k) == '>') return k + 1;
    if (at(k) == '-' && at(k + 1) == '>') return k + 2;
    for (std::size_t q = in.find('>', k); q != std::string_view::npos; q = in.find('>', q + 1)) {
        if (q >= k + 2 && in[q - 1] == '-' && in[q - 2] == '-') return q + 1;
        if (q >= k + 3 && in[q - 1] == '!' && in[q - 2] == '-' && in[q - 3] == '-') return q + 1;
    }
    return std::string_view::npos;
}

}  // namespace veldrune::html_strip::detail
