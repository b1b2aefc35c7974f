// The Array module's entry functions (arguments borrowed, result a new
// reference) and what its files share: the storage tests, the refusal of
// frozen arrays, element admission, and the three forms in which entries
// call script callbacks (a built-in called directly, a script function
// through its compiled path, anything else through the value stack).
//
// Every entry reads a first argument that is not an array as nil: built-in
// callees called directly skip the argument check.
#pragma once

#include <cstdint>

#include "core/array.h"
#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

// ---- Storage ----------------------------------------------------------------
inline bool IntItems(const HeapObject* o) { return (o->flags & HEAP_INT_ITEMS) != 0; }
inline bool FloatItems(const HeapObject* o) { return (o->flags & HEAP_FLOAT_ITEMS) != 0; }
inline bool RawItems(const HeapObject* o) { return ArrayHasRawItems(o); }
inline uint32_t LengthOf(Value array) { return IsArray(array) ? AsObject(array)->length : 0; }

// The array itself with a new reference.
inline Value SameArray(Value array) {
  RetainValue(array);
  return array;
}

// A frozen array (a const one, one a background job holds, one whose
// comparator is running) takes no change of contents or storage: raises
// ConstAssign (19) and gives true. False for anything else.
bool RefuseFrozen(Value array);

// Whether the array (anything but an array reads as nil, of kind 0x1)
// admits the value; raises TypeMismatch (22) when not.
bool Admits(Value array, Value v);

// Appends a value, handing its reference over; on failure (SizeLimit,
// OutOfMemory, a raw array's TypeMismatch) the reference is dropped and
// false given, the error pending.
bool AppendOwned(Value array, Value v);

// Whether a result of a callback fits raw storage: an int for raw int
// items, an int or a float for raw float items.
inline bool FitsRaw(const HeapObject* o, Value v) { return IsInt(v) || (FloatItems(o) && IsFloat(v)); }
// Stores a fitting value into raw slot i, converted.
inline void StoreRaw(HeapObject* o, uint32_t i, Value v) {
  if (IntItems(o)) ArrayInts(o)[i] = ValueToInt(v);
  else ArrayFloats(o)[i] = ValueToFloat(v);
}

// A new array of the same raw storage as o (or plain) with n items copied
// from o's item `from`: raw capacity max(n, 1), plain capacity n.
Value CopyItems(const HeapObject* o, uint32_t from, uint32_t n);

// ---- Callbacks ----------------------------------------------------------------
inline constexpr uint32_t CALLBACK_DIRECT = 0x1;    // a fitting built-in is called directly
inline constexpr uint32_t CALLBACK_COMPILED = 0x2;  // a script function goes through CallFunctionFast

// A callable prepared once for a loop of calls with argc arguments.
struct ArrayCallback {
  Value fn;
  BuiltinFn direct;  // set for a built-in that takes argc arguments (and CALLBACK_DIRECT)
  bool compiled;     // a script function with CALLBACK_COMPILED
};
ArrayCallback PrepareCallback(Value fn, int32_t argc, uint32_t forms);

// Calls the callback on borrowed arguments: its result as a new reference
// (nil for a built-in that gave none), or 0 when an exception is pending or
// the call left the fiber (the caller stops its loop and gives nil).
Value InvokeCallback(const ArrayCallback& cb, Value* args, int32_t argc);

// True while the running fiber has an exception pending (or, without a
// fiber, the no-fiber slot holds one).
bool CallbackFailed();

// ---- Entries ----------------------------------------------------------------
// Callbacks and background kernels.
Value ArraySelect(Value* args, int32_t argc);
Value ArrayWhere(Value* args, int32_t argc);
Value ArrayReduce(Value* args, int32_t argc);
Value ArrayProcess(Value* args, int32_t argc);
Value ArrayProcessIdx(Value* args, int32_t argc);
Value ArrayForEach(Value* args, int32_t argc);
Value ArrayProcessCallback(Value* args, int32_t argc);
Value ArrayProcessEvent(Value* args, int32_t argc);

// Sorting and searching.
Value ArraySort(Value* args, int32_t argc);
Value ArraySortBy(Value* args, int32_t argc);
Value ArrayBinarySearch(Value* args, int32_t argc);
Value ArraySortedInsert(Value* args, int32_t argc);

// Queries.
Value ArrayFirst(Value* args, int32_t argc);
Value ArrayLast(Value* args, int32_t argc);
Value ArrayDistinct(Value* args, int32_t argc);
Value ArrayTally(Value* args, int32_t argc);
Value ArrayFind(Value* args, int32_t argc);
Value ArrayCount(Value* args, int32_t argc);
Value ArraySequenceEqual(Value* args, int32_t argc);

// Transforms.
Value ArrayTake(Value* args, int32_t argc);
Value ArraySkip(Value* args, int32_t argc);
Value ArraySlice(Value* args, int32_t argc);
Value ArrayClone(Value* args, int32_t argc);
Value ArrayChunk(Value* args, int32_t argc);
Value ArrayShuffle(Value* args, int32_t argc);

// Where Shuffle takes its random bytes (the secure source; tests count the
// draws through it).
extern void (*ShuffleRandomSource)(void* buffer, uint64_t n);

// Basic operations used by the entries above.
Value ArrayInsertAt(Value* args, int32_t argc);

}  // namespace kestro
