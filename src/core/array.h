// Array values: generic arrays of Values (type 0x40, or 0x42/0x50/0xC0 with
// an informative element hint) and typed arrays of raw numbers (0x48 with
// HEAP_INT_ITEMS: i64; 0x44 with HEAP_FLOAT_ITEMS: f64).
//
// `length` is the item count, the low half of `aux` the capacity (at most
// MAX_ITEMS), `payload` the items, 8 bytes each (null while the capacity is
// 0). Every generic item holds one reference. New slots are zero.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

inline constexpr uint32_t TYPE_INT_ARRAY = TYPE_ARRAY | TYPE_INT;       // 0x48
inline constexpr uint32_t TYPE_FLOAT_ARRAY = TYPE_ARRAY | TYPE_FLOAT;   // 0x44
inline constexpr uint32_t TYPE_CHAR_ARRAY = TYPE_ARRAY | TYPE_CHAR;     // 0x42 (hint)
inline constexpr uint32_t TYPE_STRING_ARRAY = TYPE_ARRAY | TYPE_STRING; // 0x50 (hint)
inline constexpr uint32_t TYPE_BOOL_ARRAY = TYPE_ARRAY | TYPE_BOOL;     // 0xC0 (hint)

inline uint32_t ArrayCapacity(const HeapObject* o) { return static_cast<uint32_t>(o->aux); }
inline bool ArrayHasRawItems(const HeapObject* o) { return (o->flags & (HEAP_INT_ITEMS | HEAP_FLOAT_ITEMS)) != 0; }
inline Value* ArrayValues(const HeapObject* o) { return reinterpret_cast<Value*>(o->payload); }
inline int64_t* ArrayInts(const HeapObject* o) { return reinterpret_cast<int64_t*>(o->payload); }
inline double* ArrayFloats(const HeapObject* o) { return reinterpret_cast<double*>(o->payload); }

// A generic array of length 0 with `capacity` zeroed slots (none for 0).
// Above MAX_ITEMS: SizeLimit (10) and nil; a failed allocation: nil with
// the allocator's error pending. Never a half-made array.
Value NewArray(uint32_t capacity);
// An int array of n zero items, capacity max(n, 1); failures as NewArray.
Value NewIntArray(uint32_t n);
// A float array of n zero items, capacity max(n, 1); failures as NewArray.
Value NewFloatArray(uint32_t n);

// Grows the capacity to at least min(n, MAX_ITEMS), zero-filling the new
// slots. 1 when done or already large enough (also when the capacity is
// MAX_ITEMS already: callers test the capacity again), 0 when the
// allocation failed (the allocator's error pending).
int ArrayReserve(Value array, uint32_t n);

// Appends a value; a first argument that is not an array is ignored.
// Typed arrays take numbers only (ints; floats too for a float array),
// else TypeMismatch (22). With `retain` the array takes a new reference,
// else it takes over the caller's (a typed array releases it at once).
// Growth 0, 8, 16, 32 ... MAX_ITEMS; no room: SizeLimit (10). On every
// failure nothing is stored and the caller keeps its reference.
void ArrayAppendSlow(Value array, Value value, int retain);
inline void ArrayAppend(Value array, Value value, int retain) {
  // Fast paths, for an array with room: a generic array and a value that
  // needs no copy (anything but a boxed number); an int array and a small
  // int.
  if (IsHeapValue(array)) {
    HeapObject* o = AsObject(array);
    if ((o->type & TYPE_ARRAY) && o->type != TYPE_DEAD && o->length < ArrayCapacity(o)) {
      if (!ArrayHasRawItems(o)) {
        if (!(IsHeapValue(value) && (AsObject(value)->type == TYPE_INT || AsObject(value)->type == TYPE_FLOAT))) {
          if (retain) RetainValue(value);
          ArrayValues(o)[o->length++] = value;
          return;
        }
      } else if ((o->flags & HEAP_INT_ITEMS) && IsSmallInt(value)) {
        ArrayInts(o)[o->length++] = SmallIntOf(value);
        return;
      }
    }
  }
  ArrayAppendSlow(array, value, retain);
}

// The common case of Append: a plain array (no element hint, not typed,
// frozen or static) with room left, and a value stored as it is (anything
// but the null word and a boxed number, which is stored as a copy). Stores
// v, whose reference passes to the array, and gives true; otherwise does
// nothing and gives false.
[[gnu::always_inline]] inline bool ArrayAppendInPlace(HeapObject* o, Value v) {
  if (o->type != TYPE_ARRAY || (o->flags & (HEAP_FROZEN | HEAP_STATIC)) || o->length >= ArrayCapacity(o)) return false;
  if (!(v & 3)) {
    if (!v) return false;
    const uint32_t kind = AsObject(v)->type;
    if (kind == TYPE_INT || kind == TYPE_FLOAT) return false;
  }
  ArrayValues(o)[o->length++] = v;
  return true;
}

// Item `index` as a new reference (int items through MakeInt, float items
// as a new float, generic items retained). No bounds check.
Value ArrayGetElement(Value array, uint32_t index);

// Releases n Values and zeroes the slots; nothing when n < 1.
void ReleaseValueArray(Value* slots, int n);

// Finalisation (DestroyValue): releases generic items, frees the items,
// sets length and capacity to 0.
void FinalizeArray(HeapObject* o);

}  // namespace kestro
