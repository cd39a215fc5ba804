/*
 * Maps a lower-case tag name to its Tag value and flags. It looks the name up by binary search in
 * a constant table sorted by name. A name not in the table gets OTHER_TAG: Tag::Other with no
 * flags. The tokenizer stores the result in each token, and the tree builder uses the flags to
 * decide several things: where its list-item walk stops (SPECIAL), what bounds a scope (SCOPE),
 * what generated end tags close (IMPLIED), which heading a heading end tag closes (HEADING), and
 * which tags end the build (OUTSIDE).
 */
#include "html_in_body_tags.hpp"

#include <algorithm>
#include <array>

namespace veldrune::html_strip::detail::in_body {
namespace {

// OUT includes SPECIAL, so every tag that leaves the body's rules also counts as special.
constexpr std::uint8_t SP = Flag::SPECIAL;
constexpr std::uint8_t FM = Flag::FORMATTING;
constexpr std::uint8_t OUT = Flag::OUTSIDE | Flag::SPECIAL;

// Tags whose handling depends on another insertion mode, on the form pointer, on
// foreign content or on the document's own elements leave the body's rules (OUTSIDE),
// as do obsolete ones that Gumbo still rewrites.
constexpr std::array<TagInfo, 110> TAGS = {{
    {"a", Tag::A, FM},
    {"address", Tag::Address, SP},
    {"applet", Tag::Applet, SP | Flag::SCOPE},
    {"area", Tag::Area, SP},
    {"article", Tag::Article, SP},
    {"aside", Tag::Aside, SP},
    {"b", Tag::B, FM},
    {"base", Tag::Base, SP},
    {"basefont", Tag::Basefont, SP},
    {"bgsound", Tag::Bgsound, SP},
    {"big", Tag::Big, FM},
    {"blockquote", Tag::Blockquote, SP},
    {"body", Tag::Body, OUT},
    {"br", Tag::Br, SP},
    {"button", Tag::Button, SP},
    {"caption", Tag::Caption, OUT},
    {"center", Tag::Center, SP},
    {"code", Tag::Code, FM},
    {"col", Tag::Col, OUT},
    {"colgroup", Tag::Colgroup, OUT},
    {"dd", Tag::Dd, SP | Flag::IMPLIED},
    {"details", Tag::Details, SP},
    {"dialog", Tag::Dialog, SP},
    {"dir", Tag::Dir, SP},
    {"div", Tag::Div, SP},
    {"dl", Tag::Dl, SP},
    {"dt", Tag::Dt, SP | Flag::IMPLIED},
    {"em", Tag::Em, FM},
    {"embed", Tag::Embed, SP},
    {"fieldset", Tag::Fieldset, SP},
    {"figcaption", Tag::Figcaption, SP},
    {"figure", Tag::Figure, SP},
    {"font", Tag::Font, FM},
    {"footer", Tag::Footer, SP},
    {"form", Tag::Form, OUT},
    {"frame", Tag::Frame, OUT},
    {"frameset", Tag::Frameset, OUT},
    {"h1", Tag::H1, SP | Flag::HEADING},
    {"h2", Tag::H2, SP | Flag::HEADING},
    {"h3", Tag::H3, SP | Flag::HEADING},
    {"h4", Tag::H4, SP | Flag::HEADING},
    {"h5", Tag::H5, SP | Flag::HEADING},
    {"h6", Tag::H6, SP | Flag::HEADING},
    {"head", Tag::Head, OUT},
    {"header", Tag::Header, SP},
    {"hgroup", Tag::Hgroup, SP},
    {"hr", Tag::Hr, SP},
    {"html", Tag::Html, OUT | Flag::SCOPE},
    {"i", Tag::I, FM},
    {"iframe", Tag::Iframe, SP},
    {"image", Tag::Image, OUT},
    {"img", Tag::Img, SP},
    {"input", Tag::Input, SP},
    {"isindex", Tag::Isindex, OUT},
    {"keygen", Tag::Keygen, SP},
    {"li", Tag::Li, SP | Flag::IMPLIED},
    {"link", Tag::Link, SP},
    {"listing", Tag::Listing, SP},
    {"main", Tag::Main, SP},
    {"marquee", Tag::Marquee, SP | Flag::SCOPE},
    {"math", Tag::Math, OUT},
    {"menu", Tag::Menu, SP},
    {"menuitem", Tag::Menuitem, OUT},
    {"meta", Tag::Meta, SP},
    {"nav", Tag::Nav, SP},
    {"nobr", Tag::Nobr, FM},
    {"noembed", Tag::Noembed, SP},
    {"noframes", Tag::Noframes, SP},
    {"noscript", Tag::Noscript, SP},
    {"object", Tag::Object, SP | Flag::SCOPE},
    {"ol", Tag::Ol, SP},
    {"optgroup", Tag::Optgroup, Flag::IMPLIED},
    {"option", Tag::Option, Flag::IMPLIED},
    {"p", Tag::P, SP | Flag::IMPLIED},
    {"param", Tag::Param, SP},
    {"plaintext", Tag::Plaintext, SP},
    {"pre", Tag::Pre, SP},
    {"rb", Tag::Rb, Flag::IMPLIED},
    {"rp", Tag::Rp, Flag::IMPLIED},
    {"rt", Tag::Rt, Flag::IMPLIED},
    {"rtc", Tag::Rtc, Flag::IMPLIED},
    {"ruby", Tag::Ruby, 0},
    {"s", Tag::S, FM},
    {"script", Tag::Script, SP},
    {"search", Tag::Search, SP},
    {"section", Tag::Section, SP},
    {"select", Tag::Select, OUT},
    {"small", Tag::Small, FM},
    {"source", Tag::Source, SP},
    {"strike", Tag::Strike, FM},
    {"strong", Tag::Strong, FM},
    {"style", Tag::Style, SP},
    {"summary", Tag::Summary, SP},
    {"svg", Tag::Svg, OUT},
    {"table", Tag::Table, OUT},
    {"tbody", Tag::Tbody, OUT},
    {"td", Tag::Td, OUT},
    {"template", Tag::Template, OUT},
    {"textarea", Tag::Textarea, SP},
    {"tfoot", Tag::Tfoot, OUT},
    {"th", Tag::Th, OUT},
    {"thead", Tag::Thead, OUT},
    {"title", Tag::Title, SP},
    {"tr", Tag::Tr, OUT},
    {"track", Tag::Track, SP},
    {"tt", Tag::Tt, FM},
    {"u", Tag::U, FM},
    {"ul", Tag::Ul, SP},
    {"wbr", Tag::Wbr, SP},
    {"xmp", Tag::Xmp, SP},
}};

// The table must stay sorted by name for lower_bound in info_of to work. An entry added out of
// order fails the build here instead of making lookups miss.
static_assert(std::is_sorted(TAGS.begin(), TAGS.end(),
                             [](const TagInfo& a, const TagInfo& b) { return a.name < b.name; }));

// The entry returned for every unlisted name, including an empty one.
const TagInfo OTHER_TAG{"", Tag::Other, 0};

}  // namespace

// lower_bound finds the first entry whose name is not less than the key, and a hit also needs an
// exact match. For "h7", lower_bound lands on "head", because '7' sorts before 'e'. The names
// differ, so OTHER_TAG is returned. An upper-case name never matches, which is why callers lower
// it first.
const TagInfo& info_of(std::string_view lowered) {
    const auto* it =
        std::lower_bound(TAGS.begin(), TAGS.end(), lowered,
                         [](const TagInfo& t, std::string_view name) { return t.name < name; });
    return it != TAGS.end() && it->name == lowered ? *it : OTHER_TAG;
}

}  // namespace veldrune::html_strip::detail::in_body
