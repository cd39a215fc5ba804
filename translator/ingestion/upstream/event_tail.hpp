#pragma once
// The last steps of both roads into the channel, the live stream and the gap fill: the
// normaliser, then the cursor, the lag gauge, the duplicate check, the encoding and the
// send, each outcome counted.

#include <string_view>

#include "metrics.hpp"
#include "upstream.hpp"
#include "veldrune/normalize.hpp"

namespace veldrune::upstream {

// What the two roads count and set differently; everything else they share.
struct Road {
    // The instance's parse_errors_total child for a payload the normaliser refuses.
    metrics::Series<metrics::Kind::Counter, 2> metrics::InstanceSeries::*refused;
    std::string_view refused_reason;
    bool log_refused;  // DEBUG "normalize failed"
    bool set_lag;      // the lag gauge, from the payload's `created_at`
};

inline constexpr Road LIVE_ROAD{&metrics::InstanceSeries::error_normalize, "normalize", true, true};
inline constexpr Road GAP_FILL_ROAD{&metrics::InstanceSeries::error_gap_normalize, "gap_normalize",
                                    false, false};

// Normalises one prepared payload and sends the event it gives, if new. `sparse`: the
// payload was built by `normalize::payload_shape`.
void normalize_and_send(const UpstreamCtx& ctx, const Road& road, const NormalizeInput& input,
                        bool sparse);
// The same over a payload read in place.
void normalize_and_send(const UpstreamCtx& ctx, const Road& road, const NormalizeDomInput& input);

}  // namespace veldrune::upstream
