// Array module entries: creation of plain, typed and hinted arrays, element
// admission, growth, removal and insertion, copying, filling and the
// queries, with nil in place of the array.
#include <cmath>
#include <cstdint>
#include <string>

#include "lib/builtin_fixture.h"
#include "lib/data/array_module.h"

namespace kestro::test {
namespace {

constexpr int32_t kArray = 2;

class ArrayModuleTest : public BuiltinTest {
 protected:
  // Results are compared as text. Strings come back quoted, so nil and the text "nil" stay
  // distinct, but int 1 and float 1.0 both show as 1; tests that care about the kind look at the
  // type or the stored value as well.
  std::string Run(const char* entry, std::vector<Value> args) { return Show(Call(kArray, entry, args)); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  // Each element goes through Append and so meets its admission rule. Kind 8 needs the cast
  // because int storage refuses floats; the other kinds get floats. The list holds doubles, so an
  // int beyond 2^53 may not arrive exactly.
  Value Typed(int64_t kind, std::initializer_list<double> items) {
    Value a = Call(kArray, "Create", {I(0), I(kind)});
    for (double d : items) Call(kArray, "Append", {a, kind == 8 ? I(static_cast<int64_t>(d)) : F(d)});
    return a;
  }
  // Gives -1 when no error is pending, which is how a silent nil is told from a raised one.
  int32_t Code() { return TakePendingCode(); }
};

TEST_F(ArrayModuleTest, CreateKinds) {
  // A row's args are the length and then, optionally, the kind. Kind 99 matches no typed array and
  // falls back to a plain one filled with nil. At length 0 a float array still has capacity 1
  // while a plain array has 0. Chars are shown by their code, so '0' means code 0 and not the
  // digit.
  const struct {
    std::vector<int64_t> args;
    uint32_t type;
    const char* shown;
    uint32_t capacity;
  } cases[] = {
      {{0}, TYPE_ARRAY, "[]", 0},
      {{0, 4}, TYPE_FLOAT_ARRAY, "[]", 1},
      {{2, 8}, TYPE_INT_ARRAY, "[0, 0]", 2},
      {{2, 2}, TYPE_CHAR_ARRAY, "['0', '0']", 2},
      {{3, 16}, TYPE_STRING_ARRAY, "[\"\", \"\", \"\"]", 3},
      {{1, 128}, TYPE_BOOL_ARRAY, "[false]", 1},
      {{2, 99}, TYPE_ARRAY, "[nil, nil]", 2},
  };
  for (const auto& c : cases) {
    std::vector<Value> args;
    for (int64_t a : c.args) args.push_back(I(a));
    Value a = Call(kArray, "Create", args);
    ASSERT_TRUE(IsArray(a));
    EXPECT_EQ(AsObject(a)->type, c.type) << c.shown;
    EXPECT_EQ(Show(a), c.shown);
    EXPECT_EQ(ArrayCapacity(AsObject(a)), c.capacity) << c.shown;
  }
  // A length out of range on either side gives nil; it is not clamped to a length that would fit.
  EXPECT_EQ(Run("Create", {I(10000001)}), "nil");
  EXPECT_EQ(Run("Create", {I(-1)}), "nil");
}

TEST_F(ArrayModuleTest, AdmissionOfTypedAndHintedArrays) {
  // The string kind limits what Append admits, not what the slots can hold. That is why the int
  // refused by Append can still be stored by Fill.
  Value strings = Call(kArray, "Create", {I(3), I(16)});
  EXPECT_EQ(Run("Append", {strings, I(1)}), "nil");
  EXPECT_EQ(Code(), ERR_TYPE_MISMATCH);
  EXPECT_EQ(Run("Fill", {strings, I(1)}), "[1, 1, 1]");  // hints are not tested by Fill
  Value ints = Typed(8, {});
  // A float is refused, not truncated to 1. Float storage is more lenient: below it takes the int
  // 2 and converts it.
  EXPECT_EQ(Run("Append", {ints, F(1.5)}), "nil");
  EXPECT_EQ(Code(), ERR_TYPE_MISMATCH);
  Value floats = Typed(4, {});
  EXPECT_EQ(Run("Append", {floats, I(2)}), "[2]");
  // The text "[2]" would be the same for an int, so the element itself is read and its kind
  // tested. The read hands over a reference, which has to be released here.
  Value stored = ArrayGetElement(floats, 0);
  EXPECT_TRUE(IsFloat(stored));
  ReleaseValue(stored);
  EXPECT_EQ(Run("Append", {NilValue(), I(1)}), "nil");
  EXPECT_EQ(Code(), ERR_TYPE_MISMATCH);
  // Both nil calls show "nil"; only the pending code separates the refused int from the nil
  // element, which raises nothing.
  EXPECT_EQ(Run("Append", {NilValue(), NilValue()}), "nil");
  EXPECT_EQ(Code(), -1);
}

TEST_F(ArrayModuleTest, GrowthIsEightThenDoubling) {
  Value a = Call(kArray, "Create", {I(0)});
  // The first append takes the capacity from 0 to 8, and the ninth finds 8 slots full and doubles
  // them to 16. Ten appends leave a length of 10, which the ShrinkToFit check below depends on.
  const uint32_t expected[] = {8, 8, 8, 8, 8, 8, 8, 8, 16, 16};
  for (uint32_t want : expected) {
    Call(kArray, "Append", {a, I(1)});
    EXPECT_EQ(ArrayCapacity(AsObject(a)), want);
  }
  // Reserve takes a total, not an addition: 100 with ten items present gives 100, not 110. A
  // smaller total such as 5 succeeds and leaves the capacity alone.
  EXPECT_EQ(Run("Reserve", {a, I(100)}), "true");
  EXPECT_EQ(Run("Capacity", {a}), "100");
  EXPECT_EQ(Run("Reserve", {a, I(5)}), "true");
  EXPECT_EQ(Run("Capacity", {a}), "100");
  EXPECT_EQ(Run("Reserve", {a, I(-1)}), "nil");
  EXPECT_EQ(Run("ShrinkToFit", {a}), "true");
  EXPECT_EQ(Run("Capacity", {a}), "10");
}

TEST_F(ArrayModuleTest, RemoveInsertSubsetSwap) {
  Value a = Arr({I(1), I(2), I(3)});
  // The rows share one array and run in order, so moving a row changes the later results. After
  // the two inserts the array is [0, 1, 2, 3, 4], and RemoveAt 1 leaves [0, 2, 3, 4], where index
  // 4 is already out of range. 4294967297 is 2^32 + 1 and would wrongly hit index 1 if cut to 32
  // bits. Subset takes a start and a count; a count of 0 or a range past the end gives nil.
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"InsertAt", {a, I(3), I(4)}, "[1, 2, 3, 4]"},
      {"InsertAt", {a, I(5), I(9)}, "nil"},
      {"InsertAt", {a, I(0), I(0)}, "[0, 1, 2, 3, 4]"},
      {"RemoveAt", {a, I(1)}, "true"},
      {"RemoveAt", {a, I(4)}, "nil"},
      {"RemoveAt", {a, I(4294967297)}, "nil"},
      {"Subset", {a, I(1), I(2)}, "[2, 3]"},
      {"Subset", {a, I(0), I(0)}, "nil"},
      {"Subset", {a, I(3), I(2)}, "nil"},
      {"Swap", {a, I(0), I(3)}, "[4, 2, 3, 0]"},
      {"Swap", {a, I(0), I(9)}, "nil"},
      {"RemoveAt", {NilValue(), I(0)}, "nil"},
      {"Subset", {NilValue(), I(0), I(1)}, "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.entry, c.args), c.want) << c.entry << " " << c.want;
  Value ints = Typed(8, {5, 6, 7});
  Value sub = Call(kArray, "Subset", {ints, I(1), I(2)});
  // The text would be the same for a plain array, so the type is what shows that the subset kept
  // the int storage.
  EXPECT_EQ(AsObject(sub)->type, TYPE_INT_ARRAY);
  EXPECT_EQ(Show(sub), "[6, 7]");
}

TEST_F(ArrayModuleTest, SearchingFollowsTheStorage) {
  Value floats = Typed(4, {1.0, 2.5});
  Value ints = Typed(8, {3, 4});
  Value plain = Arr({I(1), S("x")});
  // The kind has to match as well as the value: 1 is not found among floats that hold 1.0, nor 4.0
  // among ints, nor 1.0 in a plain array holding int 1. BinarySearch differs here, as it accepts
  // an int on a float array. A nil array counts as one without elements.
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"Contains", {floats, I(1)}, "false"},
      {"Contains", {floats, F(2.5)}, "true"},
      {"Contains", {floats, F(std::nan(""))}, "false"},
      {"IndexOf", {ints, I(4)}, "1"},
      {"IndexOf", {ints, F(4.0)}, "-1"},
      {"IndexOf", {plain, F(1.0)}, "-1"},
      {"IndexOf", {plain, S("x")}, "1"},
      {"Contains", {NilValue(), I(1)}, "false"},
      {"IndexOf", {NilValue(), I(1)}, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.entry, c.args), c.want) << c.entry << " " << c.want;
}

TEST_F(ArrayModuleTest, CopyingAndShaping) {
  Value a = Arr({I(1), I(2)});
  Value b = Arr({S("x")});
  Value i1 = Typed(8, {1, 2}), i2 = Typed(8, {3});
  Value joined = Call(kArray, "Concat", {i1, i2});
  // Two int arrays join into an int array. With nil on one side the result is a copy of the other
  // side's elements.
  EXPECT_EQ(AsObject(joined)->type, TYPE_INT_ARRAY);
  EXPECT_EQ(Show(joined), "[1, 2, 3]");
  EXPECT_EQ(Run("Concat", {a, b}), "[1, 2, \"x\"]");
  EXPECT_EQ(Run("Concat", {NilValue(), b}), "[\"x\"]");
  // Only one level is removed: the inner [2] stays an array.
  EXPECT_EQ(Run("Flatten", {Arr({Arr({I(1), Arr({I(2)})}), I(3)})}), "[1, [2], 3]");
  // The shorter array sets the length, so "r" has no partner and is dropped.
  EXPECT_EQ(Run("Zip", {a, Arr({S("p"), S("q"), S("r")})}), "[[1, \"p\"], [2, \"q\"]]");
  EXPECT_EQ(Run("Reverse", {Arr({I(1), I(2), I(3)})}), "[3, 2, 1]");
  EXPECT_EQ(Run("Reverse", {Typed(4, {1.5, 2.5})}), "[2.5, 1.5]");
  EXPECT_EQ(Run("Reverse", {NilValue()}), "nil");
}

TEST_F(ArrayModuleTest, FillClearAverage) {
  // The range holds what follows the value in the call: nothing, a start, or a start and an end. A
  // negative start counts from the end, so -2 on four items fills slots 2 and 3. The end is
  // exclusive, so 1 to 3 fills slots 1 and 2.
  const struct {
    std::vector<int64_t> range;
    const char* want;
  } fills[] = {
      {{}, "[0, 0, 0, 0]"},
      {{-2}, "[1, 1, 0, 0]"},
      {{3, 1}, "[1, 1, 1, 1]"},  // an empty range changes nothing
      {{1, 3}, "[1, 0, 0, 1]"},
  };
  for (const auto& c : fills) {
    // Fill works in place, so each row needs a fresh array of ones.
    Value a = Arr({I(1), I(1), I(1), I(1)});
    std::vector<Value> args = {a, I(0)};
    for (int64_t r : c.range) args.push_back(I(r));
    EXPECT_EQ(Run("Fill", args), c.want);
  }
  Value ints = Typed(8, {1, 2});
  EXPECT_EQ(Run("Fill", {ints, F(1.5)}), "nil");
  EXPECT_EQ(Code(), ERR_TYPE_MISMATCH);
  // Each slot gets its own copy of a boxed number.
  Value big = Keep(MakeInt(int64_t(1) << 62));
  Value boxes = Arr({NilValue(), NilValue()});
  Call(kArray, "Fill", {boxes, big});
  // This compares the Values themselves, not the numbers: both slots hold 2^62, and unequal Values
  // mean two separate boxes.
  EXPECT_NE(ArrayValues(AsObject(boxes))[0], ArrayValues(AsObject(boxes))[1]);
  EXPECT_EQ(Run("Average", {Arr({I(1), I(2)})}), "1.5");
  // One element that is not a number makes the whole average nil, and so does an empty array,
  // where there is no count to divide by.
  EXPECT_EQ(Run("Average", {Arr({I(1), S("x")})}), "nil");
  EXPECT_EQ(Run("Average", {Arr({})}), "nil");
  EXPECT_EQ(Run("Average", {Typed(4, {1.0, 2.0, 4.5})}), "2.5");
  Value cleared = Arr({S("a"), S("b")});
  EXPECT_EQ(Run("Clear", {cleared}), "true");
  EXPECT_EQ(Show(cleared), "[]");
  // Clearing nil counts as success, unlike Reverse, which gives nil for it.
  EXPECT_EQ(Run("Clear", {NilValue()}), "true");
}

TEST_F(ArrayModuleTest, ElementKindPredicates) {
  // An empty array passes both tests whatever its storage, so an empty int array is also "all
  // float". A boxed int such as 2^61 still counts as an int. Nil fails both, although elsewhere it
  // often acts as an empty array.
  const struct {
    Value array;
    const char* all_int;
    const char* all_float;
  } cases[] = {
      {Typed(8, {1}), "true", "false"},
      {Typed(8, {}), "true", "true"},
      {Typed(4, {}), "true", "true"},
      {Typed(4, {1.5}), "false", "true"},
      {Arr({I(1), Keep(MakeInt(int64_t(1) << 61))}), "true", "false"},
      {Arr({}), "true", "true"},
      {Arr({F(1.0), I(1)}), "false", "false"},
      {NilValue(), "false", "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run("IsAllInt", {c.array}), c.all_int) << Show(c.array);
    EXPECT_EQ(Run("IsAllFloat", {c.array}), c.all_float) << Show(c.array);
  }
}

}  // namespace
}  // namespace kestro::test
