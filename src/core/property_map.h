// The property map: the runtime's one associative table, keyed by 64-bit
// name hashes, with insertion-ordered entries and an open-addressing index.
//
// Entries live in an array in insertion order; the index holds entry
// numbers, probed linearly from a seeded position. Keys compare by hash
// alone. A map stores the references its callers hand it; replacement and
// removal release the old key and value only when asked to. Freeing a map
// never releases anything. Every operation accepts a null map.
//
// The lookups and the replacing path of MapSet are inline here (the VM's
// hottest paths: no call, no allocation, no rehash); inserting a new hash
// goes out of line. VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

// An entry that is not live has hash 0 at all times (removal, clearing and
// compaction zero it): a position whose hash equals a nonzero name hash is
// that name's live entry, which the member sites' one compare relies on.
struct MapEntry {
  Value key;
  Value value;
  uint64_t hash;
  uint8_t state;  // 0 never used, 1 live, 2 deleted
};
static_assert(sizeof(MapEntry) == 32);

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

inline constexpr uint8_t MAP_ENTRY_UNUSED = 0;
inline constexpr uint8_t MAP_ENTRY_LIVE = 1;
inline constexpr uint8_t MAP_ENTRY_DELETED = 2;
inline constexpr uint32_t MAP_SLOT_EMPTY = 0xFFFFFFFFu;
inline constexpr uint32_t MAP_SLOT_DELETED = 0xFFFFFFFEu;
inline constexpr uint32_t MAP_MAX_SLOTS = 0x1000000;
inline constexpr uint64_t MAP_HASH_MULTIPLIER = 0xFF51AFD7ED558CCDull;
// MapClear flag: release each live entry's value, then its key.
inline constexpr uint32_t MAP_CLEAR_RELEASE = 1;

// The process-wide seed (never 0 once the first MapNew made it).
extern uint64_t g_map_seed;
// The live-entry limit of MapSet: MAX_ITEMS. Tests lower it to reach the
// limit without allocating hundreds of megabytes; nothing else writes it.
extern uint32_t g_map_item_limit;

struct MapIterator {
  PropertyMap* map;
  int32_t position;  // -1 before the first entry
  Value key;
  Value value;
  uint64_t hash;
  MapEntry* entry;   // null once the end is reached
};

// ---- Out of line (property_map.cpp) ---------------------------------------
// A new empty map through the accounted allocator; null (error pending)
// when that fails. Makes the process seed on first use.
PropertyMap* MapNew();
// Frees the entry and index storage (unless inline) and the map itself;
// keys and values are left alone.
void MapFree(PropertyMap* map);
// Inserts a hash MapSet did not find. `slot` is the index position the
// probe chose (the first deleted word it passed, else the empty word).
void MapInsertNew(PropertyMap* map, Value key, uint64_t hash, Value value, uint32_t slot);
// 1 when an entry was removed (with `release`: its value, then its key,
// released), 0 when absent. Never compacts: the positions of the other
// entries stay put, so removing while iterating skips nothing. The next
// insertion compacts when the deleted entries call for it.
int MapRemove(PropertyMap* map, uint64_t hash, int release);
// Grows the index ahead of a known number of live entries.
void MapReserve(PropertyMap* map, uint32_t wanted);
// Empties the map in place, keeping its storage; flag MAP_CLEAR_RELEASE
// releases each live entry's value, then its key.
void MapClear(PropertyMap* map, uint32_t flags);
// Rebuilds the index with `slots` words (at least 16, a power of two) and
// compacts the entries, keeping their order. Returns false when the storage
// could not be allocated (OutOfMemory pending; the map is unchanged).
bool MapRehash(PropertyMap* map, uint32_t slots);
// The next live entry at or after *position; *position is set just past it.
// Null at the end.
MapEntry* MapNextEntry(PropertyMap* map, uint32_t* position);

// ---- Inline ----------------------------------------------------------------
inline uint32_t MapCount(const PropertyMap* map) { return map ? map->live_count : 0; }

// The index position of a hash: the seed mixed in, then the first half of
// the MurmurHash3 finaliser.
inline uint32_t MapSlotOf(uint64_t hash, uint32_t mask) {
  uint64_t s = g_map_seed ^ hash;
  s = (s ^ (s >> 33)) * MAP_HASH_MULTIPLIER;
  return static_cast<uint32_t>(s ^ (s >> 33)) & mask;
}

// The live entry of a hash, or null.
inline MapEntry* MapFindEntry(const PropertyMap* map, uint64_t hash) {
  if (!map) return nullptr;
  const uint32_t mask = map->index_slots - 1;
  const uint32_t* index = map->index;
  MapEntry* entries = map->entries;
  for (uint32_t slot = MapSlotOf(hash, mask);; slot = (slot + 1) & mask) {
    uint32_t word = index[slot];
    if (word == MAP_SLOT_EMPTY) return nullptr;
    if (word != MAP_SLOT_DELETED) {
      MapEntry* e = &entries[word];
      if (e->hash == hash && e->state == MAP_ENTRY_LIVE) return e;
    }
  }
}

// The value of a hash (borrowed), or the zero word when absent.
inline Value MapGet(const PropertyMap* map, uint64_t hash) {
  MapEntry* e = MapFindEntry(map, hash);
  return e ? e->value : 0;
}

// As MapGet, and writes the entry number of a hit to *entry_number (valid
// until the next rehash).
inline Value MapGetIndexed(const PropertyMap* map, uint64_t hash, uint32_t* entry_number) {
  MapEntry* e = MapFindEntry(map, hash);
  if (!e) return 0;
  if (entry_number) *entry_number = static_cast<uint32_t>(e - map->entries);
  return e->value;
}

// 1 when a live entry exists and its value word is not the zero word.
inline int MapHas(const PropertyMap* map, uint64_t hash) {
  MapEntry* e = MapFindEntry(map, hash);
  return e && e->value != 0 ? 1 : 0;
}

// Inserts, or replaces the entry of that hash in place (it keeps its place
// in the order). With `release`, a replacement releases the old value, then
// the old key, after the new ones are stored. At the live-entry limit a new
// hash raises SizeLimit (10) and stores nothing; when the growth it needs
// cannot be allocated, OutOfMemory (8) is pending and nothing is stored
// either. A refused key and value are not released: those references stay
// with the caller (test the pending error when that matters).
inline void MapSet(PropertyMap* map, Value key, uint64_t hash, Value value, int release) {
  if (!map) return;
  const uint32_t mask = map->index_slots - 1;
  const uint32_t* index = map->index;
  uint32_t first_deleted = MAP_SLOT_EMPTY;
  uint32_t slot = MapSlotOf(hash, mask);
  for (;; slot = (slot + 1) & mask) {
    uint32_t word = index[slot];
    if (word == MAP_SLOT_EMPTY) break;
    if (word == MAP_SLOT_DELETED) {
      if (first_deleted == MAP_SLOT_EMPTY) first_deleted = slot;
      continue;
    }
    MapEntry* e = &map->entries[word];
    if (e->hash == hash && e->state == MAP_ENTRY_LIVE) {
      Value old_key = e->key;
      Value old_value = e->value;
      e->key = key;
      e->value = value;
      if (release) {
        ReleaseValue(old_value);
        ReleaseValue(old_key);
      }
      return;
    }
  }
  MapInsertNew(map, key, hash, value, first_deleted != MAP_SLOT_EMPTY ? first_deleted : slot);
}

inline MapIterator MapIterBegin(PropertyMap* map) { return MapIterator{map, -1, 0, 0, 0, nullptr}; }

// Advances to the next live entry and copies its key, value and hash out;
// 1, or 0 at the end (the entry pointer then null, the position unchanged).
// Removing entries while iterating skips none of the others; an insertion
// may compact the entries and so move the position.
inline int MapIterNext(MapIterator* it) {
  PropertyMap* map = it->map;
  if (!map) {
    it->entry = nullptr;
    return 0;
  }
  uint32_t i = static_cast<uint32_t>(it->position + 1);
  while (i < map->used_entries) {
    MapEntry* e = &map->entries[i];
    if (e->state == MAP_ENTRY_LIVE) {
      it->position = static_cast<int32_t>(i);
      it->key = e->key;
      it->value = e->value;
      it->hash = e->hash;
      it->entry = e;
      return 1;
    }
    i++;
  }
  it->entry = nullptr;
  return 0;
}

}  // namespace kestro
