#pragma once
// Gumbo, as Debian builds it, checks its own state with assert(), and a few inputs break
// those checks: a failed one would abort the whole service. Within parse_guarded a failed
// check returns to the caller instead, who then has only an arena to drop, since Gumbo
// allocates nothing but through it.

#include <gumbo.h>

#include <string_view>

namespace veldrune::html_strip::detail {

// gumbo_parse_with_options, or nullptr when one of Gumbo's assertions failed in it.
const GumboOutput* parse_guarded(const GumboOptions& options, std::string_view input);

}  // namespace veldrune::html_strip::detail
