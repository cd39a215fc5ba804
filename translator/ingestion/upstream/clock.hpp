#pragma once
// The UTC wall clock as the event time stamp and as an instant for the lag gauge.

#include <chrono>
#include <cstdint>

#include "upstream/rfc3339.hpp"

namespace veldrune::upstream {

// Microseconds since the Unix epoch, rounded down; 0 for a clock at or before it.
inline std::uint64_t now_time_us() noexcept {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

inline Instant now_instant() noexcept {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    auto secs = ns / 1'000'000'000;
    auto rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return Instant{secs, static_cast<std::uint32_t>(rem)};
}

}  // namespace veldrune::upstream
