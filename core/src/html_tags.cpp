/*
 * Recognises the tag names that need more than plain opening and closing of an element, and
 * returns their entry from a fixed table of 124 names. Each entry holds the lowercase name, a
 * StartTag kind, further columns and, for some names, a Foreign role in svg and math content. At
 * compile time every name is packed into two 64-bit words with its length. A multiplicative hash
 * then places these keys in a 256-slot open-addressing table of indices. find_special packs the
 * raw name the same way and probes from its slot until it meets an equal key or an empty slot, so
 * a lookup compares integers, never strings.
 */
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
// With them, the names that svg and math content treat apart (their Foreign roles).
constexpr std::array<TagName, 124> SPECIAL_TAGS = {{
    {"a", StartTag::Plain, false, 0, false},
    {"acronym", StartTag::Plain, true, -1, false},
    {"address", StartTag::Plain, true, -1, false},
    {"annotation-xml", StartTag::Plain, false, -1, false, Foreign::ANNOTATION_XML},
    {"applet", StartTag::FullParser, false, -1, true},
    {"article", StartTag::Plain, true, -1, false},
    {"aside", StartTag::Plain, true, -1, false},
    {"audio", StartTag::Plain, true, -1, false},
    {"b", StartTag::Plain, false, 1, false, Foreign::BREAKS_OUT},
    {"big", StartTag::Plain, false, 2, false, Foreign::BREAKS_OUT},
    {"blink", StartTag::Plain, true, -1, false},
    {"blockquote", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"body", StartTag::FullParser, false, -1, true, Foreign::BREAKS_OUT},
    {"br", StartTag::Plain, false, -1, true, Foreign::BREAKS_OUT | Foreign::END_BREAKS_OUT},
    {"button", StartTag::FullParser, false, -1, true},
    {"canvas", StartTag::Plain, true, -1, false},
    {"caption", StartTag::FullParser, false, -1, true},
    {"center", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"code", StartTag::Plain, false, 3, false, Foreign::BREAKS_OUT},
    {"col", StartTag::FullParser, false, -1, true},
    {"colgroup", StartTag::FullParser, false, -1, true},
    {"datalist", StartTag::FullParser, false, -1, true},
    {"dd", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"desc", StartTag::Plain, false, -1, false, Foreign::SVG_INTEGRATION},
    {"details", StartTag::Plain, true, -1, false},
    {"dialog", StartTag::Plain, true, -1, false},
    {"dir", StartTag::Plain, true, -1, false},
    {"div", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"dl", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"dt", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"em", StartTag::Plain, false, 4, false, Foreign::BREAKS_OUT},
    {"embed", StartTag::Plain, false, -1, false, Foreign::BREAKS_OUT},
    {"fieldset", StartTag::FullParser, false, -1, true},
    {"figcaption", StartTag::Plain, true, -1, false},
    {"figure", StartTag::Plain, true, -1, false},
    {"font", StartTag::Plain, false, 5, false, Foreign::FONT},
    {"footer", StartTag::Plain, true, -1, false},
    {"foreignobject", StartTag::Plain, false, -1, false, Foreign::SVG_INTEGRATION},
    {"form", StartTag::FullParser, false, -1, true},
    {"frame", StartTag::FullParser, false, -1, true},
    {"frameset", StartTag::FullParser, false, -1, true},
    {"h1", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"h2", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"h3", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"h4", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"h5", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"h6", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"head", StartTag::FullParser, false, -1, true, Foreign::BREAKS_OUT},
    {"header", StartTag::Plain, true, -1, false},
    {"hgroup", StartTag::Plain, true, -1, false},
    {"hr", StartTag::Plain, false, -1, false, Foreign::BREAKS_OUT},
    {"html", StartTag::FullParser, false, -1, true},
    {"i", StartTag::Plain, false, 6, false, Foreign::BREAKS_OUT},
    {"iframe", StartTag::RawText, false, -1, false},
    {"image", StartTag::FullParser, false, -1, true},
    {"img", StartTag::Plain, false, -1, false, Foreign::BREAKS_OUT},
    {"input", StartTag::FullParser, false, -1, true},
    {"isindex", StartTag::FullParser, false, -1, true},
    {"keygen", StartTag::FullParser, false, -1, true},
    {"label", StartTag::FullParser, false, -1, true},
    {"legend", StartTag::FullParser, false, -1, true},
    {"li", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"listing", StartTag::Pre, true, -1, false, Foreign::BREAKS_OUT},
    {"main", StartTag::Plain, true, -1, false},
    {"map", StartTag::Plain, true, -1, false},
    {"marquee", StartTag::FullParser, false, -1, true},
    {"math", StartTag::FullParser, false, -1, true, Foreign::MATH},
    {"menu", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"menuitem", StartTag::Plain, true, -1, false},
    {"meta", StartTag::Plain, false, -1, false, Foreign::BREAKS_OUT},
    {"meter", StartTag::FullParser, false, -1, true},
    {"mi", StartTag::Plain, false, -1, false, Foreign::MATH_INTEGRATION},
    {"mn", StartTag::Plain, false, -1, false, Foreign::MATH_INTEGRATION},
    {"mo", StartTag::Plain, false, -1, false, Foreign::MATH_INTEGRATION},
    {"ms", StartTag::Plain, false, -1, false, Foreign::MATH_INTEGRATION},
    {"mtext", StartTag::Plain, false, -1, false, Foreign::MATH_INTEGRATION},
    {"multicol", StartTag::Plain, true, -1, false},
    {"nav", StartTag::Plain, true, -1, false},
    {"nextid", StartTag::Plain, true, -1, false},
    {"nobr", StartTag::Plain, false, 7, false, Foreign::BREAKS_OUT},
    {"noembed", StartTag::RawText, false, -1, false},
    {"noframes", StartTag::RawText, false, -1, false},
    {"noscript", StartTag::Plain, true, -1, false},
    {"object", StartTag::FullParser, false, -1, true},
    {"ol", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"optgroup", StartTag::FullParser, false, -1, true},
    {"option", StartTag::FullParser, false, -1, true},
    {"output", StartTag::FullParser, false, -1, true},
    {"p", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT | Foreign::END_BREAKS_OUT},
    {"plaintext", StartTag::PlainText, false, -1, false},
    {"pre", StartTag::Pre, true, -1, false, Foreign::BREAKS_OUT},
    {"progress", StartTag::FullParser, false, -1, true},
    {"ruby", StartTag::Plain, false, -1, false, Foreign::BREAKS_OUT},
    {"s", StartTag::Plain, false, 8, false, Foreign::BREAKS_OUT},
    {"script", StartTag::Script, false, -1, false, Foreign::HTML_ONLY},
    {"search", StartTag::Plain, true, -1, false},
    {"section", StartTag::Plain, true, -1, false},
    {"select", StartTag::FullParser, false, -1, true},
    {"small", StartTag::Plain, false, 9, false, Foreign::BREAKS_OUT},
    {"spacer", StartTag::Plain, true, -1, false},
    {"span", StartTag::Plain, false, -1, false, Foreign::BREAKS_OUT},
    {"strike", StartTag::Plain, false, 10, false, Foreign::BREAKS_OUT},
    {"strong", StartTag::Plain, false, 11, false, Foreign::BREAKS_OUT},
    {"style", StartTag::Style, false, -1, false, Foreign::HTML_ONLY},
    {"sub", StartTag::Plain, false, -1, false, Foreign::BREAKS_OUT},
    {"summary", StartTag::Plain, true, -1, false},
    {"sup", StartTag::Plain, false, -1, false, Foreign::BREAKS_OUT},
    {"svg", StartTag::FullParser, false, -1, true, Foreign::SVG},
    {"table", StartTag::FullParser, false, -1, true, Foreign::BREAKS_OUT},
    {"tbody", StartTag::FullParser, false, -1, true},
    {"td", StartTag::FullParser, false, -1, true},
    {"template", StartTag::FullParser, false, -1, true},
    {"textarea", StartTag::TextArea, false, -1, false},
    {"tfoot", StartTag::FullParser, false, -1, true},
    {"th", StartTag::FullParser, false, -1, true},
    {"thead", StartTag::FullParser, false, -1, true},
    {"title", StartTag::RcData, false, -1, false, Foreign::SVG_INTEGRATION},
    {"tr", StartTag::FullParser, false, -1, true},
    {"tt", StartTag::Plain, false, 12, false, Foreign::BREAKS_OUT},
    {"u", StartTag::Plain, false, 13, false, Foreign::BREAKS_OUT},
    {"ul", StartTag::Plain, true, -1, false, Foreign::BREAKS_OUT},
    {"var", StartTag::Plain, false, -1, false, Foreign::BREAKS_OUT},
    {"video", StartTag::Plain, true, -1, false},
    {"xmp", StartTag::RawText, false, -1, false},
}};

// Checked at compile time: the entries must stay in ascending name order, so a new name must go
// where it sorts or the build fails. The shown lookup hashes and does not depend on the order. Of
// the numeric column, fourteen entries from "a" to "u" carry 0 to 13 in name order and every other
// entry carries -1. The fifth column is true for each FullParser name and for br.
static_assert(std::is_sorted(SPECIAL_TAGS.begin(), SPECIAL_TAGS.end(),
                             [](const TagName& a, const TagName& b) { return a.name < b.name; }));

// The length of "annotation-xml", the longest name. find_special rejects anything longer before
// packing, so a longer special name added to the table must raise this value or it is never found.
constexpr std::size_t LONGEST_SPECIAL_TAG = 14;

// The name packed into two words, with its length, so that a lookup is a few integer
// comparisons; names longer than the longest special one are never special.
struct PackedName {
    // The first eight lowered bytes of the name, with the first byte in the lowest position and
    // unused bytes zero.
    std::uint64_t lo = 0;
    // Bytes 8 to 13 of the name in its low six bytes, and the name's length in its top byte. With
    // at most 14 bytes, no name byte reaches the length byte.
    std::uint64_t hi = 0;
    // Keys are equal only when both words are, so two names that differ in length or in any
    // lowered byte never match.
    constexpr bool operator==(const PackedName&) const = default;
};

// Each byte passes through lower before packing, so keys match exactly when the lowered bytes and
// lengths match. For example, "br" packs to lo = 0x7262 ('b' is 0x62 in the low byte, 'r' is 0x72
// next) and hi = 2 << 56. Unused bytes are zero, so the length in hi is what keeps "br" apart from
// "br" followed by a zero byte.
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

// Both words are multiplied by odd 64-bit constants with wraparound and then combined. A change in
// any byte of the name or its length can reach the top bits, and the top eight bits give a slot
// from 0 to 255. TAG_SLOTS and the shift by 56 must therefore change together.
constexpr std::size_t slot_of(const PackedName& key) {
    return static_cast<std::size_t>(
        ((key.lo * 0x9E3779B97F4A7C15ull) ^ (key.hi * 0xC2B2AE3D27D4EB4Full)) >> 56);
}

// Packed once at compile time. TAG_KEYS[i] is the key of SPECIAL_TAGS[i], and find_special
// compares these keys instead of the names.
constexpr std::array<PackedName, SPECIAL_TAGS.size()> make_tag_keys() {
    std::array<PackedName, SPECIAL_TAGS.size()> keys{};
    for (std::size_t i = 0; i < SPECIAL_TAGS.size(); ++i) keys[i] = pack(SPECIAL_TAGS[i].name);
    return keys;
}
constexpr std::array<PackedName, SPECIAL_TAGS.size()> TAG_KEYS = make_tag_keys();

// An open-addressing table of SPECIAL_TAGS indices (0xFF for an empty slot).
constexpr std::array<std::uint8_t, TAG_SLOTS> make_tag_slots() {
    std::array<std::uint8_t, TAG_SLOTS> slots{};
    // Every slot starts as 0xFF, the empty mark. The indices 0 to 123 fit in a byte and never
    // equal it.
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

// Returns a pointer into the static table, valid for the life of the program, or nullptr. Empty
// names and names over 14 bytes return at once. Other names probe from their hash slot in the same
// order make_tag_slots used, so an entry moved along by collisions is reached before any empty
// slot. A miss ends at the first empty slot, because no inserted key lies past an empty slot on
// its own probe path.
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
