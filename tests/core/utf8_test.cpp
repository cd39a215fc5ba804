/*
 * Checks the UTF-8 routines against fixed tables and one exhaustive sweep. replace_ill_formed and
 * valid are tested together on each row, decode is tested at single offsets together with the
 * length it consumes, and append is tested at the first and last code point of each encoded
 * length. The sweep encodes every scalar value, decodes it back, and compares white_space_at with
 * a list of the 25 White_Space code points. Failing cases print their input as hex.
 */
#include "veldrune/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace veldrune {
namespace {

// Hex bytes, so that a failing case shows what it was given.
std::string hex(std::string_view s) {
    // Each byte becomes two upper-case digits, high nibble first, with single spaces between
    // bytes. For example, "\xC3\xA9" gives "C3 A9", and empty input gives an empty string.
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (!out.empty()) out += ' ';
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0xF];
    }
    return out;
}

// Each maximal ill-formed subsequence is one U+FFFD; "R" below stands for it. A row's
// input is valid exactly when it comes back unchanged.
TEST(Utf8, ReplacesEachMaximalSubpartOnce) {
    // Built once as a std::string so that rows can join it to other text with +.
    const std::string R(utf8::REPLACEMENT);
    struct Case {
        const char* name;
        std::string_view in;
        std::string want;
    } cases[] = {
        {"empty", "", ""},
        {"ascii", "abc", "abc"},
        {"cut-off three-byte form before ASCII", "\xE2\x82\x41", R + "A"},
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"continuations, one each", "\x80\xBF\x80", R + R + R},
        {"lead byte before a lead byte", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"overlong two-byte", "\xC0\xAF", R + R},
        {"overlong two-byte, C1", "\xC1\xBF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"high surrogate", "\xED\xA0\x80", R + R + R},
        {"low surrogate", "\xED\xBF\xBF", R + R + R},
        {"beyond U+10FFFF after F4", "\xF4\x90\x80\x80", R + R + R + R},
        {"beyond U+10FFFF, F5", "\xF5\x80\x80\x80", R + R + R + R},
        {"never a UTF-8 byte", "\xFE\xFF", R + R},
        {"cut off at the end, two bytes", "a\xC3", "a" + R},
        {"cut off at the end, three bytes", "a\xE2\x82", "a" + R},
        {"cut off at the end, four bytes", "a\xF0\x9F\x98", "a" + R},
        {"cut off before a character", "\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9"},
        {"bounds of each length kept", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},
        {"last scalar values kept", "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"a real U+FFFD kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    };
    // Comparing the hex forms makes a mismatch show bytes instead of raw, unprintable text. The
    // second check keeps the rule stated above the test: valid must be true just when replacement
    // returned the input unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(hex(utf8::replace_ill_formed(c.in)), hex(c.want)) << c.name;
        EXPECT_EQ(utf8::valid(c.in), c.in == c.want) << c.name;
    }
}

// For an ill-formed start, cp is 0xFFFD and length is the size of the maximal subpart.
// "\xE2\x82\x41" at 0 takes 2 bytes, since E2 82 is a valid prefix that A ends. "\xE0\x9F\x80"
// takes only 1 byte, because 9F may not follow E0.
TEST(Utf8, DecodesOneCharacterOrOneSubpart) {
    struct Case {
        std::string_view in;
        std::size_t at;
        char32_t cp;
        std::size_t length;
        bool well_formed;
    } cases[] = {
        {"A", 0, 'A', 1, true},
        {"x\xC3\xA9", 1, 0xE9, 2, true},
        {"\xE2\x82\xAC", 0, 0x20AC, 3, true},
        {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
        {"\xE2\x82\x41", 0, 0xFFFD, 2, false},
        {"\xE2\x82\x41", 1, 0xFFFD, 1, false},
        {"\xE0\x9F\x80", 0, 0xFFFD, 1, false},  // overlong: the second byte is out of range
        {"\xED\xA0\x80", 0, 0xFFFD, 1, false},  // surrogate
        {"\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},
        {"\xF0\x9F\x98", 0, 0xFFFD, 3, false},  // cut off at the end
        {"\xC0\x80", 0, 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        const utf8::Decoded d = utf8::decode(c.in, c.at);
        EXPECT_EQ(d.cp, c.cp) << hex(c.in) << " at " << c.at;
        EXPECT_EQ(d.length, c.length) << hex(c.in) << " at " << c.at;
        EXPECT_EQ(d.well_formed, c.well_formed) << hex(c.in) << " at " << c.at;
    }
}

// Every scalar value: its bytes at the bounds of each length, the decoder reads back what
// the encoder wrote, and white space is exactly Unicode's White_Space.
TEST(Utf8, EveryScalarValue) {
    struct Bound {
        char32_t cp;
        std::string_view bytes;
    } bounds[] = {
        {0x0, std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    // Appending after "x" also checks that append adds at the end and keeps what the string
    // already held.
    for (const auto& b : bounds) {
        std::string out = "x";
        utf8::append(out, b.cp);
        EXPECT_EQ(hex(out), hex("x" + std::string(b.bytes)))
            << std::hex << static_cast<std::uint32_t>(b.cp);
    }

    constexpr std::array<char32_t, 25> WHITE_SPACE = {
        0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    // The surrogates D800 to DFFF are skipped because they are not scalar values and have no UTF-8
    // form. A round-trip failure breaks out of the loop, so one fault cannot flood the output. A
    // white-space mismatch is reported, but the loop carries on.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        // Four bytes are enough, since U+10FFFF, the largest value, encodes in four.
        char bytes[4];
        const std::size_t n = utf8::encode(cp, bytes);
        const std::string_view s(bytes, n);
        const utf8::Decoded d = utf8::decode(s, 0);
        if (d.cp != cp || d.length != n || !d.well_formed || !utf8::valid(s)) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp)
                          << " reads back as U+" << static_cast<std::uint32_t>(d.cp);
            break;
        }
        const bool white =
            std::find(WHITE_SPACE.begin(), WHITE_SPACE.end(), cp) != WHITE_SPACE.end();
        // white_space_at gives the byte length of the white-space character at the offset, or 0 if
        // there is none. For example, U+3000 encodes in three bytes, so 3 is expected.
        if (utf8::white_space_at(s, 0) != (white ? n : 0)) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp)
                          << (white ? " is" : " is not") << " white space";
        }
    }
    // A white-space form cut off by the end of the text is none.
    EXPECT_EQ(utf8::white_space_at("\xE2\x80", 0), 0u);
    // C2 is the lead byte of U+0085 and U+00A0, but the text ends right after it, so 0 is
    // expected.
    EXPECT_EQ(utf8::white_space_at("a\xC2", 1), 0u);
}

}  // namespace
}  // namespace veldrune
