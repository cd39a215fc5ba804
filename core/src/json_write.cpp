/*
 * Serialises strings and doubles into JSON text appended to a caller's buffer. write_string copies
 * bytes that need no escape in whole runs, using an eight-byte word test to skip clean stretches,
 * and escapes quotes, backslashes and control bytes. write_double writes the shortest digits that
 * read back to the same double, as a plain decimal when the exponent is moderate and in exponent
 * form otherwise.
 */
#include "veldrune/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace veldrune::json {
namespace {

// Whether any of eight bytes needs an escape in a JSON string: a control character, '"'
// or '\\'.
inline bool needs_escape(std::uint64_t w) noexcept {
    constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; };
    // Subtracting 0x20 from every byte and masking with ~w and the high bits is nonzero exactly
    // when some byte is below 0x20; bytes at or above 0x80 are masked out, so UTF-8 text never
    // counts.
    bool control = ((w - ONES * 0x20) & ~w & HIGHS) != 0;
    // XOR with a repeated '"' or '\\' turns each matching byte into zero, which has_zero then
    // finds.
    return control || has_zero(w ^ (ONES * '"')) || has_zero(w ^ (ONES * '\\'));
}

inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t w;
    // memcpy reads at any alignment; byte order does not matter because the test treats every byte
    // alike.
    std::memcpy(&w, p, 8);
    return w;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending stretch that needs no escape
    std::size_t i = 0;
    while (i < s.size()) {
        // Most text needs no escape: step over it eight bytes at a time.
        if (i + 8 <= s.size() && !needs_escape(load8(s.data() + i))) {
            i += 8;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // Flush the clean stretch before the byte being escaped; run then restarts just past it.
        out.append(s.data() + run, i - run);
        run = ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                out.append(esc, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // JSON has no form for these; the reader never produces them.
        out += "null";
        return;
    }
    // Shortest round-trip digits, read off the scientific form "-d.ddde-XX".
    std::array<char, 32> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::array<char, 20> digits;
    std::size_t n = 0;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits[n++] = c;
    }
    int exp10 = 0;
    // from_chars accepts no leading '+', so it is stepped over; a '-' is parsed with the digits.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    // The value is 0.DIGITS times ten to the power `point`.
    const int point = exp10 + 1;
    const int len = static_cast<int>(n);
    const std::string_view all(digits.data(), n);
    // E.g. 100.0 is 1e+02: digits "1", point 3, so "1", two zeros and ".0" give 100.0.
    if (point >= len && point <= 16) {
        out += all;
        out.append(static_cast<std::size_t>(point - len), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += all.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += all.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += all;
    } else {
        out += all.front();
        if (len > 1) {
            out += '.';
            out += all.substr(1);
        }
        out += 'e';
        std::array<char, 8> ebuf;
        auto er = std::to_chars(ebuf.data(), ebuf.data() + ebuf.size(), point - 1);
        out.append(ebuf.data(), er.ptr);
    }
}

}  // namespace veldrune::json
