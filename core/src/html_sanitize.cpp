// The HTML parse behind html_strip: Gumbo builds the tree, and the text nodes that an
// element-free sanitiser would keep are written out with the four escapes.

#include <gumbo.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "html_stages.hpp"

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

}  // namespace

std::string sanitize_to_text(std::string_view html) {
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
    return out;
}

}  // namespace veldrune::html_strip::detail
