/*
 * Builds the body-mode tree from stage 1's output and reduces it to escaped text. build_in_body
 * first rejects content past the full parser's bounds or not valid UTF-8. It then folds carriage
 * returns into line feeds, feeds the result through the tokenizer into a TreeBuilder and walks the
 * tree's text nodes in document order. sanitize_with_current_adoption uses that text only when an
 * adoption agency run parted the two rules, and Gumbo's path otherwise.
 */
#include "html_in_body.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "html_in_body_builder.hpp"
#include "html_in_body_tokenizer.hpp"
#include "html_stages.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::html_strip::detail {
namespace in_body {
namespace {

// A carriage return, alone or before a line feed, is one line feed before tokenizing.
std::string_view normalized_newlines(std::string_view html, std::string& buffer) {
    // Without a carriage return the input view itself is returned; otherwise the view points into
    // buffer, which must outlive it. Example: "a\r\nb\rc" gives "a\nb\nc".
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

void append_escaped(std::string& out, std::string_view text) {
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

// The tree's text nodes in document order, escaped as sanitize_to_text escapes them.
std::string escaped_text(const TreeBuilder& tree, std::size_t size_hint) {
    std::string out;
    out.reserve(size_hint);
    const int root = tree.root();
    int n = tree.node(root).first;
    // Depth-first, pre-order: descend into an element's first child, otherwise climb to the
    // nearest ancestor that has a next sibling; climbing back to the root ends the walk.
    while (n != NONE) {
        const Node& node = tree.node(n);
        if (node.is_text) append_escaped(out, node.text);
        if (!node.is_text && node.first != NONE) {
            n = node.first;
            continue;
        }
        while (n != root && tree.node(n).next == NONE) n = tree.node(n).parent;
        if (n == root) break;
        n = tree.node(n).next;
    }
    return out;
}

}  // namespace
}  // namespace in_body

std::optional<InBodyText> build_in_body(std::string_view marked, AdoptionRule rule) {
    // Stage 1 adds at most one line feed per "<".
    if (marked.size() > FULL_PARSER_MAX_BYTES + FULL_PARSER_MAX_TAGS) return std::nullopt;
    if (static_cast<std::size_t>(std::count(marked.begin(), marked.end(), '<')) >
        FULL_PARSER_MAX_TAGS) {
        return std::nullopt;
    }
    if (!utf8::valid(marked)) return std::nullopt;
    // buffer stays alive for as long as content is used, since content may be a view into it.
    std::string buffer;
    const std::string_view content = in_body::normalized_newlines(marked, buffer);
    in_body::TreeBuilder builder(rule);
    if (!in_body::tokenize(content, builder)) return std::nullopt;
    return InBodyText{in_body::escaped_text(builder, content.size()), builder.rules_differ()};
}

std::optional<std::string> sanitize_with_current_adoption(std::string_view marked) {
    if (auto built = build_in_body(marked, AdoptionRule::Current); built && built->rules_differ) {
        return std::move(built->escaped);
    }
    return sanitize_to_text(marked);
}

}  // namespace veldrune::html_strip::detail
