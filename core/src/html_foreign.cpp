#include "html_foreign.hpp"

#include <algorithm>
#include <array>

#include "html_chars.hpp"

namespace veldrune::html_strip::detail {
namespace {

bool equals_lowered(std::string_view raw, std::string_view name) {
    return raw.size() == name.size() && std::equal(raw.begin(), raw.end(), name.begin(),
                                                   [](char a, char b) { return lower(a) == b; });
}

bool contains_lowered(std::string_view text, std::string_view word) {
    std::string copy(text);
    for (char& c : copy) c = lower(c);
    return copy.find(word) != std::string::npos;
}

bool breaks_out(std::string_view name, std::string_view attributes) {
    // Sorted, for a binary search.
    static constexpr std::array<std::string_view, 44> BREAKOUT = {
        "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
        "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
        "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
        "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strike",
        "strong", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var",
    };
    if (std::binary_search(BREAKOUT.begin(), BREAKOUT.end(), name)) return true;
    return name == "font" &&
           (contains_lowered(attributes, "color") || contains_lowered(attributes, "face") ||
            contains_lowered(attributes, "size"));
}

bool integrates(std::string_view name, bool svg, std::string_view attributes) {
    if (svg) return name == "foreignobject" || name == "desc" || name == "title";
    if (name == "annotation-xml") {
        return contains_lowered(attributes, "text/html") ||
               contains_lowered(attributes, "application/xhtml+xml");
    }
    return name == "mi" || name == "mo" || name == "mn" || name == "ms" || name == "mtext";
}

}  // namespace

bool ForeignContent::start_tag(std::string_view raw_name, std::string_view attributes) {
    // Outside foreign content only svg and math matter: no copy of other names.
    if (open_.empty() && !equals_lowered(raw_name, "svg") && !equals_lowered(raw_name, "math")) {
        return false;
    }
    const std::string_view name = lowered(raw_name);
    const bool self_closing = attributes.size() >= 2 && attributes[attributes.size() - 2] == '/';
    bool svg = false;
    // Script and style stay the HTML rules', which drop them up to their end tag.
    if (name == "script" || name == "style") return false;
    if (in_foreign()) {
        if (breaks_out(name, attributes)) {
            while (in_foreign()) pop();
            return false;
        }
        svg = open_.back().svg || (name == "svg" && open_.back().name == "annotation-xml");
    } else if (name == "svg" || name == "math") {
        svg = name == "svg";
    } else {
        return false;
    }
    if (!self_closing) push(name, svg, integrates(name, svg, attributes));
    return true;
}

bool ForeignContent::end_tag(std::string_view raw_name) {
    if (open_.empty()) return false;
    const std::string_view name = lowered(raw_name);
    if (in_foreign() && (name == "br" || name == "p")) {
        while (in_foreign()) pop();
        return false;
    }
    // End tags are foreign content's also at an integration point, whose own HTML
    // elements are not followed; each element passed is closed, so the walk costs no
    // more than the opens.
    const auto count = counts_.find(name);
    if (count == counts_.end() || count->second == 0) return false;
    while (open_.back().name != name) pop();
    pop();
    return true;
}

std::string_view ForeignContent::lowered(std::string_view raw) {
    name_.assign(raw);
    for (char& c : name_) c = lower(c);
    return name_;
}

void ForeignContent::push(std::string_view name, bool svg, bool integration) {
    // The same element nested in itself is one entry with a repeat count.
    if (!open_.empty() && open_.back().name == name && open_.back().svg == svg &&
        open_.back().integration == integration) {
        ++open_.back().repeat;
        ++*open_.back().count;
        return;
    }
    auto count = counts_.find(name);
    if (count == counts_.end()) count = counts_.emplace(std::string(name), 0).first;
    ++count->second;
    open_.push_back({count->first, svg, integration, 1, &count->second});
}

void ForeignContent::pop() {
    --*open_.back().count;
    if (--open_.back().repeat == 0) open_.pop_back();
}

}  // namespace veldrune::html_strip::detail
