/*
 * Finds every CDATA opener in the HTML once, then writes the document again with each section
 * rendered by its entry in readings, which defaults to Comment. For each section it writes, it
 * also records the output offset where that section begins, so that at() can map an offset in the
 * written text back to the section's index. write can be called again after readings change.
 */
#include "html_cdata.hpp"

#include <algorithm>
#include <utility>

namespace veldrune::html_strip::detail {
namespace {

constexpr std::string_view OPENER = "<![CDATA[";
constexpr std::string_view CLOSER = "]]>";

}  // namespace

CdataSections::CdataSections(std::string_view html) : html_(html) {
    for (std::size_t p = html.find(OPENER); p != std::string_view::npos;
         p = html.find(OPENER, p + 1)) {
        openers_.push_back(p);
    }
    readings.assign(openers_.size(), CdataReading::Comment);
}

void CdataSections::write(std::string_view prefix, std::string& out) {
    // Each call rebuilds out and written_ from scratch.
    out.clear();
    out.reserve(prefix.size() + html_.size() + 16);
    out.append(prefix);
    written_.clear();
    std::size_t from = 0;
    for (std::size_t i = 0; i < openers_.size(); ++i) {
        const std::size_t open = openers_[i];
        // An opener inside the text of an earlier Text section has already been consumed, so it is
        // skipped and gets no written_ entry.
        if (open < from) continue;  // inside the text of an earlier section
        out.append(html_, from, open - from);
        // Entries are appended in ascending output offset, which the binary search in at() relies
        // on.
        written_.emplace_back(out.size(), i);
        switch (readings[i]) {
            case CdataReading::AsWritten:
                from = open;
                break;
            case CdataReading::Comment:
                // Only the first two bytes "<!" are replaced with "<?"; from = open + 2 copies the
                // rest of the opener after them.
                out.append("<?");
                from = open + 2;
                break;
            case CdataReading::Text: {
                // The section's text is written with & and < escaped, and its closer is dropped. A
                // section that never closes runs to the end of the input.
                out.append("<?>");
                const std::size_t first = open + OPENER.size();
                const std::size_t close = html_.find(CLOSER, first);
                const std::size_t last = close == std::string_view::npos ? html_.size() : close;
                // The characters as the data state reads them again; a null character and
                // a carriage return are read there as in the section.
                for (std::size_t k = first; k < last; ++k) {
                    const char c = html_[k];
                    if (c == '&') {
                        out.append("&amp;");
                    } else if (c == '<') {
                        out.append("&lt;");
                    } else {
                        out.push_back(c);
                    }
                }
                from = close == std::string_view::npos ? last : close + CLOSER.size();
                break;
            }
        }
    }
    out.append(html_, from);
}

std::size_t CdataSections::at(std::size_t offset) const {
    // Returns the section index only when a section begins at exactly this offset, and NONE for
    // any other offset.
    const auto found = std::lower_bound(
        written_.begin(), written_.end(), offset,
        [](const std::pair<std::size_t, std::size_t>& w, std::size_t v) { return w.first < v; });
    return found != written_.end() && found->first == offset ? found->second : NONE;
}

}  // namespace veldrune::html_strip::detail
