/*
 * Deterministic generator for test data: one seed always yields one sequence, which below and pick
 * turn into indexes and array elements.
 */
#pragma once
// splitmix64: generated corpora that are the same on every standard library.

#include <array>
#include <cstddef>
#include <cstdint>

namespace veldrune::test {

class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must be non-zero; for example below(6) returns next() % 6, a value from 0 to 5.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    template <typename T, std::size_t N>
    const T& pick(const std::array<T, N>& items) {
        return items[below(N)];
    }

  private:
    std::uint64_t state_;
};

}  // namespace veldrune::test
