// Math module entries: the exact results as bit patterns over signed
// zeros, infinities, NaN, subnormals, ints around 2^53 and the 2^63 edges
// (a generated table, the same bits on every target); library functions
// within 2 ulp of reference values; the edge cases of each entry family;
// reductions over raw and generic storage; the special functions against
// their identities; and the plain double functions of compiled code
// against the entries of the same formula.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/array.h"
#include "lib/builtin_fixture.h"
#include "lib/data/math_module.h"

namespace kestro::test {
namespace {

// Calls the entries of one builtin module by name and checks what comes back in three ways: as
// exact bits, within a distance in last places, or as shown text. The two tables feed the first
// two ways, with Arg and Notation translating between table text and values. Where no reference
// table is used, the special functions are checked against mathematical identities, and the plain
// C++ functions against the entries they must agree with. Most tests go through Run, which looks
// the entry up in module kMath, or through D, which also demands a float result.
constexpr int32_t kMath = 5;
constexpr double kInf = HUGE_VAL;

// Arguments and result are text in the notation of Arg and Notation. Comparing text keeps the kind
// and the bits apart, so int 0, 0.0 and -0.0 are three different results.
struct ExactRow {
  const char* entry;
  std::vector<std::string> args;
  const char* expected;
};
const ExactRow kExact[] = {
#include "lib/data/math_exact_table.inc"
};

// The arguments are passed as floats, and the expected result is stored as the bits of a double so
// that no decimal conversion can shift it.
struct LibmRow {
  const char* entry;
  std::vector<double> args;
  uint64_t expected;
};
const LibmRow kLibm[] = {
#include "lib/data/math_libm_table.inc"
};

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

// The distance in units in the last place between two finite doubles.
uint64_t UlpDistance(double a, double b) {
  // Doubles store sign and magnitude, so the bits of negative ones run backwards as integers.
  // Reflecting them gives one rising scale: -0.0 maps to 0 like 0.0, and the smallest negative
  // subnormal to -1, which puts it 2 away from the smallest positive one.
  auto ordered = [](double d) {
    const int64_t i = std::bit_cast<int64_t>(d);
    return i < 0 ? INT64_MIN - i : i;
  };
  const int64_t x = ordered(a), y = ordered(b);
  // The larger value comes first and the subtraction is unsigned, because two values of opposite
  // sign can lie further apart than int64_t can hold.
  return x > y ? static_cast<uint64_t>(x) - static_cast<uint64_t>(y) : static_cast<uint64_t>(y) - static_cast<uint64_t>(x);
}

class MathModuleTest : public BuiltinTest {
 protected:
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  Value Run(const char* entry, std::vector<Value> args) { return Call(kMath, entry, args); }
  std::string Str(const char* entry, std::vector<Value> args) { return Show(Run(entry, args)); }
  double D(const char* entry, std::vector<Value> args) {
    // A result of another kind is reported with its shown form and replaced by 0.0, since reading
    // it as a float object would be invalid. The test carries on after the failure.
    Value v = Run(entry, args);
    EXPECT_TRUE(IsFloat(v)) << entry << " gave " << Show(v);
    return IsFloat(v) ? FloatOf(AsObject(v)) : 0.0;
  }
  // "f:0x<bits>" a float, "i:<n>" an int.
  Value Arg(const std::string& text) {
    // The two-character prefix is skipped, and strtoull in base 16 accepts the 0x that follows.
    // Text that does not start with f is read as a decimal int.
    if (text[0] == 'f') return F(std::bit_cast<double>(std::strtoull(text.c_str() + 2, nullptr, 16)));
    return I(std::strtoll(text.c_str() + 2, nullptr, 10));
  }
  // A result in the table's notation.
  static std::string Notation(Value v) {
    // The longest text is an int64_t with its sign after the prefix, 22 characters, so 40 bytes
    // are enough.
    char buffer[40];
    if (IsNil(v)) return "nil";
    if (IsBool(v)) return v == VALUE_TRUE ? "b:1" : "b:0";
    if (IsInt(v)) {
      std::snprintf(buffer, sizeof buffer, "i:%lld", static_cast<long long>(ValueToInt(v)));
      return buffer;
    }
    if (IsFloat(v)) {
      // Padding to 16 uppercase digits gives every double one spelling, so 1.0 is
      // f:0x3FF0000000000000. Table rows must use the same form.
      std::snprintf(buffer, sizeof buffer, "f:0x%016llX", static_cast<unsigned long long>(Bits(FloatOf(AsObject(v)))));
      return buffer;
    }
    return std::string("?").append(ShowValue(v));
  }
  Value Floats(std::initializer_list<double> items) {
    Value a = Keep(NewFloatArray(static_cast<uint32_t>(items.size())));
    uint32_t k = 0;
    for (double d : items) ArrayFloats(AsObject(a))[k++] = d;
    return a;
  }
  Value Ints(std::initializer_list<int64_t> items) {
    Value a = Keep(NewIntArray(static_cast<uint32_t>(items.size())));
    uint32_t k = 0;
    for (int64_t n : items) ArrayInts(AsObject(a))[k++] = n;
    return a;
  }
};

TEST_F(MathModuleTest, ExactResultsHaveTheirBits) {
  for (const ExactRow& row : kExact) {
    std::vector<Value> args;
    std::string shown;
    for (const std::string& a : row.args) {
      args.push_back(Arg(a));
      shown += a + " ";
    }
    EXPECT_EQ(Notation(Run(row.entry, args)), row.expected) << row.entry << "(" << shown << ")";
  }
  EXPECT_FALSE(HasPendingError());
}

TEST_F(MathModuleTest, LibraryFunctionsWithinTwoUlpOfTheReference) {
  for (const LibmRow& row : kLibm) {
    std::vector<Value> args;
    for (double d : row.args) args.push_back(F(d));
    const double got = D(row.entry, args);
    const double want = std::bit_cast<double>(row.expected);
    // Going through D means an int result fails even when its value is right. The distance is
    // taken on the bits, so the tolerance scales with the size of the result.
    EXPECT_LE(UlpDistance(got, want), 2u) << row.entry << "(" << row.args[0] << ") = " << got << ", want " << want;
  }
}

TEST_F(MathModuleTest, EdgeCasesOfTheEntryFamilies) {
  const double nan = std::nan("");
  // Several rows guard against a narrowing step. Factorial of 2^32 + 5 must be nil, not the 120
  // that a cut to 32 bits would give, and 2^53 + 1 modulo 2 must be 1, though as a double the
  // number rounds to an even one. INT64_MIN modulo -1 is 0, a division that C++ leaves undefined.
  // Max works on ints, so 2.9 and 2.1 give 2 and NaN counts as 0, while MaxF keeps floats.
  struct Case {
    const char* entry;
    std::vector<Value> args;
    const char* shown;
  } cases[] = {
      {"Floor", {F(-2.5)}, "-3"},
      {"Ceil", {F(-2.5)}, "-2"},
      {"Floor", {F(1e300)}, "9223372036854775807"},
      {"Ceil", {F(-1e300)}, "-9223372036854775808"},
      {"Max", {F(2.9), F(2.1)}, "2"},
      {"Max", {F(nan), I(-1)}, "0"},
      {"MaxF", {F(2.9), F(2.1)}, "2.9"},
      {"Clamp", {I(5), I(10), I(1)}, "nil"},
      {"Factorial", {I(20)}, "2432902008176640000"},
      {"Factorial", {I((int64_t(1) << 32) + 5)}, "nil"},
      {"Combination", {I(21), I(2)}, "nil"},
      {"Mod", {I(-7), I(3)}, "2"},
      {"Mod", {I(7), I(-3)}, "-2"},
      {"Mod", {F(7.5), I(2)}, "1.5"},
      {"Mod", {I(1), I(0)}, "nil"},
      {"Mod", {F(1.0), F(-0.0)}, "nil"},
      {"Mod", {I((int64_t(1) << 53) + 1), I(2)}, "1"},
      {"Mod", {I(INT64_MIN), I(-1)}, "0"},
      {"IsOdd", {I((int64_t(1) << 60) + 1)}, "true"},
      {"IsEven", {I(INT64_MIN)}, "true"},
      {"IsNaN", {I(0)}, "false"},
      {"IsNaN", {NilValue()}, "false"},
      {"Sqrt", {NilValue()}, "0"},
      {"IsClose", {F(1.0), F(1.0000001)}, "true"},
      {"IsClose", {I(0), F(1e-13)}, "true"},
      {"IsClose", {I(0), F(1e-11)}, "false"},
      {"IsClose", {I(0), F(1e-11), F(1e-6), F(1e-10)}, "true"},
      {"IsClose", {I(100), I(101), F(0.01)}, "true"},
      {"IsClose", {I(0), F(1e-11), NilValue(), F(1e-10)}, "true"},
      {"Wrap", {I(-1), I(0), I(10)}, "9"},
      {"Wrap", {I(5), I(3), I(3)}, "3"},
      {"BitLength", {I(-1)}, "1"},
      {"BitLength", {I(INT64_MIN)}, "64"},
      {"Gcd", {I(-12), I(18)}, "6"},
      {"Lcm", {I(4), I(6)}, "12"},
      {"RoundTo", {F(2.345), I(2)}, "2.35"},
      {"GammaP", {I(0), I(1)}, "nan"},
      {"GammaP", {I(1), I(-1)}, "nan"},
      {"GammaP", {I(2), I(0)}, "0"},
      {"GammaQ", {I(2), I(0)}, "1"},
      {"BetaInc", {I(1), I(1), F(0.3)}, "0.3"},
      {"BetaInc", {I(2), I(3), F(1.5)}, "nan"},
      {"BetaInc", {I(2), I(3), I(0)}, "0"},
      {"BetaInc", {I(2), I(3), I(1)}, "1"},
  };
  // In IsClose the third argument is the relative tolerance and the fourth the absolute one; nil
  // keeps the default. 100 and 101 pass at 0.01 because the gap of 1 is within 1.01. Mod takes the
  // sign of the divisor, so -7 by 3 is 2. Wrap over an empty range returns its lower bound.
  for (const Case& c : cases) EXPECT_EQ(Str(c.entry, c.args), c.shown) << c.entry;
  EXPECT_FALSE(HasPendingError());
}

// A NaN of any sign or payload comes out as 0x7FF8000000000000, so that
// CopySign of a NaN result never picks up a hardware sign.
TEST_F(MathModuleTest, NaNResultsAreCanonical) {
  const uint64_t canonical = 0x7FF8000000000000ULL;
  // Sign bit set and a payload of 1, so both must be cleared for the result to match.
  const double negative_nan = std::bit_cast<double>(uint64_t(0xFFF8000000000001ULL));
  EXPECT_EQ(Bits(D("Sqrt", {I(-1)})), canonical);
  EXPECT_EQ(Bits(D("AbsF", {F(negative_nan)})), canonical);
  EXPECT_EQ(Bits(D("Log", {I(-1)})), canonical);
  EXPECT_EQ(Bits(D("Sin", {F(kInf)})), canonical);
  EXPECT_EQ(Bits(D("Fract", {F(-kInf)})), canonical);
  // On x86 the square root of a negative number yields a NaN with its sign bit set, which would
  // turn this result into -1.
  EXPECT_EQ(D("CopySign", {I(1), Run("Sqrt", {I(-1)})}), 1.0);
  EXPECT_EQ(Bits(D("MaxF", {F(negative_nan), F(negative_nan)})), canonical);
  EXPECT_EQ(Bits(ClampUnit(negative_nan)), canonical);
}

TEST_F(MathModuleTest, ReductionsOverRawAndGenericStorage) {
  const double nan = std::nan("");
  // An empty or nil array gives the neutral result, 0 for Sum and 1 for Product, but nil for MinOf
  // and MaxOf, which have nothing to return. A NaN, or for Sum an infinity or a string, makes the
  // result nil. Int sums wrap around: INT64_MAX + 2 gives -9223372036854775807 in raw storage.
  struct Case {
    const char* entry;
    Value array;
    const char* shown;
  } cases[] = {
      {"Sum", Arr({I(1), I(2), I(3)}), "6"},
      {"Sum", Arr({I(1), F(2.5)}), "3.5"},
      {"Sum", Arr({}), "0"},
      {"Sum", Arr({I(1), F(nan)}), "nil"},
      {"Sum", Arr({I(1), F(kInf)}), "nil"},
      {"Sum", Arr({I(1), S("x")}), "nil"},
      {"Sum", Arr({I(INT64_MAX), I(1)}), "-9223372036854775808"},
      {"Sum", Ints({INT64_MAX, 2}), "-9223372036854775807"},
      {"Sum", Floats({0.5, 0.25}), "0.75"},
      {"Sum", Floats({}), "0"},
      {"Sum", NilValue(), "0"},
      {"Product", Arr({}), "1"},
      {"Product", Arr({I(2), I(3), F(0.5), I(4)}), "12"},
      {"Product", Ints({3, -4}), "-12"},
      {"Product", Floats({1.5, 4}), "6"},
      {"MinOf", Arr({I(3), F(1.0), I(1)}), "1"},
      {"MaxOf", Arr({I(3), F(3.0), I(1)}), "3"},
      {"MinOf", Arr({}), "nil"},
      {"MinOf", Arr({I(1), F(nan)}), "nil"},
      {"MinOf", Ints({4, -9, 7}), "-9"},
      {"MaxOf", Floats({1.5, 9.25, -3}), "9.25"},
      {"MaxOf", NilValue(), "nil"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.entry, {c.array}), c.shown) << c.entry;
  // The first smallest item itself keeps its kind.
  EXPECT_TRUE(IsFloat(Run("MinOf", {Arr({I(3), F(1.0), I(1)})})));
  // A float elsewhere in the array does not change the kind of the item returned. In the line
  // above, the tie between 1.0 and 1 goes to the earlier item.
  EXPECT_TRUE(IsInt(Run("MaxOf", {Arr({I(3), F(1.0), I(3)})})));
  // One float is enough to make the sum a float, even when it is integral like 3.0.
  EXPECT_TRUE(IsFloat(Run("Sum", {Arr({I(1), F(2.0)})})));
}

TEST_F(MathModuleTest, ConstantsAreStaticValues) {
  const BuiltinModule* m = BuiltinModuleTable[kMath];
  // The count is exact, so adding or removing an entry means changing this number too.
  ASSERT_EQ(m->count, 125u);
  auto constant = [&](const char* name) { return BuiltinEntryValue(&m->entries[FindBuiltinIndex(kMath, name)]); };
  EXPECT_EQ(Bits(FloatOf(AsObject(constant("NaN")))), 0x7FF8000000000000ULL);
  EXPECT_EQ(FloatOf(AsObject(constant("PI"))), 3.141592653589793);
  // Ints are signed 64-bit values and cannot hold 2^64 - 1, so this constant stops at INT64_MAX.
  EXPECT_EQ(ValueToInt(constant("UInt64Max")), INT64_MAX);
  EXPECT_EQ(ValueToInt(constant("IntMin")), INT64_MIN);
  EXPECT_EQ(ValueToInt(constant("UInt32Max")), 4294967295LL);
  EXPECT_EQ(FloatOf(AsObject(constant("Float32Max"))), 3.4028234663852886e+38);
  EXPECT_EQ(FloatOf(AsObject(constant("FloatLowest"))), -1.7976931348623157e+308);
  EXPECT_EQ(FloatOf(AsObject(constant("Float32Epsilon"))), 0x1p-23);
  EXPECT_TRUE(AsObject(constant("E"))->flags & HEAP_STATIC);
  // The flag words: pure entries, effects for the draws, none for RandChoice.
  auto flags = [&](const char* name) { return m->entries[FindBuiltinIndex(kMath, name)].function.flags; };
  // The whole flag word is compared, so an extra bit fails as well as a missing one.
  EXPECT_EQ(flags("Sqrt"), HEAP_STATIC | BUILTIN_JIT_PURE);
  EXPECT_EQ(flags("RandomInt"), HEAP_STATIC | BUILTIN_JIT_EFFECTS);
  EXPECT_EQ(flags("RandChoice"), HEAP_STATIC);
}

TEST_F(MathModuleTest, DigammaSeriesPolesAndReflection) {
  // The series stops at x^-6: psi(1) is -0.57721566727, not Euler's -0.5772156649.
  EXPECT_NEAR(D("Digamma", {I(1)}), -0.57721566727, 1e-8);
  // The bracket is the series error at 1, about -2.4e-9, added to the true value at 0.5. It is
  // smaller than the tolerance.
  EXPECT_NEAR(D("Digamma", {F(0.5)}), -1.96351002602 + (-0.57721566727 + 0.5772156649), 1e-8);
  // The poles are zero and the negative integers. Doubles as large as -2^52 or -1e300 have no
  // fractional part, so they count as poles too.
  for (double pole : {0.0, -0.0, -1.0, -7.0, -4503599627370496.0, -1e300, -kInf})
    EXPECT_TRUE(std::isnan(D("Digamma", {F(pole)}))) << pole;
  EXPECT_TRUE(std::isnan(D("Digamma", {F(std::nan(""))})));
  EXPECT_EQ(D("Digamma", {F(kInf)}), kInf);
  // psi(x + 1) = psi(x) + 1/x across the switch to reflection.
  const double x = -1000000.25;
  const double below = D("Digamma", {F(x - 1.0)});  // reflection
  const double above = D("Digamma", {F(x)});        // the recurrence
  // The identity is applied at x - 1, so the two sides come from different methods and a jump at
  // the switch would show up here.
  EXPECT_NEAR(above, below + 1.0 / (x - 1.0), 1e-6);
  // Near 1e15 doubles are 0.125 apart, so the half is exact. Reflection then leaves psi(1 - x),
  // close to the logarithm of 1e15 + 1.5.
  const double far = D("Digamma", {F(-1e15 - 0.5)});
  EXPECT_TRUE(std::isfinite(far));
  EXPECT_NEAR(far, std::log(1e15 + 1.5), 1e-6);  // cot(pi/2) is 0
}

TEST_F(MathModuleTest, IncompleteGammaAndBetaIdentities) {
  for (double a : {0.5, 1.0, 2.0, 5.0, 12.5})
    for (double x : {0.1, 1.0, 3.0, 7.5, 20.0}) {
      // The grid has x both well below and well above a, so the sum is tested where P is small and
      // where Q is small.
      const double p = D("GammaP", {F(a), F(x)}), q = D("GammaQ", {F(a), F(x)});
      EXPECT_NEAR(p + q, 1.0, 1e-14) << a << " " << x;
    }
  // Q(n, x) = e^-x sum_{k<n} x^k / k!.
  for (int n : {1, 2, 4, 7})
    for (double x : {0.5, 2.0, 6.0, 11.0}) {
      double sum = 0.0, term = 1.0;
      // The term is added before it is advanced to the next power. For n = 2 and x = 2 the sum is
      // 1 + 2 = 3, and Q is 3e^-2, about 0.406.
      for (int k = 0; k < n; k++) {
        sum += term;
        term *= x / (k + 1);
      }
      EXPECT_NEAR(D("GammaQ", {I(n), F(x)}), std::exp(-x) * sum, 1e-13) << n << " " << x;
    }
  EXPECT_NEAR(D("GammaP", {I(1), I(1)}), 1.0 - std::exp(-1.0), 1e-15);
  for (double a : {0.5, 2.0, 3.7})
    for (double x : {0.05, 0.3, 0.5, 0.8, 0.97}) {
      // With b = 1 the regularized integral reduces to x^a, which gives a reference independent of
      // the implementation.
      EXPECT_NEAR(D("BetaInc", {F(a), I(1), F(x)}), std::pow(x, a), 1e-13) << a << " " << x;
      // Swapping a and b while replacing x by 1 - x gives the complement. Rounding in 1 - x adds
      // its own error, hence the wider tolerance.
      for (double b : {0.7, 2.0, 9.0})
        EXPECT_NEAR(D("BetaInc", {F(a), F(b), F(x)}), 1.0 - D("BetaInc", {F(b), F(a), F(1.0 - x)}), 1e-12);
    }
  EXPECT_NEAR(D("Beta", {I(2), I(3)}), 1.0 / 12.0, 1e-15);
  EXPECT_NEAR(D("LnBeta", {I(2), I(3)}), std::log(1.0 / 12.0), 1e-14);
  // Gamma is negative at -2.5, so the reference takes the absolute value before the logarithm.
  EXPECT_NEAR(D("LnGamma", {F(-2.5)}), std::log(std::fabs(std::tgamma(-2.5))), 1e-14);
  // Doubles between 0.5 and 1 are about 1.1e-16 apart, so this tolerance accepts just the nearest
  // double; the same goes for the next line.
  EXPECT_NEAR(D("LnGamma", {I(3)}), 0.69314718055994530942, 1e-16);
  EXPECT_NEAR(D("LnGamma", {F(0.5)}), 0.57236494292470008707, 1e-16);
  EXPECT_EQ(D("LnGamma", {I(1)}), 0.0);
}

// The functions compiled code calls give the bits of the entries with the
// same formula.
TEST_F(MathModuleTest, PlainFunctionsMatchTheirEntries) {
  struct Pair {
    const char* entry;
    double (*plain)(double);
  } pairs[] = {
      {"Deg", DegreesFromRadians}, {"Rad", RadiansFromDegrees}, {"Fract", FractionalPart},
      {"Clamp01", ClampUnit},      {"Sech", HyperbolicSecant},  {"Acot", ArcCotangent},
      {"Cot", Cotangent},          {"Csc", Cosecant},           {"Sec", Secant},
      {"Csch", HyperbolicCosecant}, {"Acoth", HyperbolicArcCotangent},
  };
  for (const Pair& p : pairs)
    for (double x : {0.0, -0.0, 0.5, -0.5, 1.0, 1.5, -3.25, 100.0, 1e-310, kInf, -kInf, std::nan("")})
      EXPECT_EQ(Bits(D(p.entry, {F(x)})), Bits(p.plain(x))) << p.entry << "(" << x << ")";
  // The entry gets the base as an int and the plain function as a double, so the conversion is
  // covered too. -1 and 0 reach the NaN and negative infinity results.
  for (double x : {8.0, 0.5, -1.0, 0.0})
    EXPECT_EQ(Bits(D("LogBase", {F(x), I(2)})), Bits(LogarithmToBase(x, 2.0))) << x;
  EXPECT_EQ(ClampUnit(-0.0), -0.0);
  // The equality above also holds for 0.0, so the kept sign needs its own check.
  EXPECT_TRUE(std::signbit(ClampUnit(-0.0)));
  EXPECT_EQ(ClampUnit(-1e-300), 0.0);
  EXPECT_EQ(ClampUnit(7.0), 1.0);
}

}  // namespace
}  // namespace kestro::test
