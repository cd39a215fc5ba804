/*
 * Looks up named character references in a table indexed by first byte, maps numeric references in
 * 0x80..0x9F through a windows-1252 table, and rewrites numeric references beyond Unicode. The
 * lookup takes its starting range from REFERENCE_RANGES, then narrows it one character at a time.
 * The rewrite finds each such reference with read_numeric_digits and checks whether its value
 * saturated.
 */
#include "html_references.hpp"

#include <iterator>

namespace veldrune::html_strip::detail {
namespace {

// One entry of NAMED_REFERENCES: the name after the "&" (with its ";" when it has one) and the
// UTF-8 it stands for.
struct NamedReference {
    std::string_view name;
    std::string_view value;
};
#include "html_entity_table.inc"

// The replacement of a numeric reference to 0x80..0x9F (windows-1252 where it differs);
// 0 keeps the number.
constexpr std::array<std::uint16_t, 32> C1_REPLACEMENTS = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The range of NAMED_REFERENCES whose names start with each ASCII byte.
struct ReferenceRange {
    std::uint16_t begin = 0;
    std::uint16_t end = 0;
};
constexpr std::array<ReferenceRange, 128> make_reference_ranges() {
    std::array<ReferenceRange, 128> ranges{};
    const std::size_t n = std::size(NAMED_REFERENCES);
    for (std::size_t i = 0; i < n; ++i) {
        auto& r = ranges[static_cast<unsigned char>(NAMED_REFERENCES[i].name[0])];
        // Names with the same first byte are adjacent, so the first hit fixes begin and each later
        // one moves end past itself. For example, entries 3..5 starting with 'a' give {3, 6}; a
        // byte that starts no name keeps {0, 0}, an empty range.
        if (r.begin == r.end) r.begin = static_cast<std::uint16_t>(i);
        r.end = static_cast<std::uint16_t>(i + 1);
    }
    return ranges;
}
constexpr std::array<ReferenceRange, 128> REFERENCE_RANGES = make_reference_ranges();

}  // namespace

// The names sharing a prefix are adjacent in byte order, so each further character
// narrows the range.
NamedMatch longest_in_reference_table(std::string_view text) {
    // Non-ASCII bytes index past the 128 ranges, so they match nothing.
    if (text.empty() || static_cast<unsigned char>(text[0]) >= 128) return {};
    const ReferenceRange range = REFERENCE_RANGES[static_cast<unsigned char>(text[0])];
    const NamedReference* lo = std::begin(NAMED_REFERENCES) + range.begin;
    const NamedReference* hi = std::begin(NAMED_REFERENCES) + range.end;
    NamedMatch best;
    const std::size_t limit = std::min(text.size(), LONGEST_REFERENCE_NAME);
    for (std::size_t k = 0; k < limit && lo != hi; ++k) {
        if (hi - lo == 1) {
            // One candidate left: it matches whole or not at all.
            if (text.starts_with(lo->name)) return {lo->name.size(), lo->value};
            return best;
        }
        const char c = text[k];
        // A name too short to have a character at k sorts before its longer siblings, so it gets
        // -1, below any byte.
        const auto key = [k](const NamedReference& r) {
            return r.name.size() > k ? static_cast<int>(static_cast<unsigned char>(r.name[k])) : -1;
        };
        const int want = static_cast<unsigned char>(c);
        lo = std::partition_point(lo, hi, [&](const NamedReference& r) { return key(r) < want; });
        hi = std::partition_point(lo, hi, [&](const NamedReference& r) { return key(r) == want; });
        // The name that ends right here sorts first among those left, so it is a complete match,
        // kept until a longer one replaces it.
        if (lo != hi && lo->name.size() == k + 1) best = {k + 1, lo->value};
    }
    return best;
}

std::uint32_t c1_replacement(std::uint32_t value) {
    // Only valid for 0x80..0x9F; numeric_reference_character checks that range before calling.
    const std::uint16_t replacement = C1_REPLACEMENTS[value - 0x80];
    return replacement != 0 ? replacement : value;
}

bool bound_numeric_references(std::string_view html, std::string& out) {
    bool found = false;
    std::size_t from = 0;
    std::size_t amp = html.find("&#");
    while (amp != std::string_view::npos) {
        const NumericDigits digits = read_numeric_digits(html, amp);
        // Only the digits are replaced, so "&#x110000;" becomes "&#xFFFD;" and keeps its "&#", "x"
        // and ";".
        if (digits.value == ABOVE_UNICODE) {
            if (!found) out.reserve(html.size());
            found = true;
            out.append(html, from, digits.first - from);
            out += digits.hex ? "FFFD" : "65533";
            from = digits.end;
        }
        // digits.end lies at least past "&#", so the search always moves forward, even when there
        // are no digits.
        amp = html.find("&#", digits.end);
    }
    if (found) out.append(html, from);
    return found;
}

bool has_reference_beyond_unicode(std::string_view html) {
    std::string unused;
    // The rewritten text is thrown away; checking for "&#" first skips the scan when the input has
    // no numeric references.
    return html.find("&#") != std::string_view::npos && bound_numeric_references(html, unused);
}

}  // namespace veldrune::html_strip::detail
