#pragma once
// The tag names that the in-body tree builder treats apart, and what it knows of each.

#include <cstdint>
#include <string_view>

namespace veldrune::html_strip::detail::in_body {

// The names that the body's rules treat apart; every other name is Tag::Other.
enum class Tag : std::uint8_t {
    Other,
    A,
    Address,
    Applet,
    Area,
    Article,
    Aside,
    B,
    Base,
    Basefont,
    Bgsound,
    Big,
    Blockquote,
    Body,
    Br,
    Button,
    Caption,
    Center,
    Code,
    Col,
    Colgroup,
    Dd,
    Details,
    Dialog,
    Dir,
    Div,
    Dl,
    Dt,
    Em,
    Embed,
    Fieldset,
    Figcaption,
    Figure,
    Font,
    Footer,
    Form,
    Frame,
    Frameset,
    H1,
    H2,
    H3,
    H4,
    H5,
    H6,
    Head,
    Header,
    Hgroup,
    Hr,
    Html,
    I,
    Iframe,
    Image,
    Img,
    Input,
    Isindex,
    Keygen,
    Li,
    Link,
    Listing,
    Main,
    Marquee,
    Math,
    Menu,
    Menuitem,
    Meta,
    Nav,
    Nobr,
    Noembed,
    Noframes,
    Noscript,
    Object,
    Ol,
    Optgroup,
    Option,
    P,
    Param,
    Plaintext,
    Pre,
    Rb,
    Rp,
    Rt,
    Rtc,
    Ruby,
    S,
    Script,
    Search,
    Section,
    Select,
    Small,
    Source,
    Strike,
    Strong,
    Style,
    Summary,
    Svg,
    Table,
    Tbody,
    Td,
    Template,
    Textarea,
    Tfoot,
    Th,
    Thead,
    Title,
    Tr,
    Track,
    Tt,
    U,
    Ul,
    Wbr,
    Xmp,
};

struct Flag {
    static constexpr std::uint8_t SPECIAL = 1 << 0;
    static constexpr std::uint8_t FORMATTING = 1 << 1;
    static constexpr std::uint8_t SCOPE = 1 << 2;    // bounds the default scope
    static constexpr std::uint8_t IMPLIED = 1 << 3;  // closed by generated end tags
    static constexpr std::uint8_t OUTSIDE = 1 << 4;  // leaves the body's rules
    static constexpr std::uint8_t HEADING = 1 << 5;
};

struct TagInfo {
    std::string_view name;
    Tag tag;
    std::uint8_t flags;
};

// The entry of a lower-case tag name; a name not listed is Tag::Other without flags.
const TagInfo& info_of(std::string_view lowered);

}  // namespace veldrune::html_strip::detail::in_body
