// The seven kinds of the Collections module, as the module table and the
// tests reach them: one constructor per kind (a Collections entry), the
// class descriptors, and the helpers the kinds share for their backing
// arrays and maps.
//
// Every method checks that its receiver is an instance of its own class,
// finishes its change before it releases anything (a release may run a
// destructor that calls the same collection), and reads what it links to
// after its allocations (an allocation may finalise a deferred cell).
// VM thread only.
#pragma once

#include <cstdint>

#include "core/array.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/value.h"
#include "lib/data/builtin_class.h"

namespace kestro {

// ---- Classes -------------------------------------------------------------------
extern BuiltinClass StackClass;
extern BuiltinClass QueueClass;
extern BuiltinClass HashMapClass;
extern BuiltinClass SetClass;
extern BuiltinClass PriorityQueueClass;  // shared by PriorityQueue and MaxPriorityQueue
extern BuiltinClass LinkedListClass;
extern BuiltinClass OrderedMapClass;

// ---- Constructors (Collections entries) ------------------------------------------
Value CollectionsStack(Value* args, int32_t argc);
Value CollectionsQueue(Value* args, int32_t argc);
Value CollectionsHashMap(Value* args, int32_t argc);
Value CollectionsPriorityQueue(Value* args, int32_t argc);
Value CollectionsMaxPriorityQueue(Value* args, int32_t argc);
Value CollectionsLinkedList(Value* args, int32_t argc);
Value CollectionsSet(Value* args, int32_t argc);
Value CollectionsOrderedMap(Value* args, int32_t argc);

// ---- Shared helpers ---------------------------------------------------------------
// A backing array: an array with Value items (raw storage does not qualify).
inline HeapObject* ValueArrayOf(Value v) {
  if (!IsArray(v)) return nullptr;
  HeapObject* o = AsObject(v);
  return ArrayHasRawItems(o) ? nullptr : o;
}
// A backing map: the PropertyMap of a plain object.
inline PropertyMap* PlainMapOf(Value v) {
  return IsObject(v) ? reinterpret_cast<PropertyMap*>(AsObject(v)->payload) : nullptr;
}

// Appends a value the caller has retained to an array with Value items,
// never copying it (so no heap cell is made); false when the array cannot
// grow (the caller keeps the reference).
bool AppendOwned(HeapObject* array, Value v);
// Empties an array with Value items and only then releases what it held:
// a destructor run by a release finds it empty and what it appends stays.
void ClearValueArray(HeapObject* array);
// Gives a plain object a fresh empty map and only then releases the old
// map's keys and values; false (nothing changed) when no map can be made.
bool ClearPlainObject(HeapObject* object);

// Frequently used name hashes, set on first use of the module.
struct CollectionHashes {
  uint64_t val, next, key, map, value, priority;
};
const CollectionHashes& Hashes();

}  // namespace kestro
