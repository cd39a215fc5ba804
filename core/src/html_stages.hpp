#pragma once
// The passes of html_strip::strip_html, in the order it runs them. Each makes one pass
// over its input and returns a new text. Internal to the core library; the tests reach
// them to check each pass on its own.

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

}  // namespace veldrune::html_strip::detail
