/*
 * Holds the installed log sink behind a mutex, and the shared state that callsites use to cache
 * whether they are enabled. install swaps the sink, records its highest level and bumps a
 * generation counter; Callsite::refresh asks enabled again and stamps its cache with the
 * generation; emit hands a record to whichever sink is installed at that moment.
 */
#include "veldrune/log.hpp"

#include <mutex>

namespace veldrune::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<Sink> sink;  // guarded by sink_mutex

}  // namespace

namespace detail {
std::atomic<std::uint32_t> generation{0};
std::atomic<std::uint8_t> max_level{0};

bool Callsite::refresh() const noexcept {
    // The generation is read before asking, so an install racing this call leaves the older stamp
    // on the answer, never the newer one.
    auto gen = generation.load(std::memory_order_acquire);
    bool on = log::enabled(level, target);
    // Stored as (generation + 1) shifted left with the answer in bit 0, so it is never zero;
    // generation 4 and enabled store 11.
    cache.store((static_cast<std::uint64_t>(gen) + 1ull) << 1 | (on ? 1u : 0u),
                std::memory_order_relaxed);
    return on;
}

void emit(const Callsite& site, std::initializer_list<Field> fields) {
    auto s = installed();
    if (!s) return;
    Record r{site.level,
             site.target,
             site.message,
             std::span<const Field>(fields.begin(), fields.size()),
             site.file,
             site.line,
             std::chrono::system_clock::now()};
    s->write(r);
}
}  // namespace detail

std::string_view as_str(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only for a value outside the named levels.
    return "TRACE";
}

void install(std::shared_ptr<Sink> s) {
    // A null sink records level 0.
    std::uint8_t most = s ? static_cast<std::uint8_t>(s->max_level()) : 0;
    {
        std::lock_guard lock(sink_mutex);
        sink = std::move(s);
    }
    detail::max_level.store(most, std::memory_order_relaxed);
    detail::generation.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<Sink> installed() {
    std::lock_guard lock(sink_mutex);
    return sink;
}

bool enabled(Level level, std::string_view target) {
    auto s = installed();
    return s && s->enabled(level, target);
}

}  // namespace veldrune::log
