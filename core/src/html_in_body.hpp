#pragma once
// A tree builder of its own for content that stays in the body's insertion mode, run
// before Gumbo on the content handed to it. Gumbo follows an older adoption agency that
// keeps a formatting element in the list of active formatting elements after the inner
// loop's third pass, where the current rule removes it; only where a run of the
// adoption agency reaches that point is this builder's tree the one reduced to text.

#include <optional>
#include <string>
#include <string_view>

namespace veldrune::html_strip::detail {

enum class AdoptionRule {
    Current,  // the node is removed from the list after the inner loop's third pass
    Gumbo,    // the older rule, which keeps it: the builder then gives Gumbo's tree
};

struct InBodyText {
    std::string escaped;  // as sanitize_to_text gives it
    bool rules_differ;    // an adoption agency run reached the point where the rules part
};

// The text of the tree that the body's rules build from stage 1's output (after
// numeric references were bounded), escaped as sanitize_to_text escapes it. Nothing when
// the content leaves those rules (tables, forms, select, template, svg or math,
// frameset, the document's own tags, a script holding "<!--" and a few rarer tags), is
// not valid UTF-8, or exceeds the full parser's bound.
std::optional<InBodyText> build_in_body(std::string_view marked, AdoptionRule rule);

// Stage 2: the builder's text where the two adoption rules part, Gumbo's otherwise.
std::string sanitize_with_current_adoption(std::string_view marked);

}  // namespace veldrune::html_strip::detail
