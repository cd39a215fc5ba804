#pragma once
// The rotation task's body, over any Asio waitable timer so that a test can drive the clock.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "veldrune/dedup.hpp"
#include "veldrune/log.hpp"

namespace veldrune::dedup {

template <typename TimePoint, typename Duration>
TimePoint saturating_add(TimePoint t, Duration d) {
    return t > TimePoint::max() - d ? TimePoint::max() : t + d;
}

template <typename Timer>
boost::asio::awaitable<void> rotation_task(std::shared_ptr<Dedup> dedup,
                                           typename Timer::duration period) {
    Timer timer(co_await boost::asio::this_coro::executor);
    // Ticks fall due at start + n x period: a late tick completes at once and the ones
    // missed meanwhile follow without waiting, so rotations keep to the schedule.
    auto next = Timer::clock_type::now();
    for (;;) {
        next = saturating_add(next, period);
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;  // the runtime is going away
        if (!dedup->rotate()) continue;
        VELDRUNE_LOG(Info, "veldrune_core::dedup", "dedup: generation rotated",
                     {"fill_ratio", dedup->fill_ratio()});
    }
}

}  // namespace veldrune::dedup
