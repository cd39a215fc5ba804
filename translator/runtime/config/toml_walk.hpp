#pragma once
// A walk by hand over the TOML text, for what the reader does not give: the key and the
// table path of a repeated key, and where the access tokens are written in a document
// that does not parse.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "diagnostics.hpp"

namespace veldrune::config::detail {

// "duplicate key `{}` in table `{}`" (or "in document root") at the key, when the walk
// finds the repetition on `error_line`, the line at which the reader refused the text.
std::optional<Failure> duplicate_failure(std::string_view text, std::size_t error_line);

// Byte ranges of the values written for an access token, as far as the walk gets: a
// value cut short by a syntax error runs to where the walk stopped. Not for text nested
// beyond the reader's bound: the walk builds its tables as deep as the text goes.
std::vector<Range> walked_token_ranges(std::string_view text);

}  // namespace veldrune::config::detail
