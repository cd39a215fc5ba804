#pragma once
// A tree builder of its own for content that stays in the body's insertion mode, run
// before Gumbo on the content handed to it. Past the adoption agency's third inner pass,
// an element still in the list of active formatting elements is taken out of the list
// and so off the stack of open elements; Gumbo takes it out of the list only and leaves
// it open. Only where a run reaches that point is this builder's tree the one reduced to
// text.

#include <optional>
#include <string>
#include <string_view>

namespace veldrune::html_strip::detail {

enum class AdoptionRule {
    Current,  // past the inner loop's third pass, a listed element is taken out
    Gumbo,    // Gumbo's, which leaves it on the stack: the builder gives Gumbo's tree
};

struct InBodyText {
    std::string escaped;  // as sanitize_to_text gives it
    bool rules_differ;    // an adoption agency run reached the point where the rules part
};

// The text of the tree that the body's rules build from stage 1's output (after
// numeric references were bounded), escaped as sanitize_to_text escapes it. Nothing when
// the content leaves those rules (tables, forms, select, template, svg or math,
// frameset, the document's own tags, a script holding "<!--" and a few rarer tags), is
// not valid UTF-8, or exceeds the full parser's bound. Under Gumbo's rule, also when an
// end tag of an unknown name meets an open element of another such name, which Gumbo
// may take for a match, and at main, search and dialog, which Gumbo treats otherwise.
std::optional<InBodyText> build_in_body(std::string_view marked, AdoptionRule rule);

// Stage 2: the builder's text where the two adoption rules part, Gumbo's otherwise
// (nothing when Gumbo cannot parse the content, as sanitize_to_text).
std::optional<std::string> sanitize_with_current_adoption(std::string_view marked);

}  // namespace veldrune::html_strip::detail
