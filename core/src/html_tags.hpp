#pragma once
// The tag names whose start or end tag does more than open or close an ordinary element,
// and what each does to the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veldrune::html_strip::detail {

// What a start tag does to the text, by its name.
enum class StartTag {
    Plain,       // opens or closes elements only
    Script,      // script data, dropped
    Style,       // raw text, dropped
    RawText,     // raw text, kept
    RcData,      // text with references, kept
    TextArea,    // RcData after a leading line feed is dropped
    Pre,         // a leading line feed is dropped
    PlainText,   // everything after it is text
    FullParser,  // tree building may move or drop text
};

// What a name does inside svg and math content, as bits.
struct Foreign {
    static constexpr std::uint16_t SVG = 1 << 0;
    static constexpr std::uint16_t MATH = 1 << 1;
    static constexpr std::uint16_t HTML_ONLY = 1 << 2;       // script and style
    static constexpr std::uint16_t BREAKS_OUT = 1 << 3;      // a start tag ends foreign content
    static constexpr std::uint16_t END_BREAKS_OUT = 1 << 4;  // so does an end tag
    static constexpr std::uint16_t FONT = 1 << 5;            // breaks out by its attributes
    static constexpr std::uint16_t ANNOTATION_XML = 1 << 6;
    static constexpr std::uint16_t SVG_INTEGRATION = 1 << 7;   // in svg, an integration point
    static constexpr std::uint16_t MATH_INTEGRATION = 1 << 8;  // in math, one
};

struct TagName {
    std::string_view name;
    StartTag start;
    // A special element that may hold others (or one that the full parser might take for
    // one), which must not open inside a formatting element that is still active (see
    // Reducer::formatting_).
    bool block;
    int formatting;  // the index of a formatting element, or -1
    bool end_needs_full_parser;
    std::uint16_t foreign = 0;  // Foreign bits
};

constexpr int FORMATTING_ELEMENTS = 14;

// The entry of a name (in any letter case), or nullptr for an ordinary element. Entries
// with only Foreign roles act as ordinary elements outside svg and math.
const TagName* find_special(std::string_view raw);

}  // namespace veldrune::html_strip::detail
