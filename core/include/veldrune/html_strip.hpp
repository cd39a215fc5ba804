#pragma once
// Status content in HTML reduced to plain text.

#include <string>
#include <string_view>

namespace veldrune::html_strip {

// Line breaks for block ends, every element removed (script and style with their
// content), comments dropped, character references resolved, white space collapsed and
// trimmed. Never fails.
std::string strip_html(std::string_view html);

}  // namespace veldrune::html_strip
