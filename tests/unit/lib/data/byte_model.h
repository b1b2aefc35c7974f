// A plain model of a block's bytes for differential tests: bounds in
// 128-bit arithmetic, reads and writes of any width byte by byte, and the
// offsets around a block's edges (and the ends of the 64-bit range) where
// bounds tests go wrong; and a block-data reallocation that always fails.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/error.h"
#include "core/object.h"

namespace kestro::test {

// Stands in for g_block_data_resize: refuses as the system would.
inline bool RefuseResize(void**, uint64_t) {
  RaiseError(ERR_OUT_OF_MEMORY);
  return false;
}

// The bytes of a block.
inline std::vector<uint8_t> BytesOf(Value block) {
  const HeapObject* o = AsObject(block);
  return std::vector<uint8_t>(BlockData(o), BlockData(o) + BlockByteSize(o));
}

inline bool ModelInside(int64_t offset, int64_t width, uint64_t size) {
  return offset >= 0 && width >= 0 && static_cast<__int128>(offset) + width <= static_cast<__int128>(size);
}

// The width bytes at the offset as one number, first byte most significant
// when big; only the last 64 bits folded in are kept.
inline uint64_t ModelRead(const std::vector<uint8_t>& bytes, int64_t offset, int64_t width, bool big) {
  uint64_t v = 0;
  for (int64_t i = 0; i < width; i++) v = v << 8 | bytes[offset + (big ? i : width - 1 - i)];
  return v;
}

inline void ModelWrite(std::vector<uint8_t>& bytes, int64_t offset, int64_t width, uint64_t value, bool big) {
  for (int64_t i = 0; i < width; i++) {
    const int64_t shift = 8 * (big ? width - 1 - i : i);
    bytes[offset + i] = shift < 64 ? static_cast<uint8_t>(value >> shift) : 0;
  }
}

// Offsets around the edges of a block of `size` bytes for a width, a few
// random ones near it, and the ends of the 64-bit range.
inline std::vector<int64_t> EdgeOffsets(uint64_t size, int64_t width, std::mt19937_64& rng) {
  const int64_t s = static_cast<int64_t>(size);
  const int64_t w = width < 0 ? 0 : width;
  std::vector<int64_t> offsets = {INT64_MIN, INT64_MIN + 1, -w, -1, 0, 1, s - width - 1, s - width, s - width + 1,
                                  s, s + 1, INT64_MAX - w, INT64_MAX - (w > 0 ? w - 1 : 0), INT64_MAX - 1, INT64_MAX};
  for (int k = 0; k < 4; k++) offsets.push_back(static_cast<int64_t>(rng() % (size + 8)) - 4);
  return offsets;
}

}  // namespace kestro::test
