// The Array module: its table of 45 entries in bytecode order, the element
// admission rule of typed and hinted arrays, the refusal of frozen arrays,
// and the entries that create, grow, shrink, fill and query arrays. The
// callback, ordering, query and transform entries live in array_*.cpp.
//
// Raw int and raw float arrays are worked on as raw words: the entries here
// never box an element they do not return.
#include "lib/data/array_module.h"

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/compare.h"
#include "core/error.h"
#include "core/string.h"
#include "lib/data/array_entries.h"
#include "lib/data/string_text.h"

namespace kestro {

// Something that is not an array gives false, so false alone does not allow AsObject; callers also
// test IsArray or a length above 0.
bool RefuseFrozen(Value array) {
  if (!IsArray(array) || !(AsObject(array)->flags & HEAP_FROZEN)) return false;
  RaiseError(ERR_CONST_ASSIGN);
  return true;
}

bool Admits(Value array, Value v) {
  // Without TYPE_ARRAY the object's type leaves its element kinds, and none left means that any
  // value is taken. A non-array gets the nil kind, so nil passes this test and the entries still
  // need an IsArray test of their own.
  const uint32_t k = !IsArray(array) ? TYPE_NIL : (AsObject(array)->type & ~TYPE_ARRAY);
  bool ok;
  if (k == 0) ok = true;
  else if (k == TYPE_FLOAT) ok = IsInt(v) || IsFloat(v);
  else ok = (ValueKind(v) & k) != 0;
  if (!ok) RaiseException(ERR_TYPE_MISMATCH, "Type mismatch: value incompatible with typed array element type");
  return ok;
}

// No bound is tested here: the caller has to make sure that from + n stays within o's length.
Value CopyItems(const HeapObject* o, uint32_t from, uint32_t n) {
  if (IntItems(o) || FloatItems(o)) {
    Value result = IntItems(o) ? NewIntArray(n) : NewFloatArray(n);
    if (!IsArray(result)) return result;
    // Raw ints and raw floats are both 8-byte words, so one copy through ArrayInts serves the two.
    // Three items from item 2 are 24 bytes starting at byte 16.
    if (n) std::memcpy(reinterpret_cast<void*>(AsObject(result)->payload), ArrayInts(o) + from, uint64_t(n) * 8);
    return result;
  }
  Value result = NewArray(n);
  if (!IsArray(result)) return result;
  HeapObject* r = AsObject(result);
  for (uint32_t i = 0; i < n; i++) {
    Value v = ArrayValues(o)[from + i];
    RetainValue(v);
    ArrayValues(r)[i] = v;
  }
  // NewArray gives room for n items but leaves the length to be set, whereas NewIntArray and
  // NewFloatArray give arrays that already have n items.
  r->length = n;
  return result;
}

namespace {

// Stores an admitted value into slot i (the slot holds nothing).
void StoreAt(HeapObject* o, uint32_t i, Value v) {
  if (IntItems(o)) ArrayInts(o)[i] = ValueToInt(v);
  else if (FloatItems(o)) ArrayFloats(o)[i] = ValueToFloat(v);
  else {
    // The caller keeps its own reference to v, so the slot needs a further one, which goes through
    // UnshareValue into the slot.
    RetainValue(v);
    ArrayValues(o)[i] = UnshareValue(v);
  }
}

// Makes room for one more item: 8, then doubling, capped at MAX_ITEMS.
bool Grow(Value array) {
  HeapObject* o = AsObject(array);
  const uint32_t capacity = ArrayCapacity(o);
  if (o->length < capacity) return true;
  if (capacity >= MAX_ITEMS) return false;
  // A capacity of 5 goes to 8, and 8 goes to 16. Above half of MAX_ITEMS doubling would pass the
  // limit, so the limit itself is asked for.
  const uint32_t wanted = capacity < 8 ? 8 : (capacity > MAX_ITEMS / 2 ? MAX_ITEMS : capacity * 2);
  return ArrayReserve(array, wanted) && o->length < ArrayCapacity(o);
}

// An index argument in 0..length-1, else -1.
int64_t IndexIn(Value index, uint32_t length) {
  const int64_t i = ValueToInt(index);
  // Negative indices are refused, not counted from the end. With length 0, which LengthOf also
  // gives for a non-array, no index passes, so callers need no separate array test.
  return i >= 0 && i < static_cast<int64_t>(length) ? i : -1;
}

// Appends every element of `source` as a Value to the plain array `target`.
void AppendElements(Value target, Value source) {
  const uint32_t n = LengthOf(source);
  // Each element comes with a new reference that AppendOwned takes over. The first failure ends
  // the copy and leaves the earlier elements in the target.
  for (uint32_t i = 0; i < n; i++)
    if (!AppendOwned(target, ArrayGetElement(source, i))) return;
}

// ---- Entries ------------------------------------------------------------------------

// Append off its common case: the admission checks, growth and the copy
// of a boxed number.
[[gnu::noinline]] Value AppendChecked(Value array, Value v) {
  // IsArray comes after Admits so that a wrong value for a non-array still raises. Nil, which
  // Admits accepts there, ends here with a nil result and no error.
  if (RefuseFrozen(array) || !Admits(array, v) || !IsArray(array)) return NilValue();
  HeapObject* o = AsObject(array);
  if (o->length >= MAX_ITEMS) {
    RaiseError(ERR_SIZE_LIMIT);
    return SameArray(array);
  }
  // An error left by the failed growth is replaced by one chosen from the storage: a size limit
  // for raw items, a runtime error for Values. The array is returned unchanged with that error
  // pending.
  if (!Grow(array)) {
    ClearPendingError();
    RaiseError(RawItems(o) ? ERR_SIZE_LIMIT : ERR_RUNTIME);
    return SameArray(array);
  }
  // The slot just past the length is empty, as StoreAt requires; RemoveAt and Clear keep this true
  // by zeroing the slots they give up.
  StoreAt(o, o->length, v);
  o->length++;
  return SameArray(array);
}

}  // namespace

Value ArrayAppendEntry(Value* args, int32_t) {
  const Value array = args[0];
  const Value v = args[1];
  // The common case is tried first, and when it reports false the full checks in AppendChecked
  // decide. References are counted here after it succeeds: one for the slot that holds v, one for
  // the array given back as the result.
  if (IsHeapValue(array) && ArrayAppendInPlace(AsObject(array), v)) {
    // The array holds v now, and the result is the array itself.
    RetainValue(v);
    AsObject(array)->ref_count++;
    return array;
  }
  return AppendChecked(array, v);
}

namespace {

Value ArrayCreate(Value* args, int32_t argc) {
  const int64_t n = ValueToInt(args[0]);
  if (n < 0 || n > static_cast<int64_t>(MAX_ITEMS)) return NilValue();
  const uint32_t count = static_cast<uint32_t>(n);
  // A kind that is missing or not an int reads as 0 and reaches the default case below, which
  // gives an untyped array filled with nil.
  const int64_t kind = argc >= 2 && IsInt(args[1]) ? ValueToInt(args[1]) : 0;
  if (kind == 8) return NewIntArray(count);
  if (kind == 4) return NewFloatArray(count);
  Value result = NewArray(count);
  if (!IsArray(result)) return result;
  HeapObject* o = AsObject(result);
  Value fill = NilValue();
  // Setting the type makes Admits hold later values to that kind, and the fill gives each slot a
  // first value that agrees with it.
  switch (kind) {
    case 2: o->type = TYPE_CHAR_ARRAY; fill = MakeChar(0); break;
    case 16: o->type = TYPE_STRING_ARRAY; fill = EmptyStringValue(); break;
    case 128: o->type = TYPE_BOOL_ARRAY; fill = VALUE_FALSE; break;
    default: break;
  }
  for (uint32_t i = 0; i < count; i++) ArrayValues(o)[i] = fill;
  o->length = count;
  return result;
}

Value ArrayReserveEntry(Value* args, int32_t) {
  const int64_t n = ValueToInt(args[1]);
  if (n < 0 || !IsArray(args[0]) || RefuseFrozen(args[0])) return NilValue();
  // A request above the limit is lowered to MAX_ITEMS, not refused.
  const uint32_t wanted = n > static_cast<int64_t>(MAX_ITEMS) ? MAX_ITEMS : static_cast<uint32_t>(n);
  if (!ArrayReserve(args[0], wanted)) return NilValue();
  return VALUE_TRUE;
}

Value ArrayRemoveAt(Value* args, int32_t) {
  const int64_t i = IndexIn(args[1], LengthOf(args[0]));
  if (i < 0 || RefuseFrozen(args[0])) return NilValue();
  HeapObject* o = AsObject(args[0]);
  uint64_t* items = reinterpret_cast<uint64_t*>(o->payload);
  if (!RawItems(o)) ReleaseValue(items[i]);
  // With 5 items and i = 1, the 5 - 1 - 1 = 3 items behind the gap move down one slot. The last
  // slot then still holds a copy of the item that moved, so it is zeroed to keep the spare slots
  // empty.
  std::memmove(items + i, items + i + 1, (o->length - 1 - uint64_t(i)) * 8);
  o->length--;
  items[o->length] = 0;
  return VALUE_TRUE;
}

}  // namespace

Value ArrayInsertAt(Value* args, int32_t) {
  Value array = args[0];
  const int64_t index = ValueToInt(args[1]);
  const uint32_t length = LengthOf(array);
  // An index equal to the length is allowed and appends.
  if (index < 0 || index > static_cast<int64_t>(length)) return NilValue();
  if (RefuseFrozen(array) || !Admits(array, args[2])) return NilValue();
  if (!IsArray(array) || length >= MAX_ITEMS) return NilValue();
  if (!Grow(array)) return NilValue();
  HeapObject* o = AsObject(array);
  // The payload is read only after Grow, which may have moved the items to another block.
  uint64_t* items = reinterpret_cast<uint64_t*>(o->payload);
  std::memmove(items + index + 1, items + index, (length - uint64_t(index)) * 8);
  // After the shift this slot still has the bits of the item that moved up, and that item's
  // reference moved with it. Zeroing without a release gives StoreAt the empty slot it expects.
  items[index] = 0;
  StoreAt(o, static_cast<uint32_t>(index), args[2]);
  o->length++;
  return SameArray(array);
}

namespace {

Value ArraySubset(Value* args, int32_t) {
  const uint32_t length = LengthOf(args[0]);
  const int64_t start = ValueToInt(args[1]);
  const int64_t count = ValueToInt(args[2]);
  // The bound is written as a subtraction so that a huge count cannot overflow start + count. With
  // length 5 and start 3, count may be 1 or 2. A count of 0 gives nil, and so does a non-array,
  // whose length reads as 0.
  if (start < 0 || count < 1 || start >= static_cast<int64_t>(length) || count > static_cast<int64_t>(length) - start ||
      count > static_cast<int64_t>(MAX_ITEMS))
    return NilValue();
  return CopyItems(AsObject(args[0]), static_cast<uint32_t>(start), static_cast<uint32_t>(count));
}

Value ArraySwap(Value* args, int32_t) {
  const uint32_t length = LengthOf(args[0]);
  const int64_t i = IndexIn(args[1], length), j = IndexIn(args[2], length);
  if (i < 0 || j < 0 || RefuseFrozen(args[0])) return NilValue();
  uint64_t* items = reinterpret_cast<uint64_t*>(AsObject(args[0])->payload);
  // Whole words are exchanged, which suits raw items and Values alike. Both items stay in the
  // array, so no reference count changes.
  const uint64_t t = items[i];
  items[i] = items[j];
  items[j] = t;
  return SameArray(args[0]);
}

Value ArrayClear(Value* args, int32_t) {
  if (!IsArray(args[0])) return VALUE_TRUE;
  if (RefuseFrozen(args[0])) return VALUE_FALSE;
  HeapObject* o = AsObject(args[0]);
  uint64_t* items = reinterpret_cast<uint64_t*>(o->payload);
  const uint32_t n = o->length;
  // The length drops to 0 before the first release, and each slot is zeroed before its value goes,
  // so the array never shows an item that was released. The capacity stays as it was.
  o->length = 0;
  if (RawItems(o)) {
    if (n) std::memset(items, 0, uint64_t(n) * 8);
  } else {
    for (uint32_t i = 0; i < n; i++) {
      Value v = items[i];
      items[i] = 0;
      ReleaseValue(v);
    }
  }
  return VALUE_TRUE;
}

// The index of the first item equal to v under the storage's rule, or -1.
int64_t FindItem(Value array, Value v) {
  if (!IsArray(array)) return -1;
  const HeapObject* o = AsObject(array);
  if (IntItems(o)) {
    // Kinds are not converted for the search: 2.0 is not found in raw ints holding 2, nor the int
    // 2 in raw floats holding 2.0. Among raw floats the == test also means that NaN is never
    // found.
    if (!IsInt(v)) return -1;
    const int64_t x = ValueToInt(v);
    for (uint32_t i = 0; i < o->length; i++)
      if (ArrayInts(o)[i] == x) return i;
    return -1;
  }
  if (FloatItems(o)) {
    if (!IsFloat(v)) return -1;
    const double x = FloatOf(AsObject(v));
    for (uint32_t i = 0; i < o->length; i++)
      if (ArrayFloats(o)[i] == x) return i;
    return -1;
  }
  for (uint32_t i = 0; i < o->length; i++)
    if (ValuesEqual(ArrayValues(o)[i], v)) return i;
  return -1;
}

Value ArrayContainsEntry(Value* args, int32_t) { return MakeBool(FindItem(args[0], args[1]) >= 0); }
Value ArrayIndexOf(Value* args, int32_t) { return MakeInt(FindItem(args[0], args[1])); }

Value ArrayConcat(Value* args, int32_t) {
  // The lengths are added in 64 bits, so the sum cannot wrap around before it is compared with the
  // limit. A non-array counts as empty.
  const uint64_t total = uint64_t(LengthOf(args[0])) + LengthOf(args[1]);
  if (total > MAX_ITEMS) return NilValue();
  if (IsArray(args[0]) && IsArray(args[1])) {
    const HeapObject* a = AsObject(args[0]);
    const HeapObject* b = AsObject(args[1]);
    // Two raw arrays of the same kind are joined as words and stay raw. A raw int array with a raw
    // float array takes the general way below and gives plain storage with each element as a
    // Value.
    if ((IntItems(a) && IntItems(b)) || (FloatItems(a) && FloatItems(b))) {
      Value result = IntItems(a) ? NewIntArray(static_cast<uint32_t>(total)) : NewFloatArray(static_cast<uint32_t>(total));
      if (!IsArray(result)) return result;
      char* items = reinterpret_cast<char*>(AsObject(result)->payload);
      std::memcpy(items, reinterpret_cast<const void*>(a->payload), uint64_t(a->length) * 8);
      std::memcpy(items + uint64_t(a->length) * 8, reinterpret_cast<const void*>(b->payload), uint64_t(b->length) * 8);
      return result;
    }
  }
  Value result = NewArray(static_cast<uint32_t>(total));
  if (!IsArray(result)) return result;
  AppendElements(result, args[0]);
  AppendElements(result, args[1]);
  return result;
}

Value ArrayReverse(Value* args, int32_t) {
  if (!IsArray(args[0]) || RefuseFrozen(args[0])) return NilValue();
  HeapObject* o = AsObject(args[0]);
  uint64_t* items = reinterpret_cast<uint64_t*>(o->payload);
  // j is one past the right-hand item, so an empty array needs no 0 - 1 in unsigned arithmetic.
  // With 4 items the swaps are 0 with 3 and 1 with 2, then i = 2 and j = 2 end the loop. With 5
  // the middle item stays.
  for (uint32_t i = 0, j = o->length; i + 1 < j; i++, j--) {
    const uint64_t t = items[i];
    items[i] = items[j - 1];
    items[j - 1] = t;
  }
  return SameArray(args[0]);
}

Value ArrayShrinkToFit(Value* args, int32_t) {
  if (!IsArray(args[0])) return VALUE_TRUE;
  if (RefuseFrozen(args[0])) return VALUE_FALSE;
  HeapObject* o = AsObject(args[0]);
  if (o->length == ArrayCapacity(o)) return VALUE_TRUE;
  // With no items left the whole block is given up, and payload and capacity go to 0 together.
  if (o->length == 0) {
    std::free(reinterpret_cast<void*>(o->payload));
    o->payload = 0;
    o->aux = 0;
    return VALUE_TRUE;
  }
  void* items = reinterpret_cast<void*>(o->payload);
  // When the block cannot be resized, the array keeps its old block and capacity, and the answer
  // is still true.
  if (!ResizeAccounted(&items, uint64_t(o->length) * 8)) return VALUE_TRUE;
  o->payload = reinterpret_cast<uint64_t>(items);
  o->aux = o->length;
  return VALUE_TRUE;
}

Value ArrayCapacityEntry(Value* args, int32_t) {
  return MakeInt(IsArray(args[0]) ? ArrayCapacity(AsObject(args[0])) : 0);
}

Value ArrayAverage(Value* args, int32_t) {
  const uint32_t n = LengthOf(args[0]);
  if (n == 0) return NilValue();
  const HeapObject* o = AsObject(args[0]);
  double sum = 0;
  if (IntItems(o)) {
    // Each int becomes a double before it is added, so the sum cannot overflow as a 64-bit integer
    // sum could, though values beyond 2^53 may be rounded.
    for (uint32_t i = 0; i < n; i++) sum += static_cast<double>(ArrayInts(o)[i]);
  } else if (FloatItems(o)) {
    for (uint32_t i = 0; i < n; i++) sum += ArrayFloats(o)[i];
  } else {
    for (uint32_t i = 0; i < n; i++) {
      const Value v = ArrayValues(o)[i];
      // One item that is neither int nor float makes the whole result nil, with no error raised.
      if (!IsInt(v) && !IsFloat(v)) return NilValue();
      sum += ValueToFloat(v);
    }
  }
  return MakeFloat(sum / n);
}

Value ArrayFill(Value* args, int32_t argc) {
  if (!IsArray(args[0]) || RefuseFrozen(args[0])) return NilValue();
  HeapObject* o = AsObject(args[0]);
  const Value v = args[1];
  // This is tested before the first write, so a refused value leaves the array untouched. Raw
  // float storage also takes an int, which the loop converts.
  if ((IntItems(o) && !IsInt(v)) || (FloatItems(o) && !IsInt(v) && !IsFloat(v))) {
    RaiseException(ERR_TYPE_MISMATCH, "Type mismatch: value incompatible with typed array element type");
    return NilValue();
  }
  const int64_t length = o->length;
  int64_t start = argc >= 3 ? ValueToInt(args[2]) : 0;
  int64_t end = argc >= 4 ? ValueToInt(args[3]) : length;
  // Negative bounds count from the end, and both are then clamped to 0..length. With length 5, a
  // start of -2 becomes 3, and -9 becomes -4 and then 0. When start is not below end, nothing is
  // filled.
  if (start < 0) start += length;
  if (end < 0) end += length;
  start = start < 0 ? 0 : (start > length ? length : start);
  end = end < 0 ? 0 : (end > length ? length : end);
  for (int64_t i = start; i < end; i++) {
    if (IntItems(o)) ArrayInts(o)[i] = ValueToInt(v);
    else if (FloatItems(o)) ArrayFloats(o)[i] = ValueToFloat(v);
    else {
      Value old = ArrayValues(o)[i];
      // The slot is emptied before the old value is released, and StoreAt then takes a separate
      // reference to v for each slot it fills.
      ArrayValues(o)[i] = 0;
      ReleaseValue(old);
      StoreAt(o, static_cast<uint32_t>(i), v);
    }
  }
  return SameArray(args[0]);
}

Value ArrayFlatten(Value* args, int32_t) {
  Value result = NewArray(0);
  if (!IsArray(result)) return result;
  const uint32_t n = LengthOf(args[0]);
  for (uint32_t i = 0; i < n && !HasPendingError(); i++) {
    Value item = ArrayGetElement(args[0], i);
    // Only one level is opened: [1, [2, [3]]] gives [1, 2, [3]]. An inner array is released once
    // its elements are in the result; another item hands its own reference over.
    if (IsArray(item)) {
      AppendElements(result, item);
      ReleaseValue(item);
    } else {
      AppendOwned(result, item);
    }
  }
  return result;
}

Value ArrayZip(Value* args, int32_t) {
  const uint32_t a = LengthOf(args[0]), b = LengthOf(args[1]);
  // The tail of the longer array is ignored: lengths 3 and 5 give 3 pairs. A non-array counts as
  // empty.
  const uint32_t n = a < b ? a : b;
  Value result = NewArray(n);
  if (!IsArray(result)) return result;
  for (uint32_t i = 0; i < n && !HasPendingError(); i++) {
    Value pair = NewArray(2);
    if (!IsArray(pair)) break;
    ArrayAppend(pair, ArrayGetElement(args[0], i), 0);
    ArrayAppend(pair, ArrayGetElement(args[1], i), 0);
    ArrayAppend(result, pair, 0);
  }
  return result;
}

// IsAllInt / IsAllFloat: raw storage of the kind asked for is all of it,
// the other raw storage only when empty; Value storage tests every item.
Value AllOfKind(Value array, bool ints) {
  if (!IsArray(array)) return VALUE_FALSE;
  const HeapObject* o = AsObject(array);
  if (ints ? IntItems(o) : FloatItems(o)) return VALUE_TRUE;
  if (RawItems(o)) return MakeBool(o->length == 0);
  // An empty plain array has no item that fails the test, so it counts as all int and as all
  // float.
  for (uint32_t i = 0; i < o->length; i++) {
    const Value v = ArrayValues(o)[i];
    if (ints ? !IsInt(v) : !IsFloat(v)) return VALUE_FALSE;
  }
  return VALUE_TRUE;
}

Value ArrayIsAllInt(Value* args, int32_t) { return AllOfKind(args[0], true); }
Value ArrayIsAllFloat(Value* args, int32_t) { return AllOfKind(args[0], false); }

// ---- The table ----------------------------------------------------------------------

constexpr uint32_t A = TYPE_ARRAY;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t ANY = TYPE_ANY;
constexpr uint32_t CALLABLE = TYPE_CALLABLE;
constexpr uint32_t KERNEL = 0x830000;

constexpr TypeSignature kA_AX = {A, {A, ANY}, 0};
constexpr TypeSignature kA_AC = {A, {A, CALLABLE}, 0};
constexpr TypeSignature kX_ACX = {ANY, {A, CALLABLE, ANY}, 0};
constexpr TypeSignature kX_A = {ANY, {A}, 0};
constexpr TypeSignature kA_A = {A, {A}, 0};
constexpr TypeSignature kA_AI = {A, {A, I}, 0};
constexpr TypeSignature kB_AI = {TYPE_BOOL, {A, I}, 0};
constexpr TypeSignature kA_II = {A, {I, I}, 0};
constexpr TypeSignature kA_AIX = {A, {A, I, ANY}, 0};
constexpr TypeSignature kA_AII = {A, {A, I, I}, 0};
constexpr TypeSignature kB_A = {TYPE_BOOL, {A}, 0};
constexpr TypeSignature kB_AX = {TYPE_BOOL, {A, ANY}, 0};
constexpr TypeSignature kI_AX = {I, {A, ANY}, 0};
constexpr TypeSignature kA_AA = {A, {A, A}, 0};
constexpr TypeSignature kI_A = {I, {A}, 0};
constexpr TypeSignature kF_A = {TYPE_FLOAT, {A}, 0};
constexpr TypeSignature kA_AXII = {A, {A, ANY, I, I}, 0};
constexpr TypeSignature kO_A = {TYPE_OBJECT, {A}, 0};
constexpr TypeSignature kI_AXC = {I, {A, ANY, CALLABLE}, 0};
constexpr TypeSignature kN_Callback = {TYPE_NIL, {KERNEL, A, I, KERNEL}, 0};
constexpr TypeSignature kN_Event = {TYPE_NIL, {KERNEL, A, I, I}, 0};
constexpr TypeSignature kX_AC = {ANY, {A, CALLABLE}, 0};
constexpr TypeSignature kI_AC = {I, {A, CALLABLE}, 0};
constexpr TypeSignature kB_AA = {TYPE_BOOL, {A, A}, 0};

// Carried by Contains, IndexOf, Capacity and Average, none of which writes to its array.
constexpr uint32_t FX = BUILTIN_JIT_EFFECTS;

// An entry's position is its number in bytecode, so existing rows must keep their places and a new
// one goes at the end. The two numbers after the function are the required and optional argument
// counts: Fill with 2, 2 takes two to four arguments, which is why it tests argc before reading
// its bounds.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(ArrayAppendEntry, 2, 0, 0, &kA_AX),          // 0
    BuiltinFunctionEntry(ArraySelect, 2, 0, 0, &kA_AC),               // 1
    BuiltinFunctionEntry(ArrayWhere, 2, 0, 0, &kA_AC),                // 2
    BuiltinFunctionEntry(ArraySort, 1, 1, 0, &kA_AC),                 // 3
    BuiltinFunctionEntry(ArrayReduce, 2, 1, 0, &kX_ACX),              // 4
    BuiltinFunctionEntry(ArrayFirst, 1, 0, 0, &kX_A),                 // 5
    BuiltinFunctionEntry(ArrayLast, 1, 0, 0, &kX_A),                  // 6
    BuiltinFunctionEntry(ArrayDistinct, 1, 0, 0, &kA_A),              // 7
    BuiltinFunctionEntry(ArrayTake, 2, 0, 0, &kA_AI),                 // 8
    BuiltinFunctionEntry(ArraySkip, 2, 0, 0, &kA_AI),                 // 9
    BuiltinFunctionEntry(ArrayReserveEntry, 2, 0, 0, &kB_AI),         // 10
    BuiltinFunctionEntry(ArrayCreate, 1, 1, 0, &kA_II),               // 11
    BuiltinFunctionEntry(ArrayRemoveAt, 2, 0, 0, &kB_AI),             // 12
    BuiltinFunctionEntry(ArrayInsertAt, 3, 0, 0, &kA_AIX),            // 13
    BuiltinFunctionEntry(ArraySubset, 3, 0, 0, &kA_AII),              // 14
    BuiltinFunctionEntry(ArraySwap, 3, 0, 0, &kA_AII),                // 15
    BuiltinFunctionEntry(ArrayClear, 1, 0, 0, &kB_A),                 // 16
    BuiltinFunctionEntry(ArrayContainsEntry, 2, 0, FX, &kB_AX),       // 17
    BuiltinFunctionEntry(ArrayIndexOf, 2, 0, FX, &kI_AX),             // 18
    BuiltinFunctionEntry(ArrayConcat, 2, 0, 0, &kA_AA),               // 19
    BuiltinFunctionEntry(ArrayReverse, 1, 0, 0, &kA_A),               // 20
    BuiltinFunctionEntry(ArrayShuffle, 1, 0, 0, &kA_A),               // 21
    BuiltinFunctionEntry(ArrayShrinkToFit, 1, 0, 0, &kB_A),           // 22
    BuiltinFunctionEntry(ArrayCapacityEntry, 1, 0, FX, &kI_A),        // 23
    BuiltinFunctionEntry(ArrayAverage, 1, 0, FX, &kF_A),              // 24
    BuiltinFunctionEntry(ArrayFill, 2, 2, 0, &kA_AXII),               // 25
    BuiltinFunctionEntry(ArrayFlatten, 1, 0, 0, &kA_A),               // 26
    BuiltinFunctionEntry(ArrayZip, 2, 0, 0, &kA_AA),                  // 27
    BuiltinFunctionEntry(ArrayProcess, 2, 0, 0, &kA_AC),              // 28
    BuiltinFunctionEntry(ArrayProcessIdx, 2, 0, 0, &kA_AC),           // 29
    BuiltinFunctionEntry(ArrayForEach, 2, 0, 0, &kA_AC),              // 30
    BuiltinFunctionEntry(ArraySortBy, 2, 0, 0, &kA_AC),               // 31
    BuiltinFunctionEntry(ArrayTally, 1, 0, 0, &kO_A),                 // 32
    BuiltinFunctionEntry(ArrayChunk, 2, 0, 0, &kA_AI),                // 33
    BuiltinFunctionEntry(ArrayBinarySearch, 2, 1, 0, &kI_AXC),        // 34
    BuiltinFunctionEntry(ArraySortedInsert, 2, 1, 0, &kI_AXC),        // 35
    BuiltinFunctionEntry(ArrayIsAllInt, 1, 0, 0, &kB_A),              // 36
    BuiltinFunctionEntry(ArrayIsAllFloat, 1, 0, 0, &kB_A),            // 37
    BuiltinFunctionEntry(ArrayProcessCallback, 4, 0, 0, &kN_Callback), // 38
    BuiltinFunctionEntry(ArrayProcessEvent, 4, 0, 0, &kN_Event),      // 39
    BuiltinFunctionEntry(ArrayFind, 2, 0, 0, &kX_AC),                 // 40
    BuiltinFunctionEntry(ArrayCount, 2, 0, 0, &kI_AC),                // 41
    BuiltinFunctionEntry(ArraySlice, 2, 1, 0, &kA_AII),               // 42
    BuiltinFunctionEntry(ArrayClone, 1, 0, 0, &kA_A),                 // 43
    BuiltinFunctionEntry(ArraySequenceEqual, 2, 0, 0, &kB_AA),        // 44
};

constexpr const char* kNames[] = {
    "Append",    "Select",      "Where",        "Sort",         "Reduce",      "First",       "Last",
    "Distinct",  "Take",        "Skip",         "Reserve",      "Create",      "RemoveAt",    "InsertAt",
    "Subset",    "Swap",        "Clear",        "Contains",     "IndexOf",     "Concat",      "Reverse",
    "Shuffle",   "ShrinkToFit", "Capacity",     "Average",      "Fill",        "Flatten",     "Zip",
    "Process",   "ProcessIdx",  "ForEach",      "SortBy",       "Tally",       "Chunk",       "BinarySearch",
    "SortedInsert", "IsAllInt", "IsAllFloat",   "ProcessCallback", "ProcessEvent", "Find",     "Count",
    "Slice",     "Clone",       "SequenceEqual",
};
// These catch a missing row but not a swapped one: kNames has to follow kEntries position by
// position. The count of 45 is written once more in ArrayModule below and has to change with them.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 45);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 45);

}  // namespace

const BuiltinModule ArrayModule = {"Array", kEntries, kNames, 45};

}  // namespace kestro
