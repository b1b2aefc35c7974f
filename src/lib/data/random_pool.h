// The process-wide random pool: 256 bytes of operating-system randomness,
// read front to back and refilled whole once used up, and the Math
// module's random entries that draw from it (Random, RandomInt, RandBool,
// RandFloat, RandChoice). Multi-byte draws are in the machine's order.
// VM thread only; the pool has no lock.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

inline constexpr uint32_t RANDOM_POOL_BYTES = 256;

// Copies n bytes from the pool, refilling it (256 new bytes) each time it
// runs dry, so one request may span a refill.
void RandomPoolTake(void* out, uint64_t n);
uint64_t RandomPoolDraw64();
uint32_t RandomPoolDraw32();

// Where refills come from (the core's RandomBytes). Tests put their own
// bytes in its place; RandomPoolReset empties the pool.
extern void (*g_random_pool_source)(void* buffer, uint64_t n);
void RandomPoolReset();

// A uniform int in [lo, hi] (hi >= lo) by rejection over 64-bit values
// from `draw`: the whole 2^64 span takes one value as it is.
template <typename Draw>
inline int64_t UniformIntInRange(int64_t lo, int64_t hi, Draw draw) {
  const uint64_t n = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
  if (n == 0) return static_cast<int64_t>(static_cast<uint64_t>(lo) + draw());
  const uint64_t limit = (UINT64_MAX / n) * n;
  uint64_t x;
  do x = draw();
  while (x >= limit);
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + x % n);
}

// The Math entries.
Value MathRandom(Value* args, int32_t argc);
Value MathRandomInt(Value* args, int32_t argc);
Value MathRandBool(Value* args, int32_t argc);
Value MathRandFloat(Value* args, int32_t argc);
Value MathRandChoice(Value* args, int32_t argc);

}  // namespace kestro
