// Array searching in sorted arrays: BinarySearch (the index of an equal
// element, or the complement of the insertion point) and SortedInsert
// (insertion after every element that does not come after the value), by
// raw number comparison, by the default order, or by a script "before"
// predicate. While a comparator runs its array is pinned (frozen).
#include "core/array.h"
#include "core/error.h"
#include "lib/data/array_entries.h"
#include "lib/data/array_module.h"
#include "lib/data/array_sort_order.h"
#include "vm/io_pool.h"

namespace kestro {

namespace {

// Halving over [0, n): `goes_right(mid)` moves lo to mid + 1, else hi to
// mid; the final lo.
template <class GoesRight>
uint32_t Halve(uint32_t n, GoesRight& goes_right) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (goes_right(mid)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

inline Value SearchResult(uint32_t lo, bool found) {
  return MakeInt(found ? int64_t(lo) : -int64_t(lo) - 1);
}

// The lower bound of x in raw numbers (found when the item there equals
// x: never for NaN).
template <class T>
Value SearchRaw(const T* items, uint32_t n, T x) {
  auto less = [&](uint32_t mid) { return items[mid] < x; };
  const uint32_t lo = Halve(n, less);
  return SearchResult(lo, lo < n && items[lo] == x);
}

// The comparator searches: each call sees the element (as a Value) at mid.
// Gives -1 after a failed call, else the halving's end point.
template <class Truthy>
int64_t HalveWithComparator(Value array, uint32_t n, Truthy& truthy) {
  bool failed = false;
  auto step = [&](uint32_t mid) {
    if (failed) return false;
    Value element = ArrayGetElement(array, mid);
    const int r = truthy(element);
    ReleaseValue(element);
    if (r < 0) failed = true;
    return r == 1;
  };
  const uint32_t lo = Halve(n, step);
  return failed ? -1 : int64_t(lo);
}

}  // namespace

Value ArrayBinarySearch(Value* args, int32_t argc) {
  Value array = args[0];
  const Value value = args[1];
  const uint32_t n = LengthOf(array);
  if (n == 0 && argc < 3) {
    if (IsArray(array) && ((IntItems(AsObject(array)) && !IsInt(value)) ||
                           (FloatItems(AsObject(array)) && !IsNumber(value)))) {
      RaiseError(ERR_INVALID_ARGUMENTS);
      return NilValue();
    }
    return MakeInt(-1);
  }
  if (argc >= 3) {
    if (n == 0) return MakeInt(-1);
    if (!PinData(array)) {
      RaiseError(ERR_SIZE_LIMIT);
      return NilValue();
    }
    const Value cmp = args[2];
    auto before_value = [&](Value element) { return CallComparatorResult(element, value, cmp); };
    const int64_t lo = HalveWithComparator(array, n, before_value);
    Value result = NilValue();
    if (lo >= 0) {
      if (lo == n) {
        result = SearchResult(n, false);
      } else {
        Value element = ArrayGetElement(array, static_cast<uint32_t>(lo));
        const int after = CallComparatorResult(value, element, cmp);
        ReleaseValue(element);
        if (after >= 0) result = SearchResult(static_cast<uint32_t>(lo), after == 0);
      }
    }
    UnpinData(array);
    return result;
  }
  const HeapObject* o = AsObject(array);
  if (RawItems(o)) {
    if (IntItems(o) ? !IsInt(value) : !IsNumber(value)) {
      RaiseError(ERR_INVALID_ARGUMENTS);
      return NilValue();
    }
    return IntItems(o) ? SearchRaw(ArrayInts(o), n, ValueToInt(value)) : SearchRaw(ArrayFloats(o), n, ValueToFloat(value));
  }
  const Value* items = ArrayValues(o);
  auto less = [&](uint32_t mid) { return CompareValuesForSort(items[mid], value) < 0; };
  const uint32_t lo = Halve(n, less);
  const bool found = lo < n && CompareValuesForSort(items[lo], value) == 0;
  if (CallbackFailed()) return NilValue();  // a nesting error in the comparisons
  return SearchResult(lo, found);
}

Value ArraySortedInsert(Value* args, int32_t argc) {
  Value array = args[0];
  const Value value = args[1];
  if (RefuseFrozen(array)) return NilValue();
  const uint32_t n = LengthOf(array);
  int64_t at = 0;
  if (argc >= 3) {
    if (n > 0) {
      if (!PinData(array)) {
        RaiseError(ERR_SIZE_LIMIT);
        return NilValue();
      }
      const Value cmp = args[2];
      auto value_first = [&](Value element) { return CallComparatorResult(value, element, cmp); };
      // A truthy answer moves hi to mid: the halving goes right on a falsy one.
      auto goes_right = [&](Value element) {
        const int r = value_first(element);
        return r < 0 ? -1 : (r == 0 ? 1 : 0);
      };
      at = HalveWithComparator(array, n, goes_right);
      UnpinData(array);
      if (at < 0) return NilValue();
    }
  } else if (IsArray(array)) {
    const HeapObject* o = AsObject(array);
    if (IntItems(o)) {
      if (!IsInt(value)) {
        RaiseError(ERR_TYPE_MISMATCH);
        return NilValue();
      }
      const int64_t x = ValueToInt(value);
      auto not_greater = [&](uint32_t mid) { return !(ArrayInts(o)[mid] > x); };
      at = Halve(n, not_greater);
    } else if (FloatItems(o)) {
      if (!IsNumber(value)) {
        RaiseError(ERR_TYPE_MISMATCH);
        return NilValue();
      }
      const double x = ValueToFloat(value);
      auto not_greater = [&](uint32_t mid) { return ArrayFloats(o)[mid] <= x; };
      at = Halve(n, not_greater);
    } else {
      auto not_before = [&](uint32_t mid) { return CompareValuesForSort(value, ArrayValues(o)[mid]) >= 0; };
      at = Halve(n, not_before);
      if (CallbackFailed()) return NilValue();
    }
  }
  Value insert_args[3] = {array, MakeInt(at), value};
  Value inserted = ArrayInsertAt(insert_args, 3);
  if (IsNil(inserted)) return NilValue();
  ReleaseValue(inserted);
  return MakeInt(at);
}

}  // namespace kestro
