/*
 * Provides text helpers for the reader's diagnostics: code point counting, line extraction and
 * line/column-to-byte mapping, escaped quoting of strings and keys, float formatting, and finding
 * where a TOML string literal ends.
 */
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "veldrune/utf8.hpp"

namespace veldrune::config::detail {

// Each byte that is not a UTF-8 continuation byte starts a code point: "é" (2 bytes) counts as 1.
std::size_t codepoints(std::string_view s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return !utf8::is_continuation(c); }));
}

std::string_view line_of(std::string_view text, std::size_t line) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto out = text.substr(start, end - start);
    if (out.ends_with('\r')) out.remove_suffix(1);
    return out;
}

std::string quote_literal(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation never uses an exponent, and 512 bytes hold the longest fixed double (about
    // 309 digits). ".0" is appended so 3.0 shows as "3.0", not "3".
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, r.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column) {
    const auto l = line_of(text, line);
    // A line past the end maps to text.size().
    if (l.data() == nullptr) return text.size();
    std::size_t at = 0;
    // Columns are 1-based and counted in code points, clamped at the line's end. On "é=1", column
    // 2 gives byte 2. The result comes from pointer difference, so a skipped BOM's bytes are still
    // counted.
    for (std::size_t col = 1; col < column && at < l.size(); ++col) {
        ++at;
        while (at < l.size() && utf8::is_continuation(l[at])) ++at;
    }
    return static_cast<std::size_t>(l.data() - text.data()) + at;
}

bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::string key_text(const std::string& k) {
    // Non-empty keys of bare characters are shown as they are; others are quoted, e.g. a.b as
    // "a.b" in quotes.
    if (!k.empty() && std::all_of(k.begin(), k.end(), bare_key_char)) return k;
    return quote_literal(k);
}

// Returns one past the string's end and whether it was closed. An unclosed single-line string ends
// at its newline, and any other unclosed string ends at text.size().
StringEnd string_end(std::string_view text, std::size_t i, bool closing_run) {
    const char q = text[i];
    const std::string triple(3, q);
    const bool multi = text.substr(i).starts_with(triple);
    std::size_t j = i + (multi ? 3 : 1);
    while (j < text.size()) {
        const char c = text[j];
        // Backslash escapes exist only in double-quoted strings, so the escaped byte is skipped
        // there alone.
        if (q == '"' && c == '\\') {
            j += 2;
            continue;
        }
        if (!multi && c == '\n') return {j, false};
        if (c == q && !multi) return {j + 1, true};
        if (c == q && text.substr(j).starts_with(triple)) {
            j += 3;
            // Up to two more quotes still belong to the text.
            for (int extra = 0; closing_run && extra < 2 && j < text.size() && text[j] == q;
                 ++extra) {
                ++j;
            }
            return {j, true};
        }
        ++j;
    }
    return {text.size(), false};
}

}  // namespace veldrune::config::detail
