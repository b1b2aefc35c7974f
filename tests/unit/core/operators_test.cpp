// The binary operators: wrapping integer arithmetic with the INT64_MIN / -1
// cases, powers and masked shifts, division and modulo by zero, mixed
// kinds through doubles, char, string, array and object addition, the two
// operator error messages, and the reuse of a dying float operand.
#include <climits>
#include <cmath>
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
#include "core/string.h"
#include "kestro.h"

namespace kestro {
namespace {

using test::ContainerTest;

class OperatorsTest : public ContainerTest {
 protected:
  void TearDown() override {
    for (Value v : owned_) ReleaseValue(v);
    ContainerTest::TearDown();
  }
  Value Own(Value v) {
    owned_.push_back(v);
    return v;
  }
  Value Int(int64_t n) { return Own(MakeInt(n)); }
  Value Flt(double d) { return Own(MakeFloat(d)); }
  Value Str(const char* s) { return Own(MakeStringCopy(s)); }
  Value Arr(std::initializer_list<Value> items) {
    Value a = NewArray(0);
    for (Value v : items) ArrayAppend(a, v, 1);
    return Own(a);
  }
  Value Ints(std::initializer_list<int64_t> items) {
    Value a = NewIntArray(static_cast<uint32_t>(items.size()));
    uint32_t i = 0;
    for (int64_t n : items) ArrayInts(AsObject(a))[i++] = n;
    return Own(a);
  }
  std::string Text(Value s) {
    EXPECT_TRUE(IsString(s));
    if (!IsString(s)) return "<not a string>";
    return std::string(StringText(AsObject(s)), AsObject(s)->length);
  }
  std::vector<Value> owned_;
};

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
    Value r = BinaryOp(Own(MakeInt(c.x)), Own(MakeInt(c.y)), c.op);
    Own(r);
    EXPECT_TRUE(IsInt(r)) << c.x << " " << OperatorSymbol(c.op) << " " << c.y;
    EXPECT_EQ(ValueToInt(r), c.expected) << c.x << " " << OperatorSymbol(c.op) << " " << c.y;
    EXPECT_EQ(IsSmallInt(r), FitsSmallInt(c.expected)) << "results are immediate when they fit";
  }
  EXPECT_FALSE(HasPendingError());
}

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
    for (uint32_t mask : {0u, 3u}) {
      EXPECT_EQ(BinaryOpEx(c.a, c.b, c.op, mask), NilValue()) << c.what;
      EXPECT_EQ(TakePendingCode(), c.code) << c.what;
    }
  }
}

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
    ASSERT_TRUE(IsFloat(r)) << c.what;
    EXPECT_EQ(FloatOf(AsObject(r)), c.expected) << c.what;
  }
  // Int-like pairs stay integers.
  Value r = Own(BinaryOp(MakeChar('a'), Int(1), ARITH_ADD));
  EXPECT_EQ(r, MakeInt(98));
  EXPECT_EQ(Own(BinaryOp(VALUE_TRUE, VALUE_TRUE, ARITH_ADD)), MakeInt(2));
}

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
    EXPECT_EQ(Text(r), c.expected) << c.what;
  }
  EXPECT_FALSE(HasPendingError());
}

TEST_F(OperatorsTest, ConcatenatedStringsCompareByTheirText) {
  Value r = Own(BinaryOp(Str("key"), Int(7), ARITH_ADD));
  EXPECT_EQ(StringHashOf(AsObject(r)), HashName("key7"));
  EXPECT_EQ(CompareValues(r, Str("key7"), CMP_EQ), 1);
}

TEST_F(OperatorsTest, ArrayAdditionCopiesTheLeftOperand) {
  Value one = Arr({Int(1)});
  Value r = Own(BinaryOp(one, Arr({Int(2), Int(3)}), ARITH_ADD));
  EXPECT_EQ(ValuesEqual(r, Arr({Int(1), Int(2), Int(3)})), 1);
  EXPECT_EQ(AsObject(one)->length, 1u) << "the left operand is never changed";
  Value typed = Own(BinaryOp(one, Ints({2, 3}), ARITH_ADD));
  EXPECT_EQ(ValuesEqual(typed, Arr({Int(1), Int(2), Int(3)})), 1) << "typed items appended as ints";
  Value nested = Arr({Int(9)});
  Value single = Own(BinaryOp(one, nested, ARITH_ADD));
  EXPECT_EQ(AsObject(single)->length, 2u) << "an array operand is spread, not nested";
  Value obj = Own(NewObject());
  Value with_obj = Own(BinaryOp(one, obj, ARITH_ADD));
  ASSERT_EQ(AsObject(with_obj)->length, 2u);
  EXPECT_EQ(ArrayValues(AsObject(with_obj))[1], obj) << "a non-array is appended itself";
  EXPECT_EQ(AsObject(obj)->ref_count, 2u);
  Value self = Own(BinaryOp(one, one, ARITH_ADD));
  EXPECT_EQ(ValuesEqual(self, Arr({Int(1), Int(1)})), 1);
  // An int array refuses a string: the copy comes back as far as it got.
  Value refused = Own(BinaryOp(Ints({1}), Str("s"), ARITH_ADD));
  EXPECT_EQ(AsObject(refused)->length, 1u);
  EXPECT_EQ(TakePendingCode(), ERR_TYPE_MISMATCH);
}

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

std::vector<std::string> g_log_lines;
void CaptureLog(int, const char* line, void*) { g_log_lines.push_back(line); }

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
    g_log_lines.clear();
    EXPECT_EQ(BinaryOp(c.a, c.b, c.op), NilValue()) << c.message;
    EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS) << c.message;
    ASSERT_EQ(g_log_lines.size(), 1u);
    EXPECT_NE(g_log_lines[0].find(c.message), std::string::npos) << g_log_lines[0];
  }
  KestroSetLogHandler(nullptr, nullptr);
  QuietDiagnostics = quiet;
}

TEST_F(OperatorsTest, AFloatResultReusesADyingOperand) {
  Value a = MakeFloat(1.5);
  Value b = MakeFloat(2.0);
  Value r = BinaryOpEx(a, b, ARITH_ADD, 3);
  EXPECT_EQ(r, a);
  EXPECT_EQ(AsObject(a)->ref_count, 2u);
  EXPECT_EQ(FloatOf(AsObject(a)), 3.5);
  ReleaseValue(a);  // the caller's release of the operand
  EXPECT_EQ(AsObject(r)->ref_count, 1u);

  // a shared: b (count 1) is taken under bit 1.
  RetainValue(a);
  Value r2 = BinaryOpEx(a, b, ARITH_MUL, 3);
  EXPECT_EQ(r2, b);
  EXPECT_EQ(FloatOf(AsObject(b)), 7.0);
  ReleaseValue(b);  // the caller's releases of both operands
  ReleaseValue(a);
  ReleaseValue(r);
  ReleaseValue(r2);

  // Mask 0, bit 1 only on a shared b, the same word twice, a frozen cell,
  // and int + float reusing the float: fresh cells except the last.
  Value c = MakeFloat(4.0);
  Value d = Own(BinaryOpEx(c, c, ARITH_ADD, 3));
  EXPECT_NE(d, c);
  EXPECT_EQ(FloatOf(AsObject(d)), 8.0);
  Value e = Own(BinaryOpEx(c, Flt(1.0), ARITH_SUB, 0));
  EXPECT_NE(e, c);
  AsObject(c)->flags |= HEAP_FROZEN;
  Value f = Own(BinaryOpEx(c, Int(1), ARITH_DIV, 1));
  EXPECT_NE(f, c);
  EXPECT_EQ(FloatOf(AsObject(c)), 4.0);
  AsObject(c)->flags &= ~HEAP_FROZEN;
  Value g = BinaryOpEx(Int(1), c, ARITH_POW, 3);
  EXPECT_EQ(g, c);
  EXPECT_EQ(FloatOf(AsObject(c)), 1.0);
  ReleaseValue(c);
  ReleaseValue(g);
  Value h = Own(MakeFloatReusing(Int(1), Int(2), 3, 0.5));
  ASSERT_TRUE(IsFloat(h));
  EXPECT_EQ(AsObject(h)->ref_count, 1u);
}

}  // namespace
}  // namespace kestro
