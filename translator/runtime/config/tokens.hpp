#pragma once
// Where the access tokens of a configuration text are written, so that no diagnostic
// shows them.

#include <string_view>
#include <vector>

#include "diagnostics.hpp"

namespace veldrune::config::detail {

// Byte ranges of every token, whether or not the text parses: each value the structure
// puts under an instance's `access_token` (in a table, an inline table or an array
// form, to where a syntax error cuts it short), and each value written after an
// `access_token` key anywhere.
std::vector<Range> token_ranges(std::string_view text);

}  // namespace veldrune::config::detail
