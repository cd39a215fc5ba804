/*
 * Hashes a byte string under a 128-bit key by mixing four 64-bit state words. The key seeds the
 * state, each whole 8-byte block read little-endian goes through one compress, and a final word
 * holding the tail bytes and the length goes through one more. Finishing flips v2's low byte, runs
 * three rounds and folds the four words together. The pair function feeds identical words to two
 * states so two keys share one pass over the input.
 */
#include "siphash.hpp"

#include <bit>
#include <cstring>

namespace veldrune::siphash {
namespace {

inline std::uint64_t load_le64(const unsigned char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // Byte-swapping on big-endian hosts makes the same bytes give the same word, and so the same
    // hash, on every host.
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    inline void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    inline void compress(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

inline State init(const Key& key) noexcept {
    return {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
            key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
}

// The last word carries the remaining bytes and the length's low byte at the top.
inline std::uint64_t last_word(const unsigned char* p, std::size_t len) noexcept {
    const std::size_t whole = len & ~std::size_t{7};
    // For len 11, bytes 8..10 fill bits 0..23 and 11 sits in the top byte; the shift keeps only
    // the length's low byte, so len 256 stores 0 there.
    std::uint64_t last = static_cast<std::uint64_t>(len) << 56;
    for (std::size_t i = 0; i < (len & 7); ++i) {
        last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
    }
    return last;
}

inline std::uint64_t finish(State& s) noexcept {
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(const Key& key, const void* data, std::size_t len) noexcept {
    State s = init(key);
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t whole = len & ~std::size_t{7};
    // Stopping at whole keeps the 8-byte loads inside the input; an empty input skips the loop and
    // compresses only the length word.
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(p + i));
    s.compress(last_word(p, len));
    return finish(s);
}

Pair siphash13_pair(const Key& a, const Key& b, std::string_view bytes) noexcept {
    State sa = init(a);
    State sb = init(b);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t len = bytes.size();
    const std::size_t whole = len & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = load_le64(p + i);
        sa.compress(m);
        sb.compress(m);
    }
    // Built once and fed to both states, since both hash identical bytes.
    const std::uint64_t last = last_word(p, len);
    sa.compress(last);
    sb.compress(last);
    return {finish(sa), finish(sb)};
}

}  // namespace veldrune::siphash
