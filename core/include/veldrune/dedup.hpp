#pragma once
// The two-generation Bloom-filter deduplicator: every key is tested against the current
// and the previous generation and entered into the current one; a periodic rotation
// retires the previous generation, so a key is remembered for one to two periods.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "veldrune/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace veldrune {

// Releases the mapping that holds a generation's bit array.
struct BloomUnmap {
    std::size_t mapped = 0;  // length of the mapping
    void operator()(std::uint64_t* words) const noexcept;
};

// One generation: its bit array, positions per key and its own random hash keys.
struct Bloom {
    std::unique_ptr<std::uint64_t[], BloomUnmap> words;  // `bits` bits, all clear when built
    std::uint64_t bytes = 0;
    std::uint64_t bits = 0;  // 8 x bytes
    std::uint32_t k = 1;
    std::uint64_t key0[2] = {0, 0};  // SipHash-1-3 keys, one per hash
    std::uint64_t key1[2] = {0, 0};
};

class Dedup {
  public:
    // Refuses expected_items 0, fp_rate outside (0, 1), rotation_secs 0, a size that
    // cannot be addressed or allocated and a failing random source, with a message that
    // names the setting.
    static Expected<std::shared_ptr<Dedup>, std::string> create(std::uint64_t expected_items,
                                                                double fp_rate,
                                                                std::uint64_t rotation_secs);

    // True when the key was already seen in either generation; always enters it into the
    // current one. Atomic with respect to every other operation.
    bool check_and_insert(std::string_view key);

    // Retires the previous generation and starts an empty current one. When no new
    // generation can be built, keeps both, logs a warning and returns false.
    bool rotate();

    // Keys newly entered since the last rotation over the design size, at most 1.
    double fill_ratio() const;

    std::uint64_t rotation_secs() const noexcept { return rotation_secs_; }

    // Starts the rotation task on `io`: it rotates every rotation_secs, on a fixed
    // schedule from one full period after the start.
    static void spawn_rotation(std::shared_ptr<Dedup> dedup, boost::asio::io_context& io);

    Dedup(Bloom current, Bloom previous, std::uint64_t expected_items, double fp_rate,
          std::uint64_t rotation_secs);

  private:
    mutable std::mutex mutex_;
    Bloom current_;
    Bloom previous_;
    std::uint64_t inserted_ = 0;
    std::uint64_t expected_items_;
    double fp_rate_;
    std::uint64_t rotation_secs_;
};

namespace dedup {

struct Sizing {
    std::uint64_t bytes;
    std::uint64_t bits;
    std::uint32_t k;
};

// Bytes, bits and positions per key for n expected items at false-positive rate p.
Expected<Sizing, std::string> sizing(std::uint64_t n, double p);

// A new, empty generation sized for the two values, with fresh random keys.
Expected<Bloom, std::string> new_generation(std::uint64_t expected_items, double fp_rate);

}  // namespace dedup
}  // namespace veldrune
