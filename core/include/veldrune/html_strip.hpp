#pragma once
// Status content in HTML reduced to plain text.

#include <string>
#include <string_view>

namespace veldrune::html_strip {

// Line breaks for paragraph, line-break, list-item and h1 to h3 ends; every element
// removed (script and style with their content), comments dropped, character references
// resolved, white space collapsed and trimmed. Never fails; keeps no state, so any
// number of threads may call it at once.
std::string strip_html(std::string_view html);

}  // namespace veldrune::html_strip
