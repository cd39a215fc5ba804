// The HTML reduction in one pass over the tokens. For content in which tree building only
// opens and closes elements, the text of the tree is the text of the character tokens in
// source order, so no tree is built: the tokenizer follows the HTML standard and writes
// each character straight into the collapsed text. Constructs under which tree building
// moves, drops or re-parents text (tables, foreign content, templates, select, forms,
// frameset, a block opened inside an active formatting element, and a few oddities) end
// the pass, and the caller hands the content to the full parser.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "html_chars.hpp"
#include "html_collapsing_writer.hpp"
#include "html_foreign.hpp"
#include "html_references.hpp"
#include "html_stages.hpp"
#include "html_tags.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::html_strip::detail {
namespace {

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
                if (foreign_.in_foreign()) out_.append_decoded(utf8::REPLACEMENT);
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
            const NamedMatch match = longest_named_reference(in_.substr(amp + 1));
            if (match.length == 0) return std::nullopt;
            pos_ = amp + 1 + match.length;
            return match.value;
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
        const NumericDigits digits = read_numeric_digits(in_, amp);
        if (digits.end == digits.first) return std::nullopt;
        std::size_t k = digits.end;
        if (at(k) == ';' && has(k)) ++k;
        pos_ = k;
        // The full parser wraps a number past 32 bits around instead of replacing it.
        if (digits.value > 0x10FFFF && !tokens_only_) needs_full_parser_ = true;
        const std::uint32_t cp = numeric_reference_character(digits.value);
        return std::string_view(scratch_.data(), utf8::encode(cp, scratch_.data()));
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
        const std::size_t end = comment_end(in_, k);
        if (end == std::string_view::npos) {
            to_end_of_input();
        } else {
            pos_ = end;
        }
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
        const TagName* special = nullptr;
        if (tokens_only_) {
            const std::string_view attributes(in_.data() + name_stop, after - name_stop);
            if (foreign_.nests_in_top(raw_name, attributes)) return true;
            special = find_special(raw_name);
            if (foreign_.start_tag(special, raw_name, attributes)) return true;
        } else {
            special = find_special(raw_name);
        }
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
        const TagName* special = find_special(raw_name);
        if (tokens_only_ && foreign_.end_tag(special, raw_name)) return true;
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
                out_.append_decoded(utf8::REPLACEMENT);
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
    std::array<char, 4> scratch_{};  // the UTF-8 of a numeric reference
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
