#pragma once
// The svg and math elements that the token reduction keeps open, as far as they decide
// how the tokenizer reads what follows: inside foreign content, raw-text and RCDATA names
// are ordinary elements, CDATA sections are text and a null character is U+FFFD; inside
// an HTML integration point the HTML rules hold again.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "html_chars.hpp"
#include "html_tags.hpp"

namespace veldrune::html_strip::detail {

class ForeignContent {
  public:
    bool in_foreign() const { return !open_.empty() && !open_.back().integration; }

    // A start tag of an ordinary element (no entry in the tag table) nested in foreign
    // content in one of its own name, which nearly every tag of deep foreign content is;
    // true when it was that, and is handled. Checked before the name is looked up.
    bool nests_in_top(std::string_view raw_name, std::string_view attributes) {
        if (open_.empty()) return false;
        Element& top = open_.back();
        if (!top.ordinary || top.integration || !equals_lowered(raw_name, top.name)) return false;
        top.repeat += self_closing(attributes) ? 0 : 1;
        return true;
    }

    // A start tag, with its entry in the tag table (nullptr for an ordinary name); true
    // when it opened or stayed in foreign content, so that the HTML rules do not apply to
    // it.
    bool start_tag(const TagName* tag, std::string_view raw_name, std::string_view attributes) {
        if (open_.empty() &&
            (tag == nullptr || (tag->foreign & (Foreign::SVG | Foreign::MATH)) == 0)) {
            return false;
        }
        return other_start_tag(tag, raw_name, attributes);
    }

    // An end tag; true when it was foreign content's to handle.
    bool end_tag(const TagName* tag, std::string_view raw_name) {
        if (open_.empty()) return false;
        return other_end_tag(tag, raw_name);
    }

  private:
    struct Element {
        std::string_view name;  // a key of counts_, which keeps it in place
        bool svg;
        bool integration;
        bool ordinary;  // not in the tag table
        std::size_t repeat;
        std::size_t* entries;  // the value of counts_ for the name
    };

    static bool equals_lowered(std::string_view raw, std::string_view name) {
        return raw.size() == name.size() &&
               std::equal(raw.begin(), raw.end(), name.begin(),
                          [](char a, char b) { return lower(a) == b; });
    }
    static bool self_closing(std::string_view attributes) {
        return attributes.size() >= 2 && attributes[attributes.size() - 2] == '/';
    }

    bool other_start_tag(const TagName* tag, std::string_view raw_name,
                         std::string_view attributes);
    bool other_end_tag(const TagName* tag, std::string_view raw_name);

    // The name in lower case, in a buffer reused from tag to tag.
    std::string_view lowered(std::string_view raw);

    void push(std::string_view name, bool ordinary, bool svg, bool integration);
    void pop();

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    std::vector<Element> open_;
    // The entries of open_ by name; lookups take a view, so only a new name allocates.
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> counts_;
    std::string name_;
};

}  // namespace veldrune::html_strip::detail
