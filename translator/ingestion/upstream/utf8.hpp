#pragma once

#include <string_view>

namespace veldrune::upstream {

// Whether the bytes are valid UTF-8; checked in place.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace veldrune::upstream
