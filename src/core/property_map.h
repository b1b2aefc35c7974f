// The property map: the runtime's one associative table, keyed by 64-bit
// name hashes, with insertion-ordered entries and an open-addressing index.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct MapEntry {
  Value key;
  Value value;
  uint64_t hash;
  uint8_t state;  // 0 never used, 1 live, 2 deleted
};

inline constexpr uint32_t MAP_INLINE_ENTRIES = 6;
inline constexpr uint32_t MAP_INLINE_SLOTS = 8;

struct PropertyMap {
  uint32_t index_slots;
  uint32_t live_count;
  uint32_t used_entries;
  uint32_t entry_capacity;
  uint32_t grow_at;
  uint32_t* index;
  MapEntry* entries;
  MapEntry inline_entries[MAP_INLINE_ENTRIES];
  uint32_t inline_index[MAP_INLINE_SLOTS];
};

inline uint32_t MapCount(const PropertyMap* map) { return map ? map->live_count : 0; }

}  // namespace kestro
