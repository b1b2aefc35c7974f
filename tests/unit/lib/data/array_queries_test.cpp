// Array queries and transforms: Distinct across kinds (NaN never equal, the
// two zeros one key, ints apart from floats, containers by deep equality),
// Tally keys, SequenceEqual across storages, the copies and cuts with the
// storage they keep, and Shuffle: a permutation, no draws below two items,
// and uniform over the six orders of three.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "core/object.h"
#include "lib/data/array_fixture.h"

namespace kestro::test {
namespace {

class ArrayQueryTest : public ArrayVmTest {
 protected:
  // The entries of an object as "key=value" in order.
  static std::string Entries(Value object) {
    std::string out;
    PropertyMap* map = ObjectMapOf(object);
    uint32_t position = 0;
    // MapNextEntry moves the position on and returns null after the last entry. Keys are shown as
    // strings, so the key 1 appears as "1" in quotes.
    while (MapEntry* e = MapNextEntry(map, &position)) {
      if (!out.empty()) out += " ";
      out += ShowValue(e->key) + "=" + ShowValue(e->value);
    }
    return out;
  }
};

TEST_F(ArrayQueryTest, DistinctAcrossKinds) {
  const double nan = std::nan("");
  Value text = S("s");
  // Some expected texts hide a difference: "[1, 1]" is int 1 and float 1.0, kept apart, and '65'
  // is the char 'A' beside the int 65. Boxed ints match by value, so 2^61 appears once although it
  // was made twice. Two new empty objects are equal in depth and leave one.
  const struct {
    Value array;
    const char* want;
    uint32_t type;
  } cases[] = {
      {Arr({I(1), S("1"), I(1), NilValue(), NilValue()}), "[1, \"1\", nil]", TYPE_ARRAY},
      {Arr({I(1), F(1.0)}), "[1, 1]", TYPE_ARRAY},
      {Arr({Arr({I(1)}), Arr({I(1)}), Arr({I(2)})}), "[[1], [2]]", TYPE_ARRAY},
      {Arr({F(nan), F(nan), F(-0.0), F(0.0), F(2.5), F(2.5)}), "[nan, nan, 0, 2.5]", TYPE_ARRAY},
      {Arr({MakeChar('A'), I(65), VALUE_TRUE, I(1), VALUE_TRUE}), "['65', 65, true, 1]", TYPE_ARRAY},
      {Arr({I(int64_t(1) << 61), I(int64_t(1) << 61), I(3)}), "[2305843009213693952, 3]", TYPE_ARRAY},
      {Arr({text, S("s"), S("t")}), "[\"s\", \"t\"]", TYPE_ARRAY},
      {Arr({Keep(NewObject()), Keep(NewObject()), I(1), F(nan)}), "[[object], 1, nan]", TYPE_ARRAY},
      {Ints({3, 1, 3, 2, 1}), "[3, 1, 2]", TYPE_INT_ARRAY},
      {Floats({nan, 0.0, -0.0, nan, 1}), "[nan, 0, nan, 1]", TYPE_FLOAT_ARRAY},
      {Arr({}), "[]", TYPE_ARRAY},
      {NilValue(), "[]", TYPE_ARRAY},
  };
  for (const auto& c : cases) {
    Value got = Call("Distinct", {c.array});
    EXPECT_EQ(ShowValue(got), c.want) << ShowValue(c.array);
    // A nil input also gives an array, an empty one. The test stops here if it does not, because
    // the next line reads the object's type.
    ASSERT_TRUE(IsArray(got));
    EXPECT_EQ(AsObject(got)->type, c.type) << ShowValue(c.array);
  }
  // The first of equal elements is the one kept, -0.0 before 0.0 included.
  Value zeros = Call("Distinct", {Floats({-0.0, 0.0})});
  // Both zeros show as 0, so the sign bit is the only trace of which one was kept.
  EXPECT_TRUE(std::signbit(ArrayFloats(AsObject(zeros))[0]));
  Value kept = Call("Distinct", {Arr({text, S("s")})});
  // The kept Value must be the first string object itself, not the equal string made beside it.
  EXPECT_EQ(ArrayValues(AsObject(kept))[0], text);
}

TEST_F(ArrayQueryTest, DistinctKeepsStringsWithNulBytesApart) {
  // The length 3 is needed because a bare literal would end at its NUL and give "a" three times.
  // The third string repeats the first, so two remain. The default sort order reads only up to the
  // first NUL and would tie all three, so Distinct cannot rest on that order.
  Value got = Call("Distinct", {Arr({S(std::string("a\0b", 3)), S(std::string("a\0c", 3)), S(std::string("a\0b", 3))})});
  ASSERT_EQ(AsObject(got)->length, 2u);
  EXPECT_EQ(std::string(StringText(AsObject(ArrayValues(AsObject(got))[1])), 3), std::string("a\0c", 3));
}

TEST_F(ArrayQueryTest, TallyKeysAreTheElementsText) {
  // Int 1, float 1.0 and "1" have the same text and share one key with count 3, whereas Distinct
  // keeps them apart.
  EXPECT_EQ(Entries(Call("Tally", {Arr({I(1), F(1.0), S("1")})})), "\"1\"=3");
  // Nil is counted under "null", the char 'a' shares its key with the string "a", and an array
  // goes under "[array]". Entries come in the order in which the keys were first met.
  EXPECT_EQ(Entries(Call("Tally", {Arr({NilValue(), MakeChar('a'), S("a"), Arr({}), F(2.5), VALUE_FALSE, NilValue()})})),
            "\"null\"=2 \"a\"=2 \"[array]\"=1 \"2.5\"=1 \"false\"=1");
  EXPECT_EQ(Entries(Call("Tally", {Ints({7, 7})})), "\"7\"=2");
  EXPECT_EQ(Entries(Call("Tally", {Arr({})})), "");
  // Nil is an error here, while Distinct and SequenceEqual treat it as an empty array.
  EXPECT_EQ(Run("Tally", {NilValue()}), "nil");
  EXPECT_EQ(Code(), ERR_INVALID_ARGUMENTS);
}

TEST_F(ArrayQueryTest, SequenceEqualAcrossStorages) {
  // Storage does not matter but kind does: an int array equals a plain array with the same ints,
  // yet [1] of ints differs from [1] of floats. NaN equals nothing, so two arrays that each hold
  // only NaN differ, while 0.0 and -0.0 match.
  const struct {
    Value a, b;
    const char* want;
  } cases[] = {
      {Ints({1, 2}), Arr({I(1), I(2)}), "true"},
      {Ints({1, 2}), Ints({1, 2}), "true"},
      {Ints({1, 2}), Ints({1, 3}), "false"},
      {Arr({I(1)}), Arr({F(1.0)}), "false"},
      {Ints({1}), Floats({1}), "false"},
      {Floats({1.5}), Arr({F(1.5)}), "true"},
      {Floats({std::nan("")}), Floats({std::nan("")}), "false"},
      {Floats({0.0}), Floats({-0.0}), "true"},
      {Arr({Arr({S("x")})}), Arr({Arr({S("x")})}), "true"},
      {Arr({I(1)}), Arr({I(1), I(1)}), "false"},
      {NilValue(), Arr({}), "true"},
      {NilValue(), NilValue(), "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run("SequenceEqual", {c.a, c.b}), c.want) << ShowValue(c.a) << " " << ShowValue(c.b);
}

TEST_F(ArrayQueryTest, CopiesAndCutsKeepTheStorage) {
  Value plain = Arr({I(1), I(2), I(3), I(4), I(5)});
  Value floats = Floats({1.5, 2.5, 3.5});
  // Take and Skip clamp their count: -5 acts as 0, and 4294967297, which is 2^32 + 1, takes
  // everything, where a cut to 32 bits would take one item. Slice has an exclusive end and counts
  // negative positions from the back: on five items -2 starts at 3 and gives [4, 5], and 1 to -1
  // means 1 to 4 and gives [2, 3, 4]. A start behind the end gives an empty array.
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* want;
    // 0 marks rows that return an element or nil, where no array type can be tested.
    uint32_t type;
  } cases[] = {
      {"First", {plain}, "1", 0},
      {"Last", {plain}, "5", 0},
      {"First", {Arr({})}, "nil", 0},
      {"Last", {floats}, "3.5", 0},
      {"Take", {plain, I(2)}, "[1, 2]", TYPE_ARRAY},
      {"Take", {plain, I(-5)}, "[]", TYPE_ARRAY},
      {"Take", {plain, I(4294967297)}, "[1, 2, 3, 4, 5]", TYPE_ARRAY},
      {"Take", {floats, I(2)}, "[1.5, 2.5]", TYPE_FLOAT_ARRAY},
      {"Take", {NilValue(), I(2)}, "[]", TYPE_ARRAY},
      {"Skip", {plain, I(3)}, "[4, 5]", TYPE_ARRAY},
      {"Skip", {plain, I(99)}, "[]", TYPE_ARRAY},
      {"Skip", {plain, I(-1)}, "[1, 2, 3, 4, 5]", TYPE_ARRAY},
      {"Skip", {Ints({1, 2}), I(1)}, "[2]", TYPE_INT_ARRAY},
      {"Slice", {plain, I(-2)}, "[4, 5]", TYPE_ARRAY},
      {"Slice", {plain, I(3), I(1)}, "[]", TYPE_ARRAY},
      {"Slice", {plain, I(1), I(-1)}, "[2, 3, 4]", TYPE_ARRAY},
      {"Slice", {plain, I(-99), I(99)}, "[1, 2, 3, 4, 5]", TYPE_ARRAY},
      {"Slice", {floats, I(1), I(2)}, "[2.5]", TYPE_FLOAT_ARRAY},
      {"Chunk", {plain, I(2)}, "[[1, 2], [3, 4], [5]]", TYPE_ARRAY},
      {"Chunk", {plain, I(9)}, "[[1, 2, 3, 4, 5]]", TYPE_ARRAY},
      {"Chunk", {Arr({}), I(3)}, "[]", TYPE_ARRAY},
      {"Clone", {floats}, "[1.5, 2.5, 3.5]", TYPE_FLOAT_ARRAY},
      {"Clone", {Call("Create", {I(2), I(16)})}, "[\"\", \"\"]", TYPE_STRING_ARRAY},
      {"Clone", {NilValue()}, "[]", TYPE_ARRAY},
  };
  for (const auto& c : cases) {
    Value got = Call(c.entry, c.args);
    EXPECT_EQ(ShowValue(got), c.want) << c.entry << " " << ShowValue(c.args[0]);
    if (c.type) {
      EXPECT_EQ(AsObject(got)->type, c.type) << c.entry << " " << ShowValue(c.args[0]);
    }
  }
  Value pieces = Call("Chunk", {Ints({1, 2, 3}), I(2)});
  // The outer array is plain, but each piece keeps the int storage of the source.
  EXPECT_EQ(AsObject(ArrayValues(AsObject(pieces))[1])->type, TYPE_INT_ARRAY);
  // The outer array is sized exactly: three items in chunks of two make two pieces, not the eight
  // slots a first append would give.
  EXPECT_EQ(ArrayCapacity(AsObject(pieces)), 2u);
  // A chunk size below 1 is an error and is not clamped as a Take count is.
  for (Value bad : {I(0), I(-1)}) {
    EXPECT_EQ(Run("Chunk", {plain, bad}), "nil");
    EXPECT_EQ(Code(), ERR_INVALID_ARGUMENTS);
  }
  // A nil array is refused as well, although an empty array gives [].
  EXPECT_EQ(Run("Chunk", {NilValue(), I(1)}), "nil");
  EXPECT_EQ(Code(), ERR_INVALID_ARGUMENTS);
  // A clone's boxed float is its own object; other heap values are shared.
  Value boxed = F(0.5);
  Value name = S("n");
  Value clone = Call("Clone", {Arr({boxed, name})});
  EXPECT_NE(ArrayValues(AsObject(clone))[0], boxed);
  EXPECT_EQ(ArrayValues(AsObject(clone))[1], name);
}

// The count is a global because CountingSource is a plain function with no state of its own; SetUp
// zeroes it before each test.
uint64_t g_draw_bytes = 0;
// The bytes still come from RandomBytes, so counting them does not change how the shuffle behaves.
void CountingSource(void* buffer, uint64_t n) {
  g_draw_bytes += n;
  RandomBytes(buffer, n);
}

class ShuffleTest : public ArrayQueryTest {
 protected:
  void SetUp() override {
    ArrayQueryTest::SetUp();
    g_draw_bytes = 0;
    ShuffleRandomSource = CountingSource;
  }
  // The source is shared by the whole program, so it must be put back or later shuffles would go
  // on through the counter.
  void TearDown() override {
    ShuffleRandomSource = RandomBytes;
    ArrayQueryTest::TearDown();
  }
};

TEST_F(ShuffleTest, APermutationOfEveryStorage) {
  // The three arrays are plain, int and float storage; appending ints to the last one converts
  // them.
  for (Value a : {Call("Create", {I(0)}), Call("Create", {I(0), I(8)}), Call("Create", {I(0), I(4)})}) {
    for (int64_t i = 0; i < 100; i++) Call("Append", {a, I(i)});
    // Shuffle works in place and returns the very array it was given.
    EXPECT_EQ(Call("Shuffle", {a}), a);
    // A clone is sorted so that the shuffled array itself is left as it is. If slot i of the
    // sorted clone holds i for all 100 slots, no element was lost or doubled.
    Value sorted = Call("Sort", {Call("Clone", {a})});
    for (uint32_t i = 0; i < 100; i++) {
      Value e = ArrayGetElement(sorted, i);
      ASSERT_EQ(ValueToInt(e), int64_t(i));
      ReleaseValue(e);
    }
  }
  EXPECT_EQ(Run("Shuffle", {NilValue()}), "nil");
}

TEST_F(ShuffleTest, NoDrawsBelowTwoItems) {
  EXPECT_EQ(Run("Shuffle", {Arr({})}), "[]");
  EXPECT_EQ(Run("Shuffle", {Arr({S("only")})}), "[\"only\"]");
  // The count is read before the two-item shuffle below, which is the first one that has to draw.
  EXPECT_EQ(g_draw_bytes, 0u);
  Run("Shuffle", {Arr({I(1), I(2)})});
  EXPECT_GE(g_draw_bytes, 4u);
}

// 60,000 shuffles of three items: the chi-square statistic over the six
// orders (5 degrees of freedom) exceeds 35.9 with probability below 10^-6.
TEST_F(ShuffleTest, UniformOverTheSixOrdersOfThree) {
  std::map<std::string, int> seen;
  const int rounds = 60000;
  // The array is not reset between rounds. A uniform shuffle gives each order the same chance from
  // any starting order, so the counts stay comparable.
  Value a = Arr({I(0), I(1), I(2)});
  for (int r = 0; r < rounds; r++) {
    // The entry is called directly, so the returned reference has to be released here in each of
    // the 60,000 rounds.
    Value shuffled = CallBuiltinEntry(kArrayModule, "Shuffle", {a});
    ReleaseValue(shuffled);
    seen[ShowValue(a)]++;
  }
  // The sum below runs only over orders that occurred. A missing order would add nothing to it, so
  // all six must be present first.
  ASSERT_EQ(seen.size(), 6u);
  const double expected = rounds / 6.0;
  double chi2 = 0;
  // With 10,000 expected per order, a count of 10,100 adds 100 * 100 / 10,000 = 1.
  for (const auto& [order, count] : seen) chi2 += (count - expected) * (count - expected) / expected;
  EXPECT_LT(chi2, 35.9);
}

}  // namespace
}  // namespace kestro::test
