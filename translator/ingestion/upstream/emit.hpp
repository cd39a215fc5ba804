#pragma once
// The last steps of both roads into the channel, the live stream and the gap fill.

#include <optional>
#include <string>

#include "upstream.hpp"

namespace veldrune::upstream {

// The event JSON, or nothing when it cannot be encoded or exceeds the frame limit.
std::optional<std::string> encode_event(const Event& event);

// Sends an encoded event: counted as emitted when a receiver took it, else dropped as
// "no_subscriber".
void emit(const UpstreamCtx& ctx, std::string bytes);

}  // namespace veldrune::upstream
