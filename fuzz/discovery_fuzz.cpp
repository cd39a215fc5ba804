// The instance documents read at start-up: the NodeInfo well-known document, the NodeInfo
// document it links and the v2 instance document with the streaming URL it announces.
// Each input goes to all three readers.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "nodeinfo.hpp"
#include "streaming_url.hpp"
#include "upstream/ws_url.hpp"

using namespace veldrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = fuzz::as_text(data, size);
    if (auto well_known = nodeinfo::decode_well_known(body);
        well_known && !well_known->links.empty()) {
        const auto& links = well_known->links;
        const auto& chosen = nodeinfo::choose_link(links);
        for (const auto& link : links) {
            if (chosen.rel < link.rel)
                fuzz::fail("a link with a greater rel was passed over", body);
        }
    }
    static_cast<void>(nodeinfo::decode_nodeinfo(body));
    if (auto instance = streaming_url::decode_instance(body)) {
        // The announced base goes on to every connection attempt, as the connection
        // builds its URL from it.
        if (auto& base = instance->configuration.urls.streaming) {
            while (!base->empty() && base->back() == '/') base->pop_back();
            static_cast<void>(
                upstream::parse_ws_url(*base + "/api/v1/streaming?stream=public&access_token=t"));
        }
    }
    return 0;
}
