// Gap fill over the public timeline: statuses missed while no stream was open.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http_client.hpp"
#include "metrics.hpp"
#include "upstream.hpp"
#include "upstream/clock.hpp"
#include "upstream/doc_budget.hpp"
#include "upstream/event_tail.hpp"
#include "upstream/page.hpp"
#include "veldrune/json.hpp"
#include "veldrune/log.hpp"
#include "veldrune/normalize.hpp"

namespace veldrune::upstream {

namespace {

constexpr std::string_view TARGET = "veldrune_translator::upstream";
constexpr std::chrono::seconds REQUEST_TIMEOUT{20};

// A page as the sparse reader builds it: every status, with what the normaliser reads.
const JsonShape& page_shape() {
    static const JsonShape page{JsonShape::Take::Each, {}, &normalize::payload_shape()};
    return page;
}

// One timeline status down the live road, without the received count and the lag.
// `sparse`: the status was built by `page_shape`.
void handle_status(const UpstreamCtx& ctx, const JsonValue& status, bool sparse) {
    normalize_and_send(ctx, GAP_FILL_ROAD,
                       NormalizeInput{ctx.instance.host, now_time_us(), status, ctx.software,
                                      UpstreamKind::Update, ctx.retain_raw},
                       sparse);
}

}  // namespace

Expected<Page, UpstreamError> read_page(const UpstreamCtx& ctx, std::string_view body) {
    // A large page is checked whole, but only what the normaliser reads of it is built.
    const bool sparse = body.size() > LARGE_DOCUMENT_BYTES && !ctx.retain_raw;
    auto page = sparse ? json::parse_sparse(body, page_shape()) : json::parse(body);
    if (!page || page->as_array() == nullptr) {
        return unexpected(http_client::decode_error().display());
    }
    const JsonArray& statuses = *page->as_array();
    Page out;
    if (statuses.empty()) return out;
    out.empty = false;

    // Newest first on the page: handled oldest first, so the cursor ends on the newest.
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) handle_status(ctx, *it, sparse);

    if (const JsonValue* first_id = statuses.front().find("id")) {
        if (const std::string* s = first_id->as_string()) out.first_id = *s;
    }
    return out;
}

Expected<std::optional<std::string>, UpstreamError> handle_page(const UpstreamCtx& ctx,
                                                                std::string_view body) {
    auto page = read_page(ctx, body);
    if (!page) return unexpected(std::move(page).error());
    return std::move(page->first_id);
}

boost::asio::awaitable<Expected<void, UpstreamError>> gap_fill(const UpstreamCtx& ctx,
                                                               std::string id) {
    const Instance& instance = ctx.instance;
    auto client = http_client::Client::build(REQUEST_TIMEOUT);
    if (!client) co_return unexpected(client.error().display());

    std::string since_id = std::move(id);
    for (std::uint32_t pages = 0; pages < instance.gap_fill_max_pages; ++pages) {
        // `min_id` asks for the page right after the id, so that a gap longer than a page
        // is walked forward page by page; a server that ignores it answers `since_id`
        // alone, with the newest page.
        const std::string encoded = url_encode(since_id);
        http_client::Request request;
        request.url = "https://" + instance.host + "/api/v1/timelines/public?since_id=" + encoded +
                      "&min_id=" + encoded + "&limit=40";
        request.bearer_token = instance.access_token;
        request.error_for_status = false;  // every non-2xx status is handled below
        request.body_only_on_success = true;
        auto response = co_await client->async_get(std::move(request));
        if (!response) co_return unexpected(response.error().display());

        if (response->status < 200 || response->status > 299) {
            ctx.series.dropped_gap_fill_status.get({instance.host, "gap_fill_status"}).inc();
            VELDRUNE_LOG(Warn, TARGET, "gap-fill non-2xx", {"host", instance.host},
                         {"status", http_client::status_text(response->status)});
            co_return Expected<void, UpstreamError>{};
        }

        // A large page waits for its share of the process's budget before it is read.
        std::optional<DocBudget::Permit> permit;
        if (response->body.size() > LARGE_DOCUMENT_BYTES) {
            permit = co_await DocBudget::process().acquire(response->body.size());
            if (!permit) co_return unexpected(std::string("cancelled"));
        }
        auto page = read_page(ctx, response->body);
        if (!page) co_return unexpected(std::move(page).error());
        if (page->empty) co_return Expected<void, UpstreamError>{};
        if (page->first_id) since_id = std::move(*page->first_id);
    }

    VELDRUNE_LOG(Info, TARGET, "gap-fill: reached page cap", {"host", instance.host},
                 {"max_pages", instance.gap_fill_max_pages});
    co_return Expected<void, UpstreamError>{};
}

}  // namespace veldrune::upstream
