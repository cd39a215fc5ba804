#include "html_foreign.hpp"

namespace veldrune::html_strip::detail {
namespace {

// Whether the lower-case word occurs in the text, in any letter case.
bool contains_lowered(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t k = 0; k + word.size() <= text.size(); ++k) {
        if (std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(k),
                       [](char w, char t) { return w == lower(t); })) {
            return true;
        }
    }
    return false;
}

std::uint16_t roles(const TagName* tag) {
    return tag == nullptr ? 0 : tag->foreign;
}

bool breaks_out(std::uint16_t role, std::string_view attributes) {
    if ((role & Foreign::BREAKS_OUT) != 0) return true;
    return (role & Foreign::FONT) != 0 &&
           (contains_lowered(attributes, "color") || contains_lowered(attributes, "face") ||
            contains_lowered(attributes, "size"));
}

bool integrates(std::uint16_t role, bool svg, std::string_view attributes) {
    if (svg) return (role & Foreign::SVG_INTEGRATION) != 0;
    if ((role & Foreign::ANNOTATION_XML) != 0) {
        return contains_lowered(attributes, "text/html") ||
               contains_lowered(attributes, "application/xhtml+xml");
    }
    return (role & Foreign::MATH_INTEGRATION) != 0;
}

}  // namespace

bool ForeignContent::other_start_tag(const TagName* tag, std::string_view raw_name,
                                     std::string_view attributes) {
    const std::uint16_t role = roles(tag);
    // Script and style stay the HTML rules', which drop them up to their end tag.
    if ((role & Foreign::HTML_ONLY) != 0) return false;
    bool svg = false;
    if (in_foreign()) {
        if (breaks_out(role, attributes)) {
            while (in_foreign()) pop();
            return false;
        }
        svg = open_.back().svg ||
              ((role & Foreign::SVG) != 0 && open_.back().name == "annotation-xml");
    } else if ((role & (Foreign::SVG | Foreign::MATH)) != 0) {
        svg = (role & Foreign::SVG) != 0;
    } else {
        return false;
    }
    if (!self_closing(attributes)) {
        push(lowered(raw_name), tag == nullptr, svg, integrates(role, svg, attributes));
    }
    return true;
}

bool ForeignContent::other_end_tag(const TagName* tag, std::string_view raw_name) {
    if (in_foreign() && (roles(tag) & Foreign::END_BREAKS_OUT) != 0) {
        while (in_foreign()) pop();
        return false;
    }
    // End tags are foreign content's also at an integration point, whose own HTML
    // elements are not followed; each element passed is closed, so the walk costs no
    // more than the opens.
    if (equals_lowered(raw_name, open_.back().name)) {
        pop();
        return true;
    }
    const std::string_view name = lowered(raw_name);
    const auto entries = counts_.find(name);
    if (entries == counts_.end() || entries->second == 0) return false;
    while (open_.back().name != name) pop();
    pop();
    return true;
}

std::string_view ForeignContent::lowered(std::string_view raw) {
    name_.assign(raw);
    for (char& c : name_) c = lower(c);
    return name_;
}

void ForeignContent::push(std::string_view name, bool ordinary, bool svg, bool integration) {
    // The same element nested in itself is one entry with a repeat count.
    if (!open_.empty() && open_.back().name == name && open_.back().svg == svg &&
        open_.back().integration == integration) {
        ++open_.back().repeat;
        return;
    }
    auto entries = counts_.find(name);
    if (entries == counts_.end()) entries = counts_.emplace(std::string(name), 0).first;
    ++entries->second;
    open_.push_back({entries->first, svg, integration, ordinary, 1, &entries->second});
}

void ForeignContent::pop() {
    if (--open_.back().repeat != 0) return;
    --*open_.back().entries;
    open_.pop_back();
}

}  // namespace veldrune::html_strip::detail
