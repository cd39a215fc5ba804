// The HTML parse behind html_strip: Gumbo builds the tree, and the text nodes that an
// element-free sanitiser would keep are written out with the four escapes.

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "html_stages.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::html_strip::detail {
namespace {

// Gumbo allocates through this arena, and the whole parse is released at once: Gumbo's
// own tree destructor recurses once per nesting level, so a deeply nested input would
// overflow the stack of the thread that frees it.
class Arena {
  public:
    explicit Arena(std::size_t first_block)
        : next_block_(first_block < MAX_BLOCK ? first_block : MAX_BLOCK) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        while (blocks_ != nullptr) {
            Block* prev = blocks_->prev;
            std::free(blocks_);
            blocks_ = prev;
        }
    }

    static void* allocate(void* self, std::size_t size) {
        return static_cast<Arena*>(self)->allocate(size);
    }
    static void release(void*, void*) {}

  private:
    struct alignas(std::max_align_t) Block {
        Block* prev;
    };
    static constexpr std::size_t ALIGN = alignof(std::max_align_t);
    static constexpr std::size_t MAX_BLOCK = std::size_t{1} << 20;

    void* allocate(std::size_t size) {
        size = (size + ALIGN - 1) / ALIGN * ALIGN;
        if (size == 0) size = ALIGN;
        if (static_cast<std::size_t>(end_ - cur_) < size) {
            const std::size_t payload = size > next_block_ ? size : next_block_;
            void* raw = std::malloc(sizeof(Block) + payload);
            if (raw == nullptr) return nullptr;
            auto* block = static_cast<Block*>(raw);
            block->prev = blocks_;
            blocks_ = block;
            cur_ = reinterpret_cast<char*>(block + 1);
            end_ = cur_ + payload;
            if (next_block_ < MAX_BLOCK) next_block_ *= 2;
        }
        void* p = cur_;
        cur_ += size;
        return p;
    }

    Block* blocks_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    std::size_t next_block_;
};

// Gumbo 0.10.1 keeps an older fragment rule under which an HTML start tag such as p or b
// does not break out of svg or math content. Parsed as the body of a document, the
// input gets the current rule and otherwise the tree of a fragment in a div: the br
// makes a later frameset tag ignored, as it is in a fragment, and the doctype keeps the
// document out of quirks mode.
constexpr std::string_view BODY_PREFIX = "<!DOCTYPE html><body><br>";

void append_escaped(std::string& out, const char* text) {
    const char* run = text;
    for (const char* p = text; *p != '\0'; ++p) {
        std::string_view escape;
        switch (*p) {
            case '&':
                escape = "&amp;";
                break;
            case '<':
                escape = "&lt;";
                break;
            case '>':
                escape = "&gt;";
                break;
            case '\xC2':
                if (p[1] == '\xA0') escape = "&nbsp;";
                break;
            default:
                break;
        }
        if (escape.empty()) continue;
        out.append(run, p);
        out.append(escape);
        if (*p == '\xC2') ++p;
        run = p + 1;
    }
    out.append(run);
}

bool keeps_children(const GumboNode& node) {
    const GumboTag tag = node.v.element.tag;
    if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE) return false;
    // The form, label and prompt text that Gumbo still builds for the obsolete isindex tag
    // are not in the input.
    return (node.parse_flags & GUMBO_INSERTION_FROM_ISINDEX) == 0;
}

const GumboNode* find_body(const GumboNode* html) {
    const GumboVector& children = html->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(children.data[i]);
        if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) {
            return child;
        }
    }
    return nullptr;
}

// Walks the tree without recursion, so that nesting depth costs heap, not stack.
void append_text_of(std::string& out, const GumboNode& body) {
    struct Level {
        const GumboVector* children;
        unsigned next;
    };
    std::vector<Level> stack;
    stack.reserve(32);
    stack.push_back({&body.v.element.children, 0});
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.children->length) {
            stack.pop_back();
            continue;
        }
        const auto* node = static_cast<const GumboNode*>(level.children->data[level.next++]);
        switch (node->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:  // only in svg and math, where it is text
                append_escaped(out, node->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT:
                if (keeps_children(*node)) stack.push_back({&node->v.element.children, 0});
                break;
            default:
                // Comments, and template elements: a template's content is not part of
                // the tree it sits in.
                break;
        }
    }
}

// Gumbo replaces controls and noncharacters in its input by U+FFFD, where the standard
// keeps them. They are handed to it as private-use characters that neither the input nor
// its numeric references hold (the tree builder treats both alike: neither is white
// space nor starts a tag), and mapped back in its text.
class ProtectedCharacters {
  public:
    static constexpr std::size_t COUNT = 126;

    // The index of a character that Gumbo would replace, or -1.
    static int index_of(std::uint32_t cp) {
        if (cp >= 0x01 && cp <= 0x08) return static_cast<int>(cp - 0x01);
        if (cp == 0x0B) return 8;
        if (cp >= 0x0E && cp <= 0x1F) return static_cast<int>(9 + cp - 0x0E);
        if (cp >= 0x7F && cp <= 0x9F) return static_cast<int>(27 + cp - 0x7F);
        if (cp >= 0xFDD0 && cp <= 0xFDEF) return static_cast<int>(60 + cp - 0xFDD0);
        if ((cp & 0xFFFE) == 0xFFFE && cp <= 0x10FFFF) {
            return static_cast<int>(92 + 2 * (cp >> 16) + (cp & 1));
        }
        return -1;
    }

    static std::uint32_t character_of(std::size_t index) {
        if (index < 8) return static_cast<std::uint32_t>(0x01 + index);
        if (index == 8) return 0x0B;
        if (index < 27) return static_cast<std::uint32_t>(0x0E + index - 9);
        if (index < 60) return static_cast<std::uint32_t>(0x7F + index - 27);
        if (index < 92) return static_cast<std::uint32_t>(0xFDD0 + index - 60);
        const std::size_t k = index - 92;
        return static_cast<std::uint32_t>(((k / 2) << 16) | 0xFFFE | (k % 2));
    }

    // Rewrites html into out when it holds a protected character; false when it holds
    // none (or, past any size Gumbo is given, no free stand-ins are left).
    bool protect(std::string_view html, std::string& out) {
        if (!holds_protected(html)) return false;
        if (!choose_stand_ins(html)) return false;
        out.reserve(html.size() + 16);
        std::size_t from = 0;
        for (std::size_t p = 0; p < html.size();) {
            std::size_t len = 0;
            const int index = protected_at(html, p, len);
            if (index < 0) {
                p += len;
                continue;
            }
            out.append(html, from, p - from);
            utf8::append(out, stand_ins_[static_cast<std::size_t>(index)]);
            p += len;
            from = p;
        }
        out.append(html, from);
        return true;
    }

    // Maps the stand-ins in Gumbo's text back to the characters they stand for.
    void restore(std::string& text) const {
        std::string out;
        out.reserve(text.size());
        std::size_t from = 0;
        for (std::size_t p = text.find_first_of("\xF3\xF4"); p != std::string::npos;
             p = text.find_first_of("\xF3\xF4", p + 1)) {
            if (p + 3 >= text.size()) break;
            const std::uint32_t cp = ((static_cast<unsigned char>(text[p]) & 0x07u) << 18) |
                                     ((static_cast<unsigned char>(text[p + 1]) & 0x3Fu) << 12) |
                                     ((static_cast<unsigned char>(text[p + 2]) & 0x3Fu) << 6) |
                                     (static_cast<unsigned char>(text[p + 3]) & 0x3Fu);
            const auto* found =
                std::lower_bound(sorted_.begin(), sorted_.end(), cp,
                                 [](const auto& e, std::uint32_t v) { return e.first < v; });
            if (found == sorted_.end() || found->first != cp) continue;
            out.append(text, from, p - from);
            utf8::append(out, character_of(found->second));
            from = p + 4;
            p += 3;
        }
        if (from == 0) return;
        out.append(text, from);
        text.swap(out);
    }

  private:
    static constexpr std::uint32_t FIRST_STAND_IN = 0xF0000;
    static constexpr std::uint32_t STAND_IN_RANGE = 0x110000 - FIRST_STAND_IN;

    static unsigned byte(std::string_view s, std::size_t k) {
        return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
    }

    // The protected index of the well-formed character at p, or -1; len is its length
    // (1 for a byte that starts no well-formed character).
    static int protected_at(std::string_view s, std::size_t p, std::size_t& len) {
        const unsigned b0 = byte(s, p);
        len = 1;
        if (b0 < 0x80) return index_of(b0);
        const unsigned b1 = byte(s, p + 1), b2 = byte(s, p + 2), b3 = byte(s, p + 3);
        const auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
        if (b0 >= 0xC2 && b0 <= 0xDF && cont(b1)) {
            len = 2;
            return index_of(((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu));
        }
        if (b0 >= 0xE0 && b0 <= 0xEF && cont(b1) && cont(b2) && (b0 != 0xE0 || b1 >= 0xA0) &&
            (b0 != 0xED || b1 <= 0x9F)) {
            len = 3;
            return index_of(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu));
        }
        if (b0 >= 0xF0 && b0 <= 0xF4 && cont(b1) && cont(b2) && cont(b3) &&
            (b0 != 0xF0 || b1 >= 0x90) && (b0 != 0xF4 || b1 <= 0x8F)) {
            len = 4;
            return index_of(((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((b2 & 0x3Fu) << 6) |
                            (b3 & 0x3Fu));
        }
        return -1;
    }

    static bool holds_protected(std::string_view s) {
        for (std::size_t p = 0; p < s.size();) {
            const auto b = static_cast<unsigned char>(s[p]);
            // Most bytes are plain ASCII that is none of them.
            if (b >= 0x20 && b < 0x7F) {
                ++p;
                continue;
            }
            std::size_t len = 0;
            if (protected_at(s, p, len) >= 0) return true;
            p += len;
        }
        return false;
    }

    // Marks each character of planes 15 and 16 that the input holds, as text or as a
    // numeric reference, and takes the first free ones.
    bool choose_stand_ins(std::string_view s) {
        std::vector<bool> taken;
        if (s.find_first_of("\xF3\xF4") != std::string_view::npos ||
            s.find("&#") != std::string_view::npos) {
            taken.assign(STAND_IN_RANGE, false);
            const auto mark = [&](std::uint32_t cp) {
                if (cp >= FIRST_STAND_IN && cp < 0x110000) taken[cp - FIRST_STAND_IN] = true;
            };
            for (std::size_t p = 0; p < s.size(); ++p) {
                const unsigned b0 = byte(s, p);
                if (b0 == 0xF3 || b0 == 0xF4) {
                    mark(((b0 & 0x07u) << 18) | ((byte(s, p + 1) & 0x3Fu) << 12) |
                         ((byte(s, p + 2) & 0x3Fu) << 6) | (byte(s, p + 3) & 0x3Fu));
                } else if (b0 == '&' && byte(s, p + 1) == '#') {
                    std::size_t k = p + 2;
                    const bool hex = (byte(s, k) | 0x20u) == 'x';
                    if (hex) ++k;
                    std::uint32_t value = 0;
                    for (; k < s.size(); ++k) {
                        const char c = s[k];
                        int d = -1;
                        if (c >= '0' && c <= '9') {
                            d = c - '0';
                        } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
                            d = (c | 0x20) - 'a' + 10;
                        }
                        if (d < 0) break;
                        if (value <= 0x10FFFF) {
                            value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(d);
                        }
                    }
                    mark(value);
                }
            }
        }
        std::size_t chosen = 0;
        for (std::uint32_t k = 0; k < STAND_IN_RANGE && chosen < COUNT; ++k) {
            const std::uint32_t cp = FIRST_STAND_IN + k;
            if ((cp & 0xFFFE) == 0xFFFE || (!taken.empty() && taken[k])) continue;
            stand_ins_[chosen] = cp;
            sorted_[chosen] = {cp, chosen};
            ++chosen;
        }
        return chosen == COUNT;  // ascending, so sorted_ is sorted
    }

    std::array<std::uint32_t, COUNT> stand_ins_{};
    std::array<std::pair<std::uint32_t, std::size_t>, COUNT> sorted_{};
};

}  // namespace

std::string sanitize_to_text(std::string_view html) {
    ProtectedCharacters protection;
    std::string protected_html;
    const bool is_protected = protection.protect(html, protected_html);
    if (is_protected) html = protected_html;

    std::string input;
    input.reserve(BODY_PREFIX.size() + html.size());
    input.append(BODY_PREFIX);
    input.append(html);

    Arena arena(4096 + 8 * input.size());
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::release;
    options.userdata = &arena;
    options.max_errors = 0;  // parse errors are not reported anywhere

    std::string out;
    out.reserve(html.size());
    const GumboOutput* parsed = gumbo_parse_with_options(&options, input.data(), input.size());
    if (parsed == nullptr || parsed->root == nullptr) return out;
    if (const GumboNode* body = find_body(parsed->root)) append_text_of(out, *body);
    if (is_protected) protection.restore(out);
    return out;
}

}  // namespace veldrune::html_strip::detail
