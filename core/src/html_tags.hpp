#pragma once
// The tag names whose start or end tag does more than open or close an ordinary element,
// and what each does to the text.

#include <cstddef>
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

struct TagName {
    std::string_view name;
    StartTag start;
    // A special element that may hold others (or one that the full parser might take for
    // one), which must not open inside a formatting element that is still active (see
    // Reducer::formatting_).
    bool block;
    int formatting;  // the index of a formatting element, or -1
    bool end_needs_full_parser;
};

constexpr int FORMATTING_ELEMENTS = 14;

// The entry of a name (in any letter case), or nullptr for an ordinary element.
const TagName* find_special(std::string_view raw);

}  // namespace veldrune::html_strip::detail
