#include "html_tags.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "html_chars.hpp"

namespace veldrune::html_strip::detail {
namespace {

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

}  // namespace

const TagName* find_special(std::string_view raw) {
    if (raw.empty() || raw.size() > LONGEST_SPECIAL_TAG) return nullptr;
    const PackedName key = pack(raw);
    for (std::size_t slot = slot_of(key);; slot = (slot + 1) % TAG_SLOTS) {
        const std::uint8_t index = TAG_SLOT_TABLE[slot];
        if (index == 0xFF) return nullptr;
        if (TAG_KEYS[index] == key) return &SPECIAL_TAGS[index];
    }
}

}  // namespace veldrune::html_strip::detail
