#pragma once
// The tokenizer of the in-body builder: the states that content in the body's rules
// reaches, with character references resolved as it reads. It hands each token to the
// tree builder as it completes, and the builder picks its state after a start tag.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "html_in_body_tags.hpp"

namespace veldrune::html_strip::detail::in_body {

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

enum class TokenizerState : std::uint8_t { Data, RcData, RawText, ScriptData, PlainText };

class TreeBuilder;

// Tokenizes the content (carriage returns already made line feeds) into the builder;
// false when the content leaves the body's rules, here (a script holding "<!--") or in
// the builder.
bool tokenize(std::string_view content, TreeBuilder& builder);

}  // namespace veldrune::html_strip::detail::in_body
