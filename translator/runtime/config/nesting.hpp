#pragma once
// The nesting bound, checked over the text before the reader sees it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace veldrune::config::detail {

// Real configurations nest a handful of levels (an instance's keys sit at four). The
// TOML reader recurses per level and refuses arrays and inline tables beyond 256 levels
// itself, but not dotted keys and headers, whose nesting a hostile file (a key of 50,000
// dots) takes beyond the stack. The same bound for all keeps its refusals where they were.
constexpr std::size_t MAX_NESTING = 256;

// The first byte at which tables, arrays and inline tables together nest beyond
// MAX_NESTING, found in one pass without parsing: a table header's segments hold for its
// section, each open bracket or brace adds one level and the dots of the key it is the
// value of. An upper bound, as a dot in a number counts too; strings and comments are
// skipped.
std::optional<std::size_t> too_deep(std::string_view text);

}  // namespace veldrune::config::detail
