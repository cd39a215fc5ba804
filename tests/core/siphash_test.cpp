#include "../../core/src/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace veldrune::siphash {
namespace {

// SipHash-1-3 of the messages 00, 00 01, ..., 00..3e (lengths 0 to 63) under the key
// 00 01 .. 0f. Computed with this independent implementation, which gives the published
// SipHash-2-4 values (726fdb47dd0e0e31 for the empty message, a129ca6149be45e5 for
// 00..0e) when run as sip(2, 4, ...):
//
//   M = (1 << 64) - 1
//   def rotl(x, b): return ((x << b) | (x >> (64 - b))) & M
//   def sip(c, d, key, msg):
//       k0 = int.from_bytes(key[:8], 'little'); k1 = int.from_bytes(key[8:], 'little')
//       v = [k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d,
//            k0 ^ 0x6c7967656e657261, k1 ^ 0x7465646279746573]
//       def rnd():
//           v[0] = (v[0] + v[1]) & M; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
//           v[2] = (v[2] + v[3]) & M; v[3] = rotl(v[3], 16) ^ v[2]
//           v[0] = (v[0] + v[3]) & M; v[3] = rotl(v[3], 21) ^ v[0]
//           v[2] = (v[2] + v[1]) & M; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)
//       b = msg + bytes((8 - (len(msg) + 1) % 8) % 8) + bytes([len(msg) & 0xff])
//       for i in range(0, len(b), 8):
//           m = int.from_bytes(b[i:i+8], 'little'); v[3] ^= m
//           for _ in range(c): rnd()
//           v[0] ^= m
//       v[2] ^= 0xff
//       for _ in range(d): rnd()
//       return v[0] ^ v[1] ^ v[2] ^ v[3]
//   for n in range(64): print('0x%016xull,' % sip(1, 3, bytes(range(16)), bytes(range(n))))
constexpr std::uint64_t kVectors[64] = {
    0xabac0158050fc4dcull, 0xc9f49bf37d57ca93ull, 0x82cb9b024dc7d44dull, 0x8bf80ab8e7ddf7fbull,
    0xcf75576088d38328ull, 0xdef9d52f49533b67ull, 0xc50d2b50c59f22a7ull, 0xd3927d989bb11140ull,
    0x369095118d299a8eull, 0x25a48eb36c063de4ull, 0x79de85ee92ff097full, 0x70c118c1f94dc352ull,
    0x78a384b157b4d9a2ull, 0x306f760c1229ffa7ull, 0x605aa111c0f95d34ull, 0xd320d86d2a519956ull,
    0xcc4fdd1a7d908b66ull, 0x9cf2689063dbd80cull, 0x8ffc389cb473e63eull, 0xf21f9de58d297d1cull,
    0xc0dc2f46a6cce040ull, 0xb992abfe2b45f844ull, 0x7ffe7b9ba320872eull, 0x525a0e7fdae6c123ull,
    0xf464aeb267349c8cull, 0x45cd5928705b0979ull, 0x3a3e35e3ca9913a5ull, 0xa91dc74e4ade3b35ull,
    0xfb0bed02ef6cd00dull, 0x88d93cb44ab1e1f4ull, 0x540f11d643c5e663ull, 0x2370dd1f8c21d1bcull,
    0x81157b6c16a7b60dull, 0x4d54b9e57a8ff9bfull, 0x759f12781f2a753eull, 0xcea1a3bebf186b91ull,
    0x2cf508d3ada26206ull, 0xb6101c2da3c33057ull, 0xb3f47496ae3a36a1ull, 0x626b57547b108392ull,
    0xc1d2363299e41531ull, 0x667cc1923f1ad944ull, 0x65704ffec8138825ull, 0x24f280d1c28949a6ull,
    0xc2ca1cedfaf8876bull, 0xc2164bfc9f042196ull, 0xa16e9c9368b1d623ull, 0x49fb169c8b5114fdull,
    0x9f3143f8df074c46ull, 0xc6fdaf2412cc86b3ull, 0x7eaf49d10a52098full, 0x1cf313559d292f9aull,
    0xc44a30dda2f41f12ull, 0x36fae98943a71ed0ull, 0x318fb34c73f0bce6ull, 0xa27abf3670a7e980ull,
    0xb4bcc0db243c6d75ull, 0x23f8d852fdb71513ull, 0x8f035f4da67d8a08ull, 0xd89cd0e5b7e8f148ull,
    0xf6f4e6bcf7a644eeull, 0xaec59ad80f1837f2ull, 0xc3b2f6154b6694e0ull, 0x9d199062b7bbb3a8ull,
};

constexpr Key kKey{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

TEST(SipHash13, MatchesVectorsForEveryTailLength) {
    unsigned char msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
    for (std::size_t n = 0; n < 64; ++n) {
        EXPECT_EQ(siphash13(kKey, msg, n), kVectors[n]) << "length " << n;
    }
}

TEST(SipHash13, PairEqualsTwoSingleHashes) {
    const Key other{0x0123456789abcdefull, 0xfedcba9876543210ull};
    unsigned char msg[64];
    for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
    for (std::size_t n = 0; n < 64; ++n) {
        const std::string_view bytes(reinterpret_cast<const char*>(msg), n);
        const Pair p = siphash13_pair(kKey, other, bytes);
        EXPECT_EQ(p.a, kVectors[n]) << "length " << n;
        EXPECT_EQ(p.b, siphash13(other, bytes)) << "length " << n;
        EXPECT_NE(p.a, p.b);
    }
}

TEST(SipHash13, ReadsUnalignedInput) {
    unsigned char buf[72];
    for (int i = 0; i < 63; ++i) buf[3 + i] = static_cast<unsigned char>(i);
    EXPECT_EQ(siphash13(kKey, buf + 3, 63), kVectors[63]);
}

}  // namespace
}  // namespace veldrune::siphash
