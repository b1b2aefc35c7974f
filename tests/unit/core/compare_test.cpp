// Equality and ordering: numbers across kinds, NaN, strings, arrays (typed
// items as numbers), blocks, identity of objects against their deep
// equality, instances and streams, the shared depth guard, and array
// membership.
#include <cmath>
#include <cstring>

#include "container_fixture.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/compare.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"

namespace kestro {
namespace {

using test::ContainerTest;

// Makes test values and tracks the reference the test holds to each one in owned_. Values passed
// to Own must not be released by the test itself, because TearDown does it.
class CompareTest : public ContainerTest {
 protected:
  void TearDown() override {
    // This has to come before ContainerTest::TearDown, which compares the heap's live count with
    // the count at the start and would report these values as leaks.
    for (Value v : owned_) ReleaseValue(v);
    // Every walk, including one that failed, must give back the depth it took. A remainder would
    // shorten the nesting available to later comparisons.
    EXPECT_EQ(g_compare_depth, 0);
    ContainerTest::TearDown();
  }
  // Values made here are released at the end of the test.
  Value Own(Value v) {
    owned_.push_back(v);
    return v;
  }
  Value Str(const char* s) { return Own(MakeStringCopy(s)); }
  Value Flt(double d) { return Own(MakeFloat(d)); }
  Value Big(int64_t n) { return Own(MakeBoxedInt(n)); }
  Value Arr(std::initializer_list<Value> items) {
    Value a = NewArray(0);
    // With 1 as the last argument the array takes its own reference. The items usually sit in
    // owned_ too, so each is released once by the array and once by TearDown.
    for (Value v : items) ArrayAppend(a, v, 1);
    return Own(a);
  }
  Value Ints(std::initializer_list<int64_t> items) {
    Value a = NewIntArray(static_cast<uint32_t>(items.size()));
    uint32_t i = 0;
    // Writes the raw 64-bit slots directly, so 2^62 is stored as a plain integer and not as a
    // boxed cell. The array already has its full length when it is created, so nothing is
    // appended.
    for (int64_t n : items) ArrayInts(AsObject(a))[i++] = n;
    return Own(a);
  }
  Value Floats(std::initializer_list<double> items) {
    Value a = NewFloatArray(static_cast<uint32_t>(items.size()));
    uint32_t i = 0;
    for (double d : items) ArrayFloats(AsObject(a))[i++] = d;
    return Own(a);
  }
  Value Obj(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value o = NewObject();
    for (auto& [name, v] : entries) {
      // The map keeps the reference it is given, while owned_ may hold another to the same value,
      // hence the extra retain. The new key string gets none, because the map becomes its only
      // owner.
      RetainValue(v);
      MapSet(ObjectMapOf(o), MakeStringCopy(name), HashName(name), v, 1);
    }
    return Own(o);
  }
  Value Bytes(const void* data, uint32_t count, uint32_t size) {
    Value b = NewBlock(count, size);
    // The cast widens the product to 64 bits before multiplying, so count times size cannot wrap
    // at 32 bits.
    std::memcpy(BlockData(AsObject(b)), data, uint64_t(count) * size);
    return Own(b);
  }
  std::vector<Value> owned_;
};

struct OpCase {
  const char* what;
  Value a, b;
  // Indexed by the op number passed to CompareValues. For example {0, 1, 1, 0, 1, 0} reads as a
  // being less than b: !=, < and <= hold and the rest do not.
  int expected[6];  // ==, !=, <, >, <=, >=
};

void ExpectAllOps(const OpCase& c) {
  for (int op = 0; op < 6; op++) {
    EXPECT_EQ(CompareValues(c.a, c.b, op), c.expected[op]) << c.what << " op " << op;
  }
  // Checked for equal pairs too, so an unknown op must not fall through to the result of a known
  // one.
  EXPECT_EQ(CompareValues(c.a, c.b, 6), 0) << c.what << ": an op above 5 is false";
}

// Numbers of different kinds compare by value, so 2.5 is less than 'a', which counts as 97.
// INT64_MAX and INT64_MAX - 1 both round to 2^63 as doubles, so comparing them that way would make
// them equal. With NaN on either side only != holds.
TEST_F(CompareTest, NumbersCompareAcrossKinds) {
  const double nan = std::nan("");
  const OpCase cases[] = {
      {"1 vs 1.0", MakeInt(1), Flt(1.0), {1, 0, 0, 0, 1, 1}},
      {"'a' vs 97", MakeChar('a'), MakeInt(97), {1, 0, 0, 0, 1, 1}},
      {"true vs 1", VALUE_TRUE, MakeInt(1), {1, 0, 0, 0, 1, 1}},
      {"false vs true", VALUE_FALSE, VALUE_TRUE, {0, 1, 1, 0, 1, 0}},
      {"-3 vs 2", MakeInt(-3), MakeInt(2), {0, 1, 1, 0, 1, 0}},
      {"2^62 boxed vs 2^62 boxed", Big(int64_t(1) << 62), Big(int64_t(1) << 62), {1, 0, 0, 0, 1, 1}},
      {"INT64_MIN vs 0", Big(INT64_MIN), MakeInt(0), {0, 1, 1, 0, 1, 0}},
      {"INT64_MAX vs INT64_MAX-1 (not through doubles)", Big(INT64_MAX), Big(INT64_MAX - 1), {0, 1, 0, 1, 0, 1}},
      {"2.5 vs 'a'", Flt(2.5), MakeChar('a'), {0, 1, 1, 0, 1, 0}},
      {"0.0 vs -0.0", Flt(0.0), Flt(-0.0), {1, 0, 0, 0, 1, 1}},
      {"NaN vs 1", Flt(nan), MakeInt(1), {0, 1, 0, 0, 0, 0}},
      {"NaN vs NaN", Flt(nan), Flt(nan), {0, 1, 0, 0, 0, 0}},
  };
  for (const OpCase& c : cases) ExpectAllOps(c);
}

// Two identical words can be answered without looking inside, and <= and >= then hold even for
// objects and nil, which have no order otherwise. NaN is the exception: one cell compared with
// itself must still be unequal.
TEST_F(CompareTest, IdenticalWordsAreReflexiveExceptNaN) {
  Value s = Str("same");
  ExpectAllOps({"same string", s, s, {1, 0, 0, 0, 1, 1}});
  Value o = Obj({});
  ExpectAllOps({"same object", o, o, {1, 0, 0, 0, 1, 1}});
  ExpectAllOps({"nil", NilValue(), NilValue(), {1, 0, 0, 0, 1, 1}});
  Value nan = Flt(std::nan(""));
  ExpectAllOps({"same NaN cell", nan, nan, {0, 1, 0, 0, 0, 0}});
}

// For kinds that have no common order, <= and >= are false as well as < and >. So <= cannot be
// computed as "not >", which would give 1 here.
TEST_F(CompareTest, DifferentKindsAreOnlyUnequal) {
  const OpCase cases[] = {
      {"string vs int", Str("1"), MakeInt(1), {0, 1, 0, 0, 0, 0}},
      {"nil vs 0", NilValue(), MakeInt(0), {0, 1, 0, 0, 0, 0}},
      {"zero word vs nil", 0, NilValue(), {0, 1, 0, 0, 0, 0}},
      {"array vs object", Arr({}), Obj({}), {0, 1, 0, 0, 0, 0}},
      {"int array vs string", Ints({1}), Str("a"), {0, 1, 0, 0, 0, 0}},
  };
  for (const OpCase& c : cases) ExpectAllOps(c);
}

TEST_F(CompareTest, StringsOrderBytewiseThenByLength) {
  // Byte 0xff is 255 unsigned but -1 as a signed char. Only the unsigned reading puts it after 'a'
  // (97), as the case below expects.
  const char high[] = {'\xff', 0};
  // The length 3 is passed explicitly because the text has a zero byte in the middle. A comparison
  // that stopped there would see "a" twice and miss that 'b' comes before 'c'.
  Value nul_a = Own(MakeStringLen("a\0b", 3, 0));
  StringComputeHash(nul_a);
  Value nul_b = Own(MakeStringLen("a\0c", 3, 0));
  StringComputeHash(nul_b);
  const OpCase cases[] = {
      {"abc vs abd", Str("abc"), Str("abd"), {0, 1, 1, 0, 1, 0}},
      {"ab vs abc", Str("ab"), Str("abc"), {0, 1, 1, 0, 1, 0}},
      {"b vs abc", Str("b"), Str("abc"), {0, 1, 0, 1, 0, 1}},
      {"equal texts in two cells", Str("a longer text"), Str("a longer text"), {1, 0, 0, 0, 1, 1}},
      {"empty vs empty", Str(""), Own(MakeStringLazyHash("", 0)), {1, 0, 0, 0, 1, 1}},
      {"bytes compare unsigned", Str(high), Str("a"), {0, 1, 0, 1, 0, 1}},
      {"past an embedded NUL", nul_a, nul_b, {0, 1, 1, 0, 1, 0}},
  };
  for (const OpCase& c : cases) ExpectAllOps(c);
}

TEST_F(CompareTest, StringEqualityComputesPendingHashes) {
  Value a = Own(MakeStringLazyHash("pending text", 12));
  Value b = Str("pending text");
  EXPECT_EQ(CompareValues(a, b, CMP_EQ), 1);
  // The comparison itself has to clear the pending flag, so asking for equality changes the
  // string's cell.
  EXPECT_FALSE(AsObject(a)->flags & HEAP_HASH_PENDING);
  // Both hashes are still pending and the lengths match, so neither may be taken as proof that the
  // texts are equal.
  EXPECT_EQ(ValuesEqual(Own(MakeStringLazyHash("x1", 2)), Own(MakeStringLazyHash("x2", 2))), 0);
}

// The first pair of items that is less or greater decides, so [b] is above [a, z] although it is
// shorter. Length counts only when no pair decides. Items without an order, such as nil and 1, are
// passed over, which leaves <= and >= true while == is false.
TEST_F(CompareTest, ArraysOrderItemByItemThenByLength) {
  const OpCase cases[] = {
      {"[1,2] vs [1,3]", Arr({MakeInt(1), MakeInt(2)}), Arr({MakeInt(1), MakeInt(3)}), {0, 1, 1, 0, 1, 0}},
      {"[1,2] vs [1,2,0]", Arr({MakeInt(1), MakeInt(2)}), Arr({MakeInt(1), MakeInt(2), MakeInt(0)}),
       {0, 1, 1, 0, 1, 0}},
      {"[1] vs [1.0]: ordering sees equal items, == is deep", Arr({MakeInt(1)}), Arr({Flt(1.0)}),
       {0, 1, 0, 0, 1, 1}},
      {"[1] vs [1]", Arr({MakeInt(1)}), Arr({MakeInt(1)}), {1, 0, 0, 0, 1, 1}},
      {"[b] vs [a, z]", Arr({Str("b")}), Arr({Str("a"), Str("z")}), {0, 1, 0, 1, 0, 1}},
      {"int array vs generic", Ints({1, 2}), Arr({MakeInt(1), MakeInt(2)}), {1, 0, 0, 0, 1, 1}},
      {"int array vs float array", Ints({1, 2}), Floats({1.0, 2.5}), {0, 1, 1, 0, 1, 0}},
      {"big raw int vs boxed", Ints({int64_t(1) << 62}), Arr({Big(int64_t(1) << 62)}), {1, 0, 0, 0, 1, 1}},
      {"[] vs []", Arr({}), Arr({}), {1, 0, 0, 0, 1, 1}},
      {"[nil] vs [1]: unordered items", Arr({NilValue()}), Arr({MakeInt(1)}), {0, 1, 0, 0, 1, 1}},
  };
  for (const OpCase& c : cases) ExpectAllOps(c);
}

TEST_F(CompareTest, BlocksCompareByBytesThenSize) {
  const uint8_t ab[] = {1, 2}, ac[] = {1, 3}, abc[] = {1, 2, 0};
  // The value 0x0201 is laid out as 01 02 only on a little-endian host, and the last case depends
  // on that. Its blocks tie in order, yet == is false because the element sizes differ.
  const uint16_t wide[] = {0x0201};  // bytes 01 02: the same bytes as ab
  const OpCase cases[] = {
      {"same bytes", Bytes(ab, 2, 1), Bytes(ab, 2, 1), {1, 0, 0, 0, 1, 1}},
      {"01 02 vs 01 03", Bytes(ab, 2, 1), Bytes(ac, 2, 1), {0, 1, 1, 0, 1, 0}},
      {"shorter first", Bytes(ab, 2, 1), Bytes(abc, 3, 1), {0, 1, 1, 0, 1, 0}},
      {"same bytes, other element size", Bytes(ab, 2, 1), Bytes(wide, 1, 2), {0, 1, 0, 0, 1, 1}},
  };
  for (const OpCase& c : cases) ExpectAllOps(c);
}

TEST_F(CompareTest, ObjectsCompareByIdentityButAreDeeplyEqual) {
  Value a = Obj({{"x", MakeInt(1)}, {"y", Str("s")}});
  // The entries are added in the opposite order to show that deep equality does not depend on
  // insertion order.
  Value b = Obj({{"y", Str("s")}, {"x", MakeInt(1)}});
  ExpectAllOps({"two objects, same entries", a, b, {0, 1, 0, 0, 0, 0}});
  EXPECT_EQ(ValuesEqual(a, b), 1);
  EXPECT_EQ(ValuesEqual(a, Obj({{"x", MakeInt(1)}, {"y", Str("t")}})), 0);
  EXPECT_EQ(ValuesEqual(a, Obj({{"x", MakeInt(1)}})), 0);
  // The entry counts match here, so only looking up the key can tell the objects apart.
  EXPECT_EQ(ValuesEqual(a, Obj({{"x", MakeInt(1)}, {"z", Str("s")}})), 0);
  // Entry values follow the strict rule of ValuesEqual, under which 1 and 1.0 differ, although
  // CompareValues calls them equal.
  EXPECT_EQ(ValuesEqual(Obj({{"x", MakeInt(1)}}), Obj({{"x", Flt(1.0)}})), 0);
}

// Storage form does not matter but kind does: a boxed 1 equals an immediate 1, and an int array
// equals a generic array of the same ints, while 1 and 1.0 differ. Blocks with equal bytes are
// unequal here, unlike under CompareValues.
TEST_F(CompareTest, ValuesEqualRequiresTheSameKind) {
  struct Case {
    const char* what;
    Value a, b;
    int equal;
  } cases[] = {
      {"1 vs 1.0", MakeInt(1), Flt(1.0), 0},
      {"1 vs boxed 1", MakeInt(1), Big(1), 1},
      {"97 vs 'a'", MakeInt(97), MakeChar('a'), 0},
      {"true vs 1", VALUE_TRUE, MakeInt(1), 0},
      {"boxed 2^62 twice", Big(int64_t(1) << 62), Big(int64_t(1) << 62), 1},
      {"0.0 vs -0.0", Flt(0.0), Flt(-0.0), 1},
      {"NaN vs NaN", Flt(std::nan("")), Flt(std::nan("")), 0},
      {"strings", Str("text"), Str("text"), 1},
      {"strings of one length", Str("text"), Str("test"), 0},
      {"nil vs nil", NilValue(), NilValue(), 1},
      {"zero word vs nil", 0, NilValue(), 0},
      {"zero words", 0, 0, 1},
      {"[1] vs [1.0]", Arr({MakeInt(1)}), Arr({Flt(1.0)}), 0},
      {"nested arrays", Arr({Arr({Str("a")}), Ints({3})}), Arr({Arr({Str("a")}), Arr({MakeInt(3)})}), 1},
      {"float array vs generic floats", Floats({0.5}), Arr({Flt(0.5)}), 1},
      {"int array vs generic float", Ints({1}), Arr({Flt(1.0)}), 0},
      {"blocks are equal only when identical", Bytes("a", 1, 1), Bytes("a", 1, 1), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValuesEqual(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(ValuesEqual(c.b, c.a), c.equal) << c.what << " (swapped)";
  }
  // Shows that the zeros above are real answers and not walks cut short by the depth guard.
  EXPECT_FALSE(HasPendingError());
}

TEST_F(CompareTest, InstancesEqualByClassAndFields) {
  Value point = Own(NewClass());
  ClassDeclareField(point, HashName("x"));
  Value other = Own(NewClass());
  // The field has the same name as in the first class, so only the class can make p1 and q differ.
  ClassDeclareField(other, HashName("x"));
  Value p1 = Own(NewInstance(point));
  Value p2 = Own(NewInstance(point));
  Value q = Own(NewInstance(other));
  ASSERT_TRUE(IsInstance(p1) && IsInstance(q));
  EXPECT_EQ(ValuesEqual(p1, p2), 1);
  EXPECT_EQ(CompareValues(p1, p2, CMP_EQ), 0) << "== compares instances by identity";
  EXPECT_EQ(ValuesEqual(p1, q), 0) << "same fields, another class";
  InstanceFieldSetByIndex(p2, 0, MakeStringCopy("moved"));
  EXPECT_EQ(ValuesEqual(p1, p2), 0);
  // A second string cell with the same text makes the instances equal again, so fields are
  // compared by content and not by identity.
  InstanceFieldSetByIndex(p1, 0, MakeStringCopy("moved"));
  EXPECT_EQ(ValuesEqual(p1, p2), 1);
  EXPECT_EQ(ValuesEqual(point, other), 0) << "classes are equal only when identical";
}

TEST_F(CompareTest, StreamsEqualByDescriptor) {
  Value a = Own(MakeStream(-1, STREAM_PIPE));
  Value b = Own(MakeStream(-1, STREAM_FILE));
  Value c = Own(MakeStream(-1, STREAM_PIPE));
  SetStreamDescriptor(AsObject(c), 1 << 30);  // never open; closing it fails harmlessly
  // The streams have different kinds, pipe and file, but the same descriptor -1, so the kind plays
  // no part in equality.
  EXPECT_EQ(ValuesEqual(a, b), 1);
  EXPECT_EQ(ValuesEqual(a, c), 0);
  EXPECT_EQ(CompareValues(a, b, CMP_EQ), 0);
}

// Two distinct chains [[[...]]] of the given depth.
Value Chain(int depth) {
  Value v = MakeInt(0);
  for (int i = 0; i < depth; i++) {
    Value a = NewArray(1);
    // The 0 hands the inner value's reference to the new array, so releasing the outermost array
    // frees the whole chain. Chain(2) gives [[0]].
    ArrayAppend(a, v, 0);
    v = a;
  }
  return v;
}

TEST_F(CompareTest, DepthGuardRaisesNestingErrorAndGivesFalse) {
  // The chains must be separate cells, because identical words are answered without a walk and
  // would never reach the guard. Depth 1100 trips it and 1000 below does not, so the limit must
  // stay between them.
  Value a = Own(Chain(1100));
  Value b = Own(Chain(1100));
  EXPECT_EQ(ValuesEqual(a, b), 0);
  EXPECT_EQ(TakePendingCode(), ERR_NESTING);
  EXPECT_EQ(CompareValues(a, b, CMP_EQ), 0);
  EXPECT_EQ(TakePendingCode(), ERR_NESTING);
  // A failed walk is false for every op, whatever the levels above made
  // of the failure.
  for (int32_t op : {CMP_NE, CMP_LT, CMP_LE, CMP_GE}) {
    // CMP_NE shows the rule best: simply inverting the failed equality would give 1.
    EXPECT_EQ(CompareValues(a, b, op), 0) << op;
    EXPECT_EQ(TakePendingCode(), ERR_NESTING);
  }
  EXPECT_EQ(g_compare_depth, 0);
  // Below the guard the same walks succeed, ordering in linear time (one
  // walk per level, not one per direction).
  Value c = Own(Chain(1000));
  Value d = Own(Chain(1000));
  EXPECT_EQ(ValuesEqual(c, d), 1);
  // Equal chains are the worst case for >=, since no level decides early. Two walks per level
  // would double the work each time, about 2^1000 steps here.
  EXPECT_EQ(CompareValues(c, d, CMP_GE), 1);
  EXPECT_FALSE(HasPendingError());
}

TEST_F(CompareTest, SelfContainingArraysStopAtTheGuard) {
  Value a = NewArray(1);
  Value b = NewArray(1);
  ArrayAppend(a, a, 1);
  ArrayAppend(b, b, 1);
  EXPECT_EQ(CompareValues(a, a, CMP_EQ), 1);  // identical: no walk
  // Each item leads back to the same pair of arrays, so only the guard ends this walk.
  EXPECT_EQ(CompareValues(a, b, CMP_EQ), 0);
  EXPECT_EQ(TakePendingCode(), ERR_NESTING);
  EXPECT_EQ(g_compare_depth, 0);
  // Break the cycles before releasing.
  ArrayValues(AsObject(a))[0] = NilValue();
  ArrayValues(AsObject(b))[0] = NilValue();
  // Each array has two references, one from its creation and one from holding itself. Overwriting
  // the slot directly does not release the old item, so both must be dropped by hand.
  ReleaseValue(a);
  ReleaseValue(a);
  ReleaseValue(b);
  ReleaseValue(b);
}

// Membership follows ValuesEqual and not CompareValues, so typed arrays are strict about kind: 5
// is found among the ints, but 5.0 and the char with code 5 are not. A value that is no array
// contains nothing.
TEST_F(CompareTest, ArrayContainsByDeepEquality) {
  Value generic = Arr({MakeInt(1), Str("x"), Arr({MakeInt(2)}), Flt(2.5)});
  Value ints = Ints({5, int64_t(1) << 62});
  Value floats = Floats({2.5, -0.0});
  struct Case {
    const char* what;
    Value array, value;
    int found;
  } cases[] = {
      {"string in generic", generic, Str("x"), 1},
      {"nested array by content", generic, Arr({MakeInt(2)}), 1},
      {"1.0 is not 1", generic, Flt(1.0), 0},
      {"float item", generic, Flt(2.5), 1},
      {"missing", generic, Str("y"), 0},
      {"int item", ints, MakeInt(5), 1},
      {"big int item", ints, Big(int64_t(1) << 62), 1},
      {"int array and a float", ints, Flt(5.0), 0},
      {"int array and a char", ints, MakeChar(5), 0},
      {"float item", floats, Flt(2.5), 1},
      {"0.0 matches -0.0", floats, Flt(0.0), 1},
      {"float array and an int", floats, MakeInt(2), 0},
      {"not an array", Str("x"), Str("x"), 0},
      {"zero word", 0, MakeInt(1), 0},
      {"empty array", Arr({}), NilValue(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ArrayContains(c.array, c.value), c.found) << c.what;
}

}  // namespace
}  // namespace kestro
