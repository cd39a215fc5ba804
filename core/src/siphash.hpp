#pragma once
// SipHash-1-3: one compression round per message word, three finalisation rounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veldrune::siphash {

// The 128-bit key as two words, k0 from key bytes 0..7 and k1 from 8..15, little-endian.
struct Key {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

std::uint64_t siphash13(const Key& key, const void* data, std::size_t len) noexcept;

inline std::uint64_t siphash13(const Key& key, std::string_view bytes) noexcept {
    return siphash13(key, bytes.data(), bytes.size());
}

// The hashes of one message under two keys, computed side by side: the two chains are
// independent, so the processor overlaps them.
struct Pair {
    std::uint64_t a;
    std::uint64_t b;
};
Pair siphash13_pair(const Key& a, const Key& b, std::string_view bytes) noexcept;

}  // namespace veldrune::siphash
