// The PCG32 generator (XSH-RR output) behind the Random module's seeded
// generator objects: seeding, one 32-bit draw, ranged ints, 53-bit uniform
// floats and normal deviates. The state is two 64-bit words, the way a
// generator object's 16-byte state block holds them in machine order.
#pragma once

#include <cstdint>

namespace kestro {

inline constexpr uint64_t PCG32_MULTIPLIER = 0x5851F42D4C957F2DULL;
inline constexpr uint64_t PCG32_INCREMENT = 0xB47C73972972B7B7ULL;  // odd

struct Pcg32 {
  uint64_t state;
  uint64_t inc;
};

// The reference seeding: state 0, one step, the seed added, one step.
inline Pcg32 Pcg32Seeded(uint64_t seed, uint64_t inc = PCG32_INCREMENT) {
  return Pcg32{(seed + inc) * PCG32_MULTIPLIER + inc, inc};
}

// Outputs the current state and steps.
inline uint32_t Pcg32Next(Pcg32* g) {
  const uint64_t s = g->state;
  g->state = s * PCG32_MULTIPLIER + g->inc;
  const uint32_t xorshifted = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
  const uint32_t rot = static_cast<uint32_t>(s >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

// A 64-bit value from two draws, the first the high half.
inline uint64_t Pcg32Next64(Pcg32* g) {
  const uint64_t high = Pcg32Next(g);
  return (high << 32) | Pcg32Next(g);
}

// ((o1 >> 5) x 2^26 + (o2 >> 6)) x 2^-53 from two draws: in [0, 1).
inline double Pcg32NextFloat(Pcg32* g) {
  const double high = static_cast<double>(Pcg32Next(g) >> 5);
  const double low = static_cast<double>(Pcg32Next(g) >> 6);
  return (high * 67108864.0 + low) * 0x1p-53;
}

// A uniform int in [lo, hi] (the caller tests hi >= lo).
int64_t Pcg32NextInt(Pcg32* g, int64_t lo, int64_t hi);
// Box-Muller, cosine branch: sqrt(-2 ln u1) cos(2 pi u2) sd + mean, the
// last multiply-add fused; u1 drawn again while it is 0.
double Pcg32NextNormal(Pcg32* g, double mean, double sd);

}  // namespace kestro
