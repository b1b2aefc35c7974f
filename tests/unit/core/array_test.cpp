// Array values: construction limits (never a half-made array), growth 0, 8,
// 16, ..., typed-array acceptance and conversion, the MAX_ITEMS limit, the
// value semantics of appended boxed numbers, element reads, releasing
// argument arrays, and finalisation of the items.
#include <cmath>
#include <cstring>

#include "container_fixture.h"
#include "support/child_process.h"
#include "core/array.h"
#include "core/string.h"

namespace kestro {
namespace {

using test::ContainerTest;

// Checks generic arrays, which hold value words, against int and float arrays, which hold unboxed
// numbers. Most cases build an array, append or reserve through the public calls, then read the
// cell's length, capacity and storage directly. The last argument of ArrayAppend decides
// ownership: 0 hands the reference over, 1 leaves the caller's own in place, and a refused append
// takes nothing. Expected errors are consumed with TakePendingCode before the next step, so a
// later check can't see an old one. The live-cell count shows whether a failed construction or a
// finalised array left cells behind.
class ArrayTest : public ContainerTest {};

TEST_F(ArrayTest, NewArrayHasZeroedSlotsOrNone) {
  Value a = NewArray(0);
  ASSERT_TRUE(IsArray(a));
  const HeapObject* o = AsObject(a);
  EXPECT_EQ(o->type, TYPE_ARRAY);
  EXPECT_EQ(o->length, 0u);
  EXPECT_EQ(ArrayCapacity(o), 0u);
  // An empty generic array owns no storage at all, so code that walks the slots must go by length
  // and capacity, not by a non-null payload.
  EXPECT_EQ(o->payload, 0u);
  Value b = NewArray(5);
  EXPECT_EQ(ArrayCapacity(AsObject(b)), 5u);
  EXPECT_EQ(AsObject(b)->length, 0u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(ArrayValues(AsObject(b))[i], 0u);
  ReleaseValue(a);
  ReleaseValue(b);
}

// Unlike NewArray, the typed constructors set the length to the requested count, so the zeroed
// items exist at once and an append would land after them.
TEST_F(ArrayTest, NewIntAndFloatArraysHaveNZeroItems) {
  Value ints = NewIntArray(4);
  const HeapObject* o = AsObject(ints);
  EXPECT_EQ(o->type, TYPE_INT_ARRAY);
  EXPECT_EQ(o->flags & HEAP_INT_ITEMS, HEAP_INT_ITEMS);
  EXPECT_EQ(o->length, 4u);
  EXPECT_EQ(ArrayCapacity(o), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(ArrayInts(o)[i], 0);
  Value none = NewIntArray(0);
  EXPECT_EQ(AsObject(none)->length, 0u);
  // A request for zero items still allocates room for one, so a typed array has storage from the
  // start while its length is 0.
  EXPECT_EQ(ArrayCapacity(AsObject(none)), 1u);
  EXPECT_NE(AsObject(none)->payload, 0u);
  Value floats = NewFloatArray(3);
  EXPECT_EQ(AsObject(floats)->type, TYPE_FLOAT_ARRAY);
  EXPECT_EQ(AsObject(floats)->flags & HEAP_FLOAT_ITEMS, HEAP_FLOAT_ITEMS);
  EXPECT_EQ(AsObject(floats)->length, 3u);
  EXPECT_EQ(ArrayFloats(AsObject(floats))[2], 0.0);
  for (Value v : {ints, none, floats}) ReleaseValue(v);
}

TEST_F(ArrayTest, BeyondMaxItemsGivesNilAndNoCell) {
  const uint32_t live = heap_->live_count;
  EXPECT_EQ(NewArray(MAX_ITEMS + 1), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_SIZE_LIMIT);
  EXPECT_EQ(NewIntArray(MAX_ITEMS + 1), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_SIZE_LIMIT);
  EXPECT_EQ(NewFloatArray(0xFFFFFFFFu), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_SIZE_LIMIT);
  // A refused count must be turned down without keeping a cell; a cell taken first and forgotten
  // would raise this number.
  EXPECT_EQ(heap_->live_count, live);
}

TEST_F(ArrayTest, GrowthRunsZeroEightSixteen) {
  Value a = NewArray(0);
  HeapObject* o = AsObject(a);
  for (int i = 0; i < 8; i++) ArrayAppend(a, MakeInt(i), 0);
  EXPECT_EQ(ArrayCapacity(o), 8u);
  // Eight items fill the first block, so this ninth append doubles it to 16. The next loop adds
  // eight more, and the seventeenth item doubles it again to 32.
  ArrayAppend(a, MakeInt(8), 0);
  EXPECT_EQ(ArrayCapacity(o), 16u);
  EXPECT_EQ(o->length, 9u);
  for (int i = 9; i < 17; i++) ArrayAppend(a, MakeInt(i), 0);
  EXPECT_EQ(ArrayCapacity(o), 32u);
  for (int i = 0; i < 17; i++) EXPECT_EQ(ArrayValues(o)[i], MakeInt(i));
  for (uint32_t i = 17; i < 32; i++) EXPECT_EQ(ArrayValues(o)[i], 0u);  // new slots zero
  EXPECT_FALSE(HasPendingError());
  ReleaseValue(a);
}

TEST_F(ArrayTest, ReserveGrowsZeroFilledAndCapsAtMaxItems) {
  Value a = NewArray(2);
  HeapObject* o = AsObject(a);
  ArrayAppend(a, MakeInt(1), 0);
  // One slot is already covered by the capacity of 2, so the call reports success and changes
  // nothing.
  EXPECT_EQ(ArrayReserve(a, 1), 1);
  EXPECT_EQ(ArrayCapacity(o), 2u);
  EXPECT_EQ(ArrayReserve(a, 100), 1);
  // A reservation gets exactly the capacity asked for, 100, and doesn't round up to the 8, 16, 32
  // steps that appends follow.
  EXPECT_EQ(ArrayCapacity(o), 100u);
  EXPECT_EQ(ArrayValues(o)[0], MakeInt(1));
  for (int i = 1; i < 100; i++) EXPECT_EQ(ArrayValues(o)[i], 0u);
  EXPECT_EQ(ArrayReserve(MakeInt(1), 10), 0);
  ReleaseValue(a);
}

TEST_F(ArrayTest, TypedArraysAcceptOnlyNumbersOfTheirKind) {
  Value ints = NewIntArray(0);
  HeapObject* o = AsObject(ints);
  ArrayAppend(ints, VALUE_TRUE, 0);
  EXPECT_EQ(TakePendingCode(), ERR_TYPE_MISMATCH);
  EXPECT_EQ(o->length, 0u);
  Value two_and_half = MakeFloat(2.5);
  ArrayAppend(ints, two_and_half, 0);
  EXPECT_EQ(TakePendingCode(), ERR_TYPE_MISMATCH);
  EXPECT_EQ(o->length, 0u);
  EXPECT_EQ(AsObject(two_and_half)->ref_count, 1u);  // the caller keeps it on failure
  ArrayAppend(ints, MakeChar('a'), 0);
  EXPECT_EQ(TakePendingCode(), ERR_TYPE_MISMATCH);
  ArrayAppend(ints, 0, 0);
  EXPECT_EQ(TakePendingCode(), ERR_TYPE_MISMATCH);
  // Text that spells a number is still refused: a typed array converts between number kinds but
  // never parses.
  Value text = MakeStringCopy("12");
  ArrayAppend(ints, text, 1);
  EXPECT_EQ(TakePendingCode(), ERR_TYPE_MISMATCH);
  ArrayAppend(ints, MakeInt(-5), 0);
  Value boxed = MakeInt(SMALL_INT_MAX + 1);  // a heap cell; taken over and released
  ArrayAppend(ints, boxed, 0);
  EXPECT_EQ(o->length, 2u);
  EXPECT_EQ(ArrayInts(o)[0], -5);
  EXPECT_EQ(ArrayInts(o)[1], SMALL_INT_MAX + 1);
  // The array began with capacity 1, so the second accepted item forced growth, which goes
  // straight to 8. The refused appends before it used no slot.
  EXPECT_EQ(ArrayCapacity(o), 8u);

  Value floats = NewFloatArray(0);
  HeapObject* f = AsObject(floats);
  ArrayAppend(floats, MakeInt(3), 0);
  ArrayAppend(floats, two_and_half, 1);  // retained by the caller: kept
  // The float array stores the bare 2.5, not the cell, so the count stays at 1 and the test must
  // still release it.
  EXPECT_EQ(AsObject(two_and_half)->ref_count, 1u);
  // Seven would fit an immediate int; boxing it makes the append read the number out of a heap
  // cell and convert it to 7.0.
  Value big = MakeBoxedInt(7);
  ArrayAppend(floats, big, 0);
  ArrayAppend(floats, VALUE_FALSE, 0);
  EXPECT_EQ(TakePendingCode(), ERR_TYPE_MISMATCH);
  EXPECT_EQ(f->length, 3u);
  EXPECT_EQ(ArrayFloats(f)[0], 3.0);
  EXPECT_EQ(ArrayFloats(f)[1], 2.5);
  EXPECT_EQ(ArrayFloats(f)[2], 7.0);
  // The two boxed ints are missing here because their appends took them over; releasing them again
  // would drop a reference nobody holds.
  for (Value v : {ints, floats, two_and_half, text}) ReleaseValue(v);
}

TEST_F(ArrayTest, AppendAtMaxItemsRaisesSizeLimit) {
  // A generic and an int array that claim MAX_ITEMS items (their storage is
  // small; the append refuses before touching it).
  for (Value a : {NewArray(1), NewIntArray(1)}) {
    HeapObject* o = AsObject(a);
    // The capacity lives in aux. The true value is saved because the next two lines overwrite it
    // with a false one.
    const uint64_t aux = o->aux;
    o->aux = MAX_ITEMS;
    o->length = MAX_ITEMS;
    Value f = MakeFloat(1.5);
    ArrayAppend(a, MakeInt(1), 0);
    EXPECT_EQ(TakePendingCode(), ERR_SIZE_LIMIT);
    ArrayAppend(a, f, 0);
    // An int array checks the kind of the value before the size, so 1.5 is a type mismatch there,
    // while the generic array accepts the kind and reports the limit.
    EXPECT_EQ(TakePendingCode(), (o->flags & HEAP_INT_ITEMS) ? ERR_TYPE_MISMATCH : ERR_SIZE_LIMIT);
    EXPECT_EQ(o->length, MAX_ITEMS);
    EXPECT_EQ(ArrayCapacity(o), MAX_ITEMS);
    EXPECT_EQ(ArrayReserve(a, MAX_ITEMS + 5), 1);  // at the cap: no growth
    EXPECT_EQ(ArrayCapacity(o), MAX_ITEMS);
    EXPECT_EQ(AsObject(f)->ref_count, 1u);
    ReleaseValue(f);
    // The true capacity and a length of 0 must be back before the release, or finalising would
    // trust MAX_ITEMS items in storage made for one.
    o->aux = aux;
    o->length = 0;
    ReleaseValue(a);
  }
}

TEST_F(ArrayTest, GenericAppendUnsharesBoxedNumbers) {
  Value a = NewArray(0);
  Value shared = MakeFloat(4.25);
  RetainValue(shared);  // count 2: someone else holds it too
  ArrayAppend(a, shared, 1);
  Value stored = ArrayValues(AsObject(a))[0];
  // A number cell that others also hold is copied on append, so the array's item can't change
  // through the other holder. The original keeps its count of 2.
  EXPECT_NE(stored, shared);
  EXPECT_EQ(FloatOf(AsObject(stored)), 4.25);
  EXPECT_EQ(AsObject(stored)->ref_count, 1u);
  EXPECT_EQ(AsObject(shared)->ref_count, 2u);
  // An unshared number handed over is stored as it is.
  Value own = MakeFloat(1.0);
  ArrayAppend(a, own, 0);
  EXPECT_EQ(ArrayValues(AsObject(a))[1], own);
  // Strings are retained, not copied.
  Value s = MakeStringCopy("shared text value");
  ArrayAppend(a, s, 1);
  EXPECT_EQ(ArrayValues(AsObject(a))[2], s);
  EXPECT_EQ(AsObject(s)->ref_count, 2u);
  // A hinted generic array takes anything.
  AsObject(a)->type = TYPE_STRING_ARRAY;
  // Only the type tag was changed, not the item flags, so a bool still goes into an array tagged
  // as holding strings.
  ArrayAppend(a, VALUE_TRUE, 0);
  EXPECT_EQ(AsObject(a)->length, 4u);
  EXPECT_FALSE(HasPendingError());
  ArrayAppend(MakeInt(3), s, 1);  // not an array: ignored
  EXPECT_EQ(AsObject(s)->ref_count, 2u);
  // Two releases match the creation and the extra retain above; the array holds its own copy of
  // the number and has no share in this cell.
  ReleaseValue(shared);
  ReleaseValue(shared);
  ReleaseValue(s);
  ReleaseValue(a);
}

TEST_F(ArrayTest, GetElementGivesNewReferences) {
  Value ints = NewIntArray(2);
  ArrayInts(AsObject(ints))[0] = 42;
  // INT64_MIN doesn't fit an immediate int, so reading it back makes a fresh cell that the reader
  // has to release, unlike the 42 beside it.
  ArrayInts(AsObject(ints))[1] = INT64_MIN;
  EXPECT_EQ(ArrayGetElement(ints, 0), MakeInt(42));
  Value boxed = ArrayGetElement(ints, 1);
  EXPECT_TRUE(IsHeapOfType(boxed, TYPE_INT));
  EXPECT_EQ(ValueToInt(boxed), INT64_MIN);
  ReleaseValue(boxed);
  Value floats = NewFloatArray(1);
  ArrayFloats(AsObject(floats))[0] = -0.5;
  Value f = ArrayGetElement(floats, 0);
  EXPECT_TRUE(IsFloat(f));
  EXPECT_EQ(FloatOf(AsObject(f)), -0.5);
  ReleaseValue(f);
  Value generic = NewArray(1);
  Value s = MakeStringCopy("element");
  ArrayAppend(generic, s, 0);
  Value got = ArrayGetElement(generic, 0);
  EXPECT_EQ(got, s);
  // One reference belongs to the array, which took over the test's own, and one to the value just
  // read.
  EXPECT_EQ(AsObject(s)->ref_count, 2u);
  ReleaseValue(got);
  for (Value v : {ints, floats, generic}) ReleaseValue(v);
}

TEST_F(ArrayTest, ReleaseValueArrayReleasesAndClears) {
  Value slots[3] = {MakeStringCopy("one long string"), MakeFloat(2.0), MakeInt(3)};
  ReleaseValueArray(slots, 0);
  EXPECT_NE(slots[0], 0u);
  ReleaseValueArray(slots, -1);
  EXPECT_NE(slots[0], 0u);
  ReleaseValueArray(slots, 3);
  // Each slot ends as the zero word, the immediate int included, so releasing the same slots twice
  // does no harm.
  for (Value v : slots) EXPECT_EQ(v, 0u);
}

TEST_F(ArrayTest, FinalisingAnArrayReleasesItsItems) {
  const uint32_t live = heap_->live_count;
  Value a = NewArray(0);
  // Cells between immediate items (an int, a bool, a char), and one cell
  // held elsewhere too, which outlives the array.
  for (int i = 0; i < 3; i++) {
    ArrayAppend(a, MakeStringCopy("a string referenced nowhere else"), 0);
    ArrayAppend(a, i == 0 ? MakeInt(-7) : i == 1 ? VALUE_TRUE : MakeChar('x'), 0);
  }
  Value nested = NewArray(0);
  ArrayAppend(nested, MakeFloat(1.0), 0);
  ArrayAppend(a, nested, 0);
  Value kept = MakeStringCopy("a string the test holds too");
  ArrayAppend(a, kept, 1);
  // Seven cells: the outer array, three strings, the nested array, its float and the kept string.
  // The ints, bools and chars take none.
  EXPECT_EQ(heap_->live_count, live + 7);
  // The raw pointer is kept so that the dead cell can be inspected after the release; the value
  // itself must not be used by then.
  HeapObject* cell = AsObject(a);
  ReleaseValue(a);
  EXPECT_EQ(heap_->live_count, live + 1);
  EXPECT_EQ(AsObject(kept)->ref_count, 1u);
  ReleaseValue(kept);
  EXPECT_EQ(heap_->live_count, live);
  EXPECT_EQ(cell->type, TYPE_DEAD);
  EXPECT_EQ(cell->length, 0u);
  EXPECT_EQ(cell->payload, 0u);  // (aux now links the free list)
}

TEST_F(ArrayTest, ManyAppendsKeepEveryItem) {
  Value a = NewArray(0);
  Value f = NewFloatArray(0);
  for (int i = 0; i < 100000; i++) {
    ArrayAppend(a, MakeInt(i), 0);
    ArrayAppend(f, MakeInt(i), 0);
  }
  EXPECT_EQ(AsObject(a)->length, 100000u);
  // Doubling from 8 gives 65536, too small for 100000 items, and then 131072.
  EXPECT_EQ(ArrayCapacity(AsObject(a)), 131072u);
  for (int i = 0; i < 100000; i += 997) {
    EXPECT_EQ(ArrayValues(AsObject(a))[i], MakeInt(i));
    EXPECT_EQ(ArrayFloats(AsObject(f))[i], static_cast<double>(i));
  }
  ReleaseValue(a);
  ReleaseValue(f);
}

// Allocation failure: nil with OutOfMemory pending and no cell left behind;
// a failed reservation keeps the array as it was. Run in a child process
// with its address space limited.
[[maybe_unused]] void ArraysWithoutMemory(void*) {
  // The child leaves through _exit so that it doesn't run the parent's exit handlers, and each
  // check has its own code, 10 to 20, which names the step that failed.
  if (!test::LimitAddressSpace(8u << 20)) _exit(test::CHILD_SKIPPED);
  const uint32_t live = g_heap->live_count;
  if (NewArray(MAX_ITEMS) != NilValue()) _exit(10);
  // MAX_ITEMS itself is within the size limit, so the failure has to come from the allocator and
  // carry the other error code.
  if (PendingErrorCode() != ERR_OUT_OF_MEMORY) _exit(11);
  if (g_heap->live_count != live) _exit(12);
  ClearPendingError();
  if (NewIntArray(MAX_ITEMS) != NilValue()) _exit(13);
  if (PendingErrorCode() != ERR_OUT_OF_MEMORY) _exit(14);
  if (g_heap->live_count != live) _exit(15);
  ClearPendingError();
  Value a = NewArray(0);
  for (int i = 0; i < 8; i++) ArrayAppend(a, MakeInt(i), 0);
  if (ArrayReserve(a, MAX_ITEMS) != 0) _exit(16);
  if (PendingErrorCode() != ERR_OUT_OF_MEMORY) _exit(17);
  ClearPendingError();
  // The old storage has to survive a failed growth: capacity, length and the last item are as they
  // were before the call.
  if (ArrayCapacity(AsObject(a)) != 8 || AsObject(a)->length != 8) _exit(18);
  if (ArrayValues(AsObject(a))[7] != MakeInt(7)) _exit(19);
  ReleaseValue(a);
  if (g_heap->live_count != live) _exit(20);
  _exit(0);
}

TEST_F(ArrayTest, AllocationFailureGivesNilAndNoHalfMadeArray) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not return null";
#else
  std::string err;
  int status = test::RunInChild(ArraysWithoutMemory, nullptr, &err);
  // A child killed by a signal, as after a null dereference, fails here, before its exit code is
  // read.
  ASSERT_TRUE(WIFEXITED(status)) << err;
  if (WEXITSTATUS(status) == test::CHILD_SKIPPED) GTEST_SKIP() << "address-space limit not enforced here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
#endif
}

}  // namespace
}  // namespace kestro
