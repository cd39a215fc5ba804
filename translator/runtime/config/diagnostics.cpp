/*
 * Turns parse failures into messages that point at the source without revealing hidden byte
 * ranges. place_of and place_of_offset convert a parser region or a byte offset into a line, a
 * code-point column and a width, and overlaps tests a half-open byte range against the hidden
 * list. mask_reader_message and render star out quoted fragments of a message whose source bytes
 * fall in a hidden range. render then prints the failing line with each hidden code point as '*'
 * and a caret marker under the failing column.
 */
#include "diagnostics.hpp"

#include <algorithm>

#include "text.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::config::detail {
namespace {

// Each code point of `s` from `begin` to `end` (bytes) becomes '*'.
void mask(std::string& s, std::size_t begin, std::size_t end) {
    // One '*' replaces each code point, not each byte, so a two-byte 'é' becomes a single '*' and
    // the string shrinks by one byte.
    s.replace(begin, end - begin, codepoints(std::string_view(s).substr(begin, end - begin)), '*');
}

}  // namespace

Place place_of(const toml::source_region& r) {
    Place p{r.begin.line, r.begin.column, 1};
    // A region on one line gets the column difference as its width, a region ending on a later
    // line gets 0 (render expands it), and anything else keeps width 1.
    if (r.end.line == r.begin.line && r.end.column > r.begin.column) {
        p.width = r.end.column - r.begin.column;
    } else if (r.end.line > r.begin.line) {
        p.width = 0;  // to the end of the line
    }
    return p;
}

Place place_of_offset(std::string_view text, std::size_t offset, std::size_t length) {
    // A leading byte-order mark is skipped so it doesn't count toward the first line's column.
    std::size_t line_start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t line = 1;
    for (std::size_t i = line_start; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // Columns are 1-based code-point counts: in "ké = x" the '=' sits at byte offset 4, after 3
    // code points, so its column is 4. Width is at least 1 even when length is 0.
    return Place{line, codepoints(text.substr(line_start, offset - line_start)) + 1,
                 std::max<std::size_t>(codepoints(text.substr(offset, length)), 1)};
}

bool overlaps(const std::vector<Range>& hidden, std::size_t begin, std::size_t end) {
    // Ranges are half-open, so [2,5) and [5,8) don't overlap.
    return std::any_of(hidden.begin(), hidden.end(),
                       [&](const Range& r) { return begin < r.second && r.first < end; });
}

std::string mask_reader_message(std::string message, std::string_view text, std::size_t at,
                                const std::vector<Range>& hidden) {
    at = std::min(at, text.size());
    // Only the line holding `at` is searched for quoted fragments.
    const std::size_t line_start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 is 0
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(line_start, line_end - line_start);
    auto secret = [&](std::string_view bit) {
        if (bit.empty()) return false;
        // Every occurrence of the fragment on that line is tried, and any one touching a hidden
        // range hides it.
        for (auto pos = line.find(bit); pos != std::string_view::npos;
             pos = line.find(bit, pos + 1)) {
            if (overlaps(hidden, line_start + pos, line_start + pos + bit.size())) return true;
        }
        return false;
    };
    std::size_t from = 0;
    for (;;) {
        const auto open = message.find('\'', from);
        if (open == std::string::npos) break;
        // A quote character quoted: three quotes in a row.
        const bool quote_itself = message.compare(open, 3, "'''") == 0;
        // For ''' the closing quote is the third character, so the fragment is the quote character
        // itself.
        const auto close = quote_itself ? open + 2 : message.find('\'', open + 1);
        if (close == std::string::npos) break;
        const auto bit = std::string_view(message).substr(open + 1, close - open - 1);
        const std::size_t shown = codepoints(bit);
        const bool hide = secret(bit);
        if (hide) mask(message, open + 1, close);
        // After masking, the fragment takes `shown` bytes, so the search resumes past its closing
        // quote: 'é' becomes '*' and from moves to open + 3.
        from = hide ? open + 1 + shown + 1 : close + 1;
    }
    return message;
}

std::string render(std::string_view text, Failure f, const std::vector<Range>& hidden) {
    if (f.quoted) {
        const auto& r = f.quoted_from;
        const Range from =
            f.quoted_bytes.value_or(Range{offset_of(text, r.begin.line, r.begin.column),
                                          offset_of(text, r.end.line, r.end.column)});
        if (overlaps(hidden, from.first, from.second)) {
            mask(f.message, f.quoted->first, f.quoted->second);
        }
    }
    if (!f.place) return f.message;
    const Place& p = *f.place;
    const auto line = line_of(text, p.line);
    // base turns positions within the line into offsets in text so they can be compared with the
    // hidden ranges.
    const std::size_t base = line.data() ? static_cast<std::size_t>(line.data() - text.data()) : 0;
    const std::string number = std::to_string(p.line);
    const std::string gutter(number.size() + 1, ' ');

    std::string shown;
    for (std::size_t at = 0; at < line.size();) {
        std::size_t len = 1;
        while (at + len < line.size() && utf8::is_continuation(line[at + len])) ++len;
        const std::size_t abs = base + at;
        // Each code point is tested by its first byte only.
        const bool hide = std::any_of(hidden.begin(), hidden.end(), [abs](const Range& r) {
            return abs >= r.first && abs < r.second;
        });
        if (hide) {
            shown += '*';
        } else {
            shown.append(line.substr(at, len));
        }
        at += len;
    }

    // Tabs are kept under their tab so that the marker lines up with the line above.
    std::string marker;
    std::size_t col = 1, at = 0;
    // Steps one code point of the shown line per column; columns past the end of the line are
    // padded with spaces by the next loop.
    while (col < p.column && at < shown.size()) {
        marker += shown[at] == '\t' ? '\t' : ' ';
        ++at;
        while (at < shown.size() && utf8::is_continuation(shown[at])) ++at;
        ++col;
    }
    for (; col < p.column; ++col) marker += ' ';
    std::size_t width = p.width;
    // Width 0 covers the rest of the shown line from the column, and the marker always gets at
    // least one caret.
    if (width == 0) width = codepoints(std::string_view(shown).substr(std::min(at, shown.size())));
    marker.append(std::max<std::size_t>(width, 1), '^');

    std::string out =
        "TOML parse error at line " + number + ", column " + std::to_string(p.column) + "\n";
    out += gutter + "|\n";
    out += number + " | " + shown + "\n";
    out += gutter + "| " + marker + "\n";
    out += f.message;
    return out;
}

}  // namespace veldrune::config::detail
