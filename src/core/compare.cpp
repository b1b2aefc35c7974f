// Deep equality, the comparison operators of scripts and array membership.
#include "core/compare.h"

#include <cstring>

#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/error.h"
#include "core/layer_services.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"

namespace kestro {

// Two values are walked in parallel, down through arrays, maps and instance fields, until a
// difference settles the answer. EqualUnguarded holds the structural rules and CompareUnguarded
// those of the script operators, which fall back on the structural ones for array items under ==
// and !=. Ordering passes a sign up from ArrayOrder and ItemOrder, and ApplyOrder turns it into a
// truth value. All these walks share this counter, raised before a walk and lowered after it, so
// it is 0 again once the outermost call ends.
int32_t g_compare_depth = 0;

namespace {

// Set when the depth guard trips inside a walk; the outermost call then
// gives 0 whatever the levels above the failure made of it.
bool g_compare_failed = false;

// Callers return through here before raising the counter, so a refused level needs no matching
// decrement. The flag stays set until the outermost FinishGuarded clears it.
int NestingFailure() {
  RaiseError(ERR_NESTING);
  g_compare_failed = true;
  return 0;
}

// The end of a guarded call: the result, or 0 when the walk that ends here
// (the outermost one) hit the guard.
int FinishGuarded(int result) {
  g_compare_depth--;
  // A 0 from a refused level can turn into a truth further up: under != it reads as "items differ"
  // and gives 1, under <= it reads as a tie and gives 1. Only the outermost level overrides this,
  // and it resets the flag so that the next comparison starts fresh.
  if (g_compare_depth == 0 && g_compare_failed) {
    g_compare_failed = false;
    return 0;
  }
  return result;
}

// An item of an array as a borrowed Value. Raw ints that fit the small
// range become immediates; other raw numbers are written into `scratch`, a
// static-flagged cell on the caller's stack, so no item view allocates.
Value ItemView(const HeapObject* array, uint32_t i, HeapObject* scratch) {
  if (array->flags & HEAP_INT_ITEMS) {
    const int64_t n = ArrayInts(array)[i];
    // When the number does not fit, the view points into `scratch`, so it is valid only as long as
    // the caller's cell.
    if (FitsSmallInt(n)) return MakeInt(n);
    *scratch = HeapObject{HEAP_STATIC, 1, TYPE_INT, 0, static_cast<uint64_t>(n), 0};
    return ObjectValue(scratch);
  }
  if (array->flags & HEAP_FLOAT_ITEMS) {
    *scratch = HeapObject{HEAP_STATIC, 1, TYPE_FLOAT, 0, 0, 0};
    SetFloatOf(scratch, ArrayFloats(array)[i]);
    return ObjectValue(scratch);
  }
  return ArrayValues(array)[i];
}

inline bool IsIntLikeKind(uint32_t kind) { return kind == TYPE_INT || kind == TYPE_CHAR || kind == TYPE_BOOL; }
inline bool IsNumericKind(uint32_t kind) { return IsIntLikeKind(kind) || kind == TYPE_FLOAT; }

// The truth of `op` for a three-way result (negative, zero, positive).
int ApplyOrder(int sign, int32_t op) {
  switch (op) {
    case CMP_EQ: return sign == 0;
    case CMP_NE: return sign != 0;
    case CMP_LT: return sign < 0;
    case CMP_GT: return sign > 0;
    case CMP_LE: return sign <= 0;
    case CMP_GE: return sign >= 0;
    default: return 0;
  }
}

// Relies on the four ordering operators being contiguous in CompareOp, 2 to 5.
inline bool IsOrderingOp(int32_t op) { return op >= CMP_LT && op <= CMP_GE; }

bool StringsEqual(HeapObject* x, HeapObject* y) {
  if (x->length != y->length) return false;
  // Different hashes prove the strings differ without reading their bytes; equal hashes prove
  // nothing, so the bytes are still compared.
  if (StringHashOf(x) != StringHashOf(y)) return false;
  return x->length == 0 || std::memcmp(StringText(x), StringText(y), x->length) == 0;
}

// The first differing byte decides, compared as unsigned; a prefix sorts first, so "ab" against
// "abc" gives -1.
int StringOrder(const HeapObject* x, const HeapObject* y) {
  const uint32_t n = x->length < y->length ? x->length : y->length;
  if (n) {
    const int c = std::memcmp(StringText(x), StringText(y), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return x->length < y->length ? -1 : (x->length > y->length ? 1 : 0);
}

bool ArraysEqual(const HeapObject* x, const HeapObject* y) {
  if (x->length != y->length) return false;
  for (uint32_t i = 0; i < x->length; i++) {
    // Each side needs its own cell, since both items may be raw numbers that have to be boxed at
    // the same time.
    HeapObject sx, sy;
    if (!ValuesEqual(ItemView(x, i, &sx), ItemView(y, i, &sy))) return false;
  }
  return true;
}

int ItemOrder(Value a, Value b);

// Lexicographic over the shorter length, then by length. An item pair
// where neither is less than the other (equal, unordered, NaN) goes on to
// the next pair.
int ArrayOrder(const HeapObject* x, const HeapObject* y) {
  const uint32_t n = x->length < y->length ? x->length : y->length;
  for (uint32_t i = 0; i < n; i++) {
    HeapObject sx, sy;
    const int sign = ItemOrder(ItemView(x, i, &sx), ItemView(y, i, &sy));
    if (sign != 0) return sign;
    // A refused level also returns 0, which would pass for a tie; without this check the walk
    // would go on to later pairs and could raise again.
    if (g_compare_failed) return 0;
  }
  return x->length < y->length ? -1 : (x->length > y->length ? 1 : 0);
}

bool BlocksEqual(const HeapObject* x, const HeapObject* y) {
  if (x->length != y->length || BlockElementSize(x) != BlockElementSize(y)) return false;
  const uint64_t n = BlockByteSize(x);
  return n == 0 || std::memcmp(BlockData(x), BlockData(y), n) == 0;
}

// Orders by raw bytes and then byte size; unlike BlocksEqual it does not look at the element size.
int BlockOrder(const HeapObject* x, const HeapObject* y) {
  const uint64_t nx = BlockByteSize(x);
  const uint64_t ny = BlockByteSize(y);
  const uint64_t n = nx < ny ? nx : ny;
  if (n) {
    const int c = std::memcmp(BlockData(x), BlockData(y), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return nx < ny ? -1 : (nx > ny ? 1 : 0);
}

// Equal live counts plus a match in y for each live key of x mean the same set of keys, so y needs
// no scan of its own and entry order does not matter. Keys are matched by hash.
bool MapsEqual(const PropertyMap* x, const PropertyMap* y) {
  if (MapCount(x) != MapCount(y)) return false;
  if (!x) return true;
  for (uint32_t i = 0; i < x->used_entries; i++) {
    const MapEntry* e = &x->entries[i];
    if (e->state != MAP_ENTRY_LIVE) continue;
    const MapEntry* other = MapFindEntry(y, e->hash);
    if (!other || !ValuesEqual(e->value, other->value)) return false;
  }
  return true;
}

bool InstancesEqual(HeapObject* x, HeapObject* y) {
  if (InstanceClassId(x) != InstanceClassId(y)) return false;
  const Value class_value = ClassById(InstanceClassId(x));
  if (IsHeapValue(class_value) && (AsObject(class_value)->flags & HEAP_STATIC)) {
    const int own = BuiltinInstancesEqual(x, y);
    // A negative answer means the built-in class has no equality of its own, and the fields
    // decide.
    if (own >= 0) return own != 0;
  }
  const uint32_t n = InstanceFieldCount(x);
  if (n != InstanceFieldCount(y)) return false;
  const HeapObject* fx = InstanceCells(x);
  const HeapObject* fy = InstanceCells(y);
  for (uint32_t i = 0; i < n; i++) {
    // Missing cells and zero words count as nil, so an unset field equals one that was set to nil.
    const Value a = fx ? fx[i].aux : 0;
    const Value b = fy ? fy[i].aux : 0;
    if (!ValuesEqual(a ? a : NilValue(), b ? b : NilValue())) return false;
  }
  return true;
}

int EqualUnguarded(Value a, Value b) {
  // Identity comes first, so a float cell holding NaN equals itself here, while two separate NaN
  // cells do not.
  if (a == b) return 1;
  if (a == 0 || b == 0) return 0;
  const uint32_t kind = ValueKind(a);
  if (kind != ValueKind(b)) return 0;
  // Must come before AsObject, as small ints are immediates without a cell. The kinds already
  // match, so a char never equals an int of the same value.
  if (IsIntLikeKind(kind)) return ValueToInt(a) == ValueToInt(b);
  HeapObject* x = AsObject(a);
  HeapObject* y = AsObject(b);
  switch (kind) {
    case TYPE_FLOAT: return FloatOf(x) == FloatOf(y);
    case TYPE_STRING: return StringsEqual(x, y);
    case TYPE_ARRAY: return ArraysEqual(x, y);
    case TYPE_NIL: return 1;
    case TYPE_OBJECT:
    case TYPE_EXCEPTION:
      return MapsEqual(reinterpret_cast<const PropertyMap*>(x->payload),
                       reinterpret_cast<const PropertyMap*>(y->payload));
    case TYPE_INSTANCE: return InstancesEqual(x, y);
    case TYPE_STREAM: return StreamDescriptor(x) == StreamDescriptor(y);
    // Identical words were accepted at the top, so two distinct functions, classes or the like end
    // here as unequal.
    default: return 0;
  }
}

int CompareUnguarded(Value a, Value b, int32_t op) {
  // Identical words settle every operator by table, except for NaN, which is unequal to itself and
  // has to reach the numeric comparison.
  if (a == b && !(IsFloat(a) && FloatOf(AsObject(a)) != FloatOf(AsObject(a)))) {
    static const int kReflexive[6] = {1, 0, 0, 0, 1, 1};
    return op >= 0 && op <= CMP_GE ? kReflexive[op] : 0;
  }
  const uint32_t ka = ValueKind(a);
  const uint32_t kb = ValueKind(b);
  if (IsNumericKind(ka) && IsNumericKind(kb)) {
    // One float makes it a comparison of doubles, so 1 == 1.0 is true here although ValuesEqual
    // gives 0.
    if (ka == TYPE_FLOAT || kb == TYPE_FLOAT) return CompareNumbers(ValueToFloat(a), ValueToFloat(b), op);
    return CompareNumbers(ValueToInt(a), ValueToInt(b), op);
  }
  if (ka != kb) return op == CMP_NE;
  HeapObject* x = AsObject(a);
  HeapObject* y = AsObject(b);
  switch (ka) {
    case TYPE_NIL:
      return op == CMP_EQ;
    case TYPE_STRING:
      if (IsOrderingOp(op)) return ApplyOrder(StringOrder(x, y), op);
      // The 1 stands for "unequal", not "greater"; that is enough because the ordering operators
      // have already returned.
      return ApplyOrder(StringsEqual(x, y) ? 0 : 1, op);
    case TYPE_ARRAY:
      if (IsOrderingOp(op)) return ApplyOrder(ArrayOrder(x, y), op);
      return ApplyOrder(ArraysEqual(x, y) ? 0 : 1, op);
    case TYPE_BLOCK:
      if (IsOrderingOp(op)) return ApplyOrder(BlockOrder(x, y), op);
      return ApplyOrder(BlocksEqual(x, y) ? 0 : 1, op);
    default:
      // Objects, instances and other kinds without a case compare by identity: two distinct
      // objects with equal entries are != here, though ValuesEqual finds them equal.
      return op == CMP_NE;
  }
}

// -1 when a < b, 1 when b < a, else 0: the answer of the "<" operator in
// both directions from one walk (asking each direction separately would
// walk nested arrays twice per level). Counts one level of the depth guard.
int ItemOrder(Value a, Value b) {
  if (g_compare_depth >= MAX_COMPARE_DEPTH) return NestingFailure();
  if (a == b) return 0;
  const uint32_t ka = ValueKind(a);
  const uint32_t kb = ValueKind(b);
  if (IsNumericKind(ka) && IsNumericKind(kb)) {
    if (ka == TYPE_FLOAT || kb == TYPE_FLOAT) {
      const double x = ValueToFloat(a);
      const double y = ValueToFloat(b);
      // With a NaN both tests fail and the pair counts as a tie.
      return x < y ? -1 : (y < x ? 1 : 0);
    }
    const int64_t x = ValueToInt(a);
    const int64_t y = ValueToInt(b);
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  // Mixed kinds tie instead of deciding: for [1, "a", 3] against [1, 2, 4] the first two pairs
  // give 0 and 3 < 4 gives -1.
  if (ka != kb) return 0;
  const HeapObject* x = AsObject(a);
  const HeapObject* y = AsObject(b);
  int sign = 0;
  // Plain counting without FinishGuarded is enough, as this runs only inside a CompareValuesSlow
  // call, which clears the failure flag at its end.
  g_compare_depth++;
  switch (ka) {
    case TYPE_STRING: sign = StringOrder(x, y); break;
    case TYPE_ARRAY: sign = ArrayOrder(x, y); break;
    case TYPE_BLOCK: sign = BlockOrder(x, y); break;
    default: break;
  }
  g_compare_depth--;
  return sign;
}

}  // namespace

int ValuesEqual(Value a, Value b) {
  // Tested before the increment: 1024 nested levels may run, and the next one is refused.
  if (g_compare_depth >= MAX_COMPARE_DEPTH) return NestingFailure();
  g_compare_depth++;
  return FinishGuarded(EqualUnguarded(a, b));
}

int CompareValuesSlow(Value a, Value b, int32_t op) {
  if (g_compare_depth >= MAX_COMPARE_DEPTH) return NestingFailure();
  g_compare_depth++;
  return FinishGuarded(CompareUnguarded(a, b, op));
}

int ArrayContains(Value array, Value value) {
  if (!IsArray(array)) return 0;
  const HeapObject* o = AsObject(array);
  if (o->flags & HEAP_INT_ITEMS) {
    // Chars, bools and floats are never found in an int array, just as ValuesEqual would reject
    // them by kind.
    if (ValueKind(value) != TYPE_INT) return 0;
    const int64_t n = ValueToInt(value);
    for (uint32_t i = 0; i < o->length; i++) {
      if (ArrayInts(o)[i] == n) return 1;
    }
    return 0;
  }
  if (o->flags & HEAP_FLOAT_ITEMS) {
    if (!IsFloat(value)) return 0;
    const double d = FloatOf(AsObject(value));
    for (uint32_t i = 0; i < o->length; i++) {
      // A NaN is never found here, whereas the loop over ordinary items below finds a NaN cell
      // that is itself stored in the array.
      if (ArrayFloats(o)[i] == d) return 1;
    }
    return 0;
  }
  for (uint32_t i = 0; i < o->length; i++) {
    if (ValuesEqual(ArrayValues(o)[i], value)) return 1;
  }
  return 0;
}

}  // namespace kestro
