// Checked access to raw memory and to block data: the primitives that the
// Buffer and Memory modules and the runtime helpers of compiled code share.
//
// A raw address is touched only after CheckRawAccess has found the whole
// range inside one registered block region (else InvalidMemoryAccess (9),
// or NullPtr (0) for a null address, is raised). A block access of w bytes
// at offset o is inside when o >= 0 and o + w <= byte size, tested without
// overflow for any 64-bit offset and width. Raw multi-byte values are in
// the machine's order (little-endian); block integers take a byte order.
//
// Growing a block moves its registered region with its data; a failed
// reallocation leaves the block, its data and its region as they were.
// VM thread only.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/object.h"
#include "core/value.h"

namespace kestro {

static_assert(std::endian::native == std::endian::little, "raw memory is read in little-endian order");

// ---- Raw memory ----------------------------------------------------------------
// The unsigned value of width 1, 2, 4 or 8 bytes at the address, *ok 1.
// A refused range: the error raised, 0 and *ok 0. Any other width: 0 and
// *ok 0 after the check (a width outside 1..2^31-1 is a refused range).
uint64_t ReadRawChecked(uint64_t address, int64_t width, int* ok);
// Stores the low width bytes (1, 2, 4 or 8) of the value: 1. A refused
// range (error raised) or another width: 0, nothing stored.
int WriteRawChecked(uint64_t address, uint64_t value, int64_t width);
// Width 4: a float32 widened to double; any other width: a float64. *ok as
// above; 0.0 on refusal.
double ReadRawFloatChecked(uint64_t address, int64_t width, int* ok);
// Width 4: the value rounded to float32; any other width: the float64. 1,
// or 0 on refusal.
int WriteRawFloatChecked(uint64_t address, int64_t width, double value);
// Width 8 reverses all eight bytes; 4 and 2 reverse the low four or two and
// give them zero-extended; any other width gives the value unchanged.
int64_t SwapBytes(int64_t value, int64_t width);

// ---- Block data ----------------------------------------------------------------
// The width bytes at the byte offset of the block, or null when the value
// is not a block or the range is not inside it.
inline uint8_t* BlockSpan(Value block, int64_t offset, uint64_t width) {
  if (!IsBlock(block)) return nullptr;
  const HeapObject* o = AsObject(block);
  const uint64_t size = BlockByteSize(o);
  if (offset < 0 || width > size || static_cast<uint64_t>(offset) > size - width) return nullptr;
  return BlockData(o) + offset;
}

// The unsigned value of the width bytes at the offset, big-endian when
// big_endian is set (the first byte most significant). Refused (0, *ok 0)
// unless the block holds the whole range; a negative width is refused and
// width 0 gives 0 with *ok 1. Above eight bytes only 64 bits are kept: the
// last eight bytes big-endian, the first eight little-endian.
uint64_t ReadBlockUIntEndian(Value block, int64_t offset, int64_t width, int big_endian, int* ok);
// Writes width bytes of the value in that order under the same bounds (0
// and nothing written outside): byte i receives bits 8(w-1-i) upward when
// big-endian, bits 8i upward otherwise, zero where those bits lie beyond
// the value's 64. 1 (also for width 0).
int WriteBlockUIntEndian(Value block, int64_t offset, uint64_t value, int64_t width, int big_endian);
// Grows the block to n elements (1 .. 2^32-1, byte size below 2^31), the
// added bytes zero, the registered region moved with the data: 1. 1 at once
// when it already has n elements (a block never shrinks). 0 for anything
// else: not a block, n out of range, a frozen block (held by a background
// job or constant: ConstAssign (19) raised) or a failed reallocation
// (its error pending, the block unchanged).
int GrowBlock(Value block, int64_t n);

// Moves the block's data to an allocation of `bytes` (1 .. 2^31-1) bytes,
// the first min(old, new) kept, and its registered region with it; the
// block's count is the caller's. 0 when the reallocation failed: its error
// is pending and the data and region are as they were.
int ResizeBlockData(HeapObject* block, uint64_t bytes);

// The reallocation block data goes through (ResizeAccountedRaw). Tests put
// a refusing one in its place to see what a failure leaves.
extern bool (*g_block_data_resize)(void** pointer, uint64_t size);

// ---- Byte order ----------------------------------------------------------------
inline uint8_t ByteSwapped(uint8_t x) { return x; }
inline uint16_t ByteSwapped(uint16_t x) { return __builtin_bswap16(x); }
inline uint32_t ByteSwapped(uint32_t x) { return __builtin_bswap32(x); }
inline uint64_t ByteSwapped(uint64_t x) { return __builtin_bswap64(x); }

// An unsigned integer of sizeof(U) bytes at p (any alignment) in the given
// order, and its store.
template <typename U>
inline U LoadOrdered(const uint8_t* p, bool big_endian) {
  U x;
  std::memcpy(&x, p, sizeof x);
  return big_endian ? ByteSwapped(x) : x;
}
template <typename U>
inline void StoreOrdered(uint8_t* p, U x, bool big_endian) {
  if (big_endian) x = ByteSwapped(x);
  std::memcpy(p, &x, sizeof x);
}

// The double rounded to the nearest float32 (overflow to infinity), with
// no undefined conversion for values beyond the float range.
float RoundToFloat32(double d);

}  // namespace kestro
