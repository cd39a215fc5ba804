#include "veldrune/html_strip.hpp"

namespace veldrune::html_strip {

// Placeholder until the HTML stages land.
std::string strip_html(std::string_view html) { return std::string(html); }

}  // namespace veldrune::html_strip
