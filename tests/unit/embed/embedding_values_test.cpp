// The value functions of the embedding interface: answers for the zero
// word and for values of the wrong kind, conversions, typed array items,
// objects, instances and classes with their iteration, and the ownership
// rule of each function checked against the heap's live-cell count.
#include <cmath>
#include <cstring>

#include "core/array.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/heap_maintenance.h"
#include "core/object.h"
#include "core/string.h"
#include "embed_fixture.h"

namespace kestro::test {
namespace {

// Every test in the values tests runs against a fresh VM and is also a leak check. SetUp records
// the heap's live-cell count once start-up has settled, and TearDown expects the same number
// again, so a test has to release exactly the references it owns, no fewer and no more. That makes
// a missing or extra release in a test body meaningful: it states who owns the value.
class EmbeddingValuesTest : public EmbedTest {
 protected:
  void SetUp() override {
    EmbedTest::SetUp();
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    // Frees still waiting from start-up are carried out first; otherwise they would lower the
    // count during the test and could hide a leak of the same size.
    DrainDeferredFrees();
    live_ = g_heap->live_count;
  }
  void TearDown() override {
    // Cells released by the test may still be queued and would count as live, so the queue is
    // emptied before the comparison.
    DrainDeferredFrees();
    EXPECT_EQ(g_heap->live_count, live_) << "cells leaked or freed twice";
    EmbedTest::TearDown();
  }
  uint32_t live_ = 0;
};

// The zero word is distinct from nil: KestroIsNil(0) is 0, yet item and member reads on it answer
// KestroNil(). Each function has to take it without a crash and give its neutral answer.
TEST_F(EmbeddingValuesTest, TheZeroWordIsAValueOfNoKind) {
  EXPECT_EQ(KestroIsNil(0), 0);
  EXPECT_EQ(KestroIsBool(0), 0);
  EXPECT_EQ(KestroIsInt(0), 0);
  EXPECT_EQ(KestroIsFloat(0), 0);
  EXPECT_EQ(KestroIsString(0), 0);
  EXPECT_EQ(KestroIsArray(0), 0);
  EXPECT_EQ(KestroIsObject(0), 0);
  EXPECT_EQ(KestroIsInstance(0), 0);
  EXPECT_EQ(KestroIsCallable(0), 0);
  EXPECT_EQ(KestroClassName(0), nullptr);
  EXPECT_EQ(KestroAsInt(0), 0);
  EXPECT_EQ(KestroAsFloat(0), 0.0);
  EXPECT_EQ(KestroAsBool(0), 0);
  // Starting at 99 shows that the length is really written as 0 on failure and not just left
  // alone.
  size_t len = 99;
  EXPECT_EQ(KestroAsString(0, &len), nullptr);
  EXPECT_EQ(len, 0u);
  len = 99;
  EXPECT_EQ(KestroBlockData(0, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(KestroArrayLen(0), 0);
  EXPECT_EQ(KestroArrayGet(0, 0), KestroNil());
  EXPECT_EQ(KestroArrayGetInt(0, 0), 0);
  EXPECT_EQ(KestroArrayGetFloat(0, 0), 0.0);
  KestroArrayAppend(0, 0);
  EXPECT_EQ(KestroObjectLen(0), 0);
  EXPECT_EQ(KestroObjectGet(0, "x"), KestroNil());
  KestroObjectSet(0, "x", 0);
  // The cursor is valid here, so the 0 comes from the target; the three null outputs are accepted.
  int cursor = 0;
  EXPECT_EQ(KestroObjectNext(0, &cursor, nullptr, nullptr, nullptr), 0);
  KestroRetain(0);
  KestroReleaseValue(0);
}

// Each row gives a value, the one kind test that must answer 1, and its three conversions.
// Conversions never fail: a string, array or object reads as 0, 0.0 and 0.
TEST_F(EmbeddingValuesTest, KindsAndConversions) {
  const KestroValue s = KestroString("text");
  const KestroValue big = KestroInt(INT64_MAX);
  const KestroValue f = KestroFloat(2.75);
  const KestroValue a = KestroArrayNew(0);
  const KestroValue o = KestroObjectNew();
  struct Case {
    const char* what;
    KestroValue v;
    int is_nil, is_bool, is_int, is_float, is_string, is_array, is_object;
    int64_t as_int;
    double as_float;
    int as_bool;
  };
  // KestroBool folds any nonzero argument to true, so 7 reads back as 1. KestroAsBool is 1 for
  // true alone, not for the int 1. The float 2.75 loses its fraction and reads as int 2, and
  // INT64_MAX as a double rounds to 2^63.
  const Case cases[] = {
      {"nil", KestroNil(), 1, 0, 0, 0, 0, 0, 0, 0, 0.0, 0},
      {"true", KestroBool(7), 0, 1, 0, 0, 0, 0, 0, 1, 1.0, 1},
      {"false", KestroBool(0), 0, 1, 0, 0, 0, 0, 0, 0, 0.0, 0},
      {"small int", KestroInt(-12), 0, 0, 1, 0, 0, 0, 0, -12, -12.0, 0},
      {"int 1 is not true", KestroInt(1), 0, 0, 1, 0, 0, 0, 0, 1, 1.0, 0},
      {"boxed int", big, 0, 0, 1, 0, 0, 0, 0, INT64_MAX, 9223372036854775807.0, 0},
      {"float", f, 0, 0, 0, 1, 0, 0, 0, 2, 2.75, 0},
      {"string", s, 0, 0, 0, 0, 1, 0, 0, 0, 0.0, 0},
      {"array", a, 0, 0, 0, 0, 0, 1, 0, 0, 0.0, 0},
      {"object", o, 0, 0, 0, 0, 0, 0, 1, 0, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(KestroIsNil(c.v), c.is_nil);
    EXPECT_EQ(KestroIsBool(c.v), c.is_bool);
    EXPECT_EQ(KestroIsInt(c.v), c.is_int);
    EXPECT_EQ(KestroIsFloat(c.v), c.is_float);
    EXPECT_EQ(KestroIsString(c.v), c.is_string);
    EXPECT_EQ(KestroIsArray(c.v), c.is_array);
    EXPECT_EQ(KestroIsObject(c.v), c.is_object);
    EXPECT_EQ(KestroIsInstance(c.v), 0);
    EXPECT_EQ(KestroIsCallable(c.v), 0);
    EXPECT_EQ(KestroAsInt(c.v), c.as_int);
    EXPECT_EQ(KestroAsFloat(c.v), c.as_float);
    EXPECT_EQ(KestroAsBool(c.v), c.as_bool);
  }
  const KestroValue huge = KestroFloat(1e300);
  // A float beyond the int64_t range saturates at the limit; a plain C++ cast of 1e300 would be
  // undefined.
  EXPECT_EQ(KestroAsInt(huge), INT64_MAX);
  KestroReleaseValue(huge);
  size_t len = 0;
  EXPECT_STREQ(KestroAsString(s, &len), "text");
  EXPECT_EQ(len, 4u);
  // The table copied these words without taking references, so one release for each created value
  // is enough.
  for (KestroValue v : {s, big, f, a, o}) KestroReleaseValue(v);
}

TEST_F(EmbeddingValuesTest, StringsKeepTheirBytes) {
  // Strings cannot hold NUL: bytes with one give nil, and a length that
  // stops before it gives the bytes up to it.
  EXPECT_EQ(KestroStringN("ab\0cd", 5), KestroNil());
  // The length counts, not the terminator: one NUL byte is refused, it does not become an empty
  // string.
  EXPECT_EQ(KestroStringN("\0", 1), KestroNil());
  const KestroValue with_nul = KestroStringN("ab\0cd", 2);
  size_t len = 0;
  const char* bytes = KestroAsString(with_nul, &len);
  ASSERT_EQ(len, 2u);
  // Comparing three bytes for a length of 2 also checks the terminator that KestroStringN must
  // add, since the source has "c" two places further on and no room was asked for it.
  EXPECT_EQ(std::memcmp(bytes, "ab", 3), 0);
  const KestroValue empty = KestroString("");
  EXPECT_STREQ(KestroAsString(empty, &len), "");
  EXPECT_EQ(len, 0u);
  const KestroValue longer = KestroString("longer than an inline text");
  // The length output is optional.
  EXPECT_STREQ(KestroAsString(longer, nullptr), "longer than an inline text");
  EXPECT_EQ(KestroString(nullptr), KestroNil());
  // A null pointer gives nil even with a nonzero length, so the 3 bytes are never read.
  EXPECT_EQ(KestroStringN(nullptr, 3), KestroNil());
  for (KestroValue v : {with_nul, empty, longer}) KestroReleaseValue(v);
}

// Append takes over the reference it is given, which is why the values made inside the calls below
// are not released by the test.
TEST_F(EmbeddingValuesTest, ArrayItemsAndOwnership) {
  // A negative argument still gives a usable, empty array: the four appends below bring the length
  // to 4.
  const KestroValue a = KestroArrayNew(-5);
  ASSERT_TRUE(KestroIsArray(a));
  KestroArrayAppend(a, KestroInt(3));
  KestroArrayAppend(a, KestroString("held by the array only"));
  KestroArrayAppend(a, KestroFloat(-2.5));
  KestroArrayAppend(a, KestroBool(1));
  EXPECT_EQ(KestroArrayLen(a), 4);

  // Get returns a new reference that outlives the array.
  const KestroValue item = KestroArrayGet(a, 1);
  // Valid indexes are 0 to 3. The first one past the end and a negative one give nil, and there is
  // no counting from the end.
  EXPECT_EQ(KestroArrayGet(a, 4), KestroNil());
  EXPECT_EQ(KestroArrayGet(a, -1), KestroNil());
  EXPECT_EQ(KestroArrayGetInt(a, 0), 3);
  EXPECT_EQ(KestroArrayGetInt(a, 1), 0);
  // Conversion drops the fraction towards zero: -2.5 gives -2, where rounding down would give -3.
  // The string at index 1 reads as 0 and true as 1.
  EXPECT_EQ(KestroArrayGetInt(a, 2), -2);
  EXPECT_EQ(KestroArrayGetInt(a, 3), 1);
  EXPECT_EQ(KestroArrayGetInt(a, 9), 0);
  EXPECT_EQ(KestroArrayGetFloat(a, 2), -2.5);
  EXPECT_EQ(KestroArrayGetFloat(a, 0), 3.0);
  EXPECT_EQ(KestroArrayGetFloat(a, 9), 0.0);
  // The array goes first, so the text read next survives only through the reference held by item.
  KestroReleaseValue(a);
  EXPECT_STREQ(KestroAsString(item, nullptr), "held by the array only");
  KestroReleaseValue(item);

  // A value that is not stored is released all the same.
  KestroArrayAppend(KestroInt(5), KestroString("given to a non-array"));
  KestroArrayAppend(0, KestroFloat(1.0));
}

// Typed arrays store raw numbers instead of values, so the test writes them directly through
// ArrayInts and ArrayFloats and then reads them through the same public functions as an ordinary
// array.
TEST_F(EmbeddingValuesTest, TypedArrayItems) {
  const Value ints = NewIntArray(3);
  ArrayInts(AsObject(ints))[0] = -7;
  ArrayInts(AsObject(ints))[2] = int64_t(1) << 62;
  const Value floats = NewFloatArray(2);
  ArrayFloats(AsObject(floats))[0] = 9.99;
  ArrayFloats(AsObject(floats))[1] = -1e30;
  EXPECT_EQ(KestroArrayGetInt(ints, 0), -7);
  EXPECT_EQ(KestroArrayGetInt(ints, 2), int64_t(1) << 62);
  EXPECT_EQ(KestroArrayGetFloat(ints, 0), -7.0);
  EXPECT_EQ(KestroArrayGetInt(floats, 0), 9);
  // -1e30 lies below the int64_t range and saturates at INT64_MIN, the mirror of the 1e300 case.
  EXPECT_EQ(KestroArrayGetInt(floats, 1), INT64_MIN);
  EXPECT_EQ(KestroArrayGetFloat(floats, 0), 9.99);
  // The stored item is a bare int64_t, so Get has to make a value for it, and the caller owns that
  // value and releases it.
  const KestroValue boxed = KestroArrayGet(ints, 2);
  EXPECT_EQ(KestroAsInt(boxed), int64_t(1) << 62);
  KestroReleaseValue(boxed);
  // A typed array refuses a string: the string is released, not leaked.
  KestroArrayAppend(ints, KestroString("not a number at all"));
  EXPECT_EQ(KestroArrayLen(ints), 3);
  // The refused string leaves the array typed and usable: an int is still accepted and the length
  // goes from 3 to 4.
  KestroArrayAppend(ints, KestroInt(4));
  EXPECT_EQ(KestroArrayLen(ints), 4);
  KestroReleaseValue(ints);
  KestroReleaseValue(floats);
}

// Set takes over the value it is given, but Get and Next on an object lend theirs: the string read
// from "name" is not released here and the live count still has to balance. KestroArrayGet
// differs, as its result must be released.
TEST_F(EmbeddingValuesTest, ObjectsSetGetAndIterate) {
  const KestroValue o = KestroObjectNew();
  KestroObjectSet(o, "name", KestroString("a longer string value"));
  KestroObjectSet(o, "n", KestroInt(4));
  KestroObjectSet(o, "n", KestroInt(5));  // replaces
  // Without a name nothing is stored, so the length stays 2, and the string is released by the
  // call.
  KestroObjectSet(o, nullptr, KestroString("dropped with no name"));
  EXPECT_EQ(KestroObjectLen(o), 2);
  EXPECT_EQ(KestroAsInt(KestroObjectGet(o, "n")), 5);
  EXPECT_STREQ(KestroAsString(KestroObjectGet(o, "name"), nullptr), "a longer string value");
  EXPECT_EQ(KestroObjectGet(o, "missing"), KestroNil());
  EXPECT_EQ(KestroObjectGet(o, nullptr), KestroNil());

  int cursor = 0;
  const char* key = nullptr;
  size_t key_len = 0;
  KestroValue out = 0;
  std::string seen;
  int count = 0;
  // Next moves the cursor on and returns 0 after the last member. Members come in the order they
  // were first set: replacing "n" changed 4 to 5 but kept its place after "name".
  while (KestroObjectNext(o, &cursor, &key, &key_len, &out)) {
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::strlen(key), key_len);
    seen += std::string(key) + "=" + (KestroIsInt(out) ? std::to_string(KestroAsInt(out)) : "s") + ";";
    count++;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(seen, "name=s;n=5;");
  // The call that ends the iteration also clears its outputs, so no key or value of the last
  // member is left behind.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(out, KestroNil());
  int negative = -1;
  // A negative or null cursor ends the iteration at once instead of indexing with it.
  EXPECT_EQ(KestroObjectNext(o, &negative, &key, &key_len, &out), 0);
  EXPECT_EQ(KestroObjectNext(o, nullptr, &key, &key_len, &out), 0);
  // Set on a value that takes no members releases what it was given.
  KestroObjectSet(KestroInt(3), "x", KestroString("given to an int value"));
  KestroReleaseValue(o);
}

// The class is built by hand with two fields of default 1 and 2. Instance and class answer the
// same member functions, but from separate storage.
TEST_F(EmbeddingValuesTest, InstancesAndClasses) {
  const Value cls = NewClass();
  ClassOf(cls)->name = MakeStringCopy("PointClass");
  ClassMemberSet(cls, HashName("x"), MEMBER_FIELD, MakeInt(1), MakeStringCopy("x"));
  ClassMemberSet(cls, HashName("y"), MEMBER_FIELD, MakeInt(2), MakeStringCopy("y"));
  const Value obj = NewInstance(cls);
  ASSERT_TRUE(KestroIsInstance(obj));
  EXPECT_STREQ(KestroClassName(obj), "PointClass");
  EXPECT_STREQ(KestroClassName(cls), "PointClass");
  EXPECT_EQ(KestroClassName(KestroInt(1)), nullptr);
  EXPECT_EQ(KestroObjectLen(obj), 2);
  EXPECT_EQ(KestroObjectLen(cls), 2);
  // Setting y on the instance must not reach the class, whose default stays 2.
  KestroObjectSet(obj, "y", KestroInt(20));
  EXPECT_EQ(KestroAsInt(KestroObjectGet(obj, "y")), 20);
  EXPECT_EQ(KestroAsInt(KestroObjectGet(cls, "y")), 2);

  for (Value target : {obj, cls}) {
    int cursor = 0;
    const char* key = nullptr;
    KestroValue out = 0;
    std::string seen;
    while (KestroObjectNext(target, &cursor, &key, nullptr, &out))
      seen += std::string(key ? key : "?") + "=" + std::to_string(KestroAsInt(out)) + ";";
    EXPECT_EQ(seen, target == obj ? "x=1;y=20;" : "x=1;y=2;");
    // The cursor stops at the member count; the final call that returned 0 did not move it
    // further.
    EXPECT_EQ(cursor, 2);
  }
  KestroReleaseValue(obj);
  KestroReleaseValue(cls);
}

// The byte size is the product of both arguments, 4 * 2 = 8, so index 7 is the last valid byte.
// The pointer gives the block's own storage: the write is seen through BlockData.
TEST_F(EmbeddingValuesTest, BlocksExposeTheirBytes) {
  const Value block = NewBlock(4, 2);
  size_t size = 0;
  uint8_t* data = static_cast<uint8_t*>(KestroBlockData(block, &size));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 8u);
  data[7] = 0xAB;
  EXPECT_EQ(BlockData(AsObject(block))[7], 0xAB);
  KestroReleaseValue(block);
}

TEST_F(EmbeddingValuesTest, RetainAndReleaseBalance) {
  // Creation gives one reference and Retain adds a second, so the first release must leave the
  // text readable and the next one frees it.
  const KestroValue s = KestroString("counted string value");
  KestroRetain(s);
  KestroReleaseValue(s);
  EXPECT_STREQ(KestroAsString(s, nullptr), "counted string value");
  KestroReleaseValue(s);
  // Immediates and static nil are never counted.
  KestroRetain(KestroNil());
  KestroReleaseValue(KestroNil());
  KestroReleaseValue(KestroInt(5));
}

}  // namespace
}  // namespace kestro::test
