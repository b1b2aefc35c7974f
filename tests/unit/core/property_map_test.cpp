// The property map: the growth table, replacement in place, removal and
// re-insertion order, tombstones passed over and reused, the entry limit,
// clearing with and without release, iteration (also while deleting), the
// seed, and a model-based randomised test against a vector + unordered_map.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "container_fixture.h"
#include "support/child_process.h"
#include "core/hash.h"
#include "core/property_map.h"
#include "core/string.h"

namespace kestro {
namespace {

using test::ContainerTest;

// Drives the map through its public calls and then inspects its fields, so both the results and
// the storage layout are under test. Maps made with NewMap are freed in TearDown. Tests that store
// heap keys or values release them first, by hand or with MapClear and the release flag.
// CheckInvariants verifies the structure after the operations that matter, and the model test sets
// long random sequences against a simple reference.
class PropertyMapTest : public ContainerTest {
 protected:
  void TearDown() override {
    for (PropertyMap* m : maps_) MapFree(m);
    maps_.clear();
    ContainerTest::TearDown();
  }
  PropertyMap* NewMap() {
    PropertyMap* m = MapNew();
    // A failed EXPECT does not stop the test, but pushing a null map does no harm, since MapFree
    // accepts null.
    EXPECT_NE(m, nullptr);
    maps_.push_back(m);
    return m;
  }
  std::vector<PropertyMap*> maps_;
};

// The tests compare these values as plain words, so two calls with the same small number must give
// the same word.
Value Int(int64_t n) { return MakeInt(n); }

// Distinct hashes whose home slot, in an index of `slots` words, is `slot`.
std::vector<uint64_t> HashesAtSlot(uint32_t slot, uint32_t slots, size_t n, uint64_t from = 1) {
  std::vector<uint64_t> out;
  for (uint64_t h = from; out.size() < n; h++) {
    // The second argument is a mask, so the number of slots must be a power of two. The search
    // walks upward from the start value, which keeps the hashes distinct.
    if (MapSlotOf(h, slots - 1) == slot) out.push_back(h);
  }
  return out;
}

// The hashes of the live entries in iteration order.
std::vector<uint64_t> Order(PropertyMap* m) {
  std::vector<uint64_t> out;
  MapIterator it = MapIterBegin(m);
  while (MapIterNext(&it)) out.push_back(it.hash);
  return out;
}

// The structural invariants of a map.
void CheckInvariants(const PropertyMap* m) {
  // A failing ASSERT returns from this helper alone and the calling test runs on, so a caller that
  // must stop has to look at HasFatalFailure.
  ASSERT_NE(m, nullptr);
  const uint32_t slots = m->index_slots;
  ASSERT_GE(slots, 8u);
  ASSERT_LE(slots, MAP_MAX_SLOTS);
  ASSERT_EQ(slots & (slots - 1), 0u);
  // The index may be filled to three quarters: 8 words allow 6 entries, 16 allow 12. Widening to
  // 64 bits keeps the multiplication by 3 from overflowing.
  ASSERT_EQ(m->grow_at, static_cast<uint32_t>(uint64_t(slots) * 3 / 4));
  ASSERT_LE(m->used_entries, m->entry_capacity);
  ASSERT_LE(m->live_count, m->used_entries);
  uint32_t live = 0;
  for (uint32_t i = 0; i < m->used_entries; i++) {
    const MapEntry& e = m->entries[i];
    ASSERT_TRUE(e.state == MAP_ENTRY_LIVE || e.state == MAP_ENTRY_DELETED) << i;
    if (e.state == MAP_ENTRY_LIVE) {
      live++;
      // Comparing addresses, not just hashes, also catches two live entries with the same hash:
      // the lookup can return only one of them.
      ASSERT_EQ(MapFindEntry(m, e.hash), &e) << "live entry " << i << " not reachable";
    } else {
      // The member sites take a position whose hash matches for live.
      ASSERT_EQ(e.hash, 0u) << "deleted entry " << i << " keeps its hash";
    }
  }
  ASSERT_EQ(live, m->live_count);
  // Storage beyond used_entries must be blank, so nothing left over from a clear or a rehash can
  // pass for an entry.
  for (uint32_t i = m->used_entries; i < m->entry_capacity; i++) {
    ASSERT_EQ(m->entries[i].state, 0) << i;
    ASSERT_EQ(m->entries[i].hash, 0u) << i;
  }
  std::vector<int> referenced(m->used_entries, 0);
  uint32_t empty = 0;
  for (uint32_t s = 0; s < slots; s++) {
    uint32_t w = m->index[s];
    if (w == MAP_SLOT_EMPTY) {
      empty++;
    } else if (w != MAP_SLOT_DELETED) {
      // Apart from the two markers, an index word is an entry number and must lie below
      // used_entries.
      ASSERT_LT(w, m->used_entries);
      referenced[w]++;
    }
  }
  // A lookup for a missing hash ends at an empty word, so an index without one would give the
  // probe no place to stop.
  ASSERT_GT(empty, 0u);
  for (uint32_t i = 0; i < m->used_entries; i++) {
    if (m->entries[i].state == MAP_ENTRY_LIVE) {
      // With no reference a live entry could not be found; with two, removing it would leave a
      // word that still names it.
      ASSERT_EQ(referenced[i], 1) << i;
    }
  }
}

// A small map keeps its index and entries inside its own structure, so index and entries point
// back into the map. Copying the structure byte by byte would leave the copy pointing at the
// original's storage.
TEST_F(PropertyMapTest, NewMapIsInlineAndSeedIsMade) {
  PropertyMap* m = NewMap();
  EXPECT_NE(g_map_seed, 0u);
  EXPECT_EQ(m->index_slots, 8u);
  EXPECT_EQ(m->live_count, 0u);
  EXPECT_EQ(m->used_entries, 0u);
  EXPECT_EQ(m->entry_capacity, 6u);
  EXPECT_EQ(m->grow_at, 6u);
  EXPECT_EQ(m->index, m->inline_index);
  EXPECT_EQ(m->entries, m->inline_entries);
  for (uint32_t w : m->inline_index) EXPECT_EQ(w, MAP_SLOT_EMPTY);
  CheckInvariants(m);
}

TEST_F(PropertyMapTest, SixInlineEntriesThenTheSeventhRehashesTo16) {
  PropertyMap* m = NewMap();
  // Key 0 means no key. Lookups go by hash alone, so many tests here leave the key out.
  for (int i = 1; i <= 6; i++) MapSet(m, 0, 100 + i, Int(i), 0);
  EXPECT_EQ(m->index, m->inline_index);
  EXPECT_EQ(m->entries, m->inline_entries);
  EXPECT_EQ(MapCount(m), 6u);
  // Six entries reach grow_at, so the seventh doubles the index from 8 to 16 words and moves the
  // entries out of the inline storage. Order and values must survive the move.
  MapSet(m, 0, 107, Int(7), 0);
  EXPECT_NE(m->entries, m->inline_entries);
  EXPECT_EQ(m->index_slots, 16u);
  EXPECT_EQ(m->grow_at, 12u);
  EXPECT_EQ(m->entry_capacity, 12u);
  EXPECT_EQ(MapCount(m), 7u);
  EXPECT_EQ(Order(m), (std::vector<uint64_t>{101, 102, 103, 104, 105, 106, 107}));
  for (int i = 1; i <= 7; i++) EXPECT_EQ(MapGet(m, 100 + i), Int(i));
  CheckInvariants(m);
  // The 13th entry doubles again.
  for (int i = 8; i <= 13; i++) MapSet(m, 0, 100 + i, Int(i), 0);
  EXPECT_EQ(m->index_slots, 32u);
  EXPECT_EQ(m->grow_at, 24u);
  EXPECT_EQ(m->entry_capacity, 24u);
  CheckInvariants(m);
}

// The search for an existing hash has to come before the check for room, or replacing a value in a
// full map would grow it for nothing.
TEST_F(PropertyMapTest, ReplacementKeepsCountPlaceAndStorage) {
  PropertyMap* m = NewMap();
  for (int i = 1; i <= 6; i++) MapSet(m, 0, i, Int(i), 0);
  // The inline storage is full; replacing must not grow it.
  MapSet(m, 0, 3, Int(33), 0);
  EXPECT_EQ(m->entries, m->inline_entries);
  EXPECT_EQ(MapCount(m), 6u);
  EXPECT_EQ(m->used_entries, 6u);
  EXPECT_EQ(MapGet(m, 3), Int(33));
  EXPECT_EQ(Order(m), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  // Starts at a value that cannot be right, so the check proves that the number was written. Hash
  // 3 was inserted third and is therefore entry 2.
  uint32_t number = 99;
  EXPECT_EQ(MapGetIndexed(m, 3, &number), Int(33));
  EXPECT_EQ(number, 2u);
}

TEST_F(PropertyMapTest, RemovedThenSetAgainGoesToTheEnd) {
  PropertyMap* m = NewMap();
  uint64_t a = HashName("a"), b = HashName("b"), c = HashName("c");
  MapSet(m, 0, a, Int(1), 0);
  MapSet(m, 0, b, Int(2), 0);
  MapSet(m, 0, c, Int(3), 0);
  EXPECT_EQ(MapRemove(m, b, 0), 1);
  EXPECT_EQ(MapRemove(m, b, 0), 0);
  EXPECT_EQ(MapGet(m, b), 0u);
  // One deleted entry against two live ones does not trigger compaction, so b is appended after c
  // and its old place stays deleted.
  MapSet(m, 0, b, Int(4), 0);
  EXPECT_EQ(Order(m), (std::vector<uint64_t>{a, c, b}));
  EXPECT_EQ(MapGet(m, b), Int(4));
  CheckInvariants(m);
}

TEST_F(PropertyMapTest, RemovingTheOnlyEntryLeavesEntryNumberZeroForTheNext) {
  PropertyMap* m = NewMap();
  MapSet(m, 0, 42, Int(1), 0);
  EXPECT_EQ(MapRemove(m, 42, 0), 1);
  EXPECT_EQ(MapCount(m), 0u);
  // The removal itself does not compact; the next insertion does.
  EXPECT_EQ(m->used_entries, 1u);
  // One deleted entry outnumbers zero live ones, so the insertion compacts first and the new entry
  // becomes number 0.
  MapSet(m, 0, 43, Int(2), 0);
  uint32_t number = 99;
  EXPECT_EQ(MapGetIndexed(m, 43, &number), Int(2));
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(m->used_entries, 1u);
  EXPECT_EQ(m->index_slots, 16u);  // compaction of an 8-word index goes to 16
  CheckInvariants(m);
}

TEST_F(PropertyMapTest, HasIsFalseForANullValueWhileGetReturnsIt) {
  PropertyMap* m = NewMap();
  MapSet(m, 0, 5, 0, 0);
  EXPECT_EQ(MapCount(m), 1u);
  EXPECT_EQ(MapHas(m, 5), 0);
  // A result of 0 can mean a missing hash or a stored null, and MapFindEntry is the call that
  // tells them apart. Int(0) is not the zero word, so MapHas reports it as present.
  EXPECT_EQ(MapGet(m, 5), 0u);
  EXPECT_NE(MapFindEntry(m, 5), nullptr);
  MapSet(m, 0, 6, Int(0), 0);
  EXPECT_EQ(MapHas(m, 6), 1);
  EXPECT_EQ(MapHas(m, 7), 0);
}

TEST_F(PropertyMapTest, DeletedWordIsPassedOverNotTakenAsTheEnd) {
  PropertyMap* m = NewMap();
  // Three hashes with the same home slot: the second and third probe past
  // the first.
  std::vector<uint64_t> h = HashesAtSlot(3, 8, 3);
  for (size_t i = 0; i < h.size(); i++) MapSet(m, 0, h[i], Int(static_cast<int64_t>(i)), 0);
  EXPECT_EQ(MapRemove(m, h[0], 0), 1);
  // The word is marked deleted, not empty. An empty word would end the probe at slot 3, and the
  // other two hashes, stored further along, would be lost although still live.
  EXPECT_EQ(m->index[3], MAP_SLOT_DELETED);
  EXPECT_EQ(MapGet(m, h[0]), 0u);
  EXPECT_EQ(MapGet(m, h[1]), Int(1));
  EXPECT_EQ(MapGet(m, h[2]), Int(2));
  EXPECT_EQ(MapHas(m, h[2]), 1);
  EXPECT_EQ(MapRemove(m, h[1], 0), 1);
  EXPECT_EQ(MapGet(m, h[2]), Int(2));
  EXPECT_EQ(MapRemove(m, h[2], 0), 1);
  EXPECT_EQ(MapCount(m), 0u);
}

TEST_F(PropertyMapTest, TombstoneIsReusedByTheNextInsertOnItsPath) {
  PropertyMap* m = NewMap();
  std::vector<uint64_t> h = HashesAtSlot(5, 8, 3);
  MapSet(m, 0, h[0], Int(0), 0);
  MapSet(m, 0, h[1], Int(1), 0);
  // Index words hold entry numbers counted from 0, so 0 is a valid reference and an empty word
  // needs a marker of its own.
  ASSERT_EQ(m->index[5], 0u);
  ASSERT_EQ(m->index[6], 1u);
  EXPECT_EQ(MapRemove(m, h[0], 0), 1);
  EXPECT_EQ(m->index[5], MAP_SLOT_DELETED);
  // One deleted, one live: no compaction; the new entry (number 2) takes
  // the tombstone's index word.
  MapSet(m, 0, h[2], Int(2), 0);
  EXPECT_EQ(m->index, m->inline_index);
  EXPECT_EQ(m->index[5], 2u);
  EXPECT_EQ(m->index[6], 1u);
  // Only the index word is reused. The entry itself is appended, which keeps insertion order, so
  // the first entry's storage stays deleted until a compaction.
  EXPECT_EQ(m->used_entries, 3u);
  EXPECT_EQ(MapGet(m, h[2]), Int(2));
  EXPECT_EQ(Order(m), (std::vector<uint64_t>{h[1], h[2]}));
  CheckInvariants(m);
}

TEST_F(PropertyMapTest, NextInsertCompactsWhenDeletedEntriesPileUp) {
  PropertyMap* m = NewMap();
  for (int i = 0; i < 10; i++) MapSet(m, 0, 1000 + i, Int(i), 0);
  ASSERT_EQ(m->index_slots, 16u);
  // Leaves 4 live entries among 10 used. Compaction keeps those four and adds the new one, so
  // used_entries drops to 5 and the survivors keep their order.
  for (int i = 0; i < 6; i++) EXPECT_EQ(MapRemove(m, 1000 + i, 0), 1);
  EXPECT_EQ(m->used_entries, 10u);  // no compaction inside MapRemove
  EXPECT_EQ(MapCount(m), 4u);
  MapSet(m, 0, 2000, Int(99), 0);   // deleted 6 > live 4: compacts first
  EXPECT_EQ(m->used_entries, 5u);
  EXPECT_EQ(m->index_slots, 16u);
  EXPECT_EQ(Order(m), (std::vector<uint64_t>{1006, 1007, 1008, 1009, 2000}));
  CheckInvariants(m);
}

TEST_F(PropertyMapTest, EntryLimitRaisesSizeLimitAndStoresNothing) {
  g_map_item_limit = 20;
  PropertyMap* m = NewMap();
  for (int i = 0; i < 20; i++) MapSet(m, 0, 500 + i, Int(i), 0);
  EXPECT_FALSE(HasPendingError());
  std::vector<uint64_t> before = Order(m);
  uint32_t used = m->used_entries;
  MapSet(m, 0, 999, Int(1), 0);
  // Taking the code also clears the error, which the later checks for no pending error rely on.
  EXPECT_EQ(TakePendingCode(), ERR_SIZE_LIMIT);
  EXPECT_EQ(MapCount(m), 20u);
  EXPECT_EQ(m->used_entries, used);
  EXPECT_EQ(MapGet(m, 999), 0u);
  EXPECT_EQ(Order(m), before);
  // Replacing an existing hash still succeeds.
  MapSet(m, 0, 505, Int(55), 0);
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(MapGet(m, 505), Int(55));
  // After a removal there is room again.
  EXPECT_EQ(MapRemove(m, 500, 0), 1);
  // The limit counts live entries, not used ones: the removed entry still takes up storage here,
  // yet the insertion is accepted.
  MapSet(m, 0, 999, Int(1), 0);
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(MapCount(m), 20u);
  CheckInvariants(m);
}

TEST_F(PropertyMapTest, EmptyMapIterationEndsAtOnce) {
  PropertyMap* m = NewMap();
  MapIterator it = MapIterBegin(m);
  // Position -1 stands before entry 0, so the first step lands on entry 0. At the end the entry
  // pointer is reset to null.
  EXPECT_EQ(it.position, -1);
  EXPECT_EQ(MapIterNext(&it), 0);
  EXPECT_EQ(it.entry, nullptr);
  uint32_t pos = 0;
  EXPECT_EQ(MapNextEntry(m, &pos), nullptr);
}

// The calls accept a null map and report absence or do nothing, without raising an error. The
// number passed to MapGetIndexed stays 7, so its content means nothing after such a miss.
TEST_F(PropertyMapTest, NullMapIsAHarmlessNoOp) {
  EXPECT_EQ(MapGet(nullptr, 1), 0u);
  uint32_t n = 7;
  EXPECT_EQ(MapGetIndexed(nullptr, 1, &n), 0u);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(MapHas(nullptr, 1), 0);
  EXPECT_EQ(MapRemove(nullptr, 1, 1), 0);
  EXPECT_EQ(MapCount(nullptr), 0u);
  MapSet(nullptr, 0, 1, Int(1), 1);
  MapReserve(nullptr, 100);
  MapClear(nullptr, 1);
  EXPECT_FALSE(MapRehash(nullptr, 16));
  MapFree(nullptr);
  uint32_t pos = 0;
  EXPECT_EQ(MapNextEntry(nullptr, &pos), nullptr);
  MapIterator it = MapIterBegin(nullptr);
  EXPECT_EQ(MapIterNext(&it), 0);
  EXPECT_FALSE(HasPendingError());
}

TEST_F(PropertyMapTest, NextEntryScansAndReportsThePositionPastTheHit) {
  PropertyMap* m = NewMap();
  for (int i = 0; i < 5; i++) MapSet(m, 0, 10 + i, Int(i), 0);
  // Entries 1 and 2 become deleted. The second scan starts at position 1, passes over both, finds
  // hash 13 at entry 3 and leaves the position at 4.
  MapRemove(m, 11, 0);
  MapRemove(m, 12, 0);
  uint32_t pos = 0;
  MapEntry* e = MapNextEntry(m, &pos);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hash, 10u);
  EXPECT_EQ(pos, 1u);
  e = MapNextEntry(m, &pos);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hash, 13u);
  EXPECT_EQ(pos, 4u);
  e = MapNextEntry(m, &pos);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hash, 14u);
  EXPECT_EQ(MapNextEntry(m, &pos), nullptr);
}

TEST_F(PropertyMapTest, IteratorCopiesTheEntryOut) {
  PropertyMap* m = NewMap();
  Value key = MakeStringCopy("k");
  // The map stores the key word without retaining it, so the reference made above is the one that
  // the clear at the end gives back.
  MapSet(m, key, HashName("k"), Int(9), 0);
  MapIterator it = MapIterBegin(m);
  ASSERT_EQ(MapIterNext(&it), 1);
  EXPECT_EQ(it.position, 0);
  // Key, value and hash are copied into the iterator and stay readable after the entry is removed,
  // when the entry's own hash is reset to 0. Loops that remove while iterating depend on this.
  EXPECT_EQ(it.key, key);
  EXPECT_EQ(it.value, Int(9));
  EXPECT_EQ(it.hash, HashName("k"));
  EXPECT_EQ(it.entry, &m->entries[0]);
  EXPECT_EQ(MapIterNext(&it), 0);
  EXPECT_EQ(it.entry, nullptr);
  MapClear(m, MAP_CLEAR_RELEASE);
}

TEST_F(PropertyMapTest, RemovingWhileIteratingSkipsNothing) {
  // Remove every entry as it is visited, and also entries ahead: with
  // compaction inside the removal the scan would lose its place.
  PropertyMap* m = NewMap();
  const int n = 200;
  for (int i = 0; i < n; i++) MapSet(m, 0, 7000 + i, Int(i), 0);
  std::vector<uint64_t> visited;
  MapIterator it = MapIterBegin(m);
  while (MapIterNext(&it)) {
    visited.push_back(it.hash);
    EXPECT_EQ(MapRemove(m, it.hash, 0), 1);
    // Every fifth visit also removes the entry three ahead.
    if (visited.size() % 5 == 0) MapRemove(m, it.hash + 3, 0);
  }
  std::vector<uint64_t> expected;
  // Replays the removal rule without the map. The fifth visit is entry 4 and removes entry 7; the
  // next five visits are 5, 6, 8, 9 and 10, and the tenth removes entry 13.
  std::vector<bool> removed_ahead(n, false);
  int count = 0;
  for (int i = 0; i < n; i++) {
    if (removed_ahead[i]) continue;
    expected.push_back(7000 + i);
    if (++count % 5 == 0 && i + 3 < n) removed_ahead[i + 3] = true;
  }
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(MapCount(m), 0u);
  // The next insert compacts the empty map.
  MapSet(m, 0, 1, Int(1), 0);
  EXPECT_EQ(m->used_entries, 1u);
  CheckInvariants(m);
}

TEST_F(PropertyMapTest, RemovingWhileScanningWithNextEntrySkipsNothing) {
  PropertyMap* m = NewMap();
  for (int i = 0; i < 100; i++) MapSet(m, 0, 300 + i, Int(i), 0);
  uint32_t pos = 0;
  int seen = 0;
  while (MapEntry* e = MapNextEntry(m, &pos)) {
    seen++;
    // The hash is read before the removal resets it, and the position already lies past the hit,
    // so removing the entry does not disturb the scan.
    MapRemove(m, e->hash, 0);
  }
  EXPECT_EQ(seen, 100);
  EXPECT_EQ(MapCount(m), 0u);
}

TEST_F(PropertyMapTest, ReserveGrowsAheadSoInsertionsDoNotRehash) {
  PropertyMap* m = NewMap();
  MapReserve(m, 6);  // already room
  EXPECT_EQ(m->index, m->inline_index);
  MapReserve(m, 100);
  EXPECT_EQ(m->index_slots, 256u);  // 0.75 x 128 = 96 < 100
  // The index pointer staying the same through 100 insertions is the sign that no rehash took
  // place.
  uint32_t* index = m->index;
  for (int i = 0; i < 100; i++) MapSet(m, 0, 90000 + i, Int(i), 0);
  EXPECT_EQ(m->index, index);
  MapReserve(m, 50);  // never shrinks
  EXPECT_EQ(m->index_slots, 256u);
  CheckInvariants(m);
}

TEST_F(PropertyMapTest, ClearWithoutReleaseReleasesNothing) {
  PropertyMap* m = NewMap();
  Value key = MakeStringCopy("some key text");
  Value value = MakeFloat(2.5);
  MapSet(m, key, StringHashOf(AsObject(key)), value, 0);
  MapSet(m, 0, 1, Int(1), 0);
  uint32_t* index = m->index;
  // Flag 0 forgets the entries without touching their references. The test still holds the words
  // of the key and the float, so it can check their counts and release them.
  MapClear(m, 0);
  EXPECT_EQ(MapCount(m), 0u);
  EXPECT_EQ(m->used_entries, 0u);
  EXPECT_EQ(m->index, index);  // the storage keeps its size
  EXPECT_EQ(AsObject(key)->ref_count, 1u);
  EXPECT_EQ(AsObject(value)->ref_count, 1u);
  EXPECT_EQ(AsObject(key)->flags & HEAP_LIVE, HEAP_LIVE);
  ReleaseValue(key);
  ReleaseValue(value);
  CheckInvariants(m);
}

TEST_F(PropertyMapTest, ClearWithReleaseReleasesEachValueThenKey) {
  PropertyMap* m = NewMap();
  std::vector<Value> keys, values;
  for (int i = 0; i < 10; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "key-number-%d", i);
    Value k = MakeStringCopy(name);
    Value v = MakeFloat(i);
    // Each object now has two references, one handed to the map and one kept here. A count of 1
    // afterwards shows that the map gave back exactly its own.
    RetainValue(k);  // the test keeps one reference to watch the release
    RetainValue(v);
    keys.push_back(k);
    values.push_back(v);
    MapSet(m, k, StringHashOf(AsObject(k)), v, 0);
  }
  // Entry 3 gives up its references here. The later clear must skip it as deleted, or its key and
  // value would drop to 0 while the test still holds them.
  MapRemove(m, StringHashOf(AsObject(keys[3])), 1);
  EXPECT_EQ(AsObject(keys[3])->ref_count, 1u);
  EXPECT_EQ(AsObject(values[3])->ref_count, 1u);
  MapClear(m, MAP_CLEAR_RELEASE);
  CheckInvariants(m);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(AsObject(keys[i])->ref_count, 1u) << i;
    EXPECT_EQ(AsObject(values[i])->ref_count, 1u) << i;
    ReleaseValue(keys[i]);
    ReleaseValue(values[i]);
  }
  EXPECT_EQ(MapCount(m), 0u);
}

TEST_F(PropertyMapTest, ReplacementWithReleaseReleasesOldValueAndKey) {
  PropertyMap* m = NewMap();
  uint64_t h = HashName("name");
  MapSet(m, MakeStringCopy("name"), h, MakeStringCopy("first value, long"), 1);
  // The caller hands over a second key string with the same text. The old pair is released and the
  // new one stored, so neither key leaks.
  MapSet(m, MakeStringCopy("name"), h, MakeStringCopy("second value, long"), 1);
  EXPECT_EQ(MapCount(m), 1u);
  EXPECT_STREQ(StringText(AsObject(MapGet(m, h))), "second value, long");
  // Without the flag, nothing is released: the caller keeps the old ones.
  Value old_key = m->entries[0].key;
  Value old_value = m->entries[0].value;
  MapSet(m, 0, h, Int(3), 0);
  ReleaseValue(old_key);
  ReleaseValue(old_value);
  MapClear(m, MAP_CLEAR_RELEASE);
}

TEST_F(PropertyMapTest, IterationOrderDoesNotDependOnTheSeed) {
  MapFree(MapNew());  // make sure the process seed exists
  const uint64_t saved = g_map_seed;
  std::vector<uint64_t> orders[2];
  const uint64_t seeds[2] = {0x1234567ull, 0xFEDCBA9876543210ull};
  for (int s = 0; s < 2; s++) {
    // The seed changes between maps, not during the life of one: each map is made, filled, read
    // and freed under the same seed.
    g_map_seed = seeds[s];
    PropertyMap* m = MapNew();
    for (int i = 0; i < 300; i++) MapSet(m, 0, HashName(std::to_string(i * 7919).c_str()), Int(i), 0);
    for (int i = 0; i < 300; i += 3) MapRemove(m, HashName(std::to_string(i * 7919).c_str()), 0);
    // The text "0" occurs in both series. It was removed above, so it is inserted afresh at the
    // end, which adds a re-insertion to the order being compared.
    for (int i = 0; i < 50; i++) MapSet(m, 0, HashName(std::to_string(i * 31).c_str()), Int(i), 0);
    orders[s] = Order(m);
    CheckInvariants(m);
    MapFree(m);
  }
  // Put back before the comparison, so later tests run with the process seed whatever the result.
  g_map_seed = saved;
  EXPECT_EQ(orders[0], orders[1]);
}

TEST_F(PropertyMapTest, LargeMapGrowsAndStaysConsistent) {
  PropertyMap* m = NewMap();
  const uint32_t n = 200000;
  for (uint32_t i = 0; i < n; i++) MapSet(m, 0, Xxh64(&i, sizeof i, 0), Int(i), 0);
  EXPECT_EQ(MapCount(m), n);
  EXPECT_EQ(m->index_slots, 262144u * 2);  // 0.75 x 262144 = 196608 < 200000
  for (uint32_t i = 0; i < n; i++) ASSERT_EQ(MapGet(m, Xxh64(&i, sizeof i, 0)), Int(i));
  for (uint32_t i = 0; i < n; i += 2) ASSERT_EQ(MapRemove(m, Xxh64(&i, sizeof i, 0), 0), 1);
  CheckInvariants(m);
  uint32_t k = n;
  MapSet(m, 0, Xxh64(&k, sizeof k, 0), Int(k), 0);
  CheckInvariants(m);
  // The even numbers are gone, so the values run 1, 3, 5 up to 199999, followed by the new 200000.
  // After n - 1 expect becomes n + 1, which merely marks that last entry; the comparison turns it
  // back into n.
  uint32_t expect = 1;
  MapIterator it = MapIterBegin(m);
  while (MapIterNext(&it)) {
    ASSERT_EQ(it.value, Int(expect == n + 1 ? n : expect));
    expect = expect == n - 1 ? n + 1 : expect + 2;
  }
}

// A growth that cannot be allocated stores nothing and leaves the map as it
// was (OutOfMemory pending). Run in a child with its address space limited.
[[maybe_unused]] void MapGrowthWithoutMemory(void*) {
  // Each check has its own exit code, from 10 to 16, so the status seen by the parent names the
  // step that failed.
  PropertyMap* m = MapNew();
  const uint32_t n = 196608;  // grow_at of 262144 index words: the next insert grows
  for (uint32_t i = 0; i < n; i++) MapSet(m, 0, Xxh64(&i, sizeof i, 0), MakeInt(i), 0);
  // Makes sure that the map is exactly full, or the next insertion would not need memory and the
  // test would prove nothing.
  if (m->index_slots != 262144 || m->used_entries != n) _exit(10);
  // The limit comes after filling, which needs memory itself. Its argument is 2 MiB; the doubled
  // index alone, 524288 words of 4 bytes, takes that much, before the larger entry storage is
  // counted.
  if (!test::LimitAddressSpace(2u << 20)) _exit(test::CHILD_SKIPPED);
  // The address of the entries is kept to show that a failed growth leaves the old storage in use.
  MapEntry* entries = m->entries;
  uint32_t k = n;
  MapSet(m, 0, Xxh64(&k, sizeof k, 0), MakeInt(k), 0);
  if (PendingErrorCode() != ERR_OUT_OF_MEMORY) _exit(11);
  ClearPendingError();
  if (m->entries != entries || m->index_slots != 262144) _exit(12);
  if (MapCount(m) != n || m->used_entries != n) _exit(13);
  if (MapGet(m, Xxh64(&k, sizeof k, 0)) != 0) _exit(14);
  for (uint32_t i = 0; i < n; i += 101) {
    if (MapGet(m, Xxh64(&i, sizeof i, 0)) != MakeInt(i)) _exit(15);
  }
  // Replacing still works without memory.
  uint32_t first = 0;
  MapSet(m, 0, Xxh64(&first, sizeof first, 0), MakeInt(-1), 0);
  if (MapGet(m, Xxh64(&first, sizeof first, 0)) != MakeInt(-1) || HasPendingError()) _exit(16);
  // Ends the child at once, without running the exit handlers inherited from the test process.
  _exit(0);
}

TEST_F(PropertyMapTest, GrowthThatCannotBeAllocatedStoresNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not return null";
#else
  std::string err;
  int status = test::RunInChild(MapGrowthWithoutMemory, nullptr, &err);
  // A child killed by a signal has no exit code, so this must be known before the status is taken
  // apart.
  ASSERT_TRUE(WIFEXITED(status)) << err;
  if (WEXITSTATUS(status) == test::CHILD_SKIPPED) GTEST_SKIP() << "address-space limit not enforced here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
#endif
}

// ---- Model-based randomised test ---------------------------------------------

// The reference: live entries in insertion order, plus a hash -> value table.
struct Model {
  std::vector<uint64_t> order;
  std::unordered_map<uint64_t, Value> values;

  void Set(uint64_t h, Value v) {
    // A replaced value keeps its place in the order. A hash that was removed and set again goes to
    // the end, as in the map.
    if (!values.count(h)) order.push_back(h);
    values[h] = v;
  }
  bool Remove(uint64_t h) {
    if (!values.erase(h)) return false;
    // The linear search is affordable in a reference, and the hash is sure to be found because
    // both containers change together.
    order.erase(std::find(order.begin(), order.end(), h));
    return true;
  }
};

void CompareWithModel(PropertyMap* m, const Model& model) {
  // The equal counts matter: the loop shows that what the map holds is in the model, and this
  // rules out entries missing from the map.
  ASSERT_EQ(MapCount(m), model.values.size());
  std::vector<uint64_t> order;
  MapIterator it = MapIterBegin(m);
  while (MapIterNext(&it)) {
    order.push_back(it.hash);
    auto found = model.values.find(it.hash);
    ASSERT_NE(found, model.values.end());
    ASSERT_EQ(it.value, found->second);
  }
  ASSERT_EQ(order, model.order);
}

struct ModelRun {
  // Number of distinct hashes. It is far smaller than the number of operations, so replacements,
  // removals and re-insertions are frequent.
  uint32_t key_space;
  int operations;
  uint32_t seed;
  bool colliding;  // keys crowded onto few home slots
};

// Googletest finds this by its name and argument type and uses it to describe the parameter when a
// run fails.
void PrintTo(const ModelRun& r, std::ostream* os) {
  *os << "keys " << r.key_space << ", " << r.operations << " operations, seed " << r.seed
      << (r.colliding ? ", colliding" : "");
}

class PropertyMapModelTest : public PropertyMapTest, public ::testing::WithParamInterface<ModelRun> {};

TEST_P(PropertyMapModelTest, AgreesWithTheReference) {
  const ModelRun run = GetParam();
  // The sequence of mt19937_64 is fixed by the C++ standard, so a failing run can be repeated from
  // its seed.
  std::mt19937_64 rng(run.seed);
  std::vector<uint64_t> keys;
  if (run.colliding) {
    // Groups of hashes that share a home slot in the small index sizes.
    for (uint32_t g = 0; keys.size() < run.key_space; g++) {
      // Eight hashes per group, each group searched from its own start value so that groups do not
      // overlap. For 12 keys two groups give 16 hashes, and the resize below cuts them to 12.
      for (uint64_t h : HashesAtSlot(g % 8, 8, 8, 1 + g * 100000)) keys.push_back(h);
    }
    keys.resize(run.key_space);
  } else {
    for (uint32_t i = 0; i < run.key_space; i++) keys.push_back(rng());
  }
  auto pick = [&] { return keys[rng() % keys.size()]; };

  PropertyMap* m = NewMap();
  Model model;
  for (int step = 0; step < run.operations; step++) {
    // Shares of the steps: 45% set, 30% remove, 15% look up, 5% iterate and 2% reserve. One value
    // in a hundred clears the map one time in eight; otherwise it joins the last two in a full
    // comparison.
    const uint32_t op = rng() % 100;
    if (op < 45) {
      uint64_t h = pick();
      Value v = Int(static_cast<int64_t>(rng() % 1000000));
      MapSet(m, 0, h, v, 0);
      model.Set(h, v);
    } else if (op < 75) {
      uint64_t h = pick();
      ASSERT_EQ(MapRemove(m, h, 0), model.Remove(h) ? 1 : 0);
    } else if (op < 90) {
      uint64_t h = pick();
      auto found = model.values.find(h);
      // Stored values are made by Int, whose words are not 0, so 0 can stand for a missing hash
      // here.
      Value expected = found == model.values.end() ? 0 : found->second;
      ASSERT_EQ(MapGet(m, h), expected);
      ASSERT_EQ(MapHas(m, h), expected != 0 ? 1 : 0);
      uint32_t number = 0xDEAD;
      ASSERT_EQ(MapGetIndexed(m, h, &number), expected);
      if (expected) {
        ASSERT_EQ(m->entries[number].hash, h);
      }
    } else if (op < 95) {
      // Iterate, removing the current entry and sometimes others (ahead or
      // behind); every entry not removed before its turn is visited, in order.
      std::vector<uint64_t> start = model.order;
      std::unordered_map<uint64_t, bool> gone;
      std::vector<uint64_t> visited;
      MapIterator it = MapIterBegin(m);
      while (MapIterNext(&it)) {
        ASSERT_FALSE(gone.count(it.hash)) << "visited a removed entry";
        visited.push_back(it.hash);
        if (rng() % 3 == 0) {
          ASSERT_EQ(MapRemove(m, it.hash, 0), 1);
          model.Remove(it.hash);
          gone[it.hash] = true;
        }
        // The other hash is drawn from the model after the current one may have been removed, so
        // it is still live and MapRemove must return 1. The empty check also prevents a modulo by
        // zero.
        if (rng() % 4 == 0 && !model.order.empty()) {
          uint64_t other = model.order[rng() % model.order.size()];
          ASSERT_EQ(MapRemove(m, other, 0), 1);
          model.Remove(other);
          gone[other] = true;
        }
      }
      std::vector<uint64_t> expected;
      // Keeps the visited hashes in their starting order and demands that a missing one was
      // removed before its turn. The comparison below then catches a wrong order as well as a hash
      // visited twice.
      for (uint64_t h : start) {
        if (std::find(visited.begin(), visited.end(), h) != visited.end()) {
          expected.push_back(h);
        } else {
          ASSERT_TRUE(gone.count(h)) << "entry skipped by the iteration";
        }
      }
      ASSERT_EQ(visited, expected);
    } else if (op < 97) {
      MapReserve(m, static_cast<uint32_t>(model.values.size() + rng() % 64));
    } else if (op < 98 && rng() % 8 == 0) {
      // The values are small ints without references, so clearing without release leaks nothing.
      MapClear(m, 0);
      model = Model();
    } else {
      CompareWithModel(m, model);
      CheckInvariants(m);
    }
    // Assertions that fail inside the helpers return only from them; without this check the loop
    // would go on with a map that no longer matches.
    if (HasFatalFailure()) return;
  }
  CompareWithModel(m, model);
  CheckInvariants(m);
}

// With 6 keys the live count stays within the inline capacity, so growth comes from deleted
// entries and reserve calls. The colliding runs stress long probe paths, and the large ones
// repeated rehashing.
INSTANTIATE_TEST_SUITE_P(Runs, PropertyMapModelTest,
                         ::testing::Values(ModelRun{6, 20000, 1, false}, ModelRun{12, 20000, 2, true},
                                           ModelRun{40, 40000, 3, true}, ModelRun{100, 60000, 4, false},
                                           ModelRun{2000, 80000, 5, false}, ModelRun{20000, 120000, 6, false}));

// The same randomised traffic with heap keys and values and the release
// flag: every reference the map took is given back (the leak check).
TEST_F(PropertyMapTest, RandomisedHeapKeysAndValuesAreReleased) {
  std::mt19937_64 rng(77);
  PropertyMap* m = NewMap();
  Model model;
  for (int step = 0; step < 20000; step++) {
    char name[32];
    std::snprintf(name, sizeof name, "name-%u", static_cast<unsigned>(rng() % 300));
    const uint64_t h = HashName(name);
    const uint32_t op = rng() % 10;
    if (op < 6) {
      // The model stores v as a bare word without a reference. This is sound because the map and
      // the model replace or drop the value in the same step.
      Value v = (rng() & 1) ? MakeFloat(static_cast<double>(step)) : MakeStringCopy(name);
      // A new key string is made even when the name is already present, so replacement must
      // release the old key along with the old value.
      MapSet(m, MakeStringCopy(name), h, v, 1);
      model.Set(h, v);
    } else {
      ASSERT_EQ(MapRemove(m, h, 1), model.Remove(h) ? 1 : 0);
    }
  }
  // Compared before the clear, which releases the objects that the model's words refer to.
  CompareWithModel(m, model);
  MapClear(m, MAP_CLEAR_RELEASE);
}

}  // namespace
}  // namespace kestro
