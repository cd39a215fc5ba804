#pragma once
// The two-generation Bloom-filter deduplicator.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "veldrune/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace veldrune {

// One generation: its bit array, positions per key and its own random hash keys.
struct Bloom {
    std::vector<std::uint64_t> words;  // 8 x bytes bits, all clear when built
    std::uint64_t bits = 0;
    std::uint32_t k = 1;
    std::uint64_t key0[2] = {0, 0};  // SipHash-1-3 keys, one per hash
    std::uint64_t key1[2] = {0, 0};
};

class Dedup {
public:
    // Refuses expected_items 0, fp_rate outside (0, 1), rotation_secs 0 and a size that
    // cannot be allocated, with a message that says which.
    static Expected<std::shared_ptr<Dedup>, std::string> create(std::uint64_t expected_items,
                                                                double fp_rate,
                                                                std::uint64_t rotation_secs);

    // True when the key was already seen in either generation; always enters it.
    bool check_and_insert(std::string_view key);
    void rotate();
    double fill_ratio() const;
    std::uint64_t rotation_secs() const noexcept { return rotation_secs_; }

    // Rotates every rotation_secs, from one full period after the start.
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
Expected<Bloom, std::string> new_generation(std::uint64_t expected_items, double fp_rate);

}  // namespace dedup
}  // namespace veldrune
