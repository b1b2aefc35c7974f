// The checked raw-memory and block primitives: raw reads and writes behind
// the region check, byte swapping, ordered block integers of any width, and
// block growth with its region bookkeeping.
#include "lib/data/checked_access.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"

namespace kestro {

// A replacement must keep the same contract: on false the pointer and the old allocation stay
// valid, because ResizeBlockData then returns without touching the block or its region.
bool (*g_block_data_resize)(void** pointer, uint64_t size) = ResizeAccountedRaw;

namespace {

// The region check over width bytes; a width no range can have (below 1 or
// beyond 32 bits) is checked as an empty range, which is always refused.
bool CheckedRange(uint64_t address, int64_t width) {
  // Narrowing the width directly would let 2^32 + 4 pass as 4; mapping it to 0 makes the check
  // refuse it.
  const uint32_t length = width >= 1 && width <= INT32_MAX ? static_cast<uint32_t>(width) : 0;
  return CheckRawAccess(address, length) != 0;
}

}  // namespace

float RoundToFloat32(double d) {
  // Halfway between FLT_MAX and 2^128: from here on the nearest float is
  // infinity. Between FLT_MAX and it the nearest is FLT_MAX.
  constexpr double kOverflow = 0x1.ffffffp127;
  const double magnitude = std::fabs(d);
  // The cast is defined for NaN and for magnitudes up to FLT_MAX, and does the ordinary rounding
  // there. Larger values must not reach it, as converting them is undefined.
  if (std::isnan(d) || magnitude <= FLT_MAX) return static_cast<float>(d);
  // 1e39 lies above kOverflow and gives infinity, -1e39 negative infinity; a value just over
  // FLT_MAX gives FLT_MAX. The halfway point itself counts as overflow.
  const float limit = magnitude >= kOverflow ? INFINITY : FLT_MAX;
  return d < 0 ? -limit : limit;
}

uint64_t ReadRawChecked(uint64_t address, int64_t width, int* ok) {
  *ok = 0;
  // The check comes before the width is looked at, so width 3 at a bad address raises an error,
  // while width 3 inside a region falls to the default case and fails without one.
  if (!CheckedRange(address, width)) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(address);
  uint64_t value;
  switch (width) {
    case 1: value = *p; break;
    case 2: value = LoadOrdered<uint16_t>(p, false); break;
    case 4: value = LoadOrdered<uint32_t>(p, false); break;
    case 8: value = LoadOrdered<uint64_t>(p, false); break;
    default: return 0;
  }
  *ok = 1;
  return value;
}

int WriteRawChecked(uint64_t address, uint64_t value, int64_t width) {
  if (!CheckedRange(address, width)) return 0;
  uint8_t* p = reinterpret_cast<uint8_t*>(address);
  switch (width) {
    case 1: *p = static_cast<uint8_t>(value); return 1;
    case 2: StoreOrdered<uint16_t>(p, static_cast<uint16_t>(value), false); return 1;
    case 4: StoreOrdered<uint32_t>(p, static_cast<uint32_t>(value), false); return 1;
    case 8: StoreOrdered<uint64_t>(p, value, false); return 1;
    default: return 0;
  }
}

double ReadRawFloatChecked(uint64_t address, int64_t width, int* ok) {
  *ok = 0;
  // The width is reduced to 4 or 8 before the check, so the range checked is exactly the range
  // loaded, whatever width was passed.
  const bool single = width == 4;
  if (!CheckedRange(address, single ? 4 : 8)) return 0.0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(address);
  *ok = 1;
  if (single) return static_cast<double>(std::bit_cast<float>(LoadOrdered<uint32_t>(p, false)));
  return std::bit_cast<double>(LoadOrdered<uint64_t>(p, false));
}

int WriteRawFloatChecked(uint64_t address, int64_t width, double value) {
  const bool single = width == 4;
  if (!CheckedRange(address, single ? 4 : 8)) return 0;
  uint8_t* p = reinterpret_cast<uint8_t*>(address);
  if (single) {
    // A plain cast to float would be undefined for doubles beyond the float range, hence the
    // helper.
    StoreOrdered<uint32_t>(p, std::bit_cast<uint32_t>(RoundToFloat32(value)), false);
  } else {
    StoreOrdered<uint64_t>(p, std::bit_cast<uint64_t>(value), false);
  }
  return 1;
}

int64_t SwapBytes(int64_t value, int64_t width) {
  const uint64_t v = static_cast<uint64_t>(value);
  switch (width) {
    case 8: return static_cast<int64_t>(ByteSwapped(v));
    // The narrowing cast picks the 32-bit overload, and its unsigned result widens without sign
    // extension: 0xFF at width 4 gives 0xFF000000, a positive number.
    case 4: return static_cast<int64_t>(ByteSwapped(static_cast<uint32_t>(v)));
    case 2: return static_cast<int64_t>(ByteSwapped(static_cast<uint16_t>(v)));
    default: return value;
  }
}

uint64_t ReadBlockUIntEndian(Value block, int64_t offset, int64_t width, int big_endian, int* ok) {
  *ok = 0;
  if (width < 0) return 0;
  const uint8_t* p = BlockSpan(block, offset, static_cast<uint64_t>(width));
  if (!p) return 0;
  *ok = 1;
  const bool big = big_endian != 0;
  switch (width) {
    // Must return before any load: with offset equal to the block's size an empty span is
    // accepted, and p then points one past the data.
    case 0: return 0;
    case 1: return *p;
    case 2: return LoadOrdered<uint16_t>(p, big);
    case 4: return LoadOrdered<uint32_t>(p, big);
    case 8: return LoadOrdered<uint64_t>(p, big);
    default: break;
  }
  // Both cases keep the least significant 64 bits. For width 10 that is bytes 2 to 9 big-endian
  // and bytes 0 to 7 little-endian.
  if (width > 8) return big ? LoadOrdered<uint64_t>(p + width - 8, true) : LoadOrdered<uint64_t>(p, false);
  // Widths 3, 5, 6 and 7 are built from the most significant byte down: bytes 01 02 03 give
  // 0x010203 big-endian and 0x030201 little-endian.
  uint64_t value = 0;
  for (int64_t i = 0; i < width; i++) {
    const uint64_t byte = big ? p[i] : p[width - 1 - i];
    value = value << 8 | byte;
  }
  return value;
}

int WriteBlockUIntEndian(Value block, int64_t offset, uint64_t value, int64_t width, int big_endian) {
  if (width < 0) return 0;
  uint8_t* p = BlockSpan(block, offset, static_cast<uint64_t>(width));
  if (!p) return 0;
  const bool big = big_endian != 0;
  switch (width) {
    case 1: *p = static_cast<uint8_t>(value); return 1;
    case 2: StoreOrdered<uint16_t>(p, static_cast<uint16_t>(value), big); return 1;
    case 4: StoreOrdered<uint32_t>(p, static_cast<uint32_t>(value), big); return 1;
    case 8: StoreOrdered<uint64_t>(p, value, big); return 1;
    default: break;
  }
  // Takes widths 3, 5 to 7 and above 8; for width 0 it runs no step and the call still succeeds.
  for (int64_t i = 0; i < width; i++) {
    // The bit position of byte i's lowest bit in the value.
    const uint64_t shift = 8 * static_cast<uint64_t>(big ? width - 1 - i : i);
    // Shifting a 64-bit value by 64 or more is undefined, so those bytes are set to zero
    // explicitly. At width 10 big-endian, bytes 0 and 1 (shifts 72 and 64) are zero and byte 2
    // gets the top byte.
    p[i] = shift < 64 ? static_cast<uint8_t>(value >> shift) : 0;
  }
  return 1;
}

int ResizeBlockData(HeapObject* block, uint64_t bytes) {
  void* data = BlockData(block);
  // Saved before the reallocation, since the region is still registered under this address after
  // the data has moved.
  const uint64_t old_address = block->aux;
  if (!g_block_data_resize(&data, bytes)) return 0;
  // Only reached on success, so a failure leaves the old region registered. The old address goes
  // before the new one is registered, so no entry for the former allocation remains.
  UnregisterBlockRegion(old_address);
  block->aux = reinterpret_cast<uint64_t>(data);
  RegisterBlockRegion(block->aux, bytes);
  return 1;
}

int GrowBlock(Value block, int64_t n) {
  if (!IsBlock(block) || n < 1 || n > static_cast<int64_t>(UINT32_MAX)) return 0;
  HeapObject* o = AsObject(block);
  // Tested before the frozen flag, so a frozen block that is already long enough succeeds without
  // an error.
  if (static_cast<int64_t>(o->length) >= n) return 1;
  if (o->flags & HEAP_FROZEN) {
    RaiseError(ERR_CONST_ASSIGN);
    return 0;
  }
  // Taken while the length is still the old one; it marks where the added bytes begin.
  const uint64_t old_bytes = BlockByteSize(o);
  const uint64_t bytes = static_cast<uint64_t>(n) * BlockElementSize(o);
  if (bytes > MAX_ACCOUNTED_BYTES) return 0;
  if (!ResizeBlockData(o, bytes)) return 0;
  // Runs after the resize so that it writes to the new allocation. Going from 3 to 5 elements of 4
  // bytes clears bytes 12 to 19.
  std::memset(BlockData(o) + old_bytes, 0, bytes - old_bytes);
  // Raised last, once the added elements exist and are zero; the earlier failure returns therefore
  // leave the count unchanged.
  o->length = static_cast<uint32_t>(n);
  return 1;
}

}  // namespace kestro
