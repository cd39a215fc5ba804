#include "nesting.hpp"

#include <vector>

#include "text.hpp"

namespace veldrune::config::detail {

std::optional<std::size_t> too_deep(std::string_view text) {
    std::vector<std::size_t> open;  // the level each open bracket or brace left
    std::size_t section = 0, level = 0, dots = 0;
    bool line_start = true, header = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            i = string_end(text, i).end - 1;  // the loop steps past it
            line_start = false;
            continue;
        }
        if (c == '[' && open.empty() && (line_start || header)) {
            // A header: its levels replace the previous section's.
            if (!header) level = 0;
            header = true;
            ++level;
        } else if (c == '[' || c == '{') {
            open.push_back(level);
            level += 1 + dots;
            dots = 0;
        } else if (c == ']' && header) {
            if (i + 1 >= text.size() || text[i + 1] != ']') {
                header = false;
                level += dots;
                section = level;
                dots = 0;
            }
        } else if (c == ']' || c == '}') {
            level = open.empty() ? section : open.back();
            if (!open.empty()) open.pop_back();
            dots = 0;
        } else if (c == '.') {
            ++dots;
        } else if (c == ',' || c == '\n') {
            dots = 0;  // kept past '=': a key's dots nest its value
        }
        if (c == '\n') {
            line_start = true;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            line_start = false;
        }
        if (level + dots > MAX_NESTING) return i;
    }
    return std::nullopt;
}

// `hidden`: where values from the environment lie in `text`. Access tokens are found

}  // namespace veldrune::config::detail
