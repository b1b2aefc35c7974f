// The property map's out-of-line half: creation and the process seed,
// insertion with growth and compaction, removal, reservation, clearing,
// rehashing, entry scans and freeing. The lookups and the replacing path
// of MapSet are inline in property_map.h.
#include "core/property_map.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/alloc.h"
#include "core/error.h"
#include "core/hash.h"

namespace kestro {

uint64_t g_map_seed = 0;
uint32_t g_map_item_limit = MAX_ITEMS;

namespace {

bool g_map_seed_made = false;

void MakeSeed() {
  uint64_t x = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&g_map_seed)) ^
               static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&g_map_seed_made)) ^
               0x9E3779B97F4A7C15ull;
  uint8_t bytes[8];
  if (SecureRandomFill(bytes, sizeof bytes)) {
    uint64_t r = 0;
    for (int i = 7; i >= 0; i--) r = (r << 8) | bytes[i];  // little-endian
    x ^= r;
  }
  x ^= static_cast<uint64_t>(std::time(nullptr)) * 0xD1B54A32D192ED03ull;
  x ^= static_cast<uint64_t>(std::clock());
  x ^= static_cast<uint64_t>(getpid()) << 17;
  x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDull;
  x = (x ^ (x >> 33)) * 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  g_map_seed = x ? x : 1;
  g_map_seed_made = true;
}

inline uint32_t GrowAt(uint32_t slots) { return static_cast<uint32_t>((uint64_t(slots) * 3) / 4); }

inline bool IsInlineStorage(const PropertyMap* map) { return map->entries == map->inline_entries; }

// The first empty index word on the probe path of a hash (the index holds no
// tombstones right after a rehash).
inline uint32_t FirstEmptySlot(const PropertyMap* map, uint64_t hash) {
  const uint32_t mask = map->index_slots - 1;
  uint32_t slot = MapSlotOf(hash, mask);
  while (map->index[slot] != MAP_SLOT_EMPTY) slot = (slot + 1) & mask;
  return slot;
}

// The compaction rule: too many deleted entries for the live ones or for
// the index.
inline bool WantsCompaction(const PropertyMap* map) {
  uint32_t deleted = map->used_entries - map->live_count;
  return deleted > map->live_count || deleted > map->index_slots / 4;
}

// A compaction that keeps the index size: the live entries slide down in
// order and the index is rebuilt, in the storage the map already has.
void CompactInPlace(PropertyMap* map) {
  uint32_t next = 0;
  for (uint32_t i = 0; i < map->used_entries; i++) {
    if (map->entries[i].state != MAP_ENTRY_LIVE) continue;
    if (i != next) map->entries[next] = map->entries[i];
    next++;
  }
  std::memset(&map->entries[next], 0, uint64_t(map->used_entries - next) * sizeof(MapEntry));
  std::memset(map->index, 0xFF, uint64_t(map->index_slots) * sizeof(uint32_t));
  for (uint32_t i = 0; i < next; i++) map->index[FirstEmptySlot(map, map->entries[i].hash)] = i;
  map->used_entries = next;
  map->live_count = next;
}

}  // namespace

PropertyMap* MapNew() {
  if (!g_map_seed_made) MakeSeed();
  PropertyMap* map = static_cast<PropertyMap*>(AllocZeroed(sizeof(PropertyMap)));
  if (!map) return nullptr;
  map->index_slots = MAP_INLINE_SLOTS;
  map->live_count = 0;
  map->used_entries = 0;
  map->entry_capacity = MAP_INLINE_ENTRIES;
  map->grow_at = GrowAt(MAP_INLINE_SLOTS);
  map->index = map->inline_index;
  map->entries = map->inline_entries;
  std::memset(map->inline_index, 0xFF, sizeof map->inline_index);
  return map;
}

void MapFree(PropertyMap* map) {
  if (!map) return;
  if (!IsInlineStorage(map)) std::free(map->entries);
  std::free(map);
}

bool MapRehash(PropertyMap* map, uint32_t slots) {
  if (!map) return false;
  // A power of two of at least 16, large enough for the live entries, and
  // never above MAP_MAX_SLOTS.
  uint32_t n = 16;
  while (n < slots && n < MAP_MAX_SLOTS) n <<= 1;
  while (GrowAt(n) < map->live_count && n < MAP_MAX_SLOTS) n <<= 1;
  const uint32_t grow_at = GrowAt(n);
  const uint32_t capacity = map->live_count > grow_at ? map->live_count : grow_at;
  if (n == map->index_slots && !IsInlineStorage(map) && map->entry_capacity >= capacity) {
    CompactInPlace(map);
    return true;
  }
  const uint64_t entry_bytes = uint64_t(capacity) * sizeof(MapEntry);
  void* block = AllocZeroed(entry_bytes + uint64_t(n) * sizeof(uint32_t));
  if (!block) return false;

  MapEntry* old_entries = map->entries;
  const uint32_t old_used = map->used_entries;
  const bool old_inline = IsInlineStorage(map);

  map->entries = static_cast<MapEntry*>(block);
  map->index = reinterpret_cast<uint32_t*>(static_cast<char*>(block) + entry_bytes);
  std::memset(map->index, 0xFF, uint64_t(n) * sizeof(uint32_t));
  map->index_slots = n;
  map->grow_at = grow_at;
  map->entry_capacity = capacity;

  uint32_t next = 0;
  for (uint32_t i = 0; i < old_used; i++) {
    const MapEntry& e = old_entries[i];
    if (e.state != MAP_ENTRY_LIVE) continue;
    map->entries[next] = e;
    map->index[FirstEmptySlot(map, e.hash)] = next;
    next++;
  }
  map->used_entries = next;
  map->live_count = next;

  if (old_inline) {
    std::memset(map->inline_entries, 0, sizeof map->inline_entries);
  } else {
    std::free(old_entries);
  }
  return true;
}

void MapInsertNew(PropertyMap* map, Value key, uint64_t hash, Value value, uint32_t slot) {
  if (map->live_count >= g_map_item_limit) {
    RaiseError(ERR_SIZE_LIMIT);
    return;
  }
  // Make room: grow when the next entry would pass grow_at (at the largest
  // index, compact instead); else compact when deleted entries pile up.
  bool rehashed = false;
  if (map->used_entries + 1 > map->grow_at) {
    uint32_t target = map->index_slots < MAP_MAX_SLOTS ? map->index_slots * 2 : map->index_slots;
    rehashed = MapRehash(map, target);
  } else if (WantsCompaction(map)) {
    rehashed = MapRehash(map, map->index_slots);
  }
  // A failed growth leaves the map as it was (OutOfMemory pending); the
  // entry is stored only while the entry array has room for it.
  if (map->used_entries >= map->entry_capacity) return;
  if (rehashed) slot = FirstEmptySlot(map, hash);

  const uint32_t number = map->used_entries++;
  MapEntry* e = &map->entries[number];
  e->key = key;
  e->value = value;
  e->hash = hash;
  e->state = MAP_ENTRY_LIVE;
  map->index[slot] = number;
  map->live_count++;
}

int MapRemove(PropertyMap* map, uint64_t hash, int release) {
  if (!map) return 0;
  const uint32_t mask = map->index_slots - 1;
  for (uint32_t slot = MapSlotOf(hash, mask);; slot = (slot + 1) & mask) {
    uint32_t word = map->index[slot];
    if (word == MAP_SLOT_EMPTY) return 0;
    if (word == MAP_SLOT_DELETED) continue;
    MapEntry* e = &map->entries[word];
    if (e->hash != hash || e->state != MAP_ENTRY_LIVE) continue;
    // Unlink first, release after: a release that runs a destructor finds
    // the map already without the entry.
    Value old_key = e->key;
    Value old_value = e->value;
    e->key = 0;
    e->value = 0;
    e->hash = 0;
    e->state = MAP_ENTRY_DELETED;
    map->index[slot] = MAP_SLOT_DELETED;
    map->live_count--;
    if (release) {
      ReleaseValue(old_value);
      ReleaseValue(old_key);
    }
    return 1;
  }
}

void MapReserve(PropertyMap* map, uint32_t wanted) {
  if (!map) return;
  if (GrowAt(map->index_slots) >= wanted) return;
  uint32_t candidate = map->index_slots;
  while (GrowAt(candidate) < wanted && candidate < MAP_MAX_SLOTS) candidate <<= 1;
  if (candidate > map->index_slots) MapRehash(map, candidate);
}

void MapClear(PropertyMap* map, uint32_t flags) {
  if (!map) return;
  if (flags & MAP_CLEAR_RELEASE) {
    // Each entry is taken out before its references go, so that a
    // destructor run by a release never sees a released value here.
    for (uint32_t i = 0; i < map->used_entries; i++) {
      MapEntry* e = &map->entries[i];
      if (e->state != MAP_ENTRY_LIVE) continue;
      Value key = e->key;
      Value value = e->value;
      e->key = 0;
      e->value = 0;
      e->hash = 0;
      e->state = MAP_ENTRY_DELETED;
      map->live_count--;
      ReleaseValue(value);
      ReleaseValue(key);
    }
  }
  std::memset(map->entries, 0, uint64_t(map->used_entries) * sizeof(MapEntry));
  std::memset(map->index, 0xFF, uint64_t(map->index_slots) * sizeof(uint32_t));
  map->live_count = 0;
  map->used_entries = 0;
}

MapEntry* MapNextEntry(PropertyMap* map, uint32_t* position) {
  if (!map || !position) return nullptr;
  for (uint32_t i = *position; i < map->used_entries; i++) {
    MapEntry* e = &map->entries[i];
    if (e->state == MAP_ENTRY_LIVE) {
      *position = i + 1;
      return e;
    }
  }
  *position = map->used_entries;
  return nullptr;
}

}  // namespace kestro
