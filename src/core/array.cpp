// Array values: constructors for generic, int and float arrays, capacity
// growth, appending with the typed arrays' acceptance rules, element reads,
// releasing argument arrays, and finalisation.
#include "core/array.h"

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "core/heap.h"

namespace kestro {

namespace {

// A new array cell with `capacity` zeroed slots allocated first, so that a
// failure leaves no cell behind.
Value NewArrayCell(uint32_t type, uint32_t flags, uint32_t length, uint32_t capacity) {
  if (capacity > MAX_ITEMS) {
    RaiseError(ERR_SIZE_LIMIT);
    return NilValue();
  }
  void* items = nullptr;
  if (capacity) {
    items = AllocZeroed(uint64_t(capacity) * 8);
    if (!items) return NilValue();
  }
  HeapObject* o = AllocObject();
  // Or-ing keeps the flag bits that AllocObject has already set.
  o->flags |= flags;
  o->type = type;
  o->length = length;
  o->aux = capacity;
  o->payload = reinterpret_cast<uint64_t>(items);
  return ObjectValue(o);
}

// Room for one more item: capacity 8 first, then doubling.
inline int MakeRoom(HeapObject* o) {
  uint32_t capacity = ArrayCapacity(o);
  if (o->length < capacity) return 1;
  // Comparing with half the limit before doubling keeps the result within MAX_ITEMS. A capacity of
  // 1, as an empty typed array has, goes to 8, and 8 goes to 16.
  uint32_t wanted = capacity < 8 ? 8 : (capacity > MAX_ITEMS / 2 ? MAX_ITEMS : capacity * 2);
  return ArrayReserve(ObjectValue(o), wanted);
}

}  // namespace

Value NewArray(uint32_t capacity) { return NewArrayCell(TYPE_ARRAY, 0, 0, capacity); }

Value NewIntArray(uint32_t n) {
  if (n > MAX_ITEMS) {
    RaiseError(ERR_SIZE_LIMIT);
    return NilValue();
  }
  // The length is n at once because the zeroed slots already read as 0. An empty array still gets
  // one slot, so its payload is not null.
  return NewArrayCell(TYPE_INT_ARRAY, HEAP_INT_ITEMS, n, n ? n : 1);
}

Value NewFloatArray(uint32_t n) {
  if (n > MAX_ITEMS) {
    RaiseError(ERR_SIZE_LIMIT);
    return NilValue();
  }
  return NewArrayCell(TYPE_FLOAT_ARRAY, HEAP_FLOAT_ITEMS, n, n ? n : 1);
}

int ArrayReserve(Value array, uint32_t n) {
  if (!IsArray(array)) return 0;
  HeapObject* o = AsObject(array);
  uint32_t capacity = ArrayCapacity(o);
  if (capacity >= n) return 1;
  uint32_t target = n < MAX_ITEMS ? n : MAX_ITEMS;
  // Reached when n is above MAX_ITEMS and the array is already that large. It reports success
  // without growing, which is why the append code tests the capacity again.
  if (capacity >= target) return 1;
  void* items = reinterpret_cast<void*>(o->payload);
  if (items) {
    // Works on the local pointer, so on failure the cell keeps its old items and capacity.
    if (!ResizeAccounted(&items, uint64_t(target) * 8)) return 0;
    // The resize leaves the added tail undefined, and new slots must be zero. Growing from 8 to 16
    // clears 64 bytes starting at byte 64.
    std::memset(static_cast<char*>(items) + uint64_t(capacity) * 8, 0, uint64_t(target - capacity) * 8);
  } else {
    items = AllocZeroed(uint64_t(target) * 8);
    if (!items) return 0;
  }
  o->payload = reinterpret_cast<uint64_t>(items);
  o->aux = target;
  return 1;
}

void ArrayAppendSlow(Value array, Value value, int retain) {
  if (!IsArray(array)) return;
  HeapObject* o = AsObject(array);
  if (ArrayHasRawItems(o)) {
    const bool float_items = (o->flags & HEAP_FLOAT_ITEMS) != 0;
    // A float array also takes ints, converted when stored, but an int array refuses floats rather
    // than rounding them.
    if (!(IsInt(value) || (float_items && IsFloat(value)))) {
      RaiseError(ERR_TYPE_MISMATCH);
      return;
    }
    // The second test catches an array full at MAX_ITEMS, where MakeRoom returns 1 without adding
    // a slot.
    if (!MakeRoom(o) || o->length >= ArrayCapacity(o)) {
      RaiseError(ERR_SIZE_LIMIT);
      return;
    }
    if (float_items) {
      ArrayFloats(o)[o->length] = ValueToFloat(value);
    } else {
      ArrayInts(o)[o->length] = ValueToInt(value);
    }
    o->length++;
    // Only the raw number was stored, so a reference handed over by the caller has to be dropped
    // here.
    if (!retain) ReleaseValue(value);
    return;
  }
  if (o->length >= ArrayCapacity(o)) {
    if (!MakeRoom(o)) {
      RaiseError(ERR_RUNTIME);
      return;
    }
    if (o->length >= ArrayCapacity(o)) {
      RaiseError(ERR_SIZE_LIMIT);
      return;
    }
  }
  // Taken only once a slot is certain, so the failure returns above leave the reference count as
  // it was.
  if (retain) RetainValue(value);
  if (IsHeapValue(value) && (AsObject(value)->type == TYPE_INT || AsObject(value)->type == TYPE_FLOAT)) {
    // A boxed number is stored as a copy, so the array's item does not share its cell with other
    // holders.
    value = UnshareValue(value);
  }
  ArrayValues(o)[o->length++] = value;
}

Value ArrayGetElement(Value array, uint32_t index) {
  const HeapObject* o = AsObject(array);
  // Raw items have no reference to share, so they are wrapped as new values. Generic items are
  // retained below, and either way the caller owns one reference.
  if (o->flags & HEAP_INT_ITEMS) return MakeInt(ArrayInts(o)[index]);
  if (o->flags & HEAP_FLOAT_ITEMS) return MakeFloat(ArrayFloats(o)[index]);
  Value v = ArrayValues(o)[index];
  RetainValue(v);
  return v;
}

void ReleaseValueArray(Value* slots, int n) {
  if (!slots) return;
  for (int i = 0; i < n; i++) {
    Value v = slots[i];
    // Cleared before the release, so nothing the release sets off can find a word whose reference
    // is already given up.
    slots[i] = 0;
    ReleaseValue(v);
  }
}

void FinalizeArray(HeapObject* o) {
  void* items = reinterpret_cast<void*>(o->payload);
  // Raw items are plain numbers whose bits could pass for a cell reference, so typed arrays skip
  // the release loop.
  if (items && !ArrayHasRawItems(o)) {
    Value* values = static_cast<Value*>(items);
    // Only cells hold references: an immediate item (an int, a bool) is
    // passed over on its tag alone.
    for (uint32_t i = 0; i < o->length; i++) {
      const Value v = values[i];
      if (IsHeapValue(v)) {
        values[i] = 0;
        ReleaseValue(v);
      }
    }
  }
  std::free(items);
  // Leaves a consistent empty array with no pointer to the freed items, so finalising it again
  // does nothing.
  o->payload = 0;
  o->length = 0;
  o->aux = 0;
}

}  // namespace kestro
