// Plain objects, blocks and value keys: the map behind an object (and the
// kinds that have none), merging, finalisation releasing every entry, the
// ValueKey table across kinds, and blocks with their registered regions.
#include <cmath>
#include <cstring>
#include <limits>

#include "container_fixture.h"
#include "core/alloc.h"
#include "core/array.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"

namespace kestro {
namespace {

using test::ContainerTest;

class ObjectTest : public ContainerTest {};

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// Sets obj[key] = value the way a script store would: keyed by ValueKey,
// the key and value handed over.
void Store(Value obj, Value key, Value value) {
  MapSet(ObjectMapOf(obj), key, ValueKey(key), value, 1);
}

TEST_F(ObjectTest, NewObjectHasAnEmptyMap) {
  Value obj = NewObject();
  ASSERT_TRUE(IsObject(obj));
  PropertyMap* m = ObjectMapOf(obj);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MapCount(m), 0u);
  EXPECT_FALSE(IsTruthy(obj));
  Store(obj, MakeStringCopy("x"), MakeInt(1));
  EXPECT_TRUE(IsTruthy(obj));
  ReleaseValue(obj);
}

TEST_F(ObjectTest, ObjectMapOfOtherKinds) {
  // Classes and instances are not map-backed: null without an error.
  HeapObject fake_class = {HEAP_STATIC, 0, TYPE_CLASS, 0, 0, 0};
  HeapObject fake_instance = {HEAP_STATIC, 0, TYPE_INSTANCE, 0, 0, 0};
  EXPECT_EQ(ObjectMapOf(ObjectValue(&fake_class)), nullptr);
  EXPECT_EQ(ObjectMapOf(ObjectValue(&fake_instance)), nullptr);
  EXPECT_EQ(ObjectMapOf(0), nullptr);
  EXPECT_FALSE(HasPendingError());
  // An exception-kind object has the same form as a plain object.
  Value e = NewObject();
  AsObject(e)->type = TYPE_EXCEPTION;
  EXPECT_NE(ObjectMapOf(e), nullptr);
  // Anything else raises NullPtr.
  EXPECT_EQ(ObjectMapOf(MakeInt(3)), nullptr);
  EXPECT_EQ(TakePendingCode(), ERR_NULL_PTR);
  EXPECT_EQ(ObjectMapOf(NilValue()), nullptr);
  EXPECT_EQ(TakePendingCode(), ERR_NULL_PTR);
  Value arr = NewArray(0);
  EXPECT_EQ(ObjectMapOf(arr), nullptr);
  EXPECT_EQ(TakePendingCode(), ERR_NULL_PTR);
  ReleaseValue(arr);
  Store(e, MakeStringCopy("Code"), MakeInt(6));
  ReleaseValue(e);  // finalised like an object: the entry is released too
}

TEST_F(ObjectTest, IndexByStringAndByNameReachTheSameEntry) {
  Value obj = NewObject();
  PropertyMap* m = ObjectMapOf(obj);
  Store(obj, MakeStringCopy("name"), MakeStringCopy("first"));
  MapSet(m, 0, HashName("name"), MakeStringCopy("second"), 1);  // obj.name = ...
  EXPECT_EQ(MapCount(m), 1u);
  EXPECT_STREQ(StringText(AsObject(MapGet(m, HashName("name")))), "second");
  // A lazily hashed key made at run time finds the same entry.
  Value lazy = MakeStringLazyHash("name", 4);
  EXPECT_STREQ(StringText(AsObject(MapGet(m, ValueKey(lazy)))), "second");
  ReleaseValue(lazy);
  // 1.0 and 1 are different keys; 0.0 and -0.0 the same; true keys like 1.
  Store(obj, MakeInt(1), MakeStringCopy("int one"));
  Store(obj, MakeFloat(1.0), MakeStringCopy("float one"));
  EXPECT_EQ(MapCount(m), 3u);
  Store(obj, MakeFloat(0.0), MakeInt(10));
  Store(obj, MakeFloat(-0.0), MakeInt(20));
  EXPECT_EQ(MapCount(m), 4u);
  EXPECT_EQ(MapGet(m, ValueKey(MakeInt(0))), MakeInt(20));
  EXPECT_STREQ(StringText(AsObject(MapGet(m, ValueKey(VALUE_TRUE)))), "int one");
  ReleaseValue(obj);
}

TEST_F(ObjectTest, ValueKeyAcrossKinds) {
  EXPECT_EQ(ValueKey(0), 0u);
  EXPECT_EQ(ValueKey(MakeInt(0)), 0u);
  EXPECT_EQ(ValueKey(MakeInt(42)), 42u);
  EXPECT_EQ(ValueKey(MakeInt(-1)), ~uint64_t(0));
  EXPECT_EQ(ValueKey(MakeInt(SMALL_INT_MIN)), static_cast<uint64_t>(SMALL_INT_MIN));
  Value boxed = MakeInt(INT64_MAX);
  EXPECT_EQ(ValueKey(boxed), static_cast<uint64_t>(INT64_MAX));
  Value boxed_small = MakeBoxedInt(42);  // a boxed cell in the small range keys like 42
  EXPECT_EQ(ValueKey(boxed_small), 42u);
  EXPECT_EQ(ValueKey(MakeChar('A')), 65u);
  EXPECT_EQ(ValueKey(MakeChar(0x1F600)), 0x1F600u);
  EXPECT_EQ(ValueKey(VALUE_FALSE), 0u);
  EXPECT_EQ(ValueKey(VALUE_TRUE), 1u);
  Value one = MakeFloat(1.0);
  Value zero = MakeFloat(0.0);
  Value negative_zero = MakeFloat(-0.0);
  Value nan = MakeFloat(std::numeric_limits<double>::quiet_NaN());
  Value half = MakeFloat(-2.5);
  EXPECT_EQ(ValueKey(one), Bits(1.0));
  EXPECT_NE(ValueKey(one), ValueKey(MakeInt(1)));
  EXPECT_EQ(ValueKey(zero), 0u);
  EXPECT_EQ(ValueKey(negative_zero), 0u);
  EXPECT_EQ(ValueKey(nan), Bits(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(ValueKey(half), Bits(-2.5));
  Value s = MakeStringCopy("Main");
  EXPECT_EQ(ValueKey(s), HashName("Main"));
  EXPECT_EQ(ValueKey(ObjectValue(&EMPTY_STRING_OBJECT)), HashName(""));
  // Heap values without a key of their own key by identity.
  Value arr = NewArray(0);
  Value obj = NewObject();
  Value block = NewBlock(4, 1);
  EXPECT_EQ(ValueKey(arr), static_cast<uint64_t>(arr));
  EXPECT_EQ(ValueKey(obj), static_cast<uint64_t>(obj));
  EXPECT_EQ(ValueKey(block), static_cast<uint64_t>(block));
  EXPECT_EQ(ValueKey(NilValue()), static_cast<uint64_t>(NilValue()));
  // A function keys like its name (the second word of its record), 0
  // without one.
  Value record[2] = {0, s};
  HeapObject function = {HEAP_STATIC, 0, TYPE_FUNCTION, 0, 0, reinterpret_cast<uint64_t>(record)};
  EXPECT_EQ(ValueKey(ObjectValue(&function)), HashName("Main"));
  record[1] = 0;
  EXPECT_EQ(ValueKey(ObjectValue(&function)), 0u);
  for (Value v : {boxed, boxed_small, one, zero, negative_zero, nan, half, s, arr, obj, block}) ReleaseValue(v);
}

TEST_F(ObjectTest, MergeCopiesEntriesRetainingAndReplacing) {
  Value target = NewObject();
  Value source = NewObject();
  Store(target, MakeStringCopy("a"), MakeStringCopy("target a value"));
  Store(target, MakeStringCopy("keep"), MakeInt(1));
  Value shared_value = MakeStringCopy("source a value");
  Store(source, MakeStringCopy("a"), shared_value);
  Store(source, MakeStringCopy("b"), MakeFloat(2.0));
  MapSet(ObjectMapOf(source), 0, 12345, MakeInt(5), 1);  // no key: not merged
  ObjectMerge(target, source);
  PropertyMap* m = ObjectMapOf(target);
  EXPECT_EQ(MapCount(m), 3u);
  EXPECT_EQ(MapGet(m, HashName("a")), shared_value);
  EXPECT_EQ(AsObject(shared_value)->ref_count, 2u);
  EXPECT_EQ(MapGet(m, HashName("keep")), MakeInt(1));
  EXPECT_TRUE(IsFloat(MapGet(m, HashName("b"))));
  EXPECT_EQ(MapGet(m, 12345), 0u);
  // The order: existing entries keep their place, new ones follow.
  uint32_t pos = 0;
  EXPECT_EQ(MapNextEntry(m, &pos)->hash, HashName("a"));
  EXPECT_EQ(MapNextEntry(m, &pos)->hash, HashName("keep"));
  EXPECT_EQ(MapNextEntry(m, &pos)->hash, HashName("b"));
  // Not both plain objects: nothing.
  Value arr = NewArray(0);
  ObjectMerge(target, arr);
  ObjectMerge(arr, source);
  ObjectMerge(target, target);
  EXPECT_EQ(MapCount(m), 3u);
  for (Value v : {target, source, arr}) ReleaseValue(v);
}

TEST_F(ObjectTest, FinalisingAnObjectReleasesEveryKeyAndValue) {
  const uint32_t live = heap_->live_count;
  Value obj = NewObject();
  for (int i = 0; i < 50; i++) {
    char name[24];
    std::snprintf(name, sizeof name, "property-%d", i);
    Store(obj, MakeStringCopy(name), (i % 2) ? MakeFloat(i) : MakeStringCopy(name));
  }
  Value inner = NewObject();
  Store(inner, MakeStringCopy("deep"), NewArray(3));
  Store(obj, MakeStringCopy("inner"), inner);
  HeapObject* cell = AsObject(obj);
  ReleaseValue(obj);
  EXPECT_EQ(heap_->live_count, live);
  EXPECT_EQ(cell->type, TYPE_DEAD);
  EXPECT_EQ(cell->payload, 0u);
}

TEST_F(ObjectTest, BlockRegionIsRegisteredForTheBlocksLife) {
  const uint32_t regions = heap_->region_count;
  const uint64_t bytes = heap_->region_bytes;
  Value b = NewBlock(10, 4);
  ASSERT_TRUE(IsBlock(b));
  const HeapObject* o = AsObject(b);
  EXPECT_EQ(o->length, 10u);
  EXPECT_EQ(BlockElementSize(o), 4u);
  EXPECT_EQ(BlockByteSize(o), 40u);
  uint8_t* data = BlockData(o);
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 40; i++) EXPECT_EQ(data[i], 0);
  EXPECT_EQ(heap_->region_count, regions + 1);
  EXPECT_EQ(heap_->region_bytes, bytes + 40);
  EXPECT_EQ(IsRawRangeValid(reinterpret_cast<uint64_t>(data), 40), 1);
  EXPECT_EQ(IsRawRangeValid(reinterpret_cast<uint64_t>(data), 41), 0);
  const uint64_t address = reinterpret_cast<uint64_t>(data);
  ReleaseValue(b);
  EXPECT_EQ(heap_->region_count, regions);
  EXPECT_EQ(heap_->region_bytes, bytes);
  EXPECT_EQ(IsRawRangeValid(address, 1), 0);
  EXPECT_EQ(UnregisterBlockRegion(address), 0);
}

TEST_F(ObjectTest, BlockOfZeroElementsHasOneAllocatedByte) {
  Value b = NewBlock(0, 1);
  ASSERT_TRUE(IsBlock(b));
  EXPECT_EQ(AsObject(b)->length, 0u);
  EXPECT_EQ(heap_->region_bytes, region_bytes_at_start_ + 1);
  EXPECT_EQ(IsRawRangeValid(reinterpret_cast<uint64_t>(BlockData(AsObject(b))), 1), 1);
  ReleaseValue(b);
}

TEST_F(ObjectTest, BlockRefusals) {
  // Element sizes outside 1..255: nil, no error.
  EXPECT_EQ(NewBlock(4, 0), NilValue());
  EXPECT_EQ(NewBlock(4, 256), NilValue());
  EXPECT_FALSE(HasPendingError());
  // The block heap limit: nil, no error.
  const uint64_t saved = heap_->region_bytes;
  heap_->region_bytes = BLOCK_HEAP_LIMIT - 10;
  EXPECT_EQ(NewBlock(10, 1), NilValue());
  EXPECT_FALSE(HasPendingError());
  Value fits = NewBlock(9, 1);
  EXPECT_TRUE(IsBlock(fits));
  ReleaseValue(fits);
  heap_->region_bytes = saved;
  // More than 0x7FFFFFFF bytes: the accounted allocator refuses, no block.
  const uint32_t live = heap_->live_count;
  EXPECT_EQ(NewBlock(0x10000000u, 16), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(heap_->live_count, live);
}

}  // namespace
}  // namespace kestro
