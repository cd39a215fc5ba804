#pragma once
// One gap-fill page, with what the page walk needs to go on.

#include <optional>
#include <string>
#include <string_view>

#include "upstream.hpp"

namespace veldrune::upstream {

struct Page {
    bool empty = true;
    // The first element's string `id`; none when it has none, and the walk then repeats
    // the request it made.
    std::optional<std::string> first_id;
};

// Decodes the body as one JSON array and sends its statuses down the live road, oldest
// first.
Expected<Page, UpstreamError> read_page(const UpstreamCtx& ctx, std::string_view body);

}  // namespace veldrune::upstream
