// The HTML reduction in one pass over the tokens. For content in which tree building only
// opens and closes elements, the text of the tree is the text of the character tokens in
// source order, so no tree is built: the tokenizer follows the HTML standard and writes
// each character straight into the collapsed text. Constructs under which tree building
// moves, drops or re-parents text (tables, foreign content, templates, select, forms,
// frameset, a block opened inside an active formatting element, and a few oddities) end
// the pass, and the caller hands the content to the full parser.

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "html_stages.hpp"

namespace veldrune::html_strip::detail {
namespace {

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

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The references that status content uses most, tried before the table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> COMMON_REFERENCES = {{
    {"amp;", "&"},
    {"quot;", "\""},
    {"lt;", "<"},
    {"gt;", ">"},
    {"nbsp;", "\xC2\xA0"},
}};

constexpr bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_alnum(char c) {
    return is_alpha(c) || is_digit(c);
}
constexpr char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
// The tokenizer's white space; a carriage return is a line feed by then.
constexpr bool is_tag_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '\r';
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
        const auto at = [&](std::size_t k) {
            return p + k < end ? static_cast<unsigned char>(p[k]) : 0u;
        };
        const unsigned b0 = at(0), b1 = at(1), b2 = at(2);
        std::size_t space = 0;
        switch (b0) {
            case 0xC2:
                if (b1 == 0x85 || b1 == 0xA0) space = 2;
                break;
            case 0xE1:
                if (b1 == 0x9A && b2 == 0x80) space = 3;
                break;
            case 0xE2:
                if (b1 == 0x80 &&
                    ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
                    space = 3;
                }
                if (b1 == 0x81 && b2 == 0x9F) space = 3;
                break;
            default:  // 0xE3
                if (b1 == 0x80 && b2 == 0x80) space = 3;
                break;
        }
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

// Every name whose start or end tag does more than open or close an ordinary element.
// Start tags marked FullParser: tables and their parts (foster parenting, ignored tags),
// svg and math (foreign content), template (content outside the tree), select and its
// options, forms, their controls and labels (the form pointer), frameset, applet, marquee and
// object (markers in the list of active formatting elements), and the tags that the
// parser rewrites (image, isindex) or that act on the document (html, head, body). End
// tags: br (becomes a start tag), body and html (after-body modes) and the same families.
constexpr std::array<TagName, 107> SPECIAL_TAGS = {{
    {"a", StartTag::Plain, false, 0, false},
    {"acronym", StartTag::Plain, true, -1, false},
    {"address", StartTag::Plain, true, -1, false},
    {"applet", StartTag::FullParser, false, -1, true},
    {"article", StartTag::Plain, true, -1, false},
    {"aside", StartTag::Plain, true, -1, false},
    {"audio", StartTag::Plain, true, -1, false},
    {"b", StartTag::Plain, false, 1, false},
    {"big", StartTag::Plain, false, 2, false},
    {"blink", StartTag::Plain, true, -1, false},
    {"blockquote", StartTag::Plain, true, -1, false},
    {"body", StartTag::FullParser, false, -1, true},
    {"br", StartTag::Plain, false, -1, true},
    {"button", StartTag::FullParser, false, -1, true},
    {"canvas", StartTag::Plain, true, -1, false},
    {"caption", StartTag::FullParser, false, -1, true},
    {"center", StartTag::Plain, true, -1, false},
    {"code", StartTag::Plain, false, 3, false},
    {"col", StartTag::FullParser, false, -1, true},
    {"colgroup", StartTag::FullParser, false, -1, true},
    {"datalist", StartTag::FullParser, false, -1, true},
    {"dd", StartTag::Plain, true, -1, false},
    {"details", StartTag::Plain, true, -1, false},
    {"dialog", StartTag::Plain, true, -1, false},
    {"dir", StartTag::Plain, true, -1, false},
    {"div", StartTag::Plain, true, -1, false},
    {"dl", StartTag::Plain, true, -1, false},
    {"dt", StartTag::Plain, true, -1, false},
    {"em", StartTag::Plain, false, 4, false},
    {"fieldset", StartTag::FullParser, false, -1, true},
    {"figcaption", StartTag::Plain, true, -1, false},
    {"figure", StartTag::Plain, true, -1, false},
    {"font", StartTag::Plain, false, 5, false},
    {"footer", StartTag::Plain, true, -1, false},
    {"form", StartTag::FullParser, false, -1, true},
    {"frame", StartTag::FullParser, false, -1, true},
    {"frameset", StartTag::FullParser, false, -1, true},
    {"h1", StartTag::Plain, true, -1, false},
    {"h2", StartTag::Plain, true, -1, false},
    {"h3", StartTag::Plain, true, -1, false},
    {"h4", StartTag::Plain, true, -1, false},
    {"h5", StartTag::Plain, true, -1, false},
    {"h6", StartTag::Plain, true, -1, false},
    {"head", StartTag::FullParser, false, -1, true},
    {"header", StartTag::Plain, true, -1, false},
    {"hgroup", StartTag::Plain, true, -1, false},
    {"html", StartTag::FullParser, false, -1, true},
    {"i", StartTag::Plain, false, 6, false},
    {"iframe", StartTag::RawText, false, -1, false},
    {"image", StartTag::FullParser, false, -1, true},
    {"input", StartTag::FullParser, false, -1, true},
    {"isindex", StartTag::FullParser, false, -1, true},
    {"keygen", StartTag::FullParser, false, -1, true},
    {"label", StartTag::FullParser, false, -1, true},
    {"legend", StartTag::FullParser, false, -1, true},
    {"li", StartTag::Plain, true, -1, false},
    {"listing", StartTag::Pre, true, -1, false},
    {"main", StartTag::Plain, true, -1, false},
    {"map", StartTag::Plain, true, -1, false},
    {"marquee", StartTag::FullParser, false, -1, true},
    {"math", StartTag::FullParser, false, -1, true},
    {"menu", StartTag::Plain, true, -1, false},
    {"menuitem", StartTag::Plain, true, -1, false},
    {"meter", StartTag::FullParser, false, -1, true},
    {"multicol", StartTag::Plain, true, -1, false},
    {"nav", StartTag::Plain, true, -1, false},
    {"nextid", StartTag::Plain, true, -1, false},
    {"nobr", StartTag::Plain, false, 7, false},
    {"noembed", StartTag::RawText, false, -1, false},
    {"noframes", StartTag::RawText, false, -1, false},
    {"noscript", StartTag::Plain, true, -1, false},
    {"object", StartTag::FullParser, false, -1, true},
    {"ol", StartTag::Plain, true, -1, false},
    {"optgroup", StartTag::FullParser, false, -1, true},
    {"option", StartTag::FullParser, false, -1, true},
    {"output", StartTag::FullParser, false, -1, true},
    {"p", StartTag::Plain, true, -1, false},
    {"plaintext", StartTag::PlainText, false, -1, false},
    {"pre", StartTag::Pre, true, -1, false},
    {"progress", StartTag::FullParser, false, -1, true},
    {"s", StartTag::Plain, false, 8, false},
    {"script", StartTag::Script, false, -1, false},
    {"search", StartTag::Plain, true, -1, false},
    {"section", StartTag::Plain, true, -1, false},
    {"select", StartTag::FullParser, false, -1, true},
    {"small", StartTag::Plain, false, 9, false},
    {"spacer", StartTag::Plain, true, -1, false},
    {"strike", StartTag::Plain, false, 10, false},
    {"strong", StartTag::Plain, false, 11, false},
    {"style", StartTag::Style, false, -1, false},
    {"summary", StartTag::Plain, true, -1, false},
    {"svg", StartTag::FullParser, false, -1, true},
    {"table", StartTag::FullParser, false, -1, true},
    {"tbody", StartTag::FullParser, false, -1, true},
    {"td", StartTag::FullParser, false, -1, true},
    {"template", StartTag::FullParser, false, -1, true},
    {"textarea", StartTag::TextArea, false, -1, false},
    {"tfoot", StartTag::FullParser, false, -1, true},
    {"th", StartTag::FullParser, false, -1, true},
    {"thead", StartTag::FullParser, false, -1, true},
    {"title", StartTag::RcData, false, -1, false},
    {"tr", StartTag::FullParser, false, -1, true},
    {"tt", StartTag::Plain, false, 12, false},
    {"u", StartTag::Plain, false, 13, false},
    {"ul", StartTag::Plain, true, -1, false},
    {"video", StartTag::Plain, true, -1, false},
    {"xmp", StartTag::RawText, false, -1, false},
}};

static_assert(std::is_sorted(SPECIAL_TAGS.begin(), SPECIAL_TAGS.end(),
                             [](const TagName& a, const TagName& b) { return a.name < b.name; }));

constexpr std::size_t LONGEST_SPECIAL_TAG = 10;

// The name packed into two words, with its length, so that a lookup is a few integer
// comparisons; names longer than the longest special one are never special.
struct PackedName {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    constexpr bool operator==(const PackedName&) const = default;
};

constexpr PackedName pack(std::string_view name) {
    PackedName key;
    for (std::size_t k = 0; k < name.size(); ++k) {
        const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(lower(name[k])));
        if (k < 8) {
            key.lo |= byte << (8 * k);
        } else {
            key.hi |= byte << (8 * (k - 8));
        }
    }
    key.hi |= static_cast<std::uint64_t>(name.size()) << 56;
    return key;
}

constexpr std::size_t TAG_SLOTS = 256;

constexpr std::size_t slot_of(const PackedName& key) {
    return static_cast<std::size_t>(
        ((key.lo * 0x9E3779B97F4A7C15ull) ^ (key.hi * 0xC2B2AE3D27D4EB4Full)) >> 56);
}

constexpr std::array<PackedName, SPECIAL_TAGS.size()> make_tag_keys() {
    std::array<PackedName, SPECIAL_TAGS.size()> keys{};
    for (std::size_t i = 0; i < SPECIAL_TAGS.size(); ++i) keys[i] = pack(SPECIAL_TAGS[i].name);
    return keys;
}
constexpr std::array<PackedName, SPECIAL_TAGS.size()> TAG_KEYS = make_tag_keys();

// An open-addressing table of SPECIAL_TAGS indices (0xFF for an empty slot).
constexpr std::array<std::uint8_t, TAG_SLOTS> make_tag_slots() {
    std::array<std::uint8_t, TAG_SLOTS> slots{};
    for (auto& s : slots) s = 0xFF;
    for (std::size_t i = 0; i < SPECIAL_TAGS.size(); ++i) {
        std::size_t slot = slot_of(pack(SPECIAL_TAGS[i].name));
        while (slots[slot] != 0xFF) slot = (slot + 1) % TAG_SLOTS;
        slots[slot] = static_cast<std::uint8_t>(i);
    }
    return slots;
}
constexpr std::array<std::uint8_t, TAG_SLOTS> TAG_SLOT_TABLE = make_tag_slots();

const TagName* find_special(std::string_view raw) {
    if (raw.empty() || raw.size() > LONGEST_SPECIAL_TAG) return nullptr;
    const PackedName key = pack(raw);
    for (std::size_t slot = slot_of(key);; slot = (slot + 1) % TAG_SLOTS) {
        const std::uint8_t index = TAG_SLOT_TABLE[slot];
        if (index == 0xFF) return nullptr;
        if (TAG_KEYS[index] == key) return &SPECIAL_TAGS[index];
    }
}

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
        if (r.begin == r.end) r.begin = static_cast<std::uint16_t>(i);
        r.end = static_cast<std::uint16_t>(i + 1);
    }
    return ranges;
}
constexpr std::array<ReferenceRange, 128> REFERENCE_RANGES = make_reference_ranges();

// The longest name of the table that starts the text, or 0. The names sharing a prefix
// are adjacent in byte order, so each further character narrows the range.
std::size_t longest_reference(std::string_view text, const NamedReference** found) {
    if (text.empty() || static_cast<unsigned char>(text[0]) >= 128) return 0;
    const ReferenceRange range = REFERENCE_RANGES[static_cast<unsigned char>(text[0])];
    const NamedReference* lo = std::begin(NAMED_REFERENCES) + range.begin;
    const NamedReference* hi = std::begin(NAMED_REFERENCES) + range.end;
    std::size_t best = 0;
    const std::size_t limit = std::min(text.size(), LONGEST_REFERENCE_NAME);
    for (std::size_t k = 0; k < limit && lo != hi; ++k) {
        if (hi - lo == 1) {
            // One candidate left: it matches whole or not at all.
            if (text.starts_with(lo->name)) {
                *found = lo;
                return lo->name.size();
            }
            return best;
        }
        const char c = text[k];
        const auto key = [k](const NamedReference& r) {
            return r.name.size() > k ? static_cast<int>(static_cast<unsigned char>(r.name[k])) : -1;
        };
        const int want = static_cast<unsigned char>(c);
        lo = std::partition_point(lo, hi, [&](const NamedReference& r) { return key(r) < want; });
        hi = std::partition_point(lo, hi, [&](const NamedReference& r) { return key(r) == want; });
        if (lo != hi && lo->name.size() == k + 1) {
            best = k + 1;
            *found = lo;
        }
    }
    return best;
}

// The svg and math elements that the token reduction keeps open, as far as they decide
// how the tokenizer reads what follows: inside foreign content, raw-text and RCDATA names
// are ordinary elements, CDATA sections are text and a null character is U+FFFD; inside
// an HTML integration point the HTML rules hold again.
class ForeignContent {
  public:
    bool in_foreign() const { return !open_.empty() && !open_.back().integration; }

    // A start tag; true when it opened or stayed in foreign content, so that the HTML
    // rules do not apply to it.
    [[gnu::noinline]] bool start_tag(std::string_view raw_name, std::string_view attributes) {
        // Outside foreign content only svg and math matter: no copy of other names.
        if (open_.empty() && !equals_lowered(raw_name, "svg") &&
            !equals_lowered(raw_name, "math")) {
            return false;
        }
        const std::string_view name = lowered(raw_name);
        const bool self_closing =
            attributes.size() >= 2 && attributes[attributes.size() - 2] == '/';
        bool svg = false;
        // Script and style stay the HTML rules', which drop them up to their end tag.
        if (name == "script" || name == "style") return false;
        if (in_foreign()) {
            if (breaks_out(name, attributes)) {
                while (in_foreign()) pop();
                return false;
            }
            svg = open_.back().svg || (name == "svg" && open_.back().name == "annotation-xml");
        } else if (name == "svg" || name == "math") {
            svg = name == "svg";
        } else {
            return false;
        }
        if (!self_closing) push(name, svg, integrates(name, svg, attributes));
        return true;
    }

    // An end tag; true when it was foreign content's to handle.
    [[gnu::noinline]] bool end_tag(std::string_view raw_name) {
        if (open_.empty()) return false;
        const std::string_view name = lowered(raw_name);
        if (in_foreign() && (name == "br" || name == "p")) {
            while (in_foreign()) pop();
            return false;
        }
        // End tags are foreign content's also at an integration point, whose own HTML
        // elements are not followed; each element passed is closed, so the walk costs no
        // more than the opens.
        const auto count = counts_.find(name);
        if (count == counts_.end() || count->second == 0) return false;
        while (open_.back().name != name) pop();
        pop();
        return true;
    }

  private:
    struct Element {
        std::string_view name;  // a key of counts_, which keeps it in place
        bool svg;
        bool integration;
        std::size_t repeat;
        std::size_t* count;  // the value of counts_ for the name
    };

    static bool equals_lowered(std::string_view raw, std::string_view name) {
        return raw.size() == name.size() &&
               std::equal(raw.begin(), raw.end(), name.begin(),
                          [](char a, char b) { return lower(a) == b; });
    }

    // The name in lower case, in a buffer reused from tag to tag.
    std::string_view lowered(std::string_view raw) {
        name_.assign(raw);
        for (char& c : name_) c = lower(c);
        return name_;
    }

    static bool contains_lowered(std::string_view text, std::string_view word) {
        std::string copy(text);
        for (char& c : copy) c = lower(c);
        return copy.find(word) != std::string::npos;
    }

    static bool breaks_out(std::string_view name, std::string_view attributes) {
        // Sorted, for a binary search.
        static constexpr std::array<std::string_view, 44> BREAKOUT = {
            "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
            "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
            "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
            "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strike",
            "strong", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var",
        };
        if (std::binary_search(BREAKOUT.begin(), BREAKOUT.end(), name)) return true;
        return name == "font" &&
               (contains_lowered(attributes, "color") || contains_lowered(attributes, "face") ||
                contains_lowered(attributes, "size"));
    }

    static bool integrates(std::string_view name, bool svg, std::string_view attributes) {
        if (svg) return name == "foreignobject" || name == "desc" || name == "title";
        if (name == "annotation-xml") {
            return contains_lowered(attributes, "text/html") ||
                   contains_lowered(attributes, "application/xhtml+xml");
        }
        return name == "mi" || name == "mo" || name == "mn" || name == "ms" || name == "mtext";
    }

    void push(std::string_view name, bool svg, bool integration) {
        // The same element nested in itself is one entry with a repeat count.
        if (!open_.empty() && open_.back().name == name && open_.back().svg == svg &&
            open_.back().integration == integration) {
            ++open_.back().repeat;
            ++*open_.back().count;
            return;
        }
        auto count = counts_.find(name);
        if (count == counts_.end()) count = counts_.emplace(std::string(name), 0).first;
        ++count->second;
        open_.push_back({count->first, svg, integration, 1, &count->second});
    }

    void pop() {
        --*open_.back().count;
        if (--open_.back().repeat == 0) open_.pop_back();
    }

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    std::vector<Element> open_;
    // Open elements by name; lookups take a view, so only a new name allocates.
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> counts_;
    std::string name_;
};

class Reducer {
  public:
    Reducer(std::string_view in, CollapsingWriter& out, bool tokens_only)
        : in_(in), out_(out), tokens_only_(tokens_only) {}

    // False when the content needs the full parser.
    bool run() {
        while (pos_ < in_.size() && !needs_full_parser_) {
            if (!data()) return false;
        }
        return !needs_full_parser_;
    }

  private:
    static constexpr std::size_t END = std::string_view::npos;

    char at(std::size_t k) const { return k < in_.size() ? in_[k] : '\0'; }
    bool has(std::size_t k) const { return k < in_.size(); }

    // Text up to the next byte that the data state treats apart.
    bool data() {
        if (skip_line_feed_) skip_leading_line_feed(true);
        const std::size_t n = in_.size();
        const char* stop = out_.append_data(in_.data() + pos_, in_.data() + n);
        const auto k = static_cast<std::size_t>(stop - in_.data());
        pos_ = k;
        if (k == n) return true;
        switch (in_[k]) {
            case '\r':
                newline();
                return true;
            case '\0':  // a null character token, which tree building ignores in the body
                if (foreign_.in_foreign()) out_.append_decoded(REPLACEMENT);
                ++pos_;
                return true;
            case '&':
                write_reference();
                return true;
            default:
                return tag_open();
        }
    }

    // A carriage return, alone or before a line feed, is one line feed.
    void newline() {
        out_.append_input('\n');
        ++pos_;
        if (at(pos_) == '\n') ++pos_;
    }

    // After a pre, listing or textarea start tag a line feed token is dropped, also one
    // that a character reference makes.
    void skip_leading_line_feed(bool in_data) {
        skip_line_feed_ = false;
        // In the data state "</>" is no token; in RCDATA it is text.
        while (in_data && at(pos_) == '<' && at(pos_ + 1) == '/' && at(pos_ + 2) == '>') pos_ += 3;
        const char c = at(pos_);
        if (c == '\n') {
            ++pos_;
        } else if (c == '\r' && has(pos_)) {
            ++pos_;
            if (at(pos_) == '\n') ++pos_;
        } else if (c == '&' && has(pos_)) {
            if (const auto text = reference()) {
                if (*text != "\n") out_.append_decoded(*text);
            }
        }
    }

    // A character reference in text, at the "&" at pos_: its characters, with pos_ after
    // it, or nothing when the "&" is only text.
    std::optional<std::string_view> reference() {
        const std::size_t amp = pos_;
        const char c = at(amp + 1);
        if (is_alnum(c)) {
            // No name holds a ";" before its end, so these are the longest matches.
            const std::string_view rest = in_.substr(amp + 1);
            for (const auto& [name, text] : COMMON_REFERENCES) {
                if (rest.starts_with(name)) {
                    pos_ = amp + 1 + name.size();
                    return text;
                }
            }
            const NamedReference* ref = nullptr;
            const std::size_t len = longest_reference(rest, &ref);
            if (len == 0) return std::nullopt;
            pos_ = amp + 1 + len;
            return ref->value;
        }
        if (c == '#') return numeric_reference(amp);
        return std::nullopt;
    }

    void write_reference() {
        if (const auto text = reference()) {
            out_.append_decoded(*text);
        } else {
            out_.append_input('&');
            ++pos_;
        }
    }

    std::optional<std::string_view> numeric_reference(std::size_t amp) {
        std::size_t k = amp + 2;
        const bool hex = at(k) == 'x' || at(k) == 'X';
        if (hex) ++k;
        const std::size_t first = k;
        std::uint32_t value = 0;
        for (; has(k); ++k) {
            const int d = hex ? hex_value(in_[k]) : (is_digit(in_[k]) ? in_[k] - '0' : -1);
            if (d < 0) break;
            // Past U+10FFFF the value no longer matters; saturate to stay in 32 bits.
            if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        if (k == first) return std::nullopt;
        if (at(k) == ';' && has(k)) ++k;
        pos_ = k;
        // The full parser wraps a number past 32 bits around instead of replacing it.
        if (value > 0x10FFFF && !tokens_only_) needs_full_parser_ = true;
        if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return REPLACEMENT;
        }
        if (value >= 0x80 && value <= 0x9F && C1_REPLACEMENTS[value - 0x80] != 0) {
            value = C1_REPLACEMENTS[value - 0x80];
        }
        scratch_.clear();
        append_utf8(scratch_, value);
        return std::string_view(scratch_);
    }

    // The position after the ">" that ends the tag whose attributes start at k, or END
    // when the input ends first (the tag is then dropped). The attribute states of the
    // tokenizer, kept only as far as they decide where the tag ends: a ">" ends it
    // anywhere but inside a quoted value, and a quote opens a value only right after the
    // "=" that follows a name.
    std::size_t tag_end(std::size_t k) const {
        enum class State { BeforeName, Name, AfterName, BeforeValue, Unquoted, SelfClosing };
        State state = State::BeforeName;
        const std::size_t n = in_.size();
        for (; k < n; ++k) {
            const char c = in_[k];
            if (c == '>') return k + 1;  // in a name, after one, or as a missing value
            switch (state) {
                case State::BeforeName:
                    if (c == '/') {
                        state = State::SelfClosing;
                    } else if (!is_tag_space(c)) {
                        state = State::Name;  // "=" here is the first character of a name
                    }
                    break;
                case State::Name:
                    if (is_tag_space(c)) {
                        state = State::AfterName;
                    } else if (c == '/') {
                        state = State::SelfClosing;
                    } else if (c == '=') {
                        state = State::BeforeValue;
                    }
                    break;
                case State::AfterName:
                    if (c == '/') {
                        state = State::SelfClosing;
                    } else if (c == '=') {
                        state = State::BeforeValue;
                    } else if (!is_tag_space(c)) {
                        state = State::Name;
                    }
                    break;
                case State::BeforeValue:
                    if (c == '"' || c == '\'') {
                        const void* close = std::memchr(in_.data() + k + 1, c, n - k - 1);
                        if (close == nullptr) return END;
                        k = static_cast<std::size_t>(static_cast<const char*>(close) - in_.data());
                        // After the value: white space, "/" and anything else lead back to
                        // a new name, and "/" passes through the self-closing state,
                        // which hands anything but ">" to the same place.
                        state = State::BeforeName;
                    } else if (!is_tag_space(c)) {
                        state = State::Unquoted;
                    }
                    break;
                case State::Unquoted:
                    if (is_tag_space(c)) state = State::BeforeName;
                    break;
                case State::SelfClosing:
                    // Anything but ">" is read again as the start of a name.
                    state = is_tag_space(c) ? State::BeforeName
                                            : (c == '/' ? State::SelfClosing : State::Name);
                    break;
            }
        }
        return END;
    }

    // The name of a tag whose first character is at k: up to white space, "/" or ">".
    std::size_t name_end(std::size_t k) const {
        const std::size_t n = in_.size();
        while (k < n && !is_tag_space(in_[k]) && in_[k] != '/' && in_[k] != '>') ++k;
        return k;
    }

    void to_end_of_input() { pos_ = in_.size(); }

    // Bogus comments, doctypes and CDATA outside foreign content end at the first ">".
    void skip_to_gt(std::size_t k) {
        const void* gt = std::memchr(in_.data() + k, '>', in_.size() - std::min(k, in_.size()));
        pos_ = gt == nullptr
                   ? in_.size()
                   : static_cast<std::size_t>(static_cast<const char*>(gt) - in_.data()) + 1;
    }

    // A comment whose text starts at k: it ends at a ">" right after "--" or "--!" within
    // it, or at once for "<!-->" and "<!--->".
    void comment(std::size_t k) {
        if (at(k) == '>' && has(k)) {
            pos_ = k + 1;
            return;
        }
        if (at(k) == '-' && at(k + 1) == '>' && has(k + 1)) {
            pos_ = k + 2;
            return;
        }
        std::size_t q = k;
        const std::size_t n = in_.size();
        while (q < n) {
            const void* gt = std::memchr(in_.data() + q, '>', n - q);
            if (gt == nullptr) break;
            q = static_cast<std::size_t>(static_cast<const char*>(gt) - in_.data());
            if (q >= k + 2 && in_[q - 1] == '-' && in_[q - 2] == '-') {
                pos_ = q + 1;
                return;
            }
            if (q >= k + 3 && in_[q - 1] == '!' && in_[q - 2] == '-' && in_[q - 3] == '-') {
                pos_ = q + 1;
                return;
            }
            ++q;
        }
        to_end_of_input();
    }

    bool tag_open() {
        const std::size_t lt = pos_;
        if (!has(lt + 1)) {
            out_.append_input('<');
            pos_ = lt + 1;
            return true;
        }
        const char c = in_[lt + 1];
        if (c == '!') {
            if (at(lt + 2) == '-' && at(lt + 3) == '-' && has(lt + 3)) {
                comment(lt + 4);
            } else if (foreign_.in_foreign() && in_.substr(lt + 2).starts_with("[CDATA[")) {
                cdata(lt + 9);
            } else {
                skip_to_gt(lt + 2);
            }
            return true;
        }
        if (c == '/') return end_tag(lt);
        if (c == '?') {
            skip_to_gt(lt + 1);
            return true;
        }
        if (!is_alpha(c)) {
            out_.append_input('<');
            pos_ = lt + 1;
            return true;
        }
        const std::size_t name_stop = name_end(lt + 1);
        const std::size_t after = tag_end(name_stop);
        if (after == END) {
            to_end_of_input();
            return true;
        }
        pos_ = after;
        const std::string_view raw_name = in_.substr(lt + 1, name_stop - lt - 1);
        if (tokens_only_ &&
            foreign_.start_tag(raw_name, in_.substr(name_stop, after - name_stop))) {
            return true;
        }
        const TagName* special = find_special(raw_name);
        if (special == nullptr) return true;
        const std::string_view name = special->name;
        if (special->formatting >= 0) {
            ++formatting_[static_cast<std::size_t>(special->formatting)];
            ++formatting_total_;
        }
        if (special->block && formatting_total_ != 0 && !tokens_only_) return false;
        switch (special->start) {
            case StartTag::Plain:
                return true;
            case StartTag::FullParser:
                return tokens_only_;
            case StartTag::Pre:
                skip_line_feed_ = true;
                return true;
            case StartTag::Script:
                return text_until_end_tag(name, false, false, true);
            case StartTag::Style:
                return text_until_end_tag(name, false, false, false);
            case StartTag::RawText:
                return text_until_end_tag(name, true, false, false);
            case StartTag::RcData:
                return text_until_end_tag(name, true, true, false);
            case StartTag::TextArea:
                skip_leading_line_feed(false);
                return text_until_end_tag(name, true, true, false);
            case StartTag::PlainText:
                kept_text(in_.size(), false);
                return true;
        }
        return true;
    }

    bool end_tag(std::size_t lt) {
        const std::size_t k = lt + 2;
        if (!has(k)) {
            out_.append_input("</");
            pos_ = k;
            return true;
        }
        if (in_[k] == '>') {
            pos_ = k + 1;
            return true;
        }
        if (!is_alpha(in_[k])) {
            skip_to_gt(k);
            return true;
        }
        const std::size_t name_stop = name_end(k);
        const std::size_t after = tag_end(name_stop);
        if (after == END) {
            to_end_of_input();
            return true;
        }
        pos_ = after;
        const std::string_view raw_name = in_.substr(k, name_stop - k);
        if (tokens_only_ && foreign_.end_tag(raw_name)) return true;
        const TagName* special = find_special(raw_name);
        if (special == nullptr) return true;
        if (special->formatting >= 0) {
            auto& open = formatting_[static_cast<std::size_t>(special->formatting)];
            if (open != 0) {
                --open;
                --formatting_total_;
            }
        }
        return !special->end_needs_full_parser || tokens_only_;
    }

    // A CDATA section, text in foreign content, whose text starts at k.
    void cdata(std::size_t k) {
        const std::size_t close = in_.find("]]>", k);
        pos_ = k;
        kept_text(close == std::string_view::npos ? in_.size() : close, false);
        pos_ = close == std::string_view::npos ? in_.size() : close + 3;
    }

    // The text of a raw-text, RCDATA or script element up to its end tag, which is then
    // consumed. Kept text has its carriage returns and null characters replaced (and its
    // references resolved for RCDATA); a script that opens "<!--" is read by escape
    // states of its own, which the full parser follows.
    bool text_until_end_tag(std::string_view name, bool keep, bool references, bool script) {
        const std::size_t n = in_.size();
        std::size_t k = pos_;
        while (true) {
            const void* lt = std::memchr(in_.data() + k, '<', n - std::min(k, n));
            if (lt == nullptr) {
                if (keep) kept_text(n, references);
                pos_ = n;
                return true;
            }
            k = static_cast<std::size_t>(static_cast<const char*>(lt) - in_.data());
            if (script && !tokens_only_ && at(k + 1) == '!' && at(k + 2) == '-' &&
                at(k + 3) == '-' && has(k + 3)) {
                return false;
            }
            if (at(k + 1) == '/' && ends_element(k + 2, name)) break;
            ++k;
        }
        if (keep) kept_text(k, references);
        const std::size_t after = tag_end(k + 2 + name.size());
        pos_ = after == END ? n : after;
        return true;
    }

    // Whether the letters at k are the name, in any case, followed by what ends a tag
    // name: only then is it the end tag of the raw-text element.
    bool ends_element(std::size_t k, std::string_view name) const {
        if (k + name.size() >= in_.size()) return false;
        for (std::size_t j = 0; j < name.size(); ++j) {
            if (lower(in_[k + j]) != name[j]) return false;
        }
        const char next = in_[k + name.size()];
        return is_tag_space(next) || next == '/' || next == '>';
    }

    // Writes the text from pos_ to stop, as the raw-text, RCDATA and PLAINTEXT states
    // read it.
    void kept_text(std::size_t stop, bool references) {
        while (pos_ < stop) {
            std::size_t k = pos_;
            while (k < stop) {
                const char c = in_[k];
                if (c == '\r' || c == '\0' || (references && c == '&')) break;
                ++k;
            }
            if (k != pos_) out_.append_input(in_.substr(pos_, k - pos_));
            pos_ = k;
            if (k == stop) break;
            if (in_[k] == '\r') {
                out_.append_input('\n');
                ++pos_;
                if (pos_ < stop && in_[pos_] == '\n') ++pos_;
            } else if (in_[k] == '\0') {
                out_.append_decoded(REPLACEMENT);
                ++pos_;
            } else {
                // A reference never reaches past the end tag: its characters are
                // letters, digits, "#" and ";".
                write_reference();
            }
        }
        pos_ = stop;
    }

    std::string_view in_;
    CollapsingWriter& out_;
    bool tokens_only_;
    std::size_t pos_ = 0;
    bool skip_line_feed_ = false;
    std::string scratch_;  // the UTF-8 of a numeric reference
    bool needs_full_parser_ = false;
    ForeignContent foreign_;  // followed by the token reduction only

    // How many formatting elements of each kind may still be in the parser's list of
    // active formatting elements: each start tag adds one, each end tag takes one away,
    // so the count never falls below the parser's. While none is, no special element
    // that holds others sits above an active formatting element, and the adoption
    // agency's steps only pop elements; the steps that move a furthest block (where the
    // full parser is the reference, and which it does not always follow) need one to
    // open inside a formatting element, so such content goes to the full parser.
    std::array<std::size_t, FORMATTING_ELEMENTS> formatting_{};
    std::size_t formatting_total_ = 0;
};

// Per-thread buffers, so that a call costs no allocation once they have grown; one that
// grew for a large input is given back.
struct Buffers {
    std::string marked;
    std::string text;
};
constexpr std::size_t KEPT_CAPACITY = std::size_t{64} << 10;

Buffers& buffers() {
    thread_local Buffers b;
    return b;
}

void release_if_large(std::string& s) {
    if (s.capacity() > KEPT_CAPACITY) std::string().swap(s);
}

std::optional<std::string> reduce(std::string_view marked, bool tokens_only) {
    Buffers& b = buffers();
    b.text.clear();
    b.text.reserve(marked.size());
    CollapsingWriter writer(b.text);
    Reducer reducer(marked, writer, tokens_only);
    std::optional<std::string> result;
    if (reducer.run()) {
        writer.finish();
        result.emplace(b.text);
    }
    release_if_large(b.text);
    return result;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    return simdjson::validate_utf8(text.data(), text.size());
}

std::optional<std::string> reduce_linear(std::string_view marked) {
    return reduce(marked, false);
}

std::string reduce_tokens(std::string_view marked) {
    return *reduce(marked, true);
}

std::string& marked_buffer() {
    return buffers().marked;
}

void release_marked_buffer() {
    release_if_large(buffers().marked);
}

}  // namespace veldrune::html_strip::detail
