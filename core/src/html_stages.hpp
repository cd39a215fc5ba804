#pragma once
// The passes of html_strip::strip_html, in the order it runs them: stage 1 marks the
// block ends, 2 sanitizes to text, 3 resolves entities, 4 collapses and 5 trims white
// space. Each makes one pass over its input and returns a new text. Internal to the core
// library; the tests reach them to check each pass on its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veldrune::html_strip::detail {

// A line feed before every "<" that opens a br tag or closes p..., div, li, h1, h2 or h3,
// judged on the 8 bytes from the "<".
std::string mark_block_ends(std::string_view html);

// Parses the HTML as a fragment in a div, drops every element (script and style with
// their content), comments and attributes, and returns the text with "&", U+00A0, "<"
// and ">" escaped as "&amp;", "&nbsp;", "&lt;" and "&gt;". This is the only place that
// knows the HTML parser.
std::string sanitize_to_text(std::string_view html);

// Resolves the six named references of the escaped text and numeric references.
std::string resolve_entities(std::string_view text);

// Turns each run of Unicode white space into one blank, or one line feed when the run
// holds one.
std::string collapse_white_space(std::string_view text);

// Removes Unicode white space from both ends.
std::string trim_white_space(std::string_view text);

// The two ways through the five stages, which give the same bytes on every content that
// the linear one accepts. The full one parses with the HTML parser; the linear one
// tokenizes once and returns nothing when the content needs tree building that moves or
// drops text (or is not valid UTF-8, or holds a numeric reference beyond Unicode,
// which the full one reads as U+FFFD wherever it stands), which is then the full one's
// to reduce.
std::string strip_html_full(std::string_view html);
std::optional<std::string> strip_html_linear(std::string_view html);

// The tokenizer's text alone, in source order: what content that needs the full parser
// but is too large for it gets (see strip_html).
std::string strip_html_tokens(std::string_view html);

// The full parser's work grows with the elements it keeps open times the tags and
// characters that follow them (each walks the open elements or the active formatting
// elements), so content that needs it is parsed only up to these sizes, which keep its
// worst case near 12 ms: bytes, and "<" characters as a bound on the tags.
constexpr std::size_t FULL_PARSER_MAX_BYTES = std::size_t{32} << 10;
constexpr std::size_t FULL_PARSER_MAX_TAGS = 512;
bool within_full_parser_bound(std::string_view html);

// Stage 1 into a buffer of the caller's.
void mark_block_ends_into(std::string& out, std::string_view html);

// The tokenizer over stage 1's output, writing stages 2 to 5 at once (html_linear.cpp).
// The linear reduction gives nothing for content it does not take; the token reduction
// takes valid UTF-8.
std::optional<std::string> reduce_linear(std::string_view marked);
std::string reduce_tokens(std::string_view marked);

// A per-thread buffer for stage 1, given back after a large input.
std::string& marked_buffer();
void release_marked_buffer();

}  // namespace veldrune::html_strip::detail
