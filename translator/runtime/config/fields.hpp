#pragma once
// The typed reading: the records from the parsed document, key by key or by position,
// and the value limits.

#include <optional>

#include <toml++/toml.h>

#include "config.hpp"
#include "diagnostics.hpp"

namespace veldrune::config::detail {

using Status = std::optional<Failure>;

// Builds `out` from the document's root, then checks the values that the service
// cannot run with; the first failure in document order, reader failures first.
Status read_config(const toml::table& root, Config& out);

}  // namespace veldrune::config::detail
