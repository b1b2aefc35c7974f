// The Collections module: its table of 8 constructors in bytecode order,
// and the helpers every kind shares for its backing arrays and maps.
#include "lib/data/collections_module.h"

#include <cstdlib>

#include "core/error.h"
#include "core/hash.h"
#include "lib/data/collections_kinds.h"

namespace kestro {

// On true the array has taken over the caller's reference to v; on false the caller still owns it
// and must release it, as MapItems does.
bool AppendOwned(HeapObject* array, Value v) {
  if (array->length >= ArrayCapacity(array)) {
    const uint32_t capacity = ArrayCapacity(array);
    if (capacity >= MAX_ITEMS) {
      RaiseError(ERR_SIZE_LIMIT);
      return false;
    }
    // Doubling in 64 bits cannot wrap before the clamp. An array of capacity 0 goes to 8, then 16,
    // then 32, up to MAX_ITEMS.
    uint64_t wanted = capacity < 8 ? 8 : uint64_t(capacity) * 2;
    if (wanted > MAX_ITEMS) wanted = MAX_ITEMS;
    // The length is compared again so that the store below stays in bounds even if the reserve
    // left no free slot.
    if (!ArrayReserve(ObjectValue(array), static_cast<uint32_t>(wanted)) || array->length >= ArrayCapacity(array))
      return false;
  }
  ArrayValues(array)[array->length++] = v;
  return true;
}

// Detaches the item buffer before releasing anything, because a release may run a destructor that
// reaches this array. Such code finds an empty array and can append to a new buffer while the old
// items are still being released.
void ClearValueArray(HeapObject* array) {
  Value* items = ArrayValues(array);
  const uint32_t n = array->length;
  if (n == 0) return;
  array->payload = 0;
  array->length = 0;
  array->aux &= ~uint64_t(0xFFFFFFFF);  // capacity 0: the next append grows afresh
  for (uint32_t i = 0; i < n; i++) ReleaseValue(items[i]);
  std::free(items);
}

// Swaps in a new map first and then releases the old entries, so a destructor sees an empty
// object. False means no new map could be made and the entries are untouched.
bool ClearPlainObject(HeapObject* object) {
  PropertyMap* old = reinterpret_cast<PropertyMap*>(object->payload);
  if (MapCount(old) == 0) {
    MapClear(old, 0);
    return true;
  }
  PropertyMap* fresh = MapNew();
  if (!fresh) return false;
  object->payload = reinterpret_cast<uint64_t>(fresh);
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(old, &position)) {
    // The old map is ours alone now: nothing a release runs can reach it.
    const Value key = e->key;
    const Value value = e->value;
    // The entry gives up both references before they are released, so the map no longer names a
    // value that is being destroyed.
    e->key = 0;
    e->value = 0;
    e->state = MAP_ENTRY_DELETED;
    ReleaseValue(value);
    ReleaseValue(key);
  }
  MapFree(old);
  return true;
}

const CollectionHashes& Hashes() {
  // Built once, on the first call. The initialisers are positional and must keep the field order
  // of CollectionHashes.
  static const CollectionHashes hashes = {HashName("_val"),  HashName("_next"), HashName("_key"),
                                          HashName("_map"),  HashName("Value"), HashName("Priority")};
  return hashes;
}

namespace {

constexpr TypeSignature kI = {TYPE_INSTANCE, {0, 0, 0, 0, 0, 0}, 0};
constexpr TypeSignature kI_Any = {TYPE_INSTANCE, {TYPE_ANY, 0, 0, 0, 0, 0}, 0};
constexpr TypeSignature kI_A = {TYPE_INSTANCE, {TYPE_ARRAY, 0, 0, 0, 0, 0}, 0};

// The two numbers after each function are its required and optional argument counts: HashMap and
// Set take one optional argument, the others none.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(CollectionsStack, 0, 0, 0, &kI),             // 0
    BuiltinFunctionEntry(CollectionsQueue, 0, 0, 0, &kI),             // 1
    BuiltinFunctionEntry(CollectionsHashMap, 0, 1, 0, &kI_Any),       // 2
    BuiltinFunctionEntry(CollectionsPriorityQueue, 0, 0, 0, &kI),     // 3
    BuiltinFunctionEntry(CollectionsMaxPriorityQueue, 0, 0, 0, &kI),  // 4
    BuiltinFunctionEntry(CollectionsLinkedList, 0, 0, 0, &kI),        // 5
    BuiltinFunctionEntry(CollectionsSet, 0, 1, 0, &kI_A),             // 6
    BuiltinFunctionEntry(CollectionsOrderedMap, 0, 0, 0, &kI),        // 7
};

constexpr const char* kNames[] = {"Stack",      "Queue", "HashMap", "PriorityQueue", "MaxPriorityQueue",
                                  "LinkedList", "Set",   "OrderedMap"};
// These checks catch a missing row, not a swapped one.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 8);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 8);

}  // namespace

const BuiltinModule CollectionsModule = {"Collections", kEntries, kNames, 8};

}  // namespace kestro
