#pragma once
// Upstream ingestion of one instance: its context, the per-instance loop, the gap fill,
// the streaming connection and the handling of each streaming envelope.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "broadcast.hpp"
#include "config.hpp"
#include "cursor.hpp"
#include "veldrune/dedup.hpp"
#include "veldrune/event.hpp"

namespace veldrune {

// Everything one instance's ingestion needs; built once, never changed.
struct UpstreamCtx {
    Instance instance;
    std::string streaming_base_url;
    std::shared_ptr<Dedup> dedup;
    std::shared_ptr<Cursor> cursor;
    broadcast::Sender tx;
    std::shared_ptr<std::atomic<std::uint64_t>> connected;
    bool retain_raw = false;
    SourceSoftware software = SourceSoftware::Unknown;
};

namespace upstream {

// Percent-encodes a query value: unreserved bytes stay, every other byte is %XX.
std::string url_encode(std::string_view value);

// One streaming message, from parse to broadcast, with every outcome counted.
void handle_envelope(const UpstreamCtx& ctx, std::string_view text);

// Fills the gap and reconnects for ever; never returns.
boost::asio::awaitable<void> run(UpstreamCtx ctx);

}  // namespace upstream
}  // namespace veldrune
