// The random pool and the Math module's random entries over it.
#include "lib/data/random_pool.h"

#include <cmath>
#include <cstring>

#include "core/array.h"
#include "core/hash.h"
#include "lib/data/math_module.h"

namespace kestro {

// Bytes come in blocks of RANDOM_POOL_BYTES through this replaceable pointer and are handed out in
// order by RandomPoolTake. The Math entries draw four or eight bytes at a time from the one shared
// pool, so each draw moves the position for the next caller.
void (*g_random_pool_source)(void* buffer, uint64_t n) = RandomBytes;

namespace {

struct RandomPool {
  uint8_t bytes[RANDOM_POOL_BYTES];
  uint32_t remaining;
};
RandomPool g_pool = {{}, 0};

// (x >> 11) x 2^-53: a uniform double in [0, 1).
inline double UnitFromDraw(uint64_t x) { return static_cast<double>(x >> 11) * 0x1p-53; }

}  // namespace

// Drops the unread bytes, so the next take calls the source again, for instance after the pointer
// was changed.
void RandomPoolReset() { g_pool.remaining = 0; }

void RandomPoolTake(void* out, uint64_t n) {
  uint8_t* to = static_cast<uint8_t*>(out);
  while (n > 0) {
    if (g_pool.remaining == 0) {
      g_random_pool_source(g_pool.bytes, RANDOM_POOL_BYTES);
      g_pool.remaining = RANDOM_POOL_BYTES;
    }
    const uint32_t take = n < g_pool.remaining ? static_cast<uint32_t>(n) : g_pool.remaining;
    // Unread bytes sit at the end of the buffer. With 3 left, an 8-byte take copies those 3,
    // refills, then copies 5 from the start.
    std::memcpy(to, g_pool.bytes + (RANDOM_POOL_BYTES - g_pool.remaining), take);
    g_pool.remaining -= take;
    to += take;
    n -= take;
  }
}

uint64_t RandomPoolDraw64() {
  uint64_t x;
  RandomPoolTake(&x, sizeof x);
  return x;
}

uint32_t RandomPoolDraw32() {
  uint32_t x;
  RandomPoolTake(&x, sizeof x);
  return x;
}

Value MathRandom(Value*, int32_t) { return MakeFloat(UnitFromDraw(RandomPoolDraw64())); }

Value MathRandomInt(Value* args, int32_t) {
  const int64_t lo = ValueToInt(args[0]), hi = ValueToInt(args[1]);
  if (hi < lo) return NilValue();
  return MakeInt(UniformIntInRange(lo, hi, RandomPoolDraw64));
}

Value MathRandBool(Value*, int32_t) { return MakeBool(RandomPoolDraw32() & 1); }

Value MathRandFloat(Value* args, int32_t) {
  const double lo = NumberArg(args[0]), hi = NumberArg(args[1]);
  // Written as a negation so that a NaN bound also gives nil, as equal bounds do.
  if (!(lo < hi)) return NilValue();
  return MakeFloat(CanonicalNaN(std::fma(UnitFromDraw(RandomPoolDraw64()), hi - lo, lo)));
}

Value MathRandChoice(Value* args, int32_t) {
  const Value array = args[0];
  if (!IsArray(array) || AsObject(array)->length == 0) return NilValue();
  const HeapObject* o = AsObject(array);
  const uint32_t i = RandomPoolDraw32() % o->length;
  // Raw float and int items are not Values, so they are boxed here; only the last case returns a
  // stored Value, which needs its own reference.
  if (o->flags & HEAP_FLOAT_ITEMS) return MakeFloat(ArrayFloats(o)[i]);
  if (o->flags & HEAP_INT_ITEMS) return MakeInt(ArrayInts(o)[i]);
  const Value item = ArrayValues(o)[i];
  RetainValue(item);
  return item;
}

}  // namespace kestro
