/*
 * Reads the body's content in one forward pass with a single position. It hands text runs, start
 * tags, end tags and ignored tokens to the TreeBuilder as they complete. The state returned by the
 * builder for each start tag picks how the next content is read: as markup, as raw text up to a
 * named end tag, or as plain text to the end. Character references in text and in attribute values
 * are decoded with the shared reference helpers. Reading stops early when the builder reports
 * content outside the body's rules or a script holds "<!--", and tokenize then returns false.
 */
#include "html_in_body_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "html_chars.hpp"
#include "html_in_body_builder.hpp"
#include "html_references.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::html_strip::detail::in_body {
namespace {

class Tokenizer {
  public:
    Tokenizer(std::string_view in, TreeBuilder& builder) : in_(in), builder_(builder) {}

    // Each state handler moves pos_ forward. The loop ends at the end of the input or when
    // stopped, and the return value tells whether the whole input was read.
    bool run() {
        while (pos_ < in_.size() && !stopped()) {
            switch (state_) {
                case TokenizerState::Data:
                    data();
                    break;
                case TokenizerState::PlainText:
                    kept_text(in_.size(), false, true);
                    break;
                case TokenizerState::RcData:
                case TokenizerState::RawText:
                case TokenizerState::ScriptData:
                    raw_text();
                    break;
            }
        }
        return !stopped();
    }

  private:
    bool stopped() const { return unsupported_ || builder_.outside(); }
    char at(std::size_t k) const { return k < in_.size() ? in_[k] : '\0'; }
    bool has(std::size_t k) const { return k < in_.size(); }

    // Text up to the next "<", "&" or null goes to the builder as one characters call. The
    // character that ends the run is then handled on its own.
    void data() {
        const std::size_t n = in_.size();
        std::size_t k = pos_;
        while (k < n && in_[k] != '<' && in_[k] != '&' && in_[k] != '\0') ++k;
        if (k != pos_) builder_.characters(in_.substr(pos_, k - pos_));
        pos_ = k;
        if (k == n) return;
        if (in_[k] == '\0') {
            builder_.ignored_token();  // a null character
            ++pos_;
        } else if (in_[k] == '&') {
            text_reference(false);
        } else {
            tag_open();
        }
    }

    // A character reference in text at the "&" at pos_, or the "&" alone.
    void text_reference(bool kept_raw) {
        // A named reference takes the longest known name even without a ";". A numeric one needs
        // at least one digit, with its ";" optional. Anything else emits just "&" and consumes
        // only that byte, so "&zz" gives "&" and then "zz" as text.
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
                // scratch_ holds the four bytes of the longest UTF-8 encoding. value points into
                // it and is handed to the builder before any other reference can overwrite it.
                value = std::string_view(scratch_.data(), utf8::encode(cp, scratch_.data()));
            }
        }
        if (value.empty()) {
            ++pos_;
            value = "&";
        }
        if (kept_raw) {
            builder_.raw_characters(value);
        } else {
            builder_.characters(value);
        }
    }

    // With no ">" left, the rest of the input is skipped.
    void skip_to_gt(std::size_t k) {
        const std::size_t gt = in_.find('>', k);
        pos_ = gt == std::string_view::npos ? in_.size() : gt + 1;
    }

    void comment(std::size_t k) {
        const std::size_t end = comment_end(in_, k);
        pos_ = end == std::string_view::npos ? in_.size() : end;
    }

    void tag_open() {
        const std::size_t lt = pos_;
        if (!has(lt + 1)) {
            builder_.characters("<");
            pos_ = lt + 1;
            return;
        }
        const char c = in_[lt + 1];
        if (c == '!') {
            builder_.ignored_token();  // a comment or doctype
            // "<!--" starts a comment after the two dashes. Any other "<!" (a doctype, say) runs
            // to the next ">".
            if (at(lt + 2) == '-' && at(lt + 3) == '-' && has(lt + 3)) {
                comment(lt + 4);
            } else {
                skip_to_gt(lt + 2);
            }
            return;
        }
        if (c == '?') {
            builder_.ignored_token();  // a bogus comment
            skip_to_gt(lt + 1);
            return;
        }
        if (c == '/') {
            const std::size_t k = lt + 2;
            if (!has(k)) {
                builder_.characters("</");
                pos_ = k;
            } else if (in_[k] == '>') {
                pos_ = k + 1;
            } else if (!is_alpha(in_[k])) {
                builder_.ignored_token();  // a bogus comment
                skip_to_gt(k);
            } else if (read_tag(k)) {
                builder_.end_tag(token_);
            }
            return;
        }
        // A "<" not followed by a letter, as in "a < b", is text. Only the "<" is emitted, and
        // data() rescans from the next byte.
        if (!is_alpha(c)) {
            builder_.characters("<");
            pos_ = lt + 1;
            return;
        }
        if (read_tag(lt + 1)) {
            state_ = builder_.start_tag(token_);
            if (state_ != TokenizerState::Data) raw_element_ = token_.name;
        }
    }

    // Reads the tag whose name starts at k into token_, with pos_ after it; false when
    // the input ends inside it, which drops it.
    bool read_tag(std::size_t k) {
        // The name runs to a space, "/" or ">". It is lower-cased, with nulls replaced, and its
        // flags are looked up before the attributes are read. If the input ends inside the tag,
        // pos_ moves to the end and the tag is dropped.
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
        // Follows the attribute states of HTML tokenization. Each attribute is committed when the
        // next one starts or when ">" is reached, and only if its name did not repeat an earlier
        // one. So `<a href=x href=y>` keeps href=x.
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
                        // "/>" ends the tag, and its self-closing mark has no effect. A "/" not
                        // followed by ">" is passed over like a space.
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
                        // Stepping k back makes the loop reread this character in the AfterName
                        // state.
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
                        // attribute_reference returns the last byte it used, so the loop's ++k
                        // resumes just after the reference.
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
                    // A non-space right after a closing quote is reread as the start of a new
                    // name, so `a="1"b="2"` gives two attributes.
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
        // A named match missing its ";" and followed by "=" or a letter or digit stays literal.
        // "?x=1&copy=2" keeps "&copy", while "&amp;" becomes "&". Numeric references are decoded
        // whenever they have digits. When nothing matches, only the "&" is copied.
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
        // Each "<" is checked for "</" plus the element's name. The text before the match goes out
        // through kept_text, with references decoded only for RCDATA. A "<!--" anywhere in script
        // data stops the whole read. With no end tag, the text runs to the end of the input.
        const std::size_t n = in_.size();
        std::size_t k = pos_;
        std::size_t stop = n;
        while (true) {
            const std::size_t lt = in_.find('<', k);
            if (lt == std::string_view::npos) break;
            if (state_ == TokenizerState::ScriptData && at(lt + 1) == '!' && at(lt + 2) == '-' &&
                at(lt + 3) == '-' && has(lt + 3)) {
                // The script's escape states are not followed here.
                unsupported_ = true;
                return;
            }
            if (at(lt + 1) == '/' && ends_element(lt + 2)) {
                stop = lt;
                break;
            }
            k = lt + 1;
        }
        kept_text(stop, state_ == TokenizerState::RcData, false);
        // The end of the input closes the element as its end tag does; an end tag that the
        // input ends inside is dropped, with nothing after it.
        if (stop == n || read_tag(stop + 2)) builder_.close_raw_text();
        state_ = TokenizerState::Data;
    }

    // The name must be followed by a space, "/" or ">". So for a script, "</SCRIPT >" ends it but
    // "</scripts>" does not, and a "</title" at the very end of the input is left as text.
    bool ends_element(std::size_t k) const {
        const std::string_view name = raw_element_;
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
        // Text is sent in runs split at nulls, which become U+FFFD. When references is set, runs
        // are also split at "&" so the reference can be decoded.
        while (pos_ < stop) {
            std::size_t k = pos_;
            while (k < stop && in_[k] != '\0' && !(references && in_[k] == '&')) ++k;
            const std::string_view run = in_.substr(pos_, k - pos_);
            if (!run.empty()) body ? builder_.characters(run) : builder_.raw_characters(run);
            pos_ = k;
            if (k == stop) break;
            if (in_[k] == '\0') {
                body ? builder_.characters(utf8::REPLACEMENT)
                     : builder_.raw_characters(utf8::REPLACEMENT);
                ++pos_;
            } else {
                text_reference(true);
            }
        }
        // The loop can leave pos_ short of stop only by returning early, so stop is set here to
        // mark the text as read.
        pos_ = stop;
    }

    // in_ is a view into the caller's content, which must outlive the Tokenizer; tokenize keeps it
    // alive for the Tokenizer's whole life.
    std::string_view in_;
    TreeBuilder& builder_;
    std::size_t pos_ = 0;
    TokenizerState state_ = TokenizerState::Data;
    std::string raw_element_;  // the name whose end tag ends the raw text
    bool unsupported_ = false;
    // Set by finish_name and read by commit, so a repeated attribute name drops the whole
    // attribute, value included.
    bool duplicate_ = false;
    std::array<char, 4> scratch_{};
    // Reused for every tag; read_tag clears its name and attributes before filling them.
    Token token_;
};

}  // namespace

// False when reading stopped at a tag outside the body's rules or at a script escape, with the
// tree built only up to that point.
bool tokenize(std::string_view content, TreeBuilder& builder) {
    return Tokenizer(content, builder).run();
}

}  // namespace veldrune::html_strip::detail::in_body
