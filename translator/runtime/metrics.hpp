#pragma once
// The metric families and their registry, with its text exposition; the server of
// "/metrics" and "/health" is metrics_server.hpp.
//
// Each family registers itself on first use:
//   metrics::INSTANCE_CONNECTED.with({host}).set(1);
//   metrics::EVENTS_EMITTED_TOTAL.inc();
//   metrics::EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).inc();

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace veldrune::metrics {

enum class Kind : std::uint8_t { Counter, Gauge };

class Counter {
  public:
    void inc(std::uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> v_{0};
};

class Gauge {
  public:
    void set(std::int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
    std::int64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> v_{0};
};

class FamilyImpl;  // registered family: its children and their label values

// A family object that creates and registers its family the first time it is touched.
// Objects are constant-initialised, so they are usable from any static constructor.
template <Kind K, std::size_t N>
class Family {
  public:
    using Child = std::conditional_t<K == Kind::Counter, Counter, Gauge>;

    constexpr Family(std::string_view name, std::string_view help,
                     std::array<std::string_view, N> labels)
        : name_(name), help_(help), labels_(labels) {}
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    // The child for these label values (in the declared label order), created at 0 on
    // first use. A lookup of an existing child takes a shared lock and does not allocate.
    Child& with(const std::array<std::string_view, N>& values) requires(N > 0);
    // Plain families: the single value.
    void inc(std::uint64_t n = 1) requires(K == Kind::Counter && N == 0) { value().inc(n); }
    void set(std::int64_t v) requires(K == Kind::Gauge && N == 0) { value().set(v); }
    Child& value() requires(N == 0);

  private:
    FamilyImpl& impl();

    std::string_view name_;
    std::string_view help_;
    std::array<std::string_view, N> labels_;
    std::atomic<FamilyImpl*> impl_{nullptr};
};

namespace detail {
// Bumped by reset_registry_for_tests, so that a cached child is never used past a reset.
inline std::atomic<std::uint64_t> registry_generation{1};
}  // namespace detail

// One child of a family, looked up on its first use and kept from then on: the family
// and the child appear in the exposition at that first use, as with `with`, and every
// later use is one atomic load. Every call passes the same label values.
template <Kind K, std::size_t N>
class Series {
  public:
    using Child = typename Family<K, N>::Child;

    explicit Series(Family<K, N>& family) noexcept : family_(&family) {}
    Series(const Series& other) noexcept : family_(other.family_) { copy_cache(other); }
    Series& operator=(const Series& other) noexcept {
        family_ = other.family_;
        copy_cache(other);
        return *this;
    }

    Child& get(const std::array<std::string_view, N>& values) {
        const auto now = detail::registry_generation.load(std::memory_order_acquire);
        if (generation_.load(std::memory_order_acquire) == now) {
            return *child_.load(std::memory_order_relaxed);
        }
        Child& child = family_->with(values);
        child_.store(&child, std::memory_order_relaxed);
        generation_.store(now, std::memory_order_release);
        return child;
    }

  private:
    void copy_cache(const Series& other) noexcept {
        const auto generation = other.generation_.load(std::memory_order_acquire);
        child_.store(other.child_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        generation_.store(generation, std::memory_order_release);
    }

    Family<K, N>* family_;
    std::atomic<Child*> child_{nullptr};
    std::atomic<std::uint64_t> generation_{0};  // 0: not looked up yet
};

extern Family<Kind::Gauge, 1> INSTANCE_CONNECTED;
extern Family<Kind::Gauge, 2> INSTANCE_SOFTWARE;
extern Family<Kind::Counter, 1> EVENTS_RECEIVED_TOTAL;
extern Family<Kind::Counter, 0> EVENTS_EMITTED_TOTAL;
extern Family<Kind::Counter, 0> EVENTS_DEDUPED_TOTAL;
extern Family<Kind::Counter, 1> EVENTS_DROPPED_TOTAL;
extern Family<Kind::Counter, 2> INSTANCE_DROPPED_TOTAL;
extern Family<Kind::Counter, 2> PARSE_ERRORS_TOTAL;
extern Family<Kind::Counter, 1> INSTANCE_RECONNECTS_TOTAL;
extern Family<Kind::Gauge, 1> INSTANCE_LAG_SECONDS;
extern Family<Kind::Gauge, 0> DEDUP_BLOOM_FILL_PERMILLE;

// The per-instance children that ingestion updates, each found on the instance's first
// use of it (with its `host` as the `instance` value) instead of once per message.
struct InstanceSeries {
    Series<Kind::Counter, 1> received{EVENTS_RECEIVED_TOTAL};
    Series<Kind::Gauge, 1> connected{INSTANCE_CONNECTED};
    Series<Kind::Gauge, 1> lag{INSTANCE_LAG_SECONDS};
    Series<Kind::Counter, 1> reconnects{INSTANCE_RECONNECTS_TOTAL};
    Series<Kind::Counter, 2> dropped_non_utf8_binary{INSTANCE_DROPPED_TOTAL};
    Series<Kind::Counter, 2> dropped_gap_fill_status{INSTANCE_DROPPED_TOTAL};
    Series<Kind::Counter, 2> error_envelope_json{PARSE_ERRORS_TOTAL};
    Series<Kind::Counter, 2> error_no_payload{PARSE_ERRORS_TOTAL};
    Series<Kind::Counter, 2> error_payload_inner_json{PARSE_ERRORS_TOTAL};
    Series<Kind::Counter, 2> error_normalize{PARSE_ERRORS_TOTAL};
    Series<Kind::Counter, 2> error_gap_normalize{PARSE_ERRORS_TOTAL};
};

// The Prometheus text exposition (format 0.0.4) of every registered family that has a
// sample: families by name, samples by label values, no time stamps.
std::string exposition();

// ratio * 1000, truncated toward zero, saturated at the 64-bit limits; NaN gives 0.
std::int64_t permille(double ratio) noexcept;

// Forgets every registered family, so that each is absent again until touched.
// Only for tests, with no other thread touching a family meanwhile: references to
// children obtained earlier dangle afterwards.
void reset_registry_for_tests();

// The count of open upstream connections: raised and lowered by ingestion, read by
// "/health" (metrics_server.hpp).
using ConnectedCount = std::shared_ptr<std::atomic<std::uint64_t>>;

}  // namespace veldrune::metrics
