#pragma once
// A strict RFC 3339 date-time reader: the lag gauge measures from a status's `created_at`.

#include <cstdint>
#include <optional>
#include <string_view>

namespace veldrune::upstream {

// An instant as seconds since the Unix epoch (negative before it) plus nanoseconds.
struct Instant {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1,000,000,000

    friend bool operator==(const Instant&, const Instant&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", "T" and "Z" in either case, a
// leap second (60) allowed; anything else, a calendar date that does not exist
// included, is refused.
std::optional<Instant> parse_rfc3339(std::string_view text) noexcept;

// Whole seconds from `from` to `to`, truncated toward zero; negative when `to` is earlier.
std::int64_t whole_seconds_between(Instant from, Instant to) noexcept;

}  // namespace veldrune::upstream
