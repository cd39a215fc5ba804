/*
 * Remembers which keys have been seen, using two Bloom-filter generations that each have their own
 * bit array and random hash keys. A check probes both generations but sets the key's bits only in
 * the current one. A rotation makes a fresh generation current, turns the old current into the
 * previous one and drops the old previous, so a key stays known for one to two rotation periods
 * after its last check. check_and_insert, rotate and fill_ratio all take the same mutex, and
 * spawn_rotation starts a coroutine that calls rotate on a fixed schedule.
 */
#include "veldrune/dedup.hpp"

#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dedup_rotation.hpp"
#include "siphash.hpp"
#include "veldrune/error.hpp"
#include "veldrune/log.hpp"

namespace veldrune {
namespace {

constexpr std::string_view kTarget = "veldrune_core::dedup";

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Fills `out` from the kernel's random source, which blocks only until it is seeded.
Expected<void, std::string> random_bytes(void* out, std::size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    while (len > 0) {
        // getrandom may return fewer bytes than asked, so the loop moves past what it got and asks
        // again for the rest.
        const ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected("reading random hash keys: " +
                              os_error_text(std::error_code(errno, std::system_category())));
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

// A zeroed array of `words` 64-bit words and the length of its mapping, or null. Fresh
// anonymous pages keep a rotation short; a large array sits on 2 MiB boundaries and asks
// for huge pages, because every check touches about 2k random cache lines and would
// otherwise miss the TLB on most of them.
std::pair<std::uint64_t*, std::size_t> map_zeroed(std::uint64_t words) {
    constexpr std::uint64_t page = 4096;
    constexpr std::uint64_t huge = std::uint64_t{2} << 20;
    // Keeps bytes plus up to two huge pages of rounding and slack within size_t, so none of the
    // sums below can overflow.
    if (words > (std::numeric_limits<std::size_t>::max() - 2 * huge) / 8) return {nullptr, 0};
    const std::uint64_t bytes = words * 8;
    if (bytes < huge) {
        // Arrays below 2 MiB are rounded up to whole 4 KiB pages, e.g. 100 words (800 bytes) map
        // 4096 bytes.
        const std::size_t len = (bytes + page - 1) / page * page;
        void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return {nullptr, 0};
        return {static_cast<std::uint64_t*>(p), len};
    }
    const std::size_t len = (bytes + huge - 1) / huge * huge;
    // One extra huge page is mapped so that a 2 MiB-aligned run of len bytes surely lies inside
    // the mapping.
    void* raw =
        ::mmap(nullptr, len + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return {nullptr, 0};
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    // The head below the boundary and the tail past aligned + len are unmapped. For example, if
    // start is 4096 bytes past a boundary, the head is 2 MiB - 4096 bytes and the tail is 4096.
    const auto aligned = (start + huge - 1) / huge * huge;
    if (aligned > start) ::munmap(raw, aligned - start);
    if (const auto tail = start + len + huge - (aligned + len); tail > 0) {
        ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    }
    auto* p = reinterpret_cast<std::uint64_t*>(aligned);
    ::madvise(p, len, MADV_HUGEPAGE);  // advice only: without it the array still works
    // The length returned is the aligned length, which is what BloomUnmap later passes to munmap.
    return {p, len};
}

// Double hashing: position i is (h1 + i * h2) mod bits, walked by repeated addition.
struct Probe {
    std::uint64_t first;
    std::uint64_t step;
};

inline Probe probe(const Bloom& g, std::string_view key) noexcept {
    const auto [h1, h2] =
        siphash::siphash13_pair({g.key0[0], g.key0[1]}, {g.key1[0], g.key1[1]}, key);
    // Both values are reduced mod bits, which meets advance's precondition that pos and step lie
    // below bits.
    std::uint64_t step = h2 % g.bits;
    if (step == 0) step = 1;  // a zero step would put all k positions on one bit
    return {h1 % g.bits, step};
}

// Overflow-free (pos + step) mod bits, for pos and step below bits.
inline std::uint64_t advance(std::uint64_t pos, std::uint64_t step, std::uint64_t bits) noexcept {
    // Example with bits 10, step 3 and pos 8: since 8 >= 7 the result is 8 - 7 = 1, which equals
    // (8 + 3) mod 10, and no intermediate sum exceeds bits.
    return pos >= bits - step ? pos - (bits - step) : pos + step;
}

inline bool test_all(const Bloom& g, Probe p) noexcept {
    std::uint64_t pos = p.first;
    for (std::uint32_t i = 0; i < g.k; ++i) {
        // Bit pos lives in word pos / 64 at bit pos % 64. The loop stops at the first clear bit,
        // since the key is then surely absent.
        if ((g.words[pos >> 6] & (std::uint64_t{1} << (pos & 63))) == 0) return false;
        pos = advance(pos, p.step, g.bits);
    }
    return true;
}

// Sets every position; true when all were set before.
inline bool test_and_set_all(Bloom& g, Probe p) noexcept {
    // There is no early exit, because every position must be set even after a clear one is found.
    bool all = true;
    std::uint64_t pos = p.first;
    for (std::uint32_t i = 0; i < g.k; ++i) {
        std::uint64_t& word = g.words[pos >> 6];
        const std::uint64_t mask = std::uint64_t{1} << (pos & 63);
        all &= (word & mask) != 0;
        word |= mask;
        pos = advance(pos, p.step, g.bits);
    }
    return all;
}

}  // namespace

void BloomUnmap::operator()(std::uint64_t* words) const noexcept {
    if (words != nullptr) ::munmap(words, mapped);
}

namespace dedup {

Expected<Sizing, std::string> sizing(std::uint64_t n, double p) {
    // Rejecting zero here also keeps the divisor in fill_ratio non-zero for any Dedup made by
    // create.
    if (n == 0) return unexpected(std::string("expected_urls_24h must be at least 1"));
    if (!(p > 0.0 && p < 1.0)) {
        return unexpected("false_positive_rate must be strictly between 0 and 1, got " +
                          number_text(p));
    }
    // Worked example: n = 1,000,000 and p = 0.01 give ceil(4,605,170 / 3.8436...) = 1,198,133
    // bytes, that is 9,585,064 bits, and then k = ceil(9.585 x ln 2) = ceil(6.64) = 7.
    const double bytes = std::ceil(static_cast<double>(n) * std::log(p) / -3.843624111345611);
    // The bit count, 8 x bytes, has to fit in 64 bits.
    if (!(bytes < 0x1p61)) {
        return unexpected("expected_urls_24h " + std::to_string(n) + " at false_positive_rate " +
                          number_text(p) +
                          " needs a dedup generation of more than 2^64 bits; lower either");
    }
    Sizing s{};
    s.bytes = bytes < 1.0 ? 1 : static_cast<std::uint64_t>(bytes);
    s.bits = 8 * s.bytes;
    const double k =
        std::ceil(static_cast<double>(s.bits) / static_cast<double>(n) * std::numbers::ln2);
    // k is clamped into the range of uint32, and at least one probe is always made.
    s.k = k > 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(k);
    if (s.k < 1) s.k = 1;
    return s;
}

Expected<Bloom, std::string> new_generation(std::uint64_t expected_items, double fp_rate) {
    auto size = sizing(expected_items, fp_rate);
    if (!size) return unexpected(std::move(size).error());

    Bloom g;
    g.bytes = size->bytes;
    g.bits = size->bits;
    g.k = size->k;
    // Words are rounded up from bytes, so every bit index below bits falls inside the array.
    const std::uint64_t words = (g.bytes + 7) / 8;
    auto mapped = map_zeroed(words);
    if (!mapped.first) {
        return unexpected("cannot allocate " + std::to_string(g.bytes) +
                          " bytes for a dedup generation (expected_urls_24h " +
                          std::to_string(expected_items) + ", false_positive_rate " +
                          number_text(fp_rate) + ")");
    }
    g.words = std::unique_ptr<std::uint64_t[], BloomUnmap>(mapped.first, BloomUnmap{mapped.second});

    // Four random words become the two key pairs passed to siphash13_pair. A failure here drops
    // the freshly mapped array through g's destructor.
    std::uint64_t keys[4];
    if (auto r = random_bytes(keys, sizeof keys); !r) return unexpected(r.error());
    g.key0[0] = keys[0];
    g.key0[1] = keys[1];
    g.key1[0] = keys[2];
    g.key1[1] = keys[3];
    return g;
}

}  // namespace dedup

Dedup::Dedup(Bloom current, Bloom previous, std::uint64_t expected_items, double fp_rate,
             std::uint64_t rotation_secs)
    : current_(std::move(current)),
      previous_(std::move(previous)),
      expected_items_(expected_items),
      fp_rate_(fp_rate),
      rotation_secs_(rotation_secs) {}

Expected<std::shared_ptr<Dedup>, std::string> Dedup::create(std::uint64_t expected_items,
                                                            double fp_rate,
                                                            std::uint64_t rotation_secs) {
    // Checked before anything is mapped.
    if (rotation_secs == 0) {
        return unexpected(std::string("generation_rotation_secs must be at least 1"));
    }
    auto current = dedup::new_generation(expected_items, fp_rate);
    if (!current) return unexpected(std::move(current).error());
    auto previous = dedup::new_generation(expected_items, fp_rate);
    if (!previous) return unexpected(std::move(previous).error());
    return std::make_shared<Dedup>(std::move(*current), std::move(*previous), expected_items,
                                   fp_rate, rotation_secs);
}

bool Dedup::check_and_insert(std::string_view key) {
    std::lock_guard lock(mutex_);
    // Each generation has its own hash keys, so the same key needs a separate probe in each one.
    const Probe prev = probe(previous_, key);
    const Probe cur = probe(current_, key);
    const bool in_previous = test_all(previous_, prev);
    // The key is set in the current generation even when the previous one already holds it, so a
    // key that keeps recurring survives every rotation.
    const bool in_current = test_and_set_all(current_, cur);
    // Counts only checks that set at least one new bit; a key that the current generation already
    // reports as present adds nothing.
    if (!in_current) ++inserted_;
    return in_previous || in_current;
}

bool Dedup::rotate() {
    // Declared outside the locked scope, so its destructor, and with it the munmap of the old
    // previous array, runs after the lock is released, even on the early return.
    Bloom retired;  // unmapped after the lock is released
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        // The fresh generation is mapped and keyed while the lock is held, so checks wait for it.
        auto fresh = dedup::new_generation(expected_items_, fp_rate_);
        if (fresh) {
            retired = std::exchange(previous_, std::move(current_));
            current_ = std::move(*fresh);
            // Only a successful rotation resets the count; on failure, filling keeps being
            // measured against the generation still current.
            inserted_ = 0;
            return true;
        }
        failure = std::move(fresh).error();
    }
    // Both generations stay: keys are remembered longer, never forgotten early. The
    // warning waits for the lock's release, so no check waits on the log's output.
    VELDRUNE_LOG(Warn, kTarget, "dedup: rotation failed; keeping the current generations",
                 {"error", failure});
    return false;
}

double Dedup::fill_ratio() const {
    std::lock_guard lock(mutex_);
    // Capped at 1, because more keys than expected_items can be inserted before a rotation.
    const double ratio = static_cast<double>(inserted_) / static_cast<double>(expected_items_);
    return ratio < 1.0 ? ratio : 1.0;
}

void Dedup::spawn_rotation(std::shared_ptr<Dedup> dedup, boost::asio::io_context& io) {
    using Timer = boost::asio::steady_timer;
    constexpr auto max_secs =
        std::chrono::duration_cast<std::chrono::seconds>(Timer::duration::max()).count();
    const auto secs = dedup->rotation_secs();
    // Periods longer than the timer's duration can hold are clamped to its maximum rather than
    // overflowing in the cast.
    const Timer::duration period = secs > static_cast<std::uint64_t>(max_secs)
                                       ? Timer::duration::max()
                                       : std::chrono::duration_cast<Timer::duration>(
                                             std::chrono::seconds(static_cast<std::int64_t>(secs)));
    // The task owns the shared_ptr, so the Dedup outlives every rotate call it makes. The task is
    // detached, so nothing awaits its end.
    boost::asio::co_spawn(io, dedup::rotation_task<Timer>(std::move(dedup), period),
                          boost::asio::detached);
}

}  // namespace veldrune
