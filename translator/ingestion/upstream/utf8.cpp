/*
 * Checks in place, with simdjson's validator, whether a byte range is well-formed UTF-8.
 */
#include "upstream/utf8.hpp"

#include <simdjson.h>

namespace veldrune::upstream {

bool is_valid_utf8(std::string_view bytes) noexcept {
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

}  // namespace veldrune::upstream
