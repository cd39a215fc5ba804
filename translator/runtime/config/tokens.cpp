/*
 * Finds the byte ranges of access-token values so that diagnostics can hide them. It uses two
 * sources whose results are appended to one list and may overlap. One is the structural walk,
 * which is skipped when `too_deep` reports the text. The other is a scan by look alone, which goes
 * on where a syntax error stopped the walk.
 */
#include "tokens.hpp"

#include <algorithm>
#include <cstring>

#include "nesting.hpp"
#include "text.hpp"
#include "toml_walk.hpp"

namespace veldrune::config::detail {
namespace {

// The values written after an `access_token` key anywhere in the text, found by their
// look alone (strings and comments skipped): what the structural walk misses when a
// syntax error stops it before the token.
void add_keyed_token_ranges(std::string_view text, std::vector<Range>& out) {
    constexpr std::string_view KEY = "access_token";
    // The closing-run rule is turned off here, so a multi-line string ends right at its closing
    // three quotes.
    auto string_end = [&](std::size_t i) { return detail::string_end(text, i, false).end; };
    auto skip_ws = [&](std::size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        return i;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        std::size_t key_end = 0;
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            const std::size_t end = string_end(i);
            // A quoted key counts only when it is exactly the key between matching quotes, e.g.
            // "access_token" or 'access_token'; escapes are not decoded, so a spelled-out escape
            // form does not match.
            if (text.substr(i, end - i) == std::string(1, c) + std::string(KEY) + c) key_end = end;
            i = end;
        } else if (bare_key_char(c)) {
            const std::size_t start = i;
            while (i < text.size() && bare_key_char(text[i])) ++i;
            if (text.substr(start, i - start) == KEY) key_end = i;
        } else {
            ++i;
            continue;
        }
        // Zero means no key matched; a real match never ends at offset 0, because the key is not
        // empty.
        if (key_end == 0) continue;
        std::size_t v = skip_ws(key_end);
        // Further segments of a dotted key: `access_token.x = ...`.
        while (v < text.size() && text[v] == '.') {
            v = skip_ws(v + 1);
            if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
                v = string_end(v);
            } else {
                while (v < text.size() && bare_key_char(text[v])) ++v;
            }
            v = skip_ws(v);
        }
        if (v >= text.size() || text[v] != '=') continue;
        v = skip_ws(v + 1);
        if (v >= text.size()) continue;
        std::size_t end = v;
        if (text[v] == '"' || text[v] == '\'') {
            end = string_end(v);
        } else {
            while (end < text.size() && std::strchr(",]}#\r\n", text[end]) == nullptr) ++end;
        }
        if (end > v) out.emplace_back(v, end);
        // Scanning resumes after the value, so its text is never read as a key; the `max` still
        // moves on by one byte when the value was empty.
        i = std::max(end, v + 1);
    }
}

}  // namespace

std::vector<Range> token_ranges(std::string_view text) {
    std::vector<Range> out;
    // The walk builds its tables as deep as the text nests, so too-deep text gets only the scan
    // below.
    if (!too_deep(text)) out = walked_token_ranges(text);
    add_keyed_token_ranges(text, out);
    return out;
}

}  // namespace veldrune::config::detail
