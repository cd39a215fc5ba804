#include "html_in_body.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "html_chars.hpp"
#include "html_references.hpp"
#include "html_stages.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::html_strip::detail {
namespace {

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

static_assert(std::is_sorted(TAGS.begin(), TAGS.end(),
                             [](const TagInfo& a, const TagInfo& b) { return a.name < b.name; }));

const TagInfo OTHER_TAG{"", Tag::Other, 0};

const TagInfo& info_of(std::string_view lowered) {
    const auto* it =
        std::lower_bound(TAGS.begin(), TAGS.end(), lowered,
                         [](const TagInfo& t, std::string_view name) { return t.name < name; });
    return it != TAGS.end() && it->name == lowered ? *it : OTHER_TAG;
}

struct Attribute {
    std::string name;
    std::string value;
    bool operator==(const Attribute&) const = default;
};

struct Token {
    std::string name;  // lower case
    Tag tag = Tag::Other;
    std::uint8_t flags = 0;
    std::vector<Attribute> attributes;
};

constexpr int NONE = -1;
constexpr int MARKER = -1;  // an entry of the list of active formatting elements

struct Node {
    bool is_text = false;
    Tag tag = Tag::Other;
    std::uint8_t flags = 0;
    std::string name;                   // elements
    std::vector<Attribute> attributes;  // formatting elements, for clones and Noah's Ark
    std::string text;                   // text nodes
    int parent = NONE;
    int first = NONE;
    int last = NONE;
    int prev = NONE;
    int next = NONE;
};

class Builder {
  public:
    Builder(std::string_view in, AdoptionRule rule) : in_(in), rule_(rule) {
        nodes_.reserve(64);
        const int html = new_element("html", Tag::Html, Flag::SCOPE | Flag::SPECIAL, {});
        const int body = new_element("body", Tag::Body, Flag::SPECIAL, {});
        append(html, body);
        root_ = html;
        open_ = {html, body};
    }

    // False when the content leaves the body's rules.
    bool run() {
        while (pos_ < in_.size() && !outside_) {
            switch (state_) {
                case State::Data:
                    data();
                    break;
                case State::PlainText:
                    kept_text(in_.size(), false, true);
                    break;
                case State::RcData:
                case State::RawText:
                case State::ScriptData:
                    raw_text();
                    break;
            }
        }
        return !outside_;
    }

    bool rules_differ() const { return rules_differ_; }

    std::string escaped_text() const {
        std::string out;
        out.reserve(in_.size());
        int n = nodes_[static_cast<std::size_t>(root_)].first;
        while (n != NONE) {
            const Node& node = nodes_[static_cast<std::size_t>(n)];
            if (node.is_text) append_escaped(out, node.text);
            if (!node.is_text && node.first != NONE) {
                n = node.first;
                continue;
            }
            while (n != root_ && nodes_[static_cast<std::size_t>(n)].next == NONE) {
                n = nodes_[static_cast<std::size_t>(n)].parent;
            }
            if (n == root_) break;
            n = nodes_[static_cast<std::size_t>(n)].next;
        }
        return out;
    }

  private:
    enum class State { Data, RcData, RawText, ScriptData, PlainText };

    char at(std::size_t k) const { return k < in_.size() ? in_[k] : '\0'; }
    bool has(std::size_t k) const { return k < in_.size(); }
    Node& node(int n) { return nodes_[static_cast<std::size_t>(n)]; }
    const Node& node(int n) const { return nodes_[static_cast<std::size_t>(n)]; }

    static void append_escaped(std::string& out, std::string_view text) {
        for (std::size_t k = 0; k < text.size(); ++k) {
            const char c = text[k];
            if (c == '&') {
                out += "&amp;";
            } else if (c == '<') {
                out += "&lt;";
            } else if (c == '>') {
                out += "&gt;";
            } else if (c == '\xC2' && k + 1 < text.size() && text[k + 1] == '\xA0') {
                out += "&nbsp;";
                ++k;
            } else {
                out += c;
            }
        }
    }

    // ---- tokenizer ----

    void data() {
        const std::size_t n = in_.size();
        std::size_t k = pos_;
        while (k < n && in_[k] != '<' && in_[k] != '&' && in_[k] != '\0') ++k;
        if (k != pos_) characters(in_.substr(pos_, k - pos_));
        pos_ = k;
        if (k == n) return;
        if (in_[k] == '\0') {
            // A null character token, which the body's rules ignore.
            skip_line_feed_ = false;
            ++pos_;
        } else if (in_[k] == '&') {
            text_reference(false);
        } else {
            tag_open();
        }
    }

    // A character reference in text at the "&" at pos_, or the "&" alone.
    void text_reference(bool kept_raw) {
        const std::size_t amp = pos_;
        const char c = at(amp + 1);
        std::string_view value;
        if (is_alnum(c)) {
            const NamedMatch match = longest_named_reference(in_.substr(amp + 1));
            if (match.length != 0) {
                pos_ = amp + 1 + match.length;
                value = match.value;
            }
        } else if (c == '#') {
            const NumericDigits digits = read_numeric_digits(in_, amp);
            if (digits.end != digits.first) {
                std::size_t k = digits.end;
                if (at(k) == ';') ++k;
                pos_ = k;
                const std::uint32_t cp = numeric_reference_character(digits.value);
                value = std::string_view(scratch_.data(), utf8::encode(cp, scratch_.data()));
            }
        }
        if (value.empty()) {
            ++pos_;
            value = "&";
        }
        if (kept_raw) {
            raw_characters(value);
        } else {
            characters(value);
        }
    }

    void skip_to_gt(std::size_t k) {
        const std::size_t gt = in_.find('>', k);
        pos_ = gt == std::string_view::npos ? in_.size() : gt + 1;
    }

    void comment(std::size_t k) {
        if (at(k) == '>' && has(k)) {
            pos_ = k + 1;
            return;
        }
        if (at(k) == '-' && at(k + 1) == '>' && has(k + 1)) {
            pos_ = k + 2;
            return;
        }
        for (std::size_t q = in_.find('>', k); q != std::string_view::npos;
             q = in_.find('>', q + 1)) {
            if (q >= k + 2 && in_[q - 1] == '-' && in_[q - 2] == '-') {
                pos_ = q + 1;
                return;
            }
            if (q >= k + 3 && in_[q - 1] == '!' && in_[q - 2] == '-' && in_[q - 3] == '-') {
                pos_ = q + 1;
                return;
            }
        }
        pos_ = in_.size();
    }

    void tag_open() {
        const std::size_t lt = pos_;
        if (!has(lt + 1)) {
            characters("<");
            pos_ = lt + 1;
            return;
        }
        const char c = in_[lt + 1];
        if (c == '!') {
            skip_line_feed_ = false;  // a comment or doctype token
            if (at(lt + 2) == '-' && at(lt + 3) == '-' && has(lt + 3)) {
                comment(lt + 4);
            } else {
                skip_to_gt(lt + 2);
            }
            return;
        }
        if (c == '?') {
            skip_line_feed_ = false;
            skip_to_gt(lt + 1);
            return;
        }
        if (c == '/') {
            const std::size_t k = lt + 2;
            if (!has(k)) {
                characters("</");
                pos_ = k;
            } else if (in_[k] == '>') {
                pos_ = k + 1;
            } else if (!is_alpha(in_[k])) {
                skip_line_feed_ = false;
                skip_to_gt(k);
            } else if (read_tag(k)) {
                skip_line_feed_ = false;
                end_tag();
            }
            return;
        }
        if (!is_alpha(c)) {
            characters("<");
            pos_ = lt + 1;
            return;
        }
        if (read_tag(lt + 1)) {
            skip_line_feed_ = false;
            start_tag();
        }
    }

    // Reads the tag whose name starts at k into token_, with pos_ after it; false when
    // the input ends inside it, which drops it.
    bool read_tag(std::size_t k) {
        const std::size_t n = in_.size();
        token_.name.clear();
        token_.attributes.clear();
        for (; k < n && !is_tag_space(in_[k]) && in_[k] != '/' && in_[k] != '>'; ++k) {
            if (in_[k] == '\0') {
                token_.name += utf8::REPLACEMENT;
            } else {
                token_.name += lower(in_[k]);
            }
        }
        const TagInfo& info = info_of(token_.name);
        token_.tag = info.tag;
        token_.flags = info.flags;
        const std::size_t end = read_attributes(k);
        if (end == std::string_view::npos) {
            pos_ = n;
            return false;
        }
        pos_ = end;
        return true;
    }

    // The attribute states from k; the position after the ">", or npos at the end of
    // the input.
    std::size_t read_attributes(std::size_t k) {
        enum class S { BeforeName, Name, AfterName, BeforeValue, Quoted, Unquoted, AfterQuoted };
        S s = S::BeforeName;
        const std::size_t n = in_.size();
        Attribute current;
        bool in_attribute = false;
        char quote = '\0';
        const auto finish_name = [&] {
            // A repeated name is dropped with its value.
            duplicate_ = std::any_of(token_.attributes.begin(), token_.attributes.end(),
                                     [&](const Attribute& a) { return a.name == current.name; });
        };
        const auto commit = [&] {
            if (in_attribute && !duplicate_) token_.attributes.push_back(current);
            in_attribute = false;
            current = {};
        };
        const auto start = [&] {
            commit();
            in_attribute = true;
        };
        const auto append_char = [&](std::string& to, char c) {
            if (c == '\0') {
                to += utf8::REPLACEMENT;
            } else {
                to += c;
            }
        };
        for (; k < n; ++k) {
            const char c = in_[k];
            switch (s) {
                case S::BeforeName:
                    if (is_tag_space(c)) break;
                    if (c == '/') {
                        if (at(k + 1) == '>' && has(k + 1)) {
                            commit();
                            return k + 2;
                        }
                        break;  // the self-closing state hands anything else back here
                    }
                    if (c == '>') {
                        commit();
                        return k + 1;
                    }
                    start();
                    append_char(current.name, lower(c));
                    s = S::Name;
                    break;
                case S::Name:
                    if (is_tag_space(c) || c == '/' || c == '>') {
                        finish_name();
                        s = S::AfterName;
                        --k;
                    } else if (c == '=') {
                        finish_name();
                        s = S::BeforeValue;
                    } else {
                        append_char(current.name, lower(c));
                    }
                    break;
                case S::AfterName:
                    if (is_tag_space(c)) break;
                    if (c == '/') {
                        s = S::BeforeName;
                        --k;
                    } else if (c == '=') {
                        s = S::BeforeValue;
                    } else if (c == '>') {
                        commit();
                        return k + 1;
                    } else {
                        start();
                        append_char(current.name, lower(c));
                        s = S::Name;
                    }
                    break;
                case S::BeforeValue:
                    if (is_tag_space(c)) break;
                    if (c == '"' || c == '\'') {
                        quote = c;
                        s = S::Quoted;
                    } else if (c == '>') {
                        commit();
                        return k + 1;
                    } else {
                        s = S::Unquoted;
                        --k;
                    }
                    break;
                case S::Quoted:
                    if (c == quote) {
                        s = S::AfterQuoted;
                    } else if (c == '&') {
                        k = attribute_reference(k, current.value);
                    } else {
                        append_char(current.value, c);
                    }
                    break;
                case S::Unquoted:
                    if (is_tag_space(c)) {
                        s = S::BeforeName;
                    } else if (c == '&') {
                        k = attribute_reference(k, current.value);
                    } else if (c == '>') {
                        commit();
                        return k + 1;
                    } else {
                        append_char(current.value, c);
                    }
                    break;
                case S::AfterQuoted:
                    s = S::BeforeName;
                    if (!is_tag_space(c)) --k;
                    break;
            }
        }
        return std::string_view::npos;
    }

    // A reference in an attribute value at the "&" at amp; returns the position of its
    // last character.
    std::size_t attribute_reference(std::size_t amp, std::string& to) {
        const char c = at(amp + 1);
        if (is_alnum(c)) {
            const NamedMatch match = longest_named_reference(in_.substr(amp + 1));
            if (match.length != 0) {
                const std::size_t after = amp + 1 + match.length;
                const char next = at(after);
                // Without its ";", a name followed by "=" or a letter or digit is text.
                if (in_[after - 1] == ';' || !(next == '=' || is_alnum(next)) || !has(after)) {
                    to += match.value;
                    return after - 1;
                }
            }
        } else if (c == '#') {
            const NumericDigits digits = read_numeric_digits(in_, amp);
            if (digits.end != digits.first) {
                std::size_t k = digits.end;
                if (at(k) == ';' && has(k)) ++k;
                utf8::append(to, numeric_reference_character(digits.value));
                return k - 1;
            }
        }
        to += '&';
        return amp;
    }

    // The text of a raw-text, RCDATA or script element up to its end tag.
    void raw_text() {
        const std::size_t n = in_.size();
        std::size_t k = pos_;
        std::size_t stop = n;
        while (true) {
            const std::size_t lt = in_.find('<', k);
            if (lt == std::string_view::npos) break;
            if (state_ == State::ScriptData && at(lt + 1) == '!' && at(lt + 2) == '-' &&
                at(lt + 3) == '-' && has(lt + 3)) {
                // The script's escape states are not followed here.
                outside_ = true;
                return;
            }
            if (at(lt + 1) == '/' && ends_element(lt + 2)) {
                stop = lt;
                break;
            }
            k = lt + 1;
        }
        kept_text(stop, state_ == State::RcData, false);
        skip_line_feed_ = false;
        if (stop == n) {
            pop();  // the end of the input closes the element
            state_ = State::Data;
            return;
        }
        if (read_tag(stop + 2)) pop();
        state_ = State::Data;
    }

    bool ends_element(std::size_t k) const {
        const std::string_view name = node(open_.back()).name;
        if (k + name.size() >= in_.size()) return false;
        for (std::size_t j = 0; j < name.size(); ++j) {
            if (lower(in_[k + j]) != name[j]) return false;
        }
        const char next = in_[k + name.size()];
        return is_tag_space(next) || next == '/' || next == '>';
    }

    // Text from pos_ to stop with null characters as U+FFFD (and references when asked);
    // in the body's rules when `body` (PLAINTEXT), else into the current node.
    void kept_text(std::size_t stop, bool references, bool body) {
        while (pos_ < stop) {
            std::size_t k = pos_;
            while (k < stop && in_[k] != '\0' && !(references && in_[k] == '&')) ++k;
            const std::string_view run = in_.substr(pos_, k - pos_);
            if (!run.empty()) body ? characters(run) : raw_characters(run);
            pos_ = k;
            if (k == stop) break;
            if (in_[k] == '\0') {
                body ? characters(utf8::REPLACEMENT) : raw_characters(utf8::REPLACEMENT);
                ++pos_;
            } else {
                text_reference(true);
            }
        }
        pos_ = stop;
    }

    // ---- tree building ----

    int new_element(std::string_view name, Tag tag, std::uint8_t flags,
                    std::vector<Attribute> attributes) {
        Node n;
        n.tag = tag;
        n.flags = flags;
        n.name = name;
        if ((flags & Flag::FORMATTING) != 0) n.attributes = std::move(attributes);
        nodes_.push_back(std::move(n));
        return static_cast<int>(nodes_.size() - 1);
    }

    int clone(int element) {
        const Node& e = node(element);
        const std::string name = e.name;
        return new_element(name, e.tag, e.flags, e.attributes);
    }

    void detach(int child) {
        Node& c = node(child);
        if (c.parent == NONE) return;
        Node& p = node(c.parent);
        if (c.prev != NONE) {
            node(c.prev).next = c.next;
        } else {
            p.first = c.next;
        }
        if (c.next != NONE) {
            node(c.next).prev = c.prev;
        } else {
            p.last = c.prev;
        }
        c.parent = c.prev = c.next = NONE;
    }

    void append(int parent, int child) {
        detach(child);
        Node& p = node(parent);
        Node& c = node(child);
        c.parent = parent;
        c.prev = p.last;
        if (p.last != NONE) {
            node(p.last).next = child;
        } else {
            p.first = child;
        }
        p.last = child;
    }

    void move_children(int from, int to) {
        while (node(from).first != NONE) append(to, node(from).first);
    }

    int current() const { return open_.back(); }

    void insert_text(std::string_view text) {
        const int parent = current();
        const int last = node(parent).last;
        if (last != NONE && node(last).is_text) {
            node(last).text.append(text);
            return;
        }
        Node t;
        t.is_text = true;
        t.text = text;
        nodes_.push_back(std::move(t));
        append(parent, static_cast<int>(nodes_.size() - 1));
    }

    // Character tokens in the body's rules.
    void characters(std::string_view text) {
        if (skip_line_feed_) {
            skip_line_feed_ = false;
            if (text.starts_with('\n')) text.remove_prefix(1);
            if (text.empty()) return;
        }
        reconstruct();
        insert_text(text);
    }

    // Character tokens of a raw-text or RCDATA element; script and style text is dropped.
    void raw_characters(std::string_view text) {
        if (skip_line_feed_) {
            skip_line_feed_ = false;
            if (text.starts_with('\n')) text.remove_prefix(1);
            if (text.empty()) return;
        }
        const Tag tag = node(current()).tag;
        if (tag == Tag::Script || tag == Tag::Style) return;
        insert_text(text);
    }

    int insert_element(const Token& t) {
        const int e = new_element(t.name, t.tag, t.flags, t.attributes);
        append(current(), e);
        open_.push_back(e);
        return e;
    }

    void pop() {
        if (open_.size() > 2) open_.pop_back();
    }

    void insert_void(const Token& t) {
        insert_element(t);
        pop();
    }

    int stack_index(int element) const {
        for (std::size_t i = open_.size(); i-- > 0;) {
            if (open_[i] == element) return static_cast<int>(i);
        }
        return NONE;
    }

    int list_index(int element) const {
        for (std::size_t i = active_.size(); i-- > 0;) {
            if (active_[i] == element) return static_cast<int>(i);
        }
        return NONE;
    }

    enum class Scope { Default, ListItem, Button };

    bool bounds(const Node& n, Scope scope) const {
        if ((n.flags & Flag::SCOPE) != 0) return true;
        if (scope == Scope::ListItem) return n.tag == Tag::Ol || n.tag == Tag::Ul;
        if (scope == Scope::Button) return n.tag == Tag::Button;
        return false;
    }

    // Whether an element named so (or, for Tag::H1, any heading) is in scope.
    bool in_scope(std::string_view name, Scope scope = Scope::Default) const {
        for (std::size_t i = open_.size(); i-- > 0;) {
            const Node& n = node(open_[i]);
            if (n.name == name) return true;
            if (bounds(n, scope)) return false;
        }
        return false;
    }

    bool heading_in_scope() const {
        for (std::size_t i = open_.size(); i-- > 0;) {
            const Node& n = node(open_[i]);
            if ((n.flags & Flag::HEADING) != 0) return true;
            if (bounds(n, Scope::Default)) return false;
        }
        return false;
    }

    bool element_in_scope(int element) const {
        for (std::size_t i = open_.size(); i-- > 0;) {
            const Node& n = node(open_[i]);
            if (open_[i] == element) return true;
            if (bounds(n, Scope::Default)) return false;
        }
        return false;
    }

    void generate_implied_end_tags(std::string_view except = {}) {
        while (open_.size() > 2) {
            const Node& n = node(current());
            if ((n.flags & Flag::IMPLIED) == 0 || n.name == except) return;
            pop();
        }
    }

    void pop_until(std::string_view name) {
        while (open_.size() > 2) {
            const bool found = node(current()).name == name;
            pop();
            if (found) return;
        }
    }

    void close_p() {
        generate_implied_end_tags("p");
        pop_until("p");
    }

    void close_p_in_button_scope() {
        if (in_scope("p", Scope::Button)) close_p();
    }

    void push_formatting(int element) {
        // Noah's Ark: at most three equal elements after the last marker.
        int equal = 0;
        int earliest = NONE;
        const Node& e = node(element);
        for (std::size_t i = active_.size(); i-- > 0;) {
            if (active_[i] == MARKER) break;
            const Node& other = node(active_[i]);
            if (other.name == e.name && same_attributes(other.attributes, e.attributes)) {
                ++equal;
                earliest = static_cast<int>(i);
            }
        }
        if (equal >= 3) active_.erase(active_.begin() + earliest);
        active_.push_back(element);
    }

    static bool same_attributes(const std::vector<Attribute>& a, const std::vector<Attribute>& b) {
        if (a.size() != b.size()) return false;
        return std::all_of(a.begin(), a.end(), [&](const Attribute& x) {
            return std::find(b.begin(), b.end(), x) != b.end();
        });
    }

    void reconstruct() {
        if (active_.empty()) return;
        const auto open = [&](int entry) { return entry == MARKER || stack_index(entry) != NONE; };
        if (open(active_.back())) return;
        std::size_t i = active_.size() - 1;
        while (i > 0 && !open(active_[i - 1])) --i;
        for (; i < active_.size(); ++i) {
            const int e = clone(active_[i]);
            append(current(), e);
            open_.push_back(e);
            active_[i] = e;
        }
    }

    void clear_to_last_marker() {
        while (!active_.empty()) {
            const int entry = active_.back();
            active_.pop_back();
            if (entry == MARKER) return;
        }
    }

    void any_other_end_tag(std::string_view name) {
        for (std::size_t i = open_.size(); i-- > 2;) {
            const Node& n = node(open_[i]);
            if (rule_ == AdoptionRule::Gumbo && n.tag == Tag::Other && n.name != name &&
                info_of(name).tag == Tag::Other) {
                // Gumbo may take the end tag of one name it does not know for that of
                // another; such content is not compared.
                outside_ = true;
                return;
            }
            if (n.name == name) {
                generate_implied_end_tags(name);
                while (open_.size() > i) open_.pop_back();
                return;
            }
            if ((n.flags & Flag::SPECIAL) != 0) return;
        }
    }

    void adoption_agency(std::string_view subject) {
        const int cur = current();
        if (node(cur).name == subject && list_index(cur) == NONE) {
            pop();
            return;
        }
        for (int outer = 0; outer < 8; ++outer) {
            int formatting = NONE;
            for (std::size_t i = active_.size(); i-- > 0;) {
                if (active_[i] == MARKER) break;
                if (node(active_[i]).name == subject) {
                    formatting = active_[i];
                    break;
                }
            }
            if (formatting == NONE) {
                any_other_end_tag(subject);
                return;
            }
            const int f_stack = stack_index(formatting);
            if (f_stack == NONE) {
                active_.erase(active_.begin() + list_index(formatting));
                return;
            }
            if (!element_in_scope(formatting)) return;
            int furthest = NONE;
            int furthest_index = NONE;
            for (std::size_t i = static_cast<std::size_t>(f_stack) + 1; i < open_.size(); ++i) {
                if ((node(open_[i]).flags & Flag::SPECIAL) != 0) {
                    furthest = open_[i];
                    furthest_index = static_cast<int>(i);
                    break;
                }
            }
            if (furthest == NONE) {
                while (open_.size() > static_cast<std::size_t>(f_stack)) open_.pop_back();
                active_.erase(active_.begin() + list_index(formatting));
                return;
            }
            const int common_ancestor = open_[static_cast<std::size_t>(f_stack) - 1];
            int bookmark = list_index(formatting);
            int node_index = furthest_index;
            int last = furthest;
            for (int inner = 1;; ++inner) {
                --node_index;  // the element above, also after a removal below
                const int n = open_[static_cast<std::size_t>(node_index)];
                if (n == formatting) break;
                int entry = list_index(n);
                if (inner > 3 && entry != NONE) {
                    rules_differ_ = true;
                    active_.erase(active_.begin() + entry);
                    if (entry < bookmark) --bookmark;
                    // Gumbo leaves it on the stack.
                    if (rule_ == AdoptionRule::Gumbo) continue;
                    entry = NONE;
                }
                if (entry == NONE) {
                    open_.erase(open_.begin() + node_index);
                    continue;
                }
                const int copy = clone(n);
                active_[static_cast<std::size_t>(entry)] = copy;
                open_[static_cast<std::size_t>(node_index)] = copy;
                if (last == furthest) bookmark = entry + 1;
                append(copy, last);
                last = copy;
            }
            append(common_ancestor, last);
            const int copy = clone(formatting);
            move_children(furthest, copy);
            append(furthest, copy);
            const int f_entry = list_index(formatting);
            active_.erase(active_.begin() + f_entry);
            if (f_entry < bookmark) --bookmark;
            active_.insert(active_.begin() + bookmark, copy);
            open_.erase(open_.begin() + stack_index(formatting));
            open_.insert(open_.begin() + stack_index(furthest) + 1, copy);
        }
    }

    // Names that Gumbo does not treat as the current rules do, apart from the adoption
    // agency: under its rule such content is not compared.
    bool newer_than_gumbo(Tag tag) const {
        return rule_ == AdoptionRule::Gumbo &&
               (tag == Tag::Main || tag == Tag::Search || tag == Tag::Dialog);
    }

    void start_tag() {
        const Token& t = token_;
        if ((t.flags & Flag::OUTSIDE) != 0 || newer_than_gumbo(t.tag)) {
            outside_ = true;
            return;
        }
        switch (t.tag) {
            case Tag::Base:
            case Tag::Basefont:
            case Tag::Bgsound:
            case Tag::Link:
            case Tag::Meta:
            case Tag::Param:
            case Tag::Source:
            case Tag::Track:
                insert_void(t);
                return;
            case Tag::Noframes:
            case Tag::Style:
            case Tag::Iframe:
            case Tag::Noembed:
                insert_element(t);
                state_ = State::RawText;
                return;
            case Tag::Script:
                insert_element(t);
                state_ = State::ScriptData;
                return;
            case Tag::Title:
                insert_element(t);
                state_ = State::RcData;
                return;
            case Tag::Address:
            case Tag::Article:
            case Tag::Aside:
            case Tag::Blockquote:
            case Tag::Center:
            case Tag::Details:
            case Tag::Dialog:
            case Tag::Dir:
            case Tag::Div:
            case Tag::Dl:
            case Tag::Fieldset:
            case Tag::Figcaption:
            case Tag::Figure:
            case Tag::Footer:
            case Tag::Header:
            case Tag::Hgroup:
            case Tag::Main:
            case Tag::Menu:
            case Tag::Nav:
            case Tag::Ol:
            case Tag::P:
            case Tag::Search:
            case Tag::Section:
            case Tag::Summary:
            case Tag::Ul:
                close_p_in_button_scope();
                insert_element(t);
                return;
            case Tag::H1:
            case Tag::H2:
            case Tag::H3:
            case Tag::H4:
            case Tag::H5:
            case Tag::H6:
                close_p_in_button_scope();
                if ((node(current()).flags & Flag::HEADING) != 0) pop();
                insert_element(t);
                return;
            case Tag::Pre:
            case Tag::Listing:
                close_p_in_button_scope();
                insert_element(t);
                skip_line_feed_ = true;
                return;
            case Tag::Li:
            case Tag::Dd:
            case Tag::Dt:
                list_item(t);
                return;
            case Tag::Plaintext:
                close_p_in_button_scope();
                insert_element(t);
                state_ = State::PlainText;
                return;
            case Tag::Button:
                if (in_scope("button")) {
                    generate_implied_end_tags();
                    pop_until("button");
                }
                reconstruct();
                insert_element(t);
                return;
            case Tag::A:
                for (std::size_t i = active_.size(); i-- > 0;) {
                    if (active_[i] == MARKER) break;
                    const int a = active_[i];
                    if (node(a).tag != Tag::A) continue;
                    adoption_agency("a");
                    if (const int e = list_index(a); e != NONE) active_.erase(active_.begin() + e);
                    if (const int s = stack_index(a); s != NONE) open_.erase(open_.begin() + s);
                    break;
                }
                reconstruct();
                push_formatting(insert_element(token_));
                return;
            case Tag::Nobr:
                reconstruct();
                if (in_scope("nobr")) {
                    adoption_agency("nobr");
                    reconstruct();
                }
                push_formatting(insert_element(token_));
                return;
            case Tag::B:
            case Tag::Big:
            case Tag::Code:
            case Tag::Em:
            case Tag::Font:
            case Tag::I:
            case Tag::S:
            case Tag::Small:
            case Tag::Strike:
            case Tag::Strong:
            case Tag::Tt:
            case Tag::U:
                reconstruct();
                push_formatting(insert_element(t));
                return;
            case Tag::Applet:
            case Tag::Marquee:
            case Tag::Object:
                reconstruct();
                insert_element(t);
                active_.push_back(MARKER);
                return;
            case Tag::Area:
            case Tag::Br:
            case Tag::Embed:
            case Tag::Img:
            case Tag::Keygen:
            case Tag::Wbr:
            case Tag::Input:
                reconstruct();
                insert_void(t);
                return;
            case Tag::Hr:
                close_p_in_button_scope();
                insert_void(t);
                return;
            case Tag::Textarea:
                insert_element(t);
                skip_line_feed_ = true;
                state_ = State::RcData;
                return;
            case Tag::Xmp:
                close_p_in_button_scope();
                reconstruct();
                insert_element(t);
                state_ = State::RawText;
                return;
            case Tag::Optgroup:
            case Tag::Option:
                if (node(current()).tag == Tag::Option) pop();
                reconstruct();
                insert_element(t);
                return;
            case Tag::Rb:
            case Tag::Rtc:
                if (in_scope("ruby")) generate_implied_end_tags();
                insert_element(t);
                return;
            case Tag::Rp:
            case Tag::Rt:
                if (in_scope("ruby")) generate_implied_end_tags("rtc");
                insert_element(t);
                return;
            default:
                reconstruct();
                insert_element(t);
                return;
        }
    }

    void list_item(const Token& t) {
        for (std::size_t i = open_.size(); i-- > 2;) {
            const Node& n = node(open_[i]);
            const bool match =
                t.tag == Tag::Li ? n.tag == Tag::Li : (n.tag == Tag::Dd || n.tag == Tag::Dt);
            if (match) {
                const std::string name = n.name;
                generate_implied_end_tags(name);
                pop_until(name);
                break;
            }
            if ((n.flags & Flag::SPECIAL) != 0 && n.tag != Tag::Address && n.tag != Tag::Div &&
                n.tag != Tag::P) {
                break;
            }
        }
        close_p_in_button_scope();
        insert_element(t);
    }

    void end_tag() {
        const Token& t = token_;
        if ((t.flags & Flag::OUTSIDE) != 0 || newer_than_gumbo(t.tag)) {
            outside_ = true;
            return;
        }
        switch (t.tag) {
            case Tag::Address:
            case Tag::Article:
            case Tag::Aside:
            case Tag::Blockquote:
            case Tag::Button:
            case Tag::Center:
            case Tag::Details:
            case Tag::Dialog:
            case Tag::Dir:
            case Tag::Div:
            case Tag::Dl:
            case Tag::Fieldset:
            case Tag::Figcaption:
            case Tag::Figure:
            case Tag::Footer:
            case Tag::Header:
            case Tag::Hgroup:
            case Tag::Listing:
            case Tag::Main:
            case Tag::Menu:
            case Tag::Nav:
            case Tag::Ol:
            case Tag::Pre:
            case Tag::Search:
            case Tag::Section:
            case Tag::Summary:
            case Tag::Ul:
                if (!in_scope(t.name)) return;
                generate_implied_end_tags();
                pop_until(t.name);
                return;
            case Tag::P:
                if (!in_scope("p", Scope::Button)) {
                    Token p;
                    p.name = "p";
                    p.tag = Tag::P;
                    p.flags = Flag::SPECIAL | Flag::IMPLIED;
                    insert_element(p);
                }
                close_p();
                return;
            case Tag::Li:
                if (!in_scope("li", Scope::ListItem)) return;
                generate_implied_end_tags("li");
                pop_until("li");
                return;
            case Tag::Dd:
            case Tag::Dt:
                if (!in_scope(t.name)) return;
                generate_implied_end_tags(t.name);
                pop_until(t.name);
                return;
            case Tag::H1:
            case Tag::H2:
            case Tag::H3:
            case Tag::H4:
            case Tag::H5:
            case Tag::H6:
                if (!heading_in_scope()) return;
                generate_implied_end_tags();
                while (open_.size() > 2) {
                    const bool heading = (node(current()).flags & Flag::HEADING) != 0;
                    pop();
                    if (heading) return;
                }
                return;
            case Tag::A:
            case Tag::B:
            case Tag::Big:
            case Tag::Code:
            case Tag::Em:
            case Tag::Font:
            case Tag::I:
            case Tag::Nobr:
            case Tag::S:
            case Tag::Small:
            case Tag::Strike:
            case Tag::Strong:
            case Tag::Tt:
            case Tag::U: {
                const std::string name = t.name;
                adoption_agency(name);
                return;
            }
            case Tag::Applet:
            case Tag::Marquee:
            case Tag::Object:
                if (!in_scope(t.name)) return;
                generate_implied_end_tags();
                pop_until(t.name);
                clear_to_last_marker();
                return;
            case Tag::Br: {
                Token br;
                br.name = "br";
                br.tag = Tag::Br;
                br.flags = Flag::SPECIAL;
                reconstruct();
                insert_void(br);
                return;
            }
            default: {
                const std::string name = t.name;
                any_other_end_tag(name);
                return;
            }
        }
    }

    std::string_view in_;
    AdoptionRule rule_;
    std::size_t pos_ = 0;
    State state_ = State::Data;
    bool skip_line_feed_ = false;
    bool outside_ = false;
    bool rules_differ_ = false;
    bool duplicate_ = false;
    std::array<char, 4> scratch_{};
    Token token_;
    std::vector<Node> nodes_;
    int root_ = NONE;
    std::vector<int> open_;
    std::vector<int> active_;
};

// A carriage return, alone or before a line feed, is one line feed before tokenizing.
std::string_view normalized_newlines(std::string_view html, std::string& buffer) {
    if (html.find('\r') == std::string_view::npos) return html;
    buffer.reserve(html.size());
    for (std::size_t k = 0; k < html.size(); ++k) {
        if (html[k] != '\r') {
            buffer += html[k];
            continue;
        }
        buffer += '\n';
        if (k + 1 < html.size() && html[k + 1] == '\n') ++k;
    }
    return buffer;
}

}  // namespace

std::optional<InBodyText> build_in_body(std::string_view marked, AdoptionRule rule) {
    // Stage 1 adds at most one line feed per "<".
    if (marked.size() > FULL_PARSER_MAX_BYTES + FULL_PARSER_MAX_TAGS) return std::nullopt;
    if (static_cast<std::size_t>(std::count(marked.begin(), marked.end(), '<')) >
        FULL_PARSER_MAX_TAGS) {
        return std::nullopt;
    }
    if (!utf8::valid(marked)) return std::nullopt;
    std::string buffer;
    Builder builder(normalized_newlines(marked, buffer), rule);
    if (!builder.run()) return std::nullopt;
    return InBodyText{builder.escaped_text(), builder.rules_differ()};
}

std::optional<std::string> sanitize_with_current_adoption(std::string_view marked) {
    if (auto built = build_in_body(marked, AdoptionRule::Current); built && built->rules_differ) {
        return std::move(built->escaped);
    }
    return sanitize_to_text(marked);
}

}  // namespace veldrune::html_strip::detail
