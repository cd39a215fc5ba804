// The linear HTML reduction against the full parser: on every input that the linear one
// takes, both give the same bytes; strip_html gives the full parser's bytes within the
// parser's bound; the token reduction takes anything; the body's own tree builder under
// Gumbo's adoption rule gives Gumbo's text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../core/src/html_in_body.hpp"
#include "../core/src/html_references.hpp"
#include "../core/src/html_stages.hpp"
#include "veldrune/html_strip.hpp"

namespace {

[[noreturn]] void differ(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s\n  got:  %s\n  want: %s\n", what, a.c_str(), b.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace detail = veldrune::html_strip::detail;
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    const std::string full = detail::strip_html_full(html);
    if (const auto linear = detail::strip_html_linear(html)) {
        if (*linear != full) differ("linear path differs from the full parser", *linear, full);
    }
    const bool within_bound = detail::within_full_parser_bound(html);
    const std::string text = veldrune::html_strip::strip_html(html);
    if (within_bound && text != full) differ("strip_html differs from the full parser", text, full);
    (void)detail::strip_html_tokens(html);

    // The body's own tree builder under Gumbo's adoption rule builds Gumbo's tree.
    std::string marked = detail::mark_block_ends(html);
    if (std::string bounded; detail::bound_numeric_references(marked, bounded)) marked = bounded;
    if (const auto built = detail::build_in_body(marked, detail::AdoptionRule::Gumbo)) {
        // Content that breaks Gumbo's own checks has no Gumbo tree to compare with.
        if (const auto gumbo = detail::sanitize_to_text(marked); gumbo && built->escaped != *gumbo)
            differ("in-body builder differs from Gumbo", built->escaped, *gumbo);
    }
    return 0;
}
