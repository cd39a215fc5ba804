#pragma once
// The ASCII character classes of the HTML tokenizer, shared by the parts of the linear
// reduction.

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

}  // namespace veldrune::html_strip::detail
