#pragma once
// The reader's diagnostics: where a failure is, the line it shows with a marker under
// the offending key or value, and the masking of text that must not be shown.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace veldrune::config::detail {

// Byte ranges of the text whose content a diagnostic must not show: values that came
// from the environment and access tokens. Each of their code points is shown as '*', so
// columns and the marker stay in place.
using Range = std::pair<std::size_t, std::size_t>;

struct Place {
    std::size_t line = 0, column = 0;  // 1-based, columns in code points
    std::size_t width = 1;             // code points under the marker
};

struct Failure {
    std::optional<Place> place;
    std::string message;
    // Where the message quotes a value of the document, and where that value is written:
    // a value that must not be shown is masked in the message too.
    std::optional<Range> quoted;
    toml::source_region quoted_from{};
    std::optional<Range> quoted_bytes;  // instead of the region
};

Place place_of(const toml::source_region& r);

// The place of `length` bytes from `offset`.
Place place_of_offset(std::string_view text, std::size_t offset, std::size_t length);

bool overlaps(const std::vector<Range>& hidden, std::size_t begin, std::size_t end);

// The reader's own messages quote bits of the line in error between single quotes ("saw
// 'x'", "'99999999999999999999' is not representable in 64 bits"). A quoted bit is masked
// when it is written on that line (the one holding byte `at`) over hidden text.
std::string mask_reader_message(std::string message, std::string_view text, std::size_t at,
                                const std::vector<Range>& hidden);

// "TOML parse error at line L, column C", the line, a marker and the message; the
// message alone for a failure without a place.
std::string render(std::string_view text, Failure f, const std::vector<Range>& hidden);

}  // namespace veldrune::config::detail
