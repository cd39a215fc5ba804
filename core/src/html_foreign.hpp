#pragma once
// The svg and math elements that the token reduction keeps open, as far as they decide
// how the tokenizer reads what follows: inside foreign content, raw-text and RCDATA names
// are ordinary elements, CDATA sections are text and a null character is U+FFFD; inside
// an HTML integration point the HTML rules hold again.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veldrune::html_strip::detail {

class ForeignContent {
  public:
    bool in_foreign() const { return !open_.empty() && !open_.back().integration; }

    // A start tag; true when it opened or stayed in foreign content, so that the HTML
    // rules do not apply to it.
    bool start_tag(std::string_view raw_name, std::string_view attributes);

    // An end tag; true when it was foreign content's to handle.
    bool end_tag(std::string_view raw_name);

  private:
    struct Element {
        std::string_view name;  // a key of counts_, which keeps it in place
        bool svg;
        bool integration;
        std::size_t repeat;
        std::size_t* count;  // the value of counts_ for the name
    };

    // The name in lower case, in a buffer reused from tag to tag.
    std::string_view lowered(std::string_view raw);

    void push(std::string_view name, bool svg, bool integration);
    void pop();

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    std::vector<Element> open_;
    // Open elements by name; lookups take a view, so only a new name allocates.
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> counts_;
    std::string name_;
};

}  // namespace veldrune::html_strip::detail
