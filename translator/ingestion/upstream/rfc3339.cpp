/*
 * Turns a strict RFC 3339 date-time into seconds since the Unix epoch plus nanoseconds, and
 * measures whole seconds between two such instants. The parser checks each fixed position in
 * order: date, time, an optional fraction of any length, then "Z" or a ±HH:MM offset, with nothing
 * after. Calendar ranges, including leap-year February, are checked before the date is turned into
 * a day count, and the offset is subtracted to give UTC.
 */
#include "upstream/rfc3339.hpp"

namespace veldrune::upstream {

namespace {

// Reads exactly `n` ASCII digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) noexcept {
    // A field that would run past the end is refused here, so callers never index beyond the
    // string.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

constexpr bool is_leap(int y) noexcept {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr int days_in_month(int y, int m) noexcept {
    constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
constexpr std::int64_t days_from_civil(int y, int m, int d) noexcept {
    // Years are counted from March so the leap day falls last; for example, 1970-01-01 gives era
    // 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = static_cast<int>(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) noexcept {
    auto year = digits(s, 0, 4);
    // A length of at least 20 makes every fixed index up to 19 readable, including the fraction or
    // offset check at 19.
    if (!year || s.size() < 20 || s[4] != '-') return std::nullopt;
    auto month = digits(s, 5, 2);
    if (!month || s[7] != '-') return std::nullopt;
    auto day = digits(s, 8, 2);
    if (!day || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
    auto hour = digits(s, 11, 2);
    if (!hour || s[13] != ':') return std::nullopt;
    auto minute = digits(s, 14, 2);
    if (!minute || s[16] != ':') return std::nullopt;
    auto second = digits(s, 17, 2);
    if (!second) return std::nullopt;

    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }

    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first fraction digit is worth 100,000,000 ns, so ".5" gives 500,000,000; after nine
        // digits the scale reaches 0.
        std::uint32_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits beyond nanoseconds are read and dropped.
            nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }

    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset_secs = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        auto oh = digits(s, pos + 1, 2);
        // The separator is read only after confirming it lies inside the string.
        if (!oh || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
        auto om = digits(s, pos + 4, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // With "+02:00" the offset is 7200 s, so 12:00+02:00 becomes 10:00 UTC.
        offset_secs = (*oh * 60 + *om) * 60;
        if (s[pos] == '-') offset_secs = -offset_secs;
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    // A leap second reads as the first second of the next minute.
    std::int64_t secs = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 +
                        *minute * 60 + *second - offset_secs;
    return Instant{secs, nanos};
}

std::int64_t whole_seconds_between(Instant from, Instant to) noexcept {
    std::int64_t secs = to.secs - from.secs;
    std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - from.nanos;
    // From {10 s, 0.9 s} to {12 s, 0.1 s} gives 2 seconds with a negative remainder, truncated to
    // 1.
    if (secs > 0 && nanos < 0) --secs;
    if (secs < 0 && nanos > 0) ++secs;
    return secs;
}

}  // namespace veldrune::upstream
