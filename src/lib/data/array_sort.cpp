// Array ordering: the default total order of Values, the comparator calls
// and the one stable merge sort behind Sort (raw numbers, Values, or a
// script "before" predicate) and SortBy (pairs of element and key).
//
// The default sorts never make Values. While a comparator runs, its array
// is frozen (pinned), so the comparator cannot grow, shrink or clear the
// storage the sort works on.
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/compare.h"
#include "core/error.h"
#include "lib/data/array_entries.h"
#include "lib/data/array_module.h"
#include "lib/data/array_sort_order.h"
#include "vm/io_pool.h"

namespace kestro {

namespace {

// The blocks the default sorts order by insertion before merging.
constexpr uint32_t kInsertionRun = 16;

// Orders different kinds against each other. The separate ranks of int and float matter only
// against other kinds, since a mixed pair of numbers is compared by value before the rank is
// asked. Kinds sharing rank 6 fall through to the script operators.
inline int Rank(uint32_t kind) {
  switch (kind) {
    case TYPE_NIL: return 0;
    case TYPE_BOOL: return 1;
    case TYPE_INT: return 2;
    case TYPE_FLOAT: return 3;
    case TYPE_CHAR: return 4;
    case TYPE_STRING: return 5;
    default: return 6;
  }
}

// Asks "less" and then "greater"; when neither holds the pair is a tie, which a stable sort leaves
// in its present order. The flag tells the caller that an operator ran and that an error may be
// pending.
int CompareByOperators(Value a, Value b, bool* by_operators) {
  *by_operators = true;
  if (CompareValues(a, b, CMP_LT)) return -1;
  return CompareValues(a, b, CMP_GT) ? 1 : 0;
}

}  // namespace

int CompareValuesForSortNoted(Value a, Value b, bool* by_operators) {
  // Identical words are equal without looking inside, which also spares comparing a container with
  // itself.
  if (a == b) return 0;
  if (IsSmallInt(a) && IsSmallInt(b)) return CompareRawInt(SmallIntOf(a), SmallIntOf(b));
  const uint32_t ka = ValueKind(a), kb = ValueKind(b);
  if (ka == kb) {
    switch (ka) {
      case TYPE_INT: return CompareRawInt(ValueToInt(a), ValueToInt(b));
      case TYPE_CHAR: return CompareRawInt(ValueToChar(a), ValueToChar(b));
      case TYPE_FLOAT: return CompareRawFloat(FloatOf(AsObject(a)), FloatOf(AsObject(b)));
      case TYPE_STRING: {
        // strcmp promises only the sign of its result, so the next line reduces it to -1, 0 or 1.
        // Strings that differ only after a NUL are ties.
        const int c = std::strcmp(StringText(AsObject(a)), StringText(AsObject(b)));
        return (c > 0) - (c < 0);
      }
      // With a true and b false this is 1 - 0 = 1, so false sorts first.
      case TYPE_BOOL: return (a == VALUE_TRUE) - (b == VALUE_TRUE);
      case TYPE_NIL: return 0;
      default: return CompareByOperators(a, b, by_operators);
    }
  }
  // Has to come before the ranks, which would put each int ahead of each float: 3 against 2.5
  // gives 1 here, but would give -1 by rank.
  if ((ka == TYPE_INT && kb == TYPE_FLOAT) || (ka == TYPE_FLOAT && kb == TYPE_INT))
    return CompareRawFloat(ValueToFloat(a), ValueToFloat(b));
  const int ra = Rank(ka), rb = Rank(kb);
  if (ra != rb) return ra < rb ? -1 : 1;
  return CompareByOperators(a, b, by_operators);
}

int CompareValuesForSort(Value a, Value b) {
  bool by_operators = false;
  return CompareValuesForSortNoted(a, b, &by_operators);
}

// Answers whether a may stay ahead of b. Ties give true, which keeps equal elements in their
// original order. After a failure it answers true without comparing, so the merge can run to its
// end with no further operator calls.
bool DefaultValueOrder::operator()(Value a, Value b) {
  if (failed) return true;
  bool by_operators = false;
  const int c = CompareValuesForSortNoted(a, b, &by_operators);
  // The pending error is looked up only when operators ran; the comparisons of plain kinds cannot
  // raise one.
  if (by_operators && CallbackFailed()) {
    failed = true;
    return true;
  }
  return c <= 0;
}

// Prepares the callback on each call, which suits the few calls of a binary search; the merge sort
// prepares it once through ComparatorOrder instead. A result of 0 from the call means failure and
// is kept apart from a falsy Value, which gives 0 here.
int CallComparatorResult(Value a, Value b, Value cmp) {
  if (CallbackFailed()) return -1;
  Value args[2] = {a, b};
  Value r = InvokeCallback(PrepareCallback(cmp, 2, CALLBACK_COMPILED), args, 2);
  if (!r) return -1;
  const bool truth = IsTruthy(r);
  ReleaseValue(r);
  return truth ? 1 : 0;
}

namespace {

// The comparator as a "before" predicate: true when the call was truthy or
// failed; after the first failure no further call is made.
struct ComparatorOrder {
  ArrayCallback cb;
  bool failed = false;
  bool operator()(Value a, Value b) {
    // Answering true lets the merge finish moving elements, so none is lost or doubled when the
    // script raises.
    if (failed) return true;
    Value args[2] = {a, b};
    Value r = InvokeCallback(cb, args, 2);
    if (!r) {
      failed = true;
      return true;
    }
    const bool truth = IsTruthy(r);
    ReleaseValue(r);
    return truth;
  }
};

}  // namespace

bool MergeSortWithComparator(Value* items, uint32_t n, Value cmp, Value* scratch) {
  if (CallbackFailed()) return false;
  ComparatorOrder order{PrepareCallback(cmp, 2, CALLBACK_COMPILED)};
  MergeSortItems(items, n, scratch, order);
  return !order.failed;
}

namespace {

// Sort with a comparator. The array stays pinned meanwhile; raw items are
// sorted as Values and written back converted when no call failed.
bool SortWithComparator(Value array, Value cmp, uint64_t* scratch) {
  HeapObject* o = AsObject(array);
  const uint32_t n = o->length;
  if (!PinData(array)) {
    RaiseError(ERR_SIZE_LIMIT);
    return false;
  }
  bool ok;
  if (!RawItems(o)) {
    // Values are sorted in place. After a failed call they stay partly sorted, but each reference
    // is still held exactly once.
    ok = MergeSortWithComparator(ArrayValues(o), n, cmp, scratch);
  } else {
    // The comparator takes Values, so raw numbers are sorted in a temporary copy. If a call fails
    // nothing is written back and the raw array keeps its old order.
    Value* values = static_cast<Value*>(AllocArray(8, n));
    ok = values != nullptr;
    if (ok) {
      for (uint32_t i = 0; i < n; i++) values[i] = ArrayGetElement(array, i);
      ok = MergeSortWithComparator(values, n, cmp, scratch);
      if (ok)
        for (uint32_t i = 0; i < n; i++) StoreRaw(o, i, values[i]);
      // StoreRaw copies the number out and leaves the Value's reference here, so the copies are
      // released whether or not the sort succeeded.
      ReleaseValueArray(values, static_cast<int>(n));
      std::free(values);
    }
  }
  UnpinData(array);
  return ok;
}

}  // namespace

Value ArraySort(Value* args, int32_t argc) {
  Value array = args[0];
  if (!IsArray(array)) return NilValue();
  if (RefuseFrozen(array)) return NilValue();
  HeapObject* o = AsObject(array);
  const uint32_t n = o->length;
  if (n < 2) return SameArray(array);
  // One block of n 8-byte words serves as scratch for ints, doubles and Values alike, as each of
  // them is 8 bytes wide.
  uint64_t* scratch = static_cast<uint64_t*>(AllocArray(8, n));
  if (!scratch) return NilValue();
  bool ok = true;
  if (argc >= 2) {
    ok = SortWithComparator(array, args[1], scratch);
  } else if (IntItems(o)) {
    auto before = [](int64_t a, int64_t b) { return a <= b; };
    MergeSortItems(ArrayInts(o), n, reinterpret_cast<int64_t*>(scratch), before, kInsertionRun);
  } else if (FloatItems(o)) {
    // A plain a <= b would be false both ways round for a NaN and give no usable order;
    // CompareRawFloat puts NaNs last and treats two of them as a tie.
    auto before = [](double a, double b) { return CompareRawFloat(a, b) <= 0; };
    MergeSortItems(ArrayFloats(o), n, reinterpret_cast<double*>(scratch), before, kInsertionRun);
  } else {
    DefaultValueOrder before;
    MergeSortItems(ArrayValues(o), n, scratch, before, kInsertionRun);
    ok = !before.failed;
  }
  std::free(scratch);
  if (!ok || CallbackFailed()) return NilValue();
  return SameArray(array);
}

// ---- SortBy ---------------------------------------------------------------------

namespace {

// Pairs an element with its key, so the callback runs once per element rather than once per
// comparison. Each pair owns a reference to both.
struct KeyedElement {
  Value element;
  Value key;
};

struct KeyOrder {
  DefaultValueOrder order;
  bool operator()(const KeyedElement& a, const KeyedElement& b) { return order(a.key, b.key); }
};

// Also runs over pairs whose element was moved out and set to 0, and after a failed key call over
// pairs that were not filled. It therefore relies on zeroed memory and on ReleaseValue accepting
// 0.
void ReleasePairs(KeyedElement* pairs, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    ReleaseValue(pairs[i].element);
    ReleaseValue(pairs[i].key);
  }
  std::free(pairs);
}

// Stores the sorted elements as the array's n items (the pairs' element
// references move into Value storage). The old items are released only
// after the new ones are in place.
bool WriteBackSorted(Value array, KeyedElement* pairs, uint32_t n) {
  // The key callback may have changed the array's length or storage, so room for n items is
  // secured and the item kind is read afresh.
  if (!ArrayReserve(array, n) || ArrayCapacity(AsObject(array)) < n) return false;
  HeapObject* o = AsObject(array);
  if (RawItems(o)) {
    for (uint32_t i = 0; i < n; i++) StoreRaw(o, i, pairs[i].element);
    // If callbacks lengthened a 3-element array to 5, the two words past the sorted items are
    // cleared and the length returns to 3.
    if (o->length > n) std::memset(ArrayInts(o) + n, 0, uint64_t(o->length - n) * 8);
    o->length = n;
    for (uint32_t i = 0; i < n; i++) {
      ReleaseValue(pairs[i].element);
      pairs[i].element = 0;
    }
    return true;
  }
  const uint32_t old_length = o->length;
  Value* old = old_length ? static_cast<Value*>(AllocArray(8, old_length)) : nullptr;
  if (old_length && !old) return false;
  if (old_length) std::memcpy(old, ArrayValues(o), uint64_t(old_length) * 8);
  Value* items = ArrayValues(o);
  for (uint32_t i = 0; i < n; i++) {
    items[i] = pairs[i].element;
    // The reference now belongs to the array; clearing the pair keeps ReleasePairs from releasing
    // it a second time.
    pairs[i].element = 0;
  }
  for (uint32_t i = n; i < old_length; i++) items[i] = 0;
  o->length = n;
  if (old) {
    ReleaseValueArray(old, static_cast<int>(old_length));
    std::free(old);
  }
  return true;
}

}  // namespace

// Computes the keys first, then sorts the pairs by the default order and writes the elements back.
// The array is not pinned while keys are computed, so the callback can alter it. Keys 3, 1, 2 for
// "ccc", "a", "bb" give "a", "bb", "ccc". A failure before the write-back leaves the array's items
// as the callbacks left them.
Value ArraySortBy(Value* args, int32_t) {
  Value array = args[0];
  if (!IsArray(array)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  if (RefuseFrozen(array)) return NilValue();
  const uint32_t n = AsObject(array)->length;
  if (n == 0) return SameArray(array);
  KeyedElement* pairs = static_cast<KeyedElement*>(AllocArray(sizeof(KeyedElement), n));
  KeyedElement* scratch = pairs ? static_cast<KeyedElement*>(AllocArray(sizeof(KeyedElement), n)) : nullptr;
  if (!scratch) {
    std::free(pairs);
    return NilValue();
  }
  const ArrayCallback cb =
      PrepareCallback(args[1], 1, RawItems(AsObject(array)) ? 0 : CALLBACK_DIRECT | CALLBACK_COMPILED);
  bool ok = true;
  for (uint32_t i = 0; i < n && ok; i++) {
    // The n of the start decides the number of pairs; if a callback has shortened the array, nil
    // fills the missing places.
    Value element = i < AsObject(array)->length ? ArrayGetElement(array, i) : NilValue();
    Value key = InvokeCallback(cb, &element, 1);
    // Stored before the key is checked, so that ReleasePairs also releases the element whose
    // callback failed.
    pairs[i] = {element, key};
    ok = key != 0;
  }
  if (ok) {
    KeyOrder order;
    MergeSortItems(pairs, n, scratch, order, kInsertionRun);
    // Frozen is checked a second time because a callback may have frozen the array since the first
    // check. The order of the conditions ensures that nothing is written after a failed
    // comparison.
    ok = !order.order.failed && !RefuseFrozen(array) && WriteBackSorted(array, pairs, n);
  }
  std::free(scratch);
  ReleasePairs(pairs, n);
  if (!ok) return NilValue();
  return SameArray(array);
}

}  // namespace kestro
