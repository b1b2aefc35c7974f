// Array ordering and searching: the default order across kinds (NaN, -0.0,
// ints against floats, string prefixes, containers), the merge sort's call
// counts, stability and exact orders under strict and non-strict
// predicates, default sorts of each storage, a nesting error in the middle
// of a sort, and BinarySearch / SortedInsert over duplicates and kinds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/object.h"
#include "lib/data/array_fixture.h"
#include "lib/data/array_sort_order.h"

namespace kestro::test {
namespace {

class ArraySortTest : public ArrayVmTest {};

TEST_F(ArraySortTest, DefaultOrderAcrossKinds) {
  const double nan = std::nan("");
  // A result of 0 means a tie in the order, not equality: "a" and "a" followed by a NUL and z tie
  // here, though Distinct keeps such strings apart. An int meeting a float is converted to double,
  // so 2^53 + 1 becomes 2^53 and ties with that float.
  const struct {
    Value a, b;
    int want;
    const char* what;
  } cases[] = {
      {NilValue(), VALUE_FALSE, -1, "nil first"},
      {VALUE_FALSE, VALUE_TRUE, -1, "false before true"},
      {VALUE_TRUE, I(-5), -1, "bools before numbers"},
      {I(1), F(1.5), -1, "int against float by value"},
      {F(2.0), I(2), 0, "2.0 and 2 tie"},
      {I((int64_t(1) << 53) + 1), F(9007199254740992.0), 0, "int converted to double"},
      {I(int64_t(1) << 61), I(3), 1, "boxed ints by value"},
      {F(nan), I(1), 1, "NaN after ints"},
      {F(1e300), F(nan), -1, "NaN after floats"},
      {F(nan), F(nan), 0, "NaNs tie"},
      {F(-0.0), F(0.0), 0, "signed zeros tie"},
      {F(1e9), MakeChar('a'), -1, "numbers before chars"},
      {MakeChar('a'), MakeChar('b'), -1, "chars by code"},
      {MakeChar(0x10FFFF), S(""), -1, "chars before strings"},
      {S("ab"), S("abc"), -1, "a prefix first"},
      {S("b"), S("abc"), 1, "bytes, not length"},
      {S("\xff"), S("a"), 1, "unsigned bytes"},
      {S(std::string("a\0z", 3)), S("a"), 0, "up to the first NUL"},
      {S("zzz"), Arr({}), -1, "strings before containers"},
      {Arr({I(1)}), Arr({I(1), I(2)}), -1, "arrays by elements, then length"},
      {Arr({I(2)}), Arr({I(1), I(5)}), 1, "arrays by their first difference"},
      {Keep(NewObject()), Keep(NewObject()), 0, "distinct objects tie"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareValuesForSort(c.a, c.b), c.want) << c.what;
    // Swapping the operands must flip the sign exactly, since a merge may meet a pair in either
    // order. The results are exactly -1, 0 and 1, not just negative or positive.
    EXPECT_EQ(CompareValuesForSort(c.b, c.a), -c.want) << c.what << " (swapped)";
  }
  EXPECT_EQ(Code(), -1);
}

TEST_F(ArraySortTest, DefaultSortsOfEachStorage) {
  EXPECT_EQ(Run("Sort", {Arr({I(3), S("a"), F(1.5), NilValue(), VALUE_TRUE, MakeChar('c')})}),
            "[nil, true, 1.5, 3, '99', \"a\"]");
  // Both ends of the int64 range are present, where comparing by subtraction would overflow.
  EXPECT_EQ(Run("Sort", {Ints({5, INT64_MIN, 0, INT64_MAX, -1})}),
            "[-9223372036854775808, -1, 0, 5, 9223372036854775807]");
  Value floats = Floats({0.0, std::nan(""), -0.0, -1, INFINITY});
  EXPECT_EQ(Run("Sort", {floats}), "[-1, 0, 0, inf, nan]");
  EXPECT_FALSE(std::signbit(ArrayFloats(AsObject(floats))[1])) << "stable: 0.0 stays before -0.0";
  EXPECT_TRUE(std::signbit(ArrayFloats(AsObject(floats))[2]));
  EXPECT_EQ(Run("Sort", {Arr({})}), "[]");
  // Sorting nil gives nil without raising an error.
  EXPECT_EQ(Run("Sort", {NilValue()}), "nil");
  EXPECT_EQ(Code(), -1);
  // Distinct objects compare equal: across insertion blocks and merges they
  // keep their order, after every number.
  std::vector<Value> objects;
  Value mixed = Arr({});
  for (int k = 0; k < 100; k++) {
    objects.push_back(Keep(NewObject()));
    ArrayAppend(mixed, objects.back(), 1);
    // The numbers run down from 100 to 1, so they must be fully reversed while the objects between
    // them keep their order.
    ArrayAppend(mixed, MakeInt(100 - k), 1);
  }
  Call("Sort", {mixed});
  for (int k = 0; k < 100; k++) {
    // Ints this small are not boxed, so comparing the Values compares the numbers.
    ASSERT_EQ(ArrayValues(AsObject(mixed))[k], MakeInt(k + 1));
    ASSERT_EQ(ArrayValues(AsObject(mixed))[100 + k], objects[k]) << k;
  }
}

// A predicate over (key, id) pairs that counts its calls.
struct CountingOrder {
  bool strict;
  // This is read after the sort, so MergeSortItems has to call the caller's own object; calls made
  // on a copy would leave it at 0.
  int calls = 0;
  bool operator()(const std::pair<int, int>& a, const std::pair<int, int>& b) {
    calls++;
    // On equal keys <= answers that a may stay in front, and < answers that it may not. That
    // answer alone decides whether ties keep their order.
    return strict ? a.first < b.first : a.first <= b.first;
  }
};

// The second half of each pair is its input position, so this list shows where each item came
// from.
std::vector<int> Ids(const std::vector<std::pair<int, int>>& items) {
  std::vector<int> ids;
  for (const auto& p : items) ids.push_back(p.second);
  return ids;
}

TEST_F(ArraySortTest, MergeSortCallsStabilityAndExactOrders) {
  const uint32_t n = 1000;
  std::vector<std::pair<int, int>> items(n), scratch(n);
  for (uint32_t i = 0; i < n; i++) items[i] = {int(i), int(i)};
  CountingOrder sorted_order{false};
  MergeSortItems(items.data(), n, scratch.data(), sorted_order);
  // Joining 1000 single items into one run takes 999 joins, so 999 calls leave exactly one for
  // each.
  EXPECT_EQ(sorted_order.calls, int(n - 1)) << "one call per pair of runs on sorted input";

  // Equal keys: <= keeps the input order, < puts the right run's equal
  // elements first at every merge.
  const struct {
    bool strict;
    std::vector<int> want;
  } orders[] = {{false, {0, 1, 2, 3, 4}}, {true, {4, 3, 2, 1, 0}}};
  for (const auto& o : orders) {
    std::vector<std::pair<int, int>> equal = {{7, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 4}}, s(5);
    CountingOrder order{o.strict};
    MergeSortItems(equal.data(), 5, s.data(), order);
    EXPECT_EQ(Ids(equal), o.want) << (o.strict ? "<" : "<=");
  }

  // Stability among many ties.
  std::mt19937 rng(7);
  // Ten keys over 1000 items give about a hundred ties per key. The id is the input position, so
  // ids must rise within each key for the sort to be stable.
  for (uint32_t i = 0; i < n; i++) items[i] = {int(rng() % 10), int(i)};
  CountingOrder stable{false};
  MergeSortItems(items.data(), n, scratch.data(), stable);
  for (uint32_t i = 1; i < n; i++) {
    ASSERT_LE(items[i - 1].first, items[i].first);
    if (items[i - 1].first == items[i].first) {
      ASSERT_LT(items[i - 1].second, items[i].second);
    }
  }
}

TEST_F(ArraySortTest, ARandomPredicateLeavesAPermutation) {
  const uint32_t n = 10000;
  std::vector<std::pair<int, int>> items(n), scratch(n);
  for (uint32_t i = 0; i < n; i++) items[i] = {0, int(i)};
  std::mt19937 rng(11);
  // The answers follow no order at all and may contradict each other. std::sort has undefined
  // behaviour with such a predicate; the merge sort must still end and keep all items.
  auto coin = [&](const std::pair<int, int>&, const std::pair<int, int>&) { return (rng() & 1) != 0; };
  MergeSortItems(items.data(), n, scratch.data(), coin);
  std::vector<int> ids = Ids(items);
  std::sort(ids.begin(), ids.end());
  for (uint32_t i = 0; i < n; i++) ASSERT_EQ(ids[i], int(i));
}

// Arrays nested beyond the comparison limit make the order raise: the sort
// ends with nil, and the array still holds each element once.
TEST_F(ArraySortTest, ANestingErrorEndsTheSortWithAPermutation) {
  // Wraps a one-item array in MAX_COMPARE_DEPTH + 10 further arrays. The two values built from it
  // differ only in the leaf, so comparing them has to go below the limit and raises.
  auto deep = [&](int64_t leaf) {
    Value v = Arr({I(leaf)});
    for (int k = 0; k < MAX_COMPARE_DEPTH + 10; k++) v = Arr({v});
    return v;
  };
  Value a = deep(1), b = deep(2);
  Value array = Arr({I(9), a, I(3), b, I(1)});
  EXPECT_EQ(Run("Sort", {array}), "nil");
  EXPECT_EQ(Code(), ERR_NESTING);
  // Which order the stopped sort leaves is not fixed, so both lists are sorted by raw Value and
  // compared as sets with repeats. Copying the Values into a vector takes no references, which
  // keeps the count below meaningful.
  std::vector<Value> items(ArrayValues(AsObject(array)), ArrayValues(AsObject(array)) + 5);
  std::sort(items.begin(), items.end());
  std::vector<Value> want = {I(9), a, I(3), b, I(1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(items, want);
  // The two references are the fixture's and the array's.
  EXPECT_EQ(AsObject(a)->ref_count, 2u) << "no reference gained or lost";
}

TEST_F(ArraySortTest, BinarySearchAndSortedInsert) {
  Value dups = Arr({I(1), I(2), I(2), I(2), I(3)});
  // BinarySearch returns the first of equal elements, so 2 in [1, 2, 2, 2, 3] is at 1. A miss
  // gives -(insertion point) - 1: 4 in [1, 3, 5] belongs at 2 and gives -3, and 9 behind five
  // items gives -6. SortedInsert places its value behind the equal ones, so 2 goes into [1, 2, 2,
  // 3] at 3.
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* want;
    // The code is needed beside the text because a nil result may or may not come with an error. A
    // kind that the storage cannot take is refused even when the array is empty; an int on float
    // storage is converted. BinarySearch and SortedInsert raise different codes for this.
    int32_t code;
  } cases[] = {
      {"BinarySearch", {Arr({I(1), I(3), I(5)}), I(4)}, "-3", -1},
      {"BinarySearch", {Arr({I(1), I(3), I(5)}), I(5)}, "2", -1},
      {"BinarySearch", {Arr({}), I(1)}, "-1", -1},
      {"BinarySearch", {NilValue(), I(1)}, "-1", -1},
      {"BinarySearch", {dups, I(2)}, "1", -1},
      {"BinarySearch", {dups, F(2.0)}, "1", -1},
      {"BinarySearch", {dups, I(0)}, "-1", -1},
      {"BinarySearch", {dups, I(9)}, "-6", -1},
      {"BinarySearch", {Ints({1, 3, 3, 5}), I(3)}, "1", -1},
      {"BinarySearch", {Ints({1, 3, 5}), S("3")}, "nil", ERR_INVALID_ARGUMENTS},
      {"BinarySearch", {Ints({}), F(1.0)}, "nil", ERR_INVALID_ARGUMENTS},
      {"BinarySearch", {Floats({1, 2.5, 4}), F(2.5)}, "1", -1},
      {"BinarySearch", {Floats({1, 2, 4}), I(2)}, "1", -1},
      {"BinarySearch", {Floats({1, std::nan("")}), F(std::nan(""))}, "-1", -1},  // NaN is never found
      {"BinarySearch", {Floats({1}), S("1")}, "nil", ERR_INVALID_ARGUMENTS},
      {"SortedInsert", {Arr({I(1), I(2), I(2), I(3)}), I(2)}, "3", -1},
      {"SortedInsert", {Arr({}), S("x")}, "0", -1},
      {"SortedInsert", {Ints({1, 2, 2, 3}), I(2)}, "3", -1},
      {"SortedInsert", {Ints({1, 2}), F(1.5)}, "nil", ERR_TYPE_MISMATCH},
      {"SortedInsert", {Floats({1, 2, 2}), I(2)}, "3", -1},
      {"SortedInsert", {Floats({1}), S("2")}, "nil", ERR_TYPE_MISMATCH},
      {"SortedInsert", {Call("Create", {I(1), I(16)}), I(2)}, "nil", ERR_TYPE_MISMATCH},
      {"SortedInsert", {NilValue(), I(1)}, "nil", ERR_TYPE_MISMATCH},
      {"SortedInsert", {NilValue(), NilValue()}, "nil", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.entry, c.args), c.want) << c.entry << " " << ShowValue(c.args[0]) << " " << ShowValue(c.args[1]);
    EXPECT_EQ(Code(), c.code) << c.entry << " " << ShowValue(c.args[0]);
  }
  Value a = Arr({I(1), I(2), I(2), I(3)});
  Value two = I(2);
  Call("SortedInsert", {a, two});
  EXPECT_EQ(ShowValue(a), "[1, 2, 2, 2, 3]");
  // Inserting into the middle must shift the raw ints and keep the int storage, not turn the array
  // into a plain one.
  Value ints = Ints({1, 5});
  Call("SortedInsert", {ints, I(3)});
  EXPECT_EQ(ShowValue(ints), "[1, 3, 5]");
  EXPECT_EQ(AsObject(ints)->type, TYPE_INT_ARRAY);
}

}  // namespace
}  // namespace kestro::test
