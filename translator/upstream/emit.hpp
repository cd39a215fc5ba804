#pragma once
// The last step of both roads into the channel, the live stream and the gap fill.

#include <string>

#include "upstream.hpp"

namespace veldrune::upstream {

// Sends an encoded event: counted as emitted when a receiver took it, else dropped as
// "no_subscriber".
void emit(const UpstreamCtx& ctx, std::string bytes);

}  // namespace veldrune::upstream
