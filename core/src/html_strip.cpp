/*
 * Implements stage 1, stages 3 to 5, and the entry points that chain all the stages. strip_html
 * marks block ends once, into the per-thread buffer. It tries the linear reduction when the input
 * is valid UTF-8 with no reference beyond Unicode. When that gives nothing, it goes to the full
 * parser if the input is within its bound, and to the tokenizer's text otherwise. The full path
 * runs the sanitiser, then resolve_entities, collapse_white_space and trim_white_space, each on
 * the previous one's output. MarkedBuffer pairs each fill of the per-thread buffer with one
 * release.
 */
#include "veldrune/html_strip.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "html_in_body.hpp"
#include "html_references.hpp"
#include "html_stages.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::html_strip {
namespace detail {
namespace {

// The bytes of the "<" test; a window ending inside a UTF-8 character is not tested.
constexpr std::size_t WINDOW = 8;

// Matched as prefixes of the lowered window, so "</pre>" also counts through "</p" and "<BR/>"
// through "<br", while "</h4>" matches none of them.
constexpr std::array<std::string_view, 7> BLOCK_END_PREFIXES = {
    "<br", "</p", "</div", "</li", "</h1", "</h2", "</h3",
};

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// lt must index a "<" in html. The cheap test of the next two bytes turns away most tags before
// any window is copied and lowered. For example, "<b>" fails because its third byte is not 'r'.
// "</LI>x" passes with '/' and 'l', and its lowered window "</li>x" starts with "</li".
bool starts_block_end(std::string_view html, std::size_t lt) {
    const std::size_t rest = html.size() - lt;
    // Every prefix starts "<br", "</p", "</d", "</l" or "</h"; the window test could only
    // say no to anything else.
    if (rest < 3) return false;
    const char second = ascii_lower(html[lt + 1]);
    const char third = ascii_lower(html[lt + 2]);
    if (second == 'b'
            ? third != 'r'
            : second != '/' || (third != 'p' && third != 'd' && third != 'l' && third != 'h')) {
        return false;
    }
    // The byte just past the window is a continuation byte only when the character holding the
    // window's last byte runs past the window.
    if (rest > WINDOW && is_continuation(html[lt + WINDOW])) return false;
    std::array<char, WINDOW> window{};
    const std::size_t len = std::min(rest, WINDOW);
    std::transform(html.begin() + lt, html.begin() + lt + len, window.begin(), ascii_lower);
    const std::string_view w(window.data(), len);
    return std::any_of(BLOCK_END_PREFIXES.begin(), BLOCK_END_PREFIXES.end(),
                       [&](std::string_view prefix) { return w.starts_with(prefix); });
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A digit that reaches or passes base gives -1. In base 10, 'a' yields 10, which is not below 10,
// so hexadecimal letters are refused.
int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    return v < base ? v : -1;
}

// Appends the character of the reference named `name` (between "&" and ";"); false
// when the name is none that is resolved.
bool append_reference(std::string& out, std::string_view name) {
    using Named = std::pair<std::string_view, char>;
    static constexpr std::array<Named, 6> NAMED = {{
        {"lt", '<'},
        {"gt", '>'},
        {"amp", '&'},
        {"quot", '"'},
        {"apos", '\''},
        {"nbsp", ' '},  // a plain blank, not U+00A0
    }};
    const auto named =
        std::find_if(NAMED.begin(), NAMED.end(), [&](const Named& n) { return n.first == name; });
    if (named != NAMED.end()) {
        out.push_back(named->second);
        return true;
    }
    if (!name.starts_with('#')) return false;
    std::string_view digits = name.substr(1);
    int base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    // "&#;" and "&#x;" name no digits and resolve to nothing, so the "&" stays literal.
    if (digits.empty()) return false;
    // At most 8 decimal or 7 hexadecimal digits get here, so 32 bits never overflow.
    std::uint32_t cp = 0;
    for (char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) return false;
        cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    }
    // Values past U+10FFFF and surrogates are not resolved, so "&#xD800;" stays in the text as
    // written.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    utf8::append(out, cp);
    return true;
}

// The length of the White_Space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // A White_Space character takes at most three bytes in UTF-8. A length counts only when the
    // character that starts there is exactly that long, so the tail of a longer character is not
    // taken.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (utf8::white_space_at(s, end - len) == len) return len;
    }
    return 0;
}

}  // namespace

std::string mark_block_ends(std::string_view html) {
    std::string out;
    mark_block_ends_into(out, html);
    return out;
}

// out is cleared first so that the per-thread buffer can be refilled. The line feed goes before
// the "<" and from stays at lt, so the tag itself is still copied: "a<br>b" becomes "a\n<br>b".
void mark_block_ends_into(std::string& out, std::string_view html) {
    out.clear();
    out.reserve(html.size());
    std::size_t from = 0;
    for (auto lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
        if (!starts_block_end(html, lt)) continue;
        out.append(html.data() + from, lt - from);
        out.push_back('\n');
        from = lt;
    }
    out.append(html.data() + from, html.size() - from);
}

// A reference is resolved only when its ";" follows within ten letters, digits or "#". Otherwise
// the "&" is copied and the scan resumes one byte later. The output is never rescanned, so
// "&amp;lt;" becomes "&lt;", not "<", and the escapes written by stage 2 come out as literal
// characters.
std::string resolve_entities(std::string_view text) {
    constexpr std::size_t MAX_SCAN = 10;  // the ";" as 1st to 10th character after "&"
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    std::size_t amp = text.find('&');
    while (amp != std::string_view::npos) {
        out.append(text, from, amp - from);
        std::size_t semi = std::string_view::npos;
        for (std::size_t k = 1; k <= MAX_SCAN && amp + k < text.size(); ++k) {
            const char c = text[amp + k];
            if (c == ';') {
                semi = amp + k;
                break;
            }
            if (!is_ascii_alnum(c) && c != '#') break;
        }
        if (semi != std::string_view::npos &&
            append_reference(out, text.substr(amp + 1, semi - amp - 1))) {
            from = semi + 1;
        } else {
            out.push_back('&');
            from = amp + 1;
        }
        amp = text.find('&', from);
    }
    out.append(text, from);
    return out;
}

// A line feed beats the blanks around it: a blank written just before it is popped, and white
// space after it adds nothing until other text comes. For example, "a \t\n b" gives "a\nb". Only
// the byte '\n' counts as a line feed; any other white space character becomes a blank.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool after_line_feed = false;
    bool after_blank = false;
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t ws = utf8::white_space_at(text, p);
        if (ws == 0) {
            out.push_back(text[p]);
            after_line_feed = after_blank = false;
            ++p;
            continue;
        }
        if (text[p] == '\n') {
            if (!after_line_feed) {
                if (!out.empty() && out.back() == ' ') out.pop_back();
                out.push_back('\n');
                after_line_feed = true;
                after_blank = false;
            }
        } else if (!after_blank && !after_line_feed) {
            out.push_back(' ');
            after_blank = true;
        }
        p += ws;
    }
    return out;
}

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (std::size_t ws = utf8::white_space_at(text, begin)) begin += ws;
    text.remove_prefix(begin);
    std::size_t end = text.size();
    while (std::size_t ws = white_space_before(text, end)) end -= ws;
    return std::string(text.substr(0, end));
}

}  // namespace detail

namespace {

// Declared ahead because full_from_marked falls back to it.
std::string tokens_from_marked(std::string_view marked);

// Stages 2 to 5 by the HTML parser, on stage 1's output; content that the parser cannot
// parse gets the tokenizer's text, as content beyond its bound does.
std::string full_from_marked(std::string_view marked) {
    // The parser wraps numbers past 32 bits; such a reference means U+FFFD.
    std::string bounded;
    // The bounded copy is used only for parsing. When the sanitiser gives nothing, the tokenizer
    // gets the marked text as it came.
    const bool is_bounded = detail::bound_numeric_references(marked, bounded);
    const std::optional<std::string> sanitized =
        detail::sanitize_with_current_adoption(is_bounded ? std::string_view(bounded) : marked);
    if (!sanitized) return tokens_from_marked(marked);
    const std::string resolved = detail::resolve_entities(*sanitized);
    const std::string collapsed = detail::collapse_white_space(resolved);
    return detail::trim_white_space(collapsed);
}

std::string tokens_from_marked(std::string_view marked) {
    // reduce_tokens takes valid UTF-8, so ill-formed input first goes through replace_ill_formed.
    if (utf8::valid(marked)) return detail::reduce_tokens(marked);
    return detail::reduce_tokens(utf8::replace_ill_formed(marked));
}

// Releases the per-thread stage-1 buffer when it grew for a large input.
struct MarkedBuffer {
    // Bound before the constructor body runs, so the body fills the per-thread buffer through this
    // reference. Copying is deleted so that each fill has exactly one releasing destructor.
    std::string& text = detail::marked_buffer();
    MarkedBuffer(const MarkedBuffer&) = delete;
    MarkedBuffer& operator=(const MarkedBuffer&) = delete;
    explicit MarkedBuffer(std::string_view html) { detail::mark_block_ends_into(text, html); }
    ~MarkedBuffer() { detail::release_marked_buffer(); }
};

}  // namespace

namespace detail {

// Both limits must hold, with the count of "<" standing in for the tags. For example, 40 KiB of
// text fails on bytes, and 600 "<" in 10 KiB fails on tags.
bool within_full_parser_bound(std::string_view html) {
    return html.size() <= FULL_PARSER_MAX_BYTES &&
           static_cast<std::size_t>(std::count(html.begin(), html.end(), '<')) <=
               FULL_PARSER_MAX_TAGS;
}

std::string strip_html_full(std::string_view html) {
    if (html.empty()) return {};
    // Builds its own string with mark_block_ends rather than using the per-thread buffer.
    return full_from_marked(mark_block_ends(html));
}

std::optional<std::string> strip_html_linear(std::string_view html) {
    // Empty input gives an engaged empty string, not nothing, so it is never handed to the full
    // parser.
    if (html.empty()) return std::string();
    if (!utf8::valid(html) || has_reference_beyond_unicode(html)) return std::nullopt;
    const MarkedBuffer marked(html);
    return reduce_linear(marked.text);
}

std::string strip_html_tokens(std::string_view html) {
    if (html.empty()) return {};
    const MarkedBuffer marked(html);
    return tokens_from_marked(marked.text);
}

}  // namespace detail

std::string strip_html(std::string_view html) {
    if (html.empty()) return {};
    const MarkedBuffer marked(html);
    // The bound below is tested on the input before marking. The linear result is moved out of its
    // own string, so releasing the buffer at return does not touch it.
    if (utf8::valid(html) && !detail::has_reference_beyond_unicode(html)) {
        if (auto text = detail::reduce_linear(marked.text)) return std::move(*text);
    }
    if (!detail::within_full_parser_bound(html)) return tokens_from_marked(marked.text);
    return full_from_marked(marked.text);
}

}  // namespace veldrune::html_strip
