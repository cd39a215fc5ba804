// The body's own tree builder against Gumbo: under Gumbo's adoption rule both build the
// same tree, so the same text, on all content that stays in the body; under the current
// rule the text changes only where an adoption agency run reaches the point at which the
// rules part.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "../../core/src/html_in_body.hpp"
#include "../../core/src/html_references.hpp"
#include "../../core/src/html_stages.hpp"
#include "random.hpp"
#include "veldrune/html_strip.hpp"

namespace veldrune::html_strip {
namespace {

using detail::AdoptionRule;

// Stage 1 and the bounding of numeric references, as the full parser's road runs them.
std::string prepared(std::string_view html) {
    std::string marked = detail::mark_block_ends(html);
    std::string bounded;
    if (detail::bound_numeric_references(marked, bounded)) return bounded;
    return marked;
}

using test::Random;

// Formatting elements, the blocks that become furthest blocks, and the elements with
// rules of their own in the body.
constexpr std::array<std::string_view, 52> NAMES = {
    "a",      "b",      "i",      "u",        "em",      "strong",  "code",    "s",
    "small",  "big",    "tt",     "font",     "nobr",    "strike",  "l",       "span",
    "x-y",    "p",      "div",    "h1",       "h4",      "h6",      "ol",      "ul",
    "li",     "dd",     "dt",     "dl",       "pre",     "listing", "address", "blockquote",
    "center", "button", "object", "applet",   "marquee", "br",      "hr",      "img",
    "wbr",    "title",  "xmp",    "textarea", "style",   "script",  "option",  "ruby",
    "rt",     "rp",     "main",   "section",
};

constexpr std::array<std::string_view, 6> ATTRIBUTES = {
    " href=\"x\"", " class=a", " class='a'", " id=\"&amp;\"", " a b=\"1\"", " c=&ampx",
};

constexpr std::array<std::string_view, 16> TEXTS = {
    "x",      "e",     ">",  " ",       "\n",  "\r\n", "&lt;", "&amp",
    "\u00a0", "&#10;", "ab", "<!---->", "</>", "&#0;", "<?x>", std::string_view("\0", 1),
};

std::string document(Random& rng) {
    std::string html;
    for (std::size_t k = 4 + rng.below(40); k > 0; --k) {
        switch (rng.below(7)) {
            case 0:
            case 1:
                html += rng.pick(TEXTS);
                break;
            case 2:
            case 3:
            case 4:
                html += '<';
                html += rng.pick(NAMES);
                if (rng.below(4) == 0) html += rng.pick(ATTRIBUTES);
                html += '>';
                break;
            default:
                html += "</";
                html += rng.pick(NAMES);
                html += '>';
                break;
        }
    }
    return html;
}

// The rules part only where a fourth inner pass meets an element that is still in the
// list: both take it out of the list, and Gumbo leaves it on the stack. A fourth pass
// over an element outside the list takes it off the stack under both.
TEST(InBodyBuilder, RulesPartOnlyAtAFourthPassOverAListedElement) {
    struct Case {
        std::string_view in;
        bool rules_differ;
    };
    const Case cases[] = {
        {"<a><code><l><u><b><h4><a></h4>><ol>e</u>", true},
        {"<b><i><code><l><u><s><h4></b>x</h4>y<ol>e</u>", true},
        {"<dt><a><ta>bt <ins><ruby><custom-el><p>text <a>@c</a></p><p>more</p>", false},
        {"<a><code><u><b><h4><a></h4>><ol>e</u>", false},
        {"<a><r><code><l><u><b><h5><a></h3></code>x", true},
    };
    for (const auto& c : cases) {
        const std::string html = prepared(c.in);
        const auto gumbo_rule = detail::build_in_body(html, AdoptionRule::Gumbo);
        ASSERT_TRUE(gumbo_rule.has_value()) << c.in;
        EXPECT_EQ(gumbo_rule->escaped, detail::sanitize_to_text(html)) << c.in;
        EXPECT_EQ(gumbo_rule->rules_differ, c.rules_differ) << c.in;
    }
}

TEST(InBodyBuilder, GivesGumbosTextUnderGumbosAdoptionRule) {
    Random rng(14);
    std::size_t built = 0, differing = 0;
    for (int i = 0; i < 60000 && !HasFailure(); ++i) {
        const std::string html = prepared(document(rng));
        const auto gumbo_rule = detail::build_in_body(html, AdoptionRule::Gumbo);
        if (!gumbo_rule) continue;
        ++built;
        EXPECT_EQ(gumbo_rule->escaped, detail::sanitize_to_text(html)) << html;
        const auto current = detail::build_in_body(html, AdoptionRule::Current);
        ASSERT_TRUE(current.has_value()) << html;
        EXPECT_EQ(current->rules_differ, gumbo_rule->rules_differ) << html;
        if (!current->rules_differ) {
            EXPECT_EQ(current->escaped, gumbo_rule->escaped) << html;
        } else {
            ++differing;
        }
    }
    std::printf("%zu built, %zu where the rules part\n", built, differing);
    EXPECT_GT(built, 30000u);
    EXPECT_GT(differing, 0u);
}

}  // namespace
}  // namespace veldrune::html_strip
