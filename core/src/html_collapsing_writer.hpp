#pragma once
// The writer of the linear reduction: text goes in as the tokenizer reads it and comes
// out as stages 3 to 5 would leave it. Inline, since it runs on every text byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "veldrune/utf8.hpp"

namespace veldrune::html_strip::detail {

// Byte classes of the collapsing writer: 0 never white space, 1 ASCII white space other
// than the line feed (and U+000B, which is Unicode white space), 2 the line feed, 3 a lead
// byte of a wider character that may be white space. Controls and noncharacters are
// kept: the standard's input stream only reports them as parse errors.
constexpr std::array<std::uint8_t, 256> make_byte_classes() {
    std::array<std::uint8_t, 256> t{};
    t['\t'] = t['\v'] = t['\f'] = t['\r'] = t[' '] = 1;
    t['\n'] = 2;
    t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = 3;
    return t;
}
constexpr std::array<std::uint8_t, 256> BYTE_CLASS = make_byte_classes();

// The same, with 4 for the bytes at which the data state stops: "<", "&", a carriage
// return and a null character.
constexpr std::uint8_t STOP = 4;
constexpr std::array<std::uint8_t, 256> make_data_classes() {
    std::array<std::uint8_t, 256> t = make_byte_classes();
    t['<'] = t['&'] = t['\r'] = t[0] = STOP;
    return t;
}
constexpr std::array<std::uint8_t, 256> DATA_CLASS = make_data_classes();

// Writes text as stage 4 and stage 5 would leave it after stage 3: each run of Unicode
// white space becomes one blank, or one line feed when it holds one, and nothing is kept
// at either end. Stage 3 on the escaped output of the parser gives back the parsed text
// with U+00A0 as a blank, which this writer treats as white space anyway.
class CollapsingWriter {
  public:
    explicit CollapsingWriter(std::string& out) : out_(out) {}

    void append_input(std::string_view text) { append(text); }

    // Writes input text from p up to the first byte at which the data state stops, and
    // returns where that is (or end).
    const char* append_data(const char* p, const char* const end) {
        while (p < end) {
            const char* run = p;
            while (p < end) {
                if (DATA_CLASS[static_cast<unsigned char>(*p)] == 0) {
                    ++p;
                } else if (*p == ' ' && p != run && p + 1 < end &&
                           DATA_CLASS[static_cast<unsigned char>(p[1])] == 0) {
                    p += 2;  // one blank between two plain bytes is kept as it is
                } else {
                    break;
                }
            }
            if (p != run) {
                out_.append(run, static_cast<std::size_t>(p - run));
                after_line_feed_ = after_blank_ = false;
                if (p == end) break;
            }
            const auto cls = DATA_CLASS[static_cast<unsigned char>(*p)];
            if (cls == STOP) return p;
            p = one(p, end, cls);
        }
        return end;
    }
    void append_decoded(std::string_view text) { append(text); }
    void append_input(char c) { append(std::string_view(&c, 1)); }

    // The trailing white space that trimming removes; only one can be left.
    void finish() {
        if (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n')) out_.pop_back();
    }

  private:
    void append(std::string_view text) {
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p < end) {
            const char* run = p;
            while (p < end && BYTE_CLASS[static_cast<unsigned char>(*p)] == 0) ++p;
            if (p != run) {
                out_.append(run, static_cast<std::size_t>(p - run));
                after_line_feed_ = after_blank_ = false;
                if (p == end) break;
            }
            p = one(p, end, BYTE_CLASS[static_cast<unsigned char>(*p)]);
        }
    }

    // One character of class 1 to 3 at p; returns the position after it.
    const char* one(const char* p, const char* end, std::uint8_t cls) {
        switch (cls) {
            case 1:
                blank();
                return p + 1;
            case 2:
                line_feed();
                return p + 1;
            default:
                return wide(p, end);
        }
    }

    const char* wide(const char* p, const char* end) {
        const std::size_t space =
            utf8::white_space_at(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
        if (space != 0) {
            blank();
            return p + space;
        }
        plain(std::string_view(p, 1));
        return p + 1;
    }

    void plain(std::string_view text) {
        out_.append(text);
        after_line_feed_ = after_blank_ = false;
    }

    void blank() {
        if (after_blank_ || after_line_feed_ || out_.empty()) return;
        out_.push_back(' ');
        after_blank_ = true;
    }

    void line_feed() {
        if (after_line_feed_ || out_.empty()) return;
        if (out_.back() == ' ') out_.pop_back();
        if (out_.empty()) return;
        out_.push_back('\n');
        after_line_feed_ = true;
        after_blank_ = false;
    }

    std::string& out_;
    bool after_line_feed_ = false;
    bool after_blank_ = false;
};

}  // namespace veldrune::html_strip::detail
