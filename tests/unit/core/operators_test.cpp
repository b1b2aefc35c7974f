// The binary operators: wrapping integer arithmetic with the INT64_MIN / -1
// cases, powers and masked shifts, division and modulo by zero, mixed
// kinds through doubles, char, string, array and object addition, the two
// operator error messages, the reuse of a dying float operand, and one
// matrix of kinds x operators giving each result or error code.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container_fixture.h"
#include "core/array.h"
#include "core/class.h"
#include "core/compare.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/operators.h"
#include "core/print.h"
#include "core/string.h"
#include "kestro.h"

namespace kestro {
namespace {

using test::ContainerTest;

// Runs the binary operators through BinaryOp and BinaryOpEx and checks the result words, the
// pending error codes, the log lines and the reference counts. Much of it is table driven: a row
// names two operands and an operator, and one loop evaluates the row and compares. Operands and
// results pass through Own, which records one reference each in owned_ for TearDown to release.
// The reuse test instead releases by hand where the counts themselves are under test. An error
// stays pending until TakePendingCode fetches it, so tests that provoke one take it before the
// next check.
class OperatorsTest : public ContainerTest {
 protected:
  // The recorded references go before the base class tears down, so nothing held in owned_
  // outlives the fixture's own teardown. The reverse order would release cells after the base had
  // finished its work.
  void TearDown() override {
    for (Value v : owned_) ReleaseValue(v);
    ContainerTest::TearDown();
  }
  // Takes over one reference and returns the same word, so it can wrap an operand inside a call. A
  // value must be given once per reference held: owning it twice with one reference would release
  // it twice. Small integers and nil pass through here too, so ReleaseValue has to accept words
  // that are not heap cells.
  Value Own(Value v) {
    owned_.push_back(v);
    return v;
  }
  Value Int(int64_t n) { return Own(MakeInt(n)); }
  // Each call makes a separate cell whose single reference sits in owned_. With its mask bit set,
  // BinaryOpEx may therefore write a result into it; the result then carries a reference of its
  // own, and the one in owned_ still has to be released.
  Value Flt(double d) { return Own(MakeFloat(d)); }
  Value Str(const char* s) { return Own(MakeStringCopy(s)); }
  // Builds a general array by appending, and owns only the finished array. The callers here pass
  // small integers or an empty list, so no item has a reference count to balance; before passing
  // heap items, check what the last argument of ArrayAppend does with their references.
  Value Arr(std::initializer_list<Value> items) {
    Value a = NewArray(0);
    for (Value v : items) ArrayAppend(a, v, 1);
    return Own(a);
  }
  // Makes an int array of the full length first and then writes the raw 64-bit numbers straight
  // into its storage, with no Value made per item. The index advances once per item, so it stays
  // below the length given to NewIntArray.
  Value Ints(std::initializer_list<int64_t> items) {
    Value a = NewIntArray(static_cast<uint32_t>(items.size()));
    uint32_t i = 0;
    for (int64_t n : items) ArrayInts(AsObject(a))[i++] = n;
    return Own(a);
  }
  // Copies by the stored length and not up to a terminator, so a NUL inside the text survives the
  // comparison. A googletest ASSERT cannot be used in a function that returns a value, hence the
  // EXPECT followed by an explicit return before the cell is read as a string.
  std::string Text(Value s) {
    EXPECT_TRUE(IsString(s));
    if (!IsString(s)) return "<not a string>";
    return std::string(StringText(AsObject(s)), AsObject(s)->length);
  }
  // One entry stands for one reference to be released, whether the word is an operand or a result.
  std::vector<Value> owned_;
};

// Results are taken modulo 2^64: 2^62 * 4 gives 0, and INT64_MIN / -1, whose true value 2^63 does
// not fit, gives INT64_MIN. Division truncates towards zero, so -7 / 2 is -3 and -7 % 2 is -1.
// Shift counts use their low six bits: 65 acts as 1, so 1 << 65 is 2. A negative exponent gives 0
// for base 2, while 1 stays 1 and -1 follows the exponent's parity.
TEST_F(OperatorsTest, IntegerArithmeticWrapsAndNeverTraps) {
  struct Case {
    int64_t x, y;
    int32_t op;
    int64_t expected;
  } cases[] = {
      {2, 3, ARITH_ADD, 5},
      {2, 3, ARITH_SUB, -1},
      {-4, 3, ARITH_MUL, -12},
      {int64_t(1) << 62, 4, ARITH_MUL, 0},
      {INT64_MAX, 1, ARITH_ADD, INT64_MIN},
      {INT64_MIN, 1, ARITH_SUB, INT64_MAX},
      {SMALL_INT_MAX, SMALL_INT_MAX, ARITH_ADD, 2 * SMALL_INT_MAX},
      {7, -2, ARITH_DIV, -3},
      {-7, 2, ARITH_DIV, -3},
      {INT64_MIN, -1, ARITH_DIV, INT64_MIN},
      {INT64_MIN, 1, ARITH_DIV, INT64_MIN},
      {-7, 2, ARITH_MOD, -1},
      {7, -2, ARITH_MOD, 1},
      {INT64_MIN, -1, ARITH_MOD, 0},
      {INT64_MIN, 3, ARITH_MOD, -2},
      {2, 10, ARITH_POW, 1024},
      {2, -1, ARITH_POW, 0},
      {1, -5, ARITH_POW, 1},
      {-1, -3, ARITH_POW, -1},
      {-1, -4, ARITH_POW, 1},
      {0, 0, ARITH_POW, 1},
      {-3, 3, ARITH_POW, -27},
      {2, 64, ARITH_POW, 0},
      {3, 41, ARITH_POW, -420491770248316829},  // 3^41 mod 2^64
      {0xF0, 0x3C, ARITH_AND, 0x30},
      {0xF0, 0x0F, ARITH_OR, 0xFF},
      {0xFF, 0x0F, ARITH_XOR, 0xF0},
      {1, 65, ARITH_SHL, 2},
      {1, 63, ARITH_SHL, INT64_MIN},
      {-8, 1, ARITH_SHR, -4},
      {-8, 65, ARITH_SHR, -4},
      {-8, 60, ARITH_USHR, 15},
      {INT64_MIN, 63, ARITH_USHR, 1},
  };
  for (const Case& c : cases) {
    // The operands are owned as they are made because values such as INT64_MIN come as boxed cells
    // and need a release; for small ones the release does nothing.
    Value r = BinaryOp(Own(MakeInt(c.x)), Own(MakeInt(c.y)), c.op);
    Own(r);
    EXPECT_TRUE(IsInt(r)) << c.x << " " << OperatorSymbol(c.op) << " " << c.y;
    EXPECT_EQ(ValueToInt(r), c.expected) << c.x << " " << OperatorSymbol(c.op) << " " << c.y;
    // Checked in both directions: 2 * SMALL_INT_MAX comes from two immediate operands but must be
    // boxed, while INT64_MIN % -1 starts from a boxed operand and must come back as an immediate
    // 0. Code that compares integer words directly depends on this.
    EXPECT_EQ(IsSmallInt(r), FitsSmallInt(c.expected)) << "results are immediate when they fit";
  }
  EXPECT_FALSE(HasPendingError());
}

// The zero test covers what the divisor converts to: false counts as integer 0, and -0.0 compares
// equal to 0.0. Float division raises as well, where plain IEEE arithmetic would give an infinity
// or a NaN.
TEST_F(OperatorsTest, DivisionAndModuloByZeroRaise) {
  struct Case {
    const char* what;
    Value a, b;
    int32_t op;
    int32_t code;
  } cases[] = {
      {"7 / 0", Int(7), Int(0), ARITH_DIV, ERR_DIV_BY_ZERO},
      {"7 % 0", Int(7), Int(0), ARITH_MOD, ERR_MOD_BY_ZERO},
      {"'a' / false", MakeChar('a'), VALUE_FALSE, ARITH_DIV, ERR_DIV_BY_ZERO},
      {"7.0 / 0.0", Flt(7.0), Flt(0.0), ARITH_DIV, ERR_DIV_BY_ZERO},
      {"7.0 / -0.0", Flt(7.0), Flt(-0.0), ARITH_DIV, ERR_DIV_BY_ZERO},
      {"7.0 % 0.0", Flt(7.0), Flt(0.0), ARITH_MOD, ERR_MOD_BY_ZERO},
      {"7 / 0.0", Int(7), Flt(0.0), ARITH_DIV, ERR_DIV_BY_ZERO},
      {"7.5 % 0", Flt(7.5), Int(0), ARITH_MOD, ERR_MOD_BY_ZERO},
  };
  for (const Case& c : cases) {
    // Mask 0 forbids reuse of the operands and mask 3 allows it for both. The raise must be the
    // same either way, and it must leave the operands' references alone, since TearDown still
    // releases them.
    for (uint32_t mask : {0u, 3u}) {
      EXPECT_EQ(BinaryOpEx(c.a, c.b, c.op, mask), NilValue()) << c.what;
      // Taking the code also clears the pending error; left in place, it could be mistaken for the
      // outcome of the next evaluation.
      EXPECT_EQ(TakePendingCode(), c.code) << c.what;
    }
  }
}

// One float operand is enough to move the whole operation to doubles: true + 1.5 is 1.0 + 1.5 =
// 2.5. The float remainder takes the sign of the left operand, so -7.5 % 2.0 is -1.5 and not 0.5.
TEST_F(OperatorsTest, MixedNumbersGoThroughDoubles) {
  struct Case {
    const char* what;
    Value a, b;
    int32_t op;
    double expected;
  } cases[] = {
      {"true + 1.5", VALUE_TRUE, Flt(1.5), ARITH_ADD, 2.5},
      {"1 + 2.5", Int(1), Flt(2.5), ARITH_ADD, 3.5},
      {"7.5 % 2", Flt(7.5), Int(2), ARITH_MOD, 1.5},
      {"-7.5 % 2.0 keeps the sign", Flt(-7.5), Flt(2.0), ARITH_MOD, -1.5},
      {"2 ^^ 0.5", Int(2), Flt(0.5), ARITH_POW, std::sqrt(2.0)},
      {"1.0 / 4", Flt(1.0), Int(4), ARITH_DIV, 0.25},
      {"0.1 * 3", Flt(0.1), Int(3), ARITH_MUL, 0.1 * 3.0},
  };
  for (const Case& c : cases) {
    Value r = Own(BinaryOp(c.a, c.b, c.op));
    // An ASSERT, because the next line reads the cell as a float and would misread any other kind.
    ASSERT_TRUE(IsFloat(r)) << c.what;
    // Exact equality works because the expected values are the same double operations: 0.1 * 3 is
    // compared with 0.1 * 3.0 and not with the literal 0.3, which is a different double.
    EXPECT_EQ(FloatOf(AsObject(r)), c.expected) << c.what;
  }
  // Int-like pairs stay integers.
  Value r = Own(BinaryOp(MakeChar('a'), Int(1), ARITH_ADD));
  // Compares words, not numbers, which holds because 98 fits an immediate integer. The char counts
  // as its code point, 97 + 1; only a char plus another char joins into text.
  EXPECT_EQ(r, MakeInt(98));
  EXPECT_EQ(Own(BinaryOp(VALUE_TRUE, VALUE_TRUE, ARITH_ADD)), MakeInt(2));
}

// Addition turns into joining text when both sides are chars, when either is a string, and for
// pairs with no numeric sum such as nil + nil or object + int. Chars are written as UTF-8, so 0xE9
// becomes the two bytes C3 A9, and a surrogate, which has no UTF-8 form, contributes nothing.
// Containers appear as a fixed tag such as [array], not by their contents.
TEST_F(OperatorsTest, AdditionOfCharsAndStrings) {
  struct Case {
    const char* what;
    Value a, b;
    std::string expected;
  } cases[] = {
      {"'a' + 'b'", MakeChar('a'), MakeChar('b'), "ab"},
      {"two-byte and four-byte chars", MakeChar(0xE9), MakeChar(0x1F600), "\xC3\xA9\xF0\x9F\x98\x80"},
      {"a surrogate adds nothing", MakeChar('a'), MakeChar(0xD800), "a"},
      {"string + int", Str("x"), Int(5), "x5"},
      {"int + string", Int(-12), Str("x"), "-12x"},
      {"string + nil", Str("x"), NilValue(), "xnull"},
      {"string + array", Str("x"), Arr({}), "x[array]"},
      {"string + float", Str("x"), Flt(2.5), "x2.5"},
      {"string + integral float", Str("x"), Flt(3.0), "x3"},
      {"string + char", Str("x"), MakeChar('y'), "xy"},
      {"string + bool", Str("x"), VALUE_TRUE, "xtrue"},
      {"object + int", Own(NewObject()), Int(1), "[object]1"},
      {"nil + nil", NilValue(), NilValue(), "nullnull"},
      {"boxed int + string", Own(MakeInt(INT64_MIN)), Str("!"), "-9223372036854775808!"},
      {"string + string", Str("a text longer than seven"), Str(" and more"), "a text longer than seven and more"},
      {"embedded NUL kept", Own(MakeStringLen("a\0b", 3, 0)), Str("c"), std::string("a\0bc", 4)},
  };
  for (const Case& c : cases) {
    Value r = Own(BinaryOp(c.a, c.b, ARITH_ADD));
    // The expected text is a std::string and not a C string so that the row with an embedded NUL
    // is compared over its full four bytes.
    EXPECT_EQ(Text(r), c.expected) << c.what;
  }
  EXPECT_FALSE(HasPendingError());
}

// The joined string must hash like the whole text "key7". A hash carried over from the left
// operand "key" would make map lookups miss, even though the characters were right.
TEST_F(OperatorsTest, ConcatenatedStringsCompareByTheirText) {
  Value r = Own(BinaryOp(Str("key"), Int(7), ARITH_ADD));
  EXPECT_EQ(StringHashOf(AsObject(r)), HashName("key7"));
  EXPECT_EQ(CompareValues(r, Str("key7"), CMP_EQ), 1);
}

TEST_F(OperatorsTest, ArrayAdditionCopiesTheLeftOperand) {
  Value one = Arr({Int(1)});
  Value r = Own(BinaryOp(one, Arr({Int(2), Int(3)}), ARITH_ADD));
  // The right operand's items follow the copied left ones, giving [1, 2, 3]. The later sums in
  // this test use the same left array again and so depend on it still being [1].
  EXPECT_EQ(ValuesEqual(r, Arr({Int(1), Int(2), Int(3)})), 1);
  EXPECT_EQ(AsObject(one)->length, 1u) << "the left operand is never changed";
  Value typed = Own(BinaryOp(one, Ints({2, 3}), ARITH_ADD));
  EXPECT_EQ(ValuesEqual(typed, Arr({Int(1), Int(2), Int(3)})), 1) << "typed items appended as ints";
  Value nested = Arr({Int(9)});
  // Spreading [9] after [1] gives two items, as nesting would too; it is the [1, 2, 3] check above
  // that tells the two apart, since nesting there would leave only two items.
  Value single = Own(BinaryOp(one, nested, ARITH_ADD));
  EXPECT_EQ(AsObject(single)->length, 2u) << "an array operand is spread, not nested";
  Value obj = Own(NewObject());
  Value with_obj = Own(BinaryOp(one, obj, ARITH_ADD));
  ASSERT_EQ(AsObject(with_obj)->length, 2u);
  EXPECT_EQ(ArrayValues(AsObject(with_obj))[1], obj) << "a non-array is appended itself";
  // One reference is the test's own and the other belongs to the new array, so releasing either
  // one leaves the object alive for the other.
  EXPECT_EQ(AsObject(obj)->ref_count, 2u);
  // With the same array on both sides, only the copy may grow. Appending to the array being read
  // would keep extending the items still to be read.
  Value self = Own(BinaryOp(one, one, ARITH_ADD));
  EXPECT_EQ(ValuesEqual(self, Arr({Int(1), Int(1)})), 1);
  // An int array refuses a string: the copy comes back as far as it got.
  Value refused = Own(BinaryOp(Ints({1}), Str("s"), ARITH_ADD));
  // Here a real value comes back although an error is pending, unlike the refusals elsewhere in
  // these tests, which return nil. A caller must therefore check the pending error and not just
  // the result. The length 1 is the copied left operand with nothing added.
  EXPECT_EQ(AsObject(refused)->length, 1u);
  EXPECT_EQ(TakePendingCode(), ERR_TYPE_MISMATCH);
}

// The right operand wins where both have a key: y is 2 on the left and 20 on the right, so the
// result holds 20, and its three entries are x, y and z. The left object must keep y as 2 and its
// count of two, which shows that the merge went into a separate map.
TEST_F(OperatorsTest, ObjectAdditionMergesIntoACopy) {
  Value a = Own(NewObject());
  MemberSetByValueKey(a, MakeStringCopy("x"), MakeInt(1));
  MemberSetByValueKey(a, MakeStringCopy("y"), MakeInt(2));
  Value b = Own(NewObject());
  MemberSetByValueKey(b, MakeStringCopy("y"), MakeInt(20));
  MemberSetByValueKey(b, MakeStringCopy("z"), MakeInt(30));
  Value r = Own(BinaryOp(a, b, ARITH_ADD));
  ASSERT_TRUE(IsObject(r));
  EXPECT_NE(r, a);
  EXPECT_EQ(MapCount(ObjectMapOf(r)), 3u);
  EXPECT_EQ(MapGet(ObjectMapOf(r), HashName("x")), MakeInt(1));
  EXPECT_EQ(MapGet(ObjectMapOf(r), HashName("y")), MakeInt(20));
  EXPECT_EQ(MapGet(ObjectMapOf(r), HashName("z")), MakeInt(30));
  EXPECT_EQ(MapGet(ObjectMapOf(a), HashName("y")), MakeInt(2)) << "a is unchanged";
  EXPECT_EQ(MapCount(ObjectMapOf(a)), 2u);
}

// Kept at namespace scope because the log handler is a plain function and the test passes it no
// user pointer. Each line is stored as a std::string copy, so it does not depend on how long the
// handler's argument lives.
std::vector<std::string> g_log_lines;
void CaptureLog(int, const char* line, void*) { g_log_lines.push_back(line); }

// Two wordings are expected: the bit and shift operators ask for integer operands, while the
// others name the pair of kinds they do not support. Operator 12 is one past the twelve that the
// matrix below covers, so it has no symbol and is shown as '?', even with two integers that would
// suit any real operator.
TEST_F(OperatorsTest, UnsupportedOperandsRaiseWithTheirTypes) {
  struct Case {
    Value a, b;
    int32_t op;
    const char* message;
  } cases[] = {
      {Str("s"), Int(1), ARITH_AND, "Operator '&' requires integer operands (got string and int)"},
      {Flt(1.5), Int(1), ARITH_USHR, "Operator '>>>' requires integer operands (got float and int)"},
      {NilValue(), VALUE_TRUE, ARITH_SHL, "Operator '<<' requires integer operands (got nil and bool)"},
      {Str("s"), Int(1), ARITH_SUB, "Operator '-' is not supported between string and int"},
      {Arr({}), Arr({}), ARITH_MUL, "Operator '*' is not supported between array and array"},
      {Own(NewObject()), Int(2), ARITH_POW, "Operator '^^' is not supported between object and int"},
      {Int(1), Int(2), 12, "Operator '?' is not supported between int and int"},
  };
  const bool quiet = QuietDiagnostics;
  QuietDiagnostics = false;
  KestroSetLogHandler(CaptureLog, nullptr);
  for (const Case& c : cases) {
    // Emptied for each row so that the count below covers this raise alone.
    g_log_lines.clear();
    EXPECT_EQ(BinaryOp(c.a, c.b, c.op), NilValue()) << c.message;
    EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS) << c.message;
    // Exactly one line per raise; the next check reads element 0 and needs it to exist.
    ASSERT_EQ(g_log_lines.size(), 1u);
    // Searched for within the line, so text that the logger puts around the message does not
    // matter.
    EXPECT_NE(g_log_lines[0].find(c.message), std::string::npos) << g_log_lines[0];
  }
  KestroSetLogHandler(nullptr, nullptr);
  QuietDiagnostics = quiet;
}

TEST_F(OperatorsTest, AFloatResultReusesADyingOperand) {
  Value a = MakeFloat(1.5);
  Value b = MakeFloat(2.0);
  // Both floats have a count of 1 and both mask bits are set, so either could be reused; the left
  // one is taken first.
  Value r = BinaryOpEx(a, b, ARITH_ADD, 3);
  EXPECT_EQ(r, a);
  // The result holds a reference of its own on top of the caller's, even though both are the same
  // cell. That is why a caller releases its operands in the same way whether or not one was
  // reused.
  EXPECT_EQ(AsObject(a)->ref_count, 2u);
  EXPECT_EQ(FloatOf(AsObject(a)), 3.5);
  ReleaseValue(a);  // the caller's release of the operand
  EXPECT_EQ(AsObject(r)->ref_count, 1u);

  // a shared: b (count 1) is taken under bit 1.
  RetainValue(a);
  // The extra retain puts a at count 2, so writing into it would change a value that someone else
  // still holds. The right operand takes the result instead: 3.5 * 2.0 = 7.0.
  Value r2 = BinaryOpEx(a, b, ARITH_MUL, 3);
  EXPECT_EQ(r2, b);
  EXPECT_EQ(FloatOf(AsObject(b)), 7.0);
  ReleaseValue(b);  // the caller's releases of both operands
  ReleaseValue(a);
  // r is the same cell as a, and r2 the same as b. Each cell stood at 2 after the multiplication,
  // the releases above brought it to 1, and these two drop the last references.
  ReleaseValue(r);
  ReleaseValue(r2);

  // Mask 0, bit 1 only on a shared b, the same word twice, a frozen cell,
  // and int + float reusing the float: fresh cells except the last.
  Value c = MakeFloat(4.0);
  // The count is 1, yet the cell serves as both operands, so it is not treated as free to
  // overwrite. c must still read 4.0 for the sums that follow.
  Value d = Own(BinaryOpEx(c, c, ARITH_ADD, 3));
  EXPECT_NE(d, c);
  EXPECT_EQ(FloatOf(AsObject(d)), 8.0);
  Value e = Own(BinaryOpEx(c, Flt(1.0), ARITH_SUB, 0));
  EXPECT_NE(e, c);
  // Freezing rules out reuse even at count 1 with the mask bit set, so the division makes a new
  // cell and c keeps 4.0.
  AsObject(c)->flags |= HEAP_FROZEN;
  Value f = Own(BinaryOpEx(c, Int(1), ARITH_DIV, 1));
  EXPECT_NE(f, c);
  EXPECT_EQ(FloatOf(AsObject(c)), 4.0);
  // Must come before the next call, which expects c to be reused; a cell still frozen would give a
  // fresh result.
  AsObject(c)->flags &= ~HEAP_FROZEN;
  // The left operand is an integer and has no float cell to offer, so the right one takes the
  // result: 1 to the power 4.0 is 1.0, which overwrites the 4.0. c and g are then one cell with
  // two references, released separately below.
  Value g = BinaryOpEx(Int(1), c, ARITH_POW, 3);
  EXPECT_EQ(g, c);
  EXPECT_EQ(FloatOf(AsObject(c)), 1.0);
  ReleaseValue(c);
  ReleaseValue(g);
  // Calls the helper directly with full permission but no float among the operands, so it has to
  // allocate: a new cell holding 0.5 with a count of 1.
  Value h = Own(MakeFloatReusing(Int(1), Int(2), 3, 0.5));
  ASSERT_TRUE(IsFloat(h));
  EXPECT_EQ(AsObject(h)->ref_count, 1u);
}

// Every operator over pairs of kinds: int, boxed int, char, bool, float,
// string, nil, array, object and instance, each against each, and the
// zero divisors, negative exponents, large shift counts and INT64_MIN cases.
// Each cell is the printed result, or "E" and the code of the raised error.
TEST_F(OperatorsTest, KindsByOperatorsMatrix) {
  // The array, objects and instance are shared by many rows and by both masks, so an operator that
  // changed its operand would show up later: after [1, 7] the next row expects [1,
  // 2305843009213693952], not a list that still contains the 7.
  Value array = Arr({Int(1)});
  Value object = Own(NewObject());
  MemberSetByValueKey(object, MakeStringCopy("k"), MakeInt(1));
  Value other_object = Own(NewObject());
  MemberSetByValueKey(other_object, MakeStringCopy("j"), MakeInt(2));
  Value point = Own(NewClass());
  ClassOf(point)->name = MakeStringCopy("P");
  // The field is added before the instance is made, since the rows that print the instance expect
  // it to hold the value 1.
  ClassMemberSet(point, HashName("x"), MEMBER_FIELD, MakeInt(1), MakeStringCopy("x"));
  Value instance = Own(NewInstance(point));
  ASSERT_TRUE(IsInstance(instance));
  struct Case {
    const char* what;
    Value a, b;
    // The position in the row is the operator's number, so the columns must stay in the order of
    // the ARITH_ values. A new operator needs a new column in every row, because an entry left out
    // would be a null pointer. E1 and E2 are division and modulo by zero; E3 is the code for
    // operands that the operator does not support.
    const char* expected[ARITH_OP_COUNT];  // + - * / % ^^ & | ^ << >> >>>
  } cases[] = {
      {"int7, int7", Int(7), Int(7), {"14", "0", "49", "1", "0", "823543", "7", "7", "0", "896", "0", "0"}},
      {"int7, box", Int(7), Int(int64_t(1) << 61), {"2305843009213693959", "-2305843009213693945", "-2305843009213693952", "0", "7", "1", "0", "2305843009213693959", "2305843009213693959", "7", "7", "7"}},
      {"int7, charA", Int(7), MakeChar('A'), {"72", "-58", "455", "0", "7", "-5544873984239060473", "1", "71", "70", "14", "3", "3"}},
      {"int7, true", Int(7), VALUE_TRUE, {"8", "6", "7", "7", "0", "7", "1", "7", "6", "14", "3", "3"}},
      {"int7, flt", Int(7), Flt(2.5), {"9.5", "4.5", "17.5", "2.8", "2", "129.641814242165", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"int7, str", Int(7), Str("s"), {"7s", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"int7, nil", Int(7), NilValue(), {"7null", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"int7, arr", Int(7), array, {"7[array]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"int7, obj", Int(7), object, {"7[object]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"int7, inst", Int(7), instance, {"7[unknown]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"box, int7", Int(int64_t(1) << 61), Int(7), {"2305843009213693959", "2305843009213693945", "-2305843009213693952", "329406144173384850", "2", "0", "0", "2305843009213693959", "2305843009213693959", "0", "18014398509481984", "18014398509481984"}},
      {"box, box", Int(int64_t(1) << 61), Int(int64_t(1) << 61), {"4611686018427387904", "0", "0", "1", "0", "0", "2305843009213693952", "2305843009213693952", "0", "2305843009213693952", "2305843009213693952", "2305843009213693952"}},
      {"box, charA", Int(int64_t(1) << 61), MakeChar('A'), {"2305843009213694017", "2305843009213693887", "2305843009213693952", "35474507834056830", "2", "0", "0", "2305843009213694017", "2305843009213694017", "4611686018427387904", "1152921504606846976", "1152921504606846976"}},
      {"box, true", Int(int64_t(1) << 61), VALUE_TRUE, {"2305843009213693953", "2305843009213693951", "2305843009213693952", "2305843009213693952", "0", "2305843009213693952", "0", "2305843009213693953", "2305843009213693953", "4611686018427387904", "1152921504606846976", "1152921504606846976"}},
      {"box, flt", Int(int64_t(1) << 61), Flt(2.5), {"2.30584300921369e+18", "2.30584300921369e+18", "5.76460752303423e+18", "9.22337203685478e+17", "2", "8.0737321755619e+45", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"box, str", Int(int64_t(1) << 61), Str("s"), {"2305843009213693952s", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"box, nil", Int(int64_t(1) << 61), NilValue(), {"2305843009213693952null", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"box, arr", Int(int64_t(1) << 61), array, {"2305843009213693952[array]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"box, obj", Int(int64_t(1) << 61), object, {"2305843009213693952[object]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"box, inst", Int(int64_t(1) << 61), instance, {"2305843009213693952[unknown]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"charA, int7", MakeChar('A'), Int(7), {"72", "58", "455", "9", "2", "4902227890625", "1", "71", "70", "8320", "0", "0"}},
      {"charA, box", MakeChar('A'), Int(int64_t(1) << 61), {"2305843009213694017", "-2305843009213693887", "2305843009213693952", "0", "65", "1", "0", "2305843009213694017", "2305843009213694017", "65", "65", "65"}},
      {"charA, charA", MakeChar('A'), MakeChar('A'), {"AA", "0", "4225", "1", "0", "7437354637604294721", "65", "65", "0", "130", "32", "32"}},
      {"charA, true", MakeChar('A'), VALUE_TRUE, {"66", "64", "65", "65", "0", "65", "1", "65", "64", "130", "32", "32"}},
      {"charA, flt", MakeChar('A'), Flt(2.5), {"67.5", "62.5", "162.5", "26", "0", "34063.0389865614", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"charA, str", MakeChar('A'), Str("s"), {"As", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"charA, nil", MakeChar('A'), NilValue(), {"Anull", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"charA, arr", MakeChar('A'), array, {"A[array]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"charA, obj", MakeChar('A'), object, {"A[object]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"charA, inst", MakeChar('A'), instance, {"A[unknown]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"true, int7", VALUE_TRUE, Int(7), {"8", "-6", "7", "0", "1", "1", "1", "7", "6", "128", "0", "0"}},
      {"true, box", VALUE_TRUE, Int(int64_t(1) << 61), {"2305843009213693953", "-2305843009213693951", "2305843009213693952", "0", "1", "1", "0", "2305843009213693953", "2305843009213693953", "1", "1", "1"}},
      {"true, charA", VALUE_TRUE, MakeChar('A'), {"66", "-64", "65", "0", "1", "1", "1", "65", "64", "2", "0", "0"}},
      {"true, true", VALUE_TRUE, VALUE_TRUE, {"2", "0", "1", "1", "0", "1", "1", "1", "0", "2", "0", "0"}},
      {"true, flt", VALUE_TRUE, Flt(2.5), {"3.5", "-1.5", "2.5", "0.4", "1", "1", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"true, str", VALUE_TRUE, Str("s"), {"trues", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"true, nil", VALUE_TRUE, NilValue(), {"truenull", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"true, arr", VALUE_TRUE, array, {"true[array]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"true, obj", VALUE_TRUE, object, {"true[object]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"true, inst", VALUE_TRUE, instance, {"true[unknown]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, int7", Flt(2.5), Int(7), {"9.5", "-4.5", "17.5", "0.357142857142857", "2.5", "610.3515625", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, box", Flt(2.5), Int(int64_t(1) << 61), {"2.30584300921369e+18", "-2.30584300921369e+18", "5.76460752303423e+18", "1.0842021724855e-18", "2.5", "inf", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, charA", Flt(2.5), MakeChar('A'), {"67.5", "-62.5", "162.5", "0.0384615384615385", "2.5", "7.3468396926393e+25", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, true", Flt(2.5), VALUE_TRUE, {"3.5", "1.5", "2.5", "2.5", "0.5", "2.5", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, flt", Flt(2.5), Flt(2.5), {"5", "0", "6.25", "1", "0", "9.88211768802619", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, str", Flt(2.5), Str("s"), {"2.5s", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, nil", Flt(2.5), NilValue(), {"2.5null", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, arr", Flt(2.5), array, {"2.5[array]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, obj", Flt(2.5), object, {"2.5[object]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, inst", Flt(2.5), instance, {"2.5[unknown]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, int7", Str("s"), Int(7), {"s7", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, box", Str("s"), Int(int64_t(1) << 61), {"s2305843009213693952", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, charA", Str("s"), MakeChar('A'), {"sA", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, true", Str("s"), VALUE_TRUE, {"strue", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, flt", Str("s"), Flt(2.5), {"s2.5", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, str", Str("s"), Str("s"), {"ss", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, nil", Str("s"), NilValue(), {"snull", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, arr", Str("s"), array, {"s[array]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, obj", Str("s"), object, {"s[object]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"str, inst", Str("s"), instance, {"s[unknown]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, int7", NilValue(), Int(7), {"null7", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, box", NilValue(), Int(int64_t(1) << 61), {"null2305843009213693952", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, charA", NilValue(), MakeChar('A'), {"nullA", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, true", NilValue(), VALUE_TRUE, {"nulltrue", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, flt", NilValue(), Flt(2.5), {"null2.5", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, str", NilValue(), Str("s"), {"nulls", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, nil", NilValue(), NilValue(), {"nullnull", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, arr", NilValue(), array, {"null[array]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, obj", NilValue(), object, {"null[object]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"nil, inst", NilValue(), instance, {"null[unknown]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, int7", array, Int(7), {"[1, 7]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, box", array, Int(int64_t(1) << 61), {"[1, 2305843009213693952]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, charA", array, MakeChar('A'), {"[1, A]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, true", array, VALUE_TRUE, {"[1, true]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, flt", array, Flt(2.5), {"[1, 2.5]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, str", array, Str("s"), {"[1, s]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, nil", array, NilValue(), {"[1, nil]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, arr", array, array, {"[1, 1]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, obj", array, object, {"[1, {k: 1}]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"arr, inst", array, instance, {"[1, Instance: P, {1}]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, int7", object, Int(7), {"[object]7", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, box", object, Int(int64_t(1) << 61), {"[object]2305843009213693952", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, charA", object, MakeChar('A'), {"[object]A", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, true", object, VALUE_TRUE, {"[object]true", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, flt", object, Flt(2.5), {"[object]2.5", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, str", object, Str("s"), {"[object]s", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, nil", object, NilValue(), {"[object]null", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, arr", object, array, {"[object][array]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, obj", object, object, {"{k: 1}", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"obj, inst", object, instance, {"[object][unknown]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, int7", instance, Int(7), {"[unknown]7", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, box", instance, Int(int64_t(1) << 61), {"[unknown]2305843009213693952", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, charA", instance, MakeChar('A'), {"[unknown]A", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, true", instance, VALUE_TRUE, {"[unknown]true", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, flt", instance, Flt(2.5), {"[unknown]2.5", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, str", instance, Str("s"), {"[unknown]s", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, nil", instance, NilValue(), {"[unknown]null", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, arr", instance, array, {"[unknown][array]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, obj", instance, object, {"[unknown][object]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"inst, inst", instance, instance, {"[unknown][unknown]", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"int7, int0", Int(7), Int(0), {"7", "7", "0", "E1", "E2", "1", "0", "7", "7", "7", "7", "7"}},
      {"flt, flt0", Flt(2.5), Flt(0.0), {"2.5", "2.5", "0", "E1", "E2", "1", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, fltm0", Flt(2.5), Flt(-0.0), {"2.5", "2.5", "-0", "E1", "E2", "1", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"int7, flt0", Int(7), Flt(0.0), {"7", "7", "0", "E1", "E2", "1", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"flt, int0", Flt(2.5), Int(0), {"2.5", "2.5", "0", "E1", "E2", "1", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"charA, false", MakeChar('A'), VALUE_FALSE, {"65", "65", "0", "E1", "E2", "1", "0", "65", "65", "65", "65", "65"}},
      {"imin, intm1", Int(INT64_MIN), Int(-1), {"9223372036854775807", "-9223372036854775807", "-9223372036854775808", "-9223372036854775808", "0", "0", "-9223372036854775808", "-1", "9223372036854775807", "0", "-1", "1"}},
      {"int2, intm1", Int(2), Int(-1), {"1", "3", "-2", "-2", "0", "0", "2", "-1", "-3", "0", "0", "0"}},
      {"intm1, intm1", Int(-1), Int(-1), {"-2", "0", "1", "1", "0", "-1", "-1", "-1", "0", "-9223372036854775808", "-1", "1"}},
      {"int1, intm1", Int(1), Int(-1), {"0", "2", "-1", "-1", "0", "1", "1", "-1", "-2", "-9223372036854775808", "0", "0"}},
      {"int0, int0", Int(0), Int(0), {"0", "0", "0", "E1", "E2", "1", "0", "0", "0", "0", "0", "0"}},
      {"int1, int65", Int(1), Int(65), {"66", "-64", "65", "0", "1", "1", "1", "65", "64", "2", "0", "0"}},
      {"intm8, int65", Int(-8), Int(65), {"57", "-73", "-520", "0", "-8", "0", "64", "-7", "-71", "-16", "-4", "9223372036854775804"}},
      {"intm8, int60", Int(-8), Int(60), {"52", "-68", "-480", "0", "-8", "0", "56", "-4", "-60", "-9223372036854775808", "-1", "15"}},
      {"charA, charB", MakeChar('A'), MakeChar('B'), {"AB", "-1", "4290", "0", "65", "3812705527830814849", "64", "67", "3", "260", "16", "16"}},
      {"obj, obj2", object, other_object, {"{k: 1, j: 2}", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3", "E3"}},
      {"imin, int1", Int(INT64_MIN), Int(1), {"-9223372036854775807", "9223372036854775807", "-9223372036854775808", "-9223372036854775808", "0", "-9223372036854775808", "0", "-9223372036854775807", "-9223372036854775807", "0", "-4611686018427387904", "4611686018427387904"}},
  };
  for (const Case& c : cases) {
    for (int32_t op = 0; op < ARITH_OP_COUNT; op++) {
      // Both masks are held to the same text, so permission to reuse an operand may save a cell
      // but cannot alter a result.
      for (uint32_t mask : {0u, 3u}) {
        // Fresh copies of float operands: with mask 3 a dying float may be
        // written in place.
        Value a = IsFloat(c.a) ? MakeFloat(FloatOf(AsObject(c.a))) : c.a;
        // Copied separately from the left operand, so float pairs are two distinct cells. Were the
        // row's own 2.5 overwritten by a sum of 9.5, the next column would subtract from 9.5.
        Value b = IsFloat(c.b) ? MakeFloat(FloatOf(AsObject(c.b))) : c.b;
        Value r = BinaryOpEx(a, b, op, mask);
        std::string got;
        if (HasPendingError()) {
          // Sixteen bytes are enough for the E, an int of up to eleven characters with its sign,
          // and the terminator.
          char code[16];
          std::snprintf(code, sizeof code, "E%d", TakePendingCode());
          got = code;
          EXPECT_EQ(r, NilValue()) << c.what << " " << OperatorSymbol(op);
        } else {
          // PrintValue writes to standard output, so the text has to be captured. Googletest
          // allows one capture at a time, so this one must be ended before the next cell starts
          // its own.
          testing::internal::CaptureStdout();
          // Printing differs from the text that addition builds: a printed array shows its items
          // and an instance its class and fields, where joining to a string gives [array] or
          // [unknown]. In the same way nil prints as nil inside an array but joins as null.
          PrintValue(r);
          got = testing::internal::GetCapturedStdout();
        }
        // Comparing text catches what a numeric comparison would miss: 2.5 * -0.0 must print -0,
        // although -0.0 == 0.0 is true. It also tells the integer results from joined strings such
        // as AA.
        EXPECT_EQ(got, c.expected[op]) << c.what << " " << OperatorSymbol(op) << " mask " << mask;
        ReleaseValue(r);
        // Only the float copies made in this loop are released here; other operands still belong
        // to owned_. If the result reused a copy, that cell has two references, one dropped with r
        // and one here.
        if (IsFloat(a)) ReleaseValue(a);  // the caller's release of the operands
        if (IsFloat(b)) ReleaseValue(b);
      }
    }
  }
}

}  // namespace
}  // namespace kestro
