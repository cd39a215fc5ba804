// The per-instance loop: gap fill, stream, and reconnect with exponential backoff.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics.hpp"
#include "upstream.hpp"
#include "veldrune/log.hpp"

namespace veldrune::upstream {

namespace asio = boost::asio;

namespace {

constexpr std::string_view TARGET = "veldrune_translator::upstream";

using Clock = asio::steady_timer::clock_type;

// `ms` after `from`, or the latest instant the timer can hold when that is further.
Clock::time_point deadline_after(Clock::time_point from, std::uint64_t ms) {
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
    if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
    return from + std::chrono::milliseconds(ms);
}

// A dropped task ends here instead of throwing out of its next step.
asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> run(UpstreamCtx ctx) {
    return run(std::move(ctx), StreamLimits{});
}

asio::awaitable<void> run(UpstreamCtx ctx, StreamLimits limits) {
    const std::string host = ctx.instance.host;
    std::uint64_t backoff_ms = ctx.instance.reconnect_min_delay_ms;
    asio::steady_timer sleep(co_await asio::this_coro::executor);
    co_await asio::this_coro::throw_if_cancelled(false);

    // A clean end reconnects at once, but never sooner than the shortest delay after the
    // attempt before began: an upstream that closes every connection at once is not
    // answered with a connection storm.
    std::optional<Clock::time_point> not_before;

    // The id of a gap fill that failed. The host may come back between the fill and the
    // connection attempt, and the stream then moves the cursor past the gap: its
    // statuses are fetched from this id at the next pass, before the fill from the cursor.
    std::optional<std::string> owed;

    for (;;) {
        if (not_before) {
            sleep.expires_at(*not_before);
            not_before.reset();
            auto [slept] = co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
            if (slept || co_await cancelled()) co_return;
        }
        if (auto id = ctx.cursor->get(host)) {
            if (owed && *owed != *id) {
                auto refilled = co_await gap_fill(ctx, *owed);
                if (co_await cancelled()) co_return;
                if (refilled) {
                    owed.reset();
                    // Back to where the stream left it; the fill below goes on from there.
                    ctx.cursor->update(ctx.cursor_slot, host, *id);
                } else {
                    VELDRUNE_LOG(Warn, TARGET, "gap-fill failed; continuing to WS connect",
                                 {"host", host}, {"error", refilled.error()});
                }
            }
            auto filled = co_await gap_fill(ctx, *id);
            if (co_await cancelled()) co_return;
            if (!filled) {
                VELDRUNE_LOG(Warn, TARGET, "gap-fill failed; continuing to WS connect",
                             {"host", host}, {"error", filled.error()});
                if (!owed) owed = std::move(*id);
            } else if (owed == id) {
                owed.reset();
            }
        }

        if (co_await cancelled()) co_return;

        const auto attempt_began = Clock::now();
        auto streamed = co_await connect_and_stream(ctx, limits);
        if (co_await cancelled()) co_return;
        if (streamed) {
            VELDRUNE_LOG(Info, TARGET, "WS stream ended cleanly; reconnecting", {"host", host});
            backoff_ms = ctx.instance.reconnect_min_delay_ms;
            const auto next = deadline_after(attempt_began, backoff_ms);
            if (next > Clock::now()) not_before = next;
            continue;
        }

        VELDRUNE_LOG(Warn, TARGET, "WS connection error; backing off", {"host", host},
                     {"error", streamed.error()}, {"backoff_ms", backoff_ms});
        ctx.series.reconnects.get({host}).inc();
        sleep.expires_at(deadline_after(Clock::now(), backoff_ms));
        auto [slept] = co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
        if (slept || co_await cancelled()) co_return;
        backoff_ms = next_delay_ms(backoff_ms, ctx.instance.reconnect_max_delay_ms);
    }
}

}  // namespace veldrune::upstream
