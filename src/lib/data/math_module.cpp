// The Math module's table (90 functions, then 35 constants, in bytecode
// order), its functions on numbers, bits and arrays, and the plain double
// functions of compiled code. Every function allocates only its result and
// none raises; nil marks a domain error. Float results are canonical: a
// NaN is always 0x7FF8000000000000.
#include "lib/data/math_module.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/array.h"
#include "lib/data/random_pool.h"

namespace kestro {

// ---- Plain double functions ---------------------------------------------------------

double DegreesFromRadians(double x) { return x * 57.29577951308232; }
double RadiansFromDegrees(double x) { return x * 0.017453292519943295; }
// The floor makes negatives count up from the integer below: -0.25 gives -0.25 - (-1) = 0.75. An
// infinity gives inf - inf, a NaN.
double FractionalPart(double x) { return CanonicalNaN(x - std::floor(x)); }
// NaN fails the first comparison and is caught by the second test, so it stays NaN instead of
// becoming a bound. -0.0 is not below 0.0 and comes back as it is.
double ClampUnit(double x) {
  if (x < 0.0) return 0.0;
  if (std::isnan(x)) return CanonicalNaN(x);
  return x > 1.0 ? 1.0 : x;
}
// For large x cosh overflows to infinity and the quotient is 0, the right limit.
double HyperbolicSecant(double x) { return CanonicalNaN(1.0 / std::cosh(x)); }
// Follows the sign of x: results for negative x lie between -pi/2 and 0, not between pi/2 and pi.
// Zero works through 1/0 = infinity, giving pi/2, or -pi/2 for -0.0.
double ArcCotangent(double x) { return CanonicalNaN(std::atan(1.0 / x)); }
double Cotangent(double x) { return CanonicalNaN(1.0 / std::tan(x)); }
// At zero the division yields an infinity with the sign of that zero; nothing is raised.
double Cosecant(double x) { return CanonicalNaN(1.0 / std::sin(x)); }
// No double equals pi/2 exactly, so near it the result is huge but finite, about 1.6e16.
double Secant(double x) { return CanonicalNaN(1.0 / std::cos(x)); }
double HyperbolicCosecant(double x) { return CanonicalNaN(1.0 / std::sinh(x)); }
// Defined for |x| >= 1: x = 2 gives 0.5 * ln 3, about 0.549, and 1 and -1 give plus and minus
// infinity. Between them the quotient is negative or the log otherwise undefined, so the result is
// NaN.
double HyperbolicArcCotangent(double x) { return CanonicalNaN(0.5 * std::log((x + 1.0) / (x - 1.0))); }
// A quotient of two rounded logs, so exact powers can miss by the last digit: 1000 to base 10 may
// give 2.9999999999999996. Base 1 divides by zero.
double LogarithmToBase(double x, double base) { return CanonicalNaN(std::log(x) / std::log(base)); }

// A NaN gives way to the other operand, so the result is NaN only when both are. Equal operands go
// by the sign bit because -0.0 == 0.0: the maximum of the two zeros is +0.0. A NaN returned here
// is not made canonical; the table's wrapper does that.
double MaxOfTwo(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// The mirror of MaxOfTwo: NaN gives way, and of two zeros the negative one wins.
double MinOfTwo(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

namespace {

// Float results go through here so that a NaN from the C library, whose sign and payload may vary,
// gets the one canonical bit pattern.
inline Value Float(double d) { return MakeFloat(CanonicalNaN(d)); }
inline double X(const Value* args, int i) { return NumberArg(args[i]); }
inline int64_t N(const Value* args, int i) { return ValueToInt(args[i]); }
// Negates in unsigned arithmetic, so INT64_MIN gives 2^63 where a signed negation would overflow.
inline uint64_t UnsignedAbs(int64_t n) { return n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n); }

// Floor and Ceil convert their double saturating: NaN 0, beyond the int
// range its nearest end.
inline int64_t Saturated(double d) {
  if (std::isnan(d)) return 0;
  // The bound is 2^63, since INT64_MAX itself has no exact double. It needs >=, because casting
  // 2^63 to int64_t is undefined; -2^63 does fit, hence the strict < below.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// One-argument float functions, one entry each.
template <double (*F)(double)>
Value Unary(Value* args, int32_t) {
  return Float(F(X(args, 0)));
}
// Arguments keep their order, so Atan2D gets y first and PowD the base first.
template <double (*F)(double, double)>
Value Binary(Value* args, int32_t) {
  return Float(F(X(args, 0), X(args, 1)));
}

// Sqrt, the hot one of the table: a float argument is read in place, and
// a root of a non-negative number is never a NaN to make canonical.
Value Sqrt(Value* args, int32_t) {
  const Value v = args[0];
  const double x = IsHeapValue(v) && AsObject(v)->type == TYPE_FLOAT ? FloatOf(AsObject(v)) : NumberArg(v);
  // -0.0 passes this test and its root is -0.0. Negatives and NaN fail it and go through Float.
  if (x >= 0.0) return MakeFloat(std::sqrt(x));
  return Float(std::sqrt(x));
}

// These wrappers give each overloaded library function a single double signature that can serve as
// the template argument of Unary or Binary.
double AbsD(double x) { return std::fabs(x); }
// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
double RoundD(double x) { return std::round(x); }
double SinD(double x) { return std::sin(x); }
double CosD(double x) { return std::cos(x); }
double TanD(double x) { return std::tan(x); }
double LogD(double x) { return std::log(x); }
double Log10D(double x) { return std::log10(x); }
double Log2D(double x) { return std::log2(x); }
// Uses the nearest quotient, not the truncated one: 5 by 3 gives 5 - 2 * 3 = -1, where fmod would
// give 2.
double RemainderD(double x, double y) { return std::remainder(x, y); }
// Keeps precision near zero: for 1e-20 it returns 1e-20, while log(1 + x) would return 0. Expm1D
// does the same for exp(x) - 1.
double Log1pD(double x) { return std::log1p(x); }
double Expm1D(double x) { return std::expm1(x); }
double ExpD(double x) { return std::exp(x); }
double AtanD(double x) { return std::atan(x); }
double SinhD(double x) { return std::sinh(x); }
double CoshD(double x) { return std::cosh(x); }
double TanhD(double x) { return std::tanh(x); }
double AsinD(double x) { return std::asin(x); }
double AcosD(double x) { return std::acos(x); }
double AsinhD(double x) { return std::asinh(x); }
double AcoshD(double x) { return std::acosh(x); }
double AtanhD(double x) { return std::atanh(x); }
double Atan2D(double y, double x) { return std::atan2(y, x); }
double PowD(double x, double y) { return std::pow(x, y); }
double CbrtD(double x) { return std::cbrt(x); }
double TruncD(double x) { return std::trunc(x); }
double CopySignD(double x, double y) { return std::copysign(x, y); }
double HypotD(double x, double y) { return std::hypot(x, y); }
double GammaD(double x) { return std::tgamma(x); }
double ErfD(double x) { return std::erf(x); }
// Computed directly because 1 - erf(x) loses the tail: at x = 10 that difference is 0, while erfc
// gives about 2e-45.
double ErfcD(double x) { return std::erfc(x); }
// Works in logarithms so that large arguments do not overflow: the gamma of 200 is beyond a
// double, its logarithm is not.
double LnBetaD(double a, double b) { return LnGammaOf(a) + LnGammaOf(b) - LnGammaOf(a + b); }
// For a = 2 and b = 3 this is 1! * 2! / 4! = 1/12, up to rounding.
double BetaD(double a, double b) { return std::exp(LnBetaD(a, b)); }

// Works on ints; the float version is the separate AbsF entry. INT64_MIN has no positive
// counterpart, so its 2^63 wraps back to INT64_MIN.
Value MathAbs(Value* args, int32_t) { return MakeInt(static_cast<int64_t>(UnsignedAbs(N(args, 0)))); }
// Compares as int64, so ints beyond 2^53 stay distinct, unlike in MaxF, which goes through
// doubles.
Value MathMax(Value* args, int32_t) {
  const int64_t a = N(args, 0), b = N(args, 1);
  return MakeInt(a > b ? a : b);
}
Value MathMin(Value* args, int32_t) {
  const int64_t a = N(args, 0), b = N(args, 1);
  return MakeInt(a < b ? a : b);
}

// An int argument is its own floor and ceiling (no trip through a double,
// which would round ints beyond 2^53).
Value MathFloor(Value* args, int32_t) {
  if (IsInt(args[0])) return MakeInt(N(args, 0));
  // Rounds downwards, not towards zero: -2.5 gives -3.
  return MakeInt(Saturated(std::floor(X(args, 0))));
}
Value MathCeil(Value* args, int32_t) {
  if (IsInt(args[0])) return MakeInt(N(args, 0));
  return MakeInt(Saturated(std::ceil(X(args, 0))));
}

Value MathClamp(Value* args, int32_t) {
  const double x = X(args, 0), lo = X(args, 1), hi = X(args, 2);
  // Crossed bounds are the domain error. A NaN bound passes this test and then has no effect,
  // because MaxOfTwo and MinOfTwo ignore it; a NaN x ends up at the lower bound.
  if (lo > hi) return NilValue();
  return Float(MinOfTwo(MaxOfTwo(x, lo), hi));
}

Value MathSign(Value* args, int32_t) {
  const double x = X(args, 0);
  // Both zeros and NaN fail the two comparisons and give 0.
  return MakeInt(x > 0.0 ? 1 : x < 0.0 ? -1 : 0);
}

// A value that is not a float is never NaN, so it answers false without being converted.
Value MathIsNaN(Value* args, int32_t) { return MakeBool(IsFloat(args[0]) && std::isnan(FloatOf(AsObject(args[0])))); }
Value MathIsFinite(Value* args, int32_t) { return MakeBool(std::isfinite(X(args, 0))); }
Value MathIsInteger(Value* args, int32_t) {
  const double x = X(args, 0);
  // NaN equals nothing and so fails. An infinity is its own floor and passes.
  return MakeBool(std::floor(x) == x);
}
// Every int tests its lowest bit; anything else goes by fmod(d, 2), so 4.5
// and NaN are odd and not even.
Value MathIsEven(Value* args, int32_t) {
  // In two's complement the lowest bit gives parity for negatives as well: -3 & 1 is 1. The bit
  // also stays exact beyond 2^53.
  if (IsInt(args[0])) return MakeBool((N(args, 0) & 1) == 0);
  return MakeBool(std::fmod(X(args, 0), 2.0) == 0.0);
}
Value MathIsOdd(Value* args, int32_t) {
  if (IsInt(args[0])) return MakeBool((N(args, 0) & 1) != 0);
  // The exact negation of MathIsEven's test, so one of the two holds for any argument. An infinity
  // has a NaN remainder and counts as odd.
  return MakeBool(!(std::fmod(X(args, 0), 2.0) == 0.0));
}
Value MathIsPositive(Value* args, int32_t) { return MakeBool(X(args, 0) > 0.0); }
// -0.0 is not below zero, so neither this nor MathIsPositive accepts a zero; NaN fails both too.
Value MathIsNegative(Value* args, int32_t) { return MakeBool(X(args, 0) < 0.0); }

// The arguments are x1, y1, x2, y2: (0, 0, 3, 4) gives 5. hypot avoids the overflow that squaring
// large differences would cause.
Value MathDistance(Value* args, int32_t) { return Float(std::hypot(X(args, 2) - X(args, 0), X(args, 3) - X(args, 1))); }
Value MathLerp(Value* args, int32_t) {
  const double a = X(args, 0), b = X(args, 1), t = X(args, 2);
  // fma rounds the product and sum once. t is not limited to 0..1, so it extrapolates: from 10 to
  // 20 at 1.5 gives 25.
  return Float(std::fma(b - a, t, a));
}

// 0! .. 20!, the factorials that fit an int.
constexpr uint64_t kFactorials[21] = {1,
                                      1,
                                      2,
                                      6,
                                      24,
                                      120,
                                      720,
                                      5040,
                                      40320,
                                      362880,
                                      3628800,
                                      39916800,
                                      479001600,
                                      6227020800,
                                      87178291200,
                                      1307674368000,
                                      20922789888000,
                                      355687428096000,
                                      6402373705728000,
                                      121645100408832000,
                                      2432902008176640000};

// The arguments are tested at their full width: 2^32 + 5 is above 20.
Value MathFactorial(Value* args, int32_t) {
  const int64_t n = N(args, 0);
  // 21! would pass INT64_MAX, and the table ends at 20.
  if (n > 20) return NilValue();
  // Anything below 2 answers 1, negatives included, which also keeps them from indexing the table.
  return MakeInt(n < 2 ? 1 : static_cast<int64_t>(kFactorials[n]));
}
bool ChooseArgs(const Value* args, int64_t* n, int64_t* k) {
  *n = N(args, 0);
  *k = N(args, 1);
  // These bounds keep n, k and n - k within the 21 entries of kFactorials, so both callers index
  // without further tests.
  return *n >= 0 && *k >= 0 && *n <= 20 && *k <= *n;
}
Value MathPermutation(Value* args, int32_t) {
  int64_t n, k;
  if (!ChooseArgs(args, &n, &k)) return NilValue();
  // 5 things taken 2 at a time: 120 / 3! = 20. The division is exact.
  return MakeInt(static_cast<int64_t>(kFactorials[n] / kFactorials[n - k]));
}
Value MathCombination(Value* args, int32_t) {
  int64_t n, k;
  if (!ChooseArgs(args, &n, &k)) return NilValue();
  // 5 over 2: 120 / (2 * 6) = 10. The divisor divides n!, so it is no larger than n! and cannot
  // overflow.
  return MakeInt(static_cast<int64_t>(kFactorials[n] / (kFactorials[k] * kFactorials[n - k])));
}

Value MathIsClose(Value* args, int32_t argc) {
  const double a = X(args, 0), b = X(args, 1);
  // A tolerance that is absent or not a number falls back to its default; argc must be tested
  // first, as args[2] may not exist.
  const double rel = argc > 2 && IsNumber(args[2]) ? X(args, 2) : 1e-6;
  const double abs = argc > 3 && IsNumber(args[3]) ? X(args, 3) : 1e-12;
  const double d = std::fabs(a - b);
  const double m = MaxOfTwo(std::fabs(a), std::fabs(b));
  // The larger tolerance decides. 1000000 and 1000001 differ by 1 and are allowed about 1.000001,
  // so they are close; near zero the relative part vanishes and the absolute one takes over. A NaN
  // operand makes d NaN and the answer false.
  return MakeBool(d <= MaxOfTwo(m * rel, abs));
}

Value MathWrap(Value* args, int32_t) {
  const double x = X(args, 0), lo = X(args, 1), hi = X(args, 2);
  const double r = hi - lo;
  // An empty range has one point to return; fmod by 0 would give NaN.
  if (r == 0.0) return Float(lo);
  double m = std::fmod(x - lo, r);
  // fmod keeps the sign of x - lo, so values below the range are lifted by one period: -10 in
  // 0..360 gives -10 + 360 = 350. The upper end wraps to lo.
  if (m < 0.0) m += r;
  return Float(lo + m);
}

// Counts over the 64-bit two's complement pattern, so -1 has 64 bits set.
Value MathBitCount(Value* args, int32_t) { return MakeInt(std::popcount(static_cast<uint64_t>(N(args, 0)))); }
// Zero is defined here and gives 64; 1 gives 63.
Value MathLeadingZeros(Value* args, int32_t) { return MakeInt(std::countl_zero(static_cast<uint64_t>(N(args, 0)))); }
// 8 gives 3, and zero gives 64.
Value MathTrailingZeros(Value* args, int32_t) { return MakeInt(std::countr_zero(static_cast<uint64_t>(N(args, 0)))); }
// Measures the magnitude, not the bit pattern: 255 gives 8, -256 gives 9, 0 gives 0.
Value MathBitLength(Value* args, int32_t) { return MakeInt(64 - std::countl_zero(UnsignedAbs(N(args, 0)))); }

// Euclid's algorithm: 48 and 18 step through (18, 12), (12, 6), (6, 0) to 6. If a < b the first
// step merely swaps them. With one operand 0 the other is the result, and two zeros give 0.
uint64_t Gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}
Value MathGcd(Value* args, int32_t) {
  return MakeInt(static_cast<int64_t>(Gcd(UnsignedAbs(N(args, 0)), UnsignedAbs(N(args, 1)))));
}
Value MathLcm(Value* args, int32_t) {
  const uint64_t a = UnsignedAbs(N(args, 0)), b = UnsignedAbs(N(args, 1));
  // Two zeros would make the Gcd 0 and the division below fault.
  if (a == 0 || b == 0) return MakeInt(0);
  // Dividing first is exact and keeps the intermediate small: 4 and 6 give 4 / 2 * 6 = 12. A
  // multiple too large for 64 bits wraps.
  return MakeInt(static_cast<int64_t>(a / Gcd(a, b) * b));
}

// Powers up to 1e15 are exact doubles, so scaling adds no error from the factor itself.
constexpr double kPowersOfTen[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
// The digit count is clamped to 0..15 at its full width.
Value MathRoundTo(Value* args, int32_t) {
  const int64_t d = N(args, 1);
  const double p = kPowersOfTen[d < 0 ? 0 : d > 15 ? 15 : d];
  // 3.14159 to 2 digits: 314.159 rounds to 314, then 3.14. Halves are judged after the
  // multiplication, so 1.005 becomes 100.49999999999999 and gives 1.0.
  return Float(std::round(X(args, 0) * p) / p);
}

// Two ints compute in integers (exact beyond 2^53; Int64Min by -1 is 0);
// anything else in doubles. The result takes the divisor's sign.
Value MathMod(Value* args, int32_t) {
  if (IsInt(args[0]) && IsInt(args[1])) {
    const int64_t x = N(args, 0), y = N(args, 1);
    if (y == 0) return NilValue();
    // The remainder by -1 is 0 for any x, and INT64_MIN % -1 would overflow in the division.
    if (y == -1) return MakeInt(0);
    int64_t r = x % y;
    // C++ gives the remainder the dividend's sign, so a mismatch is shifted by one divisor: -7 mod
    // 3 goes from -1 to 2, and 7 mod -3 from 1 to -2. A zero remainder must stay as it is.
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return MakeInt(r);
  }
  const double x = X(args, 0), y = X(args, 1);
  if (y == 0.0) return NilValue();
  double r = std::fmod(x, y);
  // The same shift for doubles: -5.5 mod 2 goes from -1.5 to 0.5.
  if (r != 0.0 && (std::signbit(r) != std::signbit(y))) r += y;
  return Float(r);
}

// ---- Reductions ---------------------------------------------------------------------

// Sum and Product share one walk: raw storage unboxed, generic items ints
// (wrapping) until the first float, doubles from there on.
template <bool kProduct>
Value Fold(Value array) {
  const uint64_t unit = kProduct ? 1 : 0;
  // An empty array gives the neutral element as an int, 0 for a sum and 1 for a product, and so
  // does an argument that is not an array.
  if (!IsArray(array) || AsObject(array)->length == 0) return MakeInt(static_cast<int64_t>(unit));
  const HeapObject* o = AsObject(array);
  const uint32_t n = o->length;
  // Raw floats are folded without a finiteness test, so an infinity or NaN carries into the
  // result; the generic loop below answers nil for one.
  if (o->flags & HEAP_FLOAT_ITEMS) {
    const double* items = ArrayFloats(o);
    double acc = static_cast<double>(unit);
    for (uint32_t i = 0; i < n; i++) acc = kProduct ? acc * items[i] : acc + items[i];
    return Float(acc);
  }
  if (o->flags & HEAP_INT_ITEMS) {
    const int64_t* items = ArrayInts(o);
    // Accumulates unsigned because signed overflow would be undefined; the cast at the end gives
    // the wrapped int.
    uint64_t acc = unit;
    for (uint32_t i = 0; i < n; i++)
      acc = kProduct ? acc * static_cast<uint64_t>(items[i]) : acc + static_cast<uint64_t>(items[i]);
    return MakeInt(static_cast<int64_t>(acc));
  }
  const Value* items = ArrayValues(o);
  uint64_t iacc = unit;
  double facc = 0.0;
  // For the sum of [1, 2, 0.5, 3], iacc reaches 3, the 0.5 moves it to facc as 3.0, and the final
  // 3 is added as a double: 6.5. Once set, the flag stays set.
  bool floating = false;
  for (uint32_t i = 0; i < n; i++) {
    const Value v = items[i];
    if (IsInt(v)) {
      const int64_t k = ValueToInt(v);
      if (floating) facc = kProduct ? facc * static_cast<double>(k) : facc + static_cast<double>(k);
      else iacc = kProduct ? iacc * static_cast<uint64_t>(k) : iacc + static_cast<uint64_t>(k);
      continue;
    }
    // One item that is not a number makes the whole result nil, whatever was accumulated before
    // it.
    if (!IsFloat(v)) return NilValue();
    const double d = FloatOf(AsObject(v));
    if (!std::isfinite(d)) return NilValue();
    if (!floating) {
      floating = true;
      // The inner cast restores the sign: a sum of -5 is held as 2^64 - 5 and would otherwise turn
      // into a huge positive double.
      facc = static_cast<double>(static_cast<int64_t>(iacc));
    }
    facc = kProduct ? facc * d : facc + d;
  }
  return floating ? Float(facc) : MakeInt(static_cast<int64_t>(iacc));
}

// MinOf and MaxOf: the first smallest (largest) item by strict comparison.
template <bool kMax>
Value Extreme(Value array) {
  if (!IsArray(array) || AsObject(array)->length == 0) return NilValue();
  const HeapObject* o = AsObject(array);
  const uint32_t n = o->length;
  // Being strict, it keeps the earlier item on a tie. Any comparison with NaN is false, so in raw
  // float storage a NaN in first place stays and a later one is passed over.
  auto better = [](auto a, auto b) { return kMax ? a > b : a < b; };
  if (o->flags & HEAP_FLOAT_ITEMS) {
    const double* items = ArrayFloats(o);
    double best = items[0];
    for (uint32_t i = 1; i < n; i++)
      if (better(items[i], best)) best = items[i];
    return Float(best);
  }
  if (o->flags & HEAP_INT_ITEMS) {
    const int64_t* items = ArrayInts(o);
    int64_t best = items[0];
    for (uint32_t i = 1; i < n; i++)
      if (better(items[i], best)) best = items[i];
    return MakeInt(best);
  }
  const Value* items = ArrayValues(o);
  // The index is kept beside the double so that the original item can be returned with its own
  // type: the maximum of [1, 2.5, 3] is the int 3. Ints beyond 2^53 that round to the same double
  // count as a tie.
  uint32_t best_at = 0;
  double best = 0.0;
  for (uint32_t i = 0; i < n; i++) {
    const Value v = items[i];
    double d;
    if (IsInt(v)) {
      d = static_cast<double>(ValueToInt(v));
    } else if (IsFloat(v)) {
      d = FloatOf(AsObject(v));
      if (!std::isfinite(d)) return NilValue();
    } else {
      return NilValue();
    }
    // Index 0 is taken unconditionally, since the initial 0.0 in `best` is not an item.
    if (i == 0 || better(d, best)) {
      best = d;
      best_at = i;
    }
  }
  // The result needs a reference of its own, because the array goes on holding the item.
  RetainValue(items[best_at]);
  return items[best_at];
}

// Written out by hand because the templates above cover one and two arguments.
Value MathBetaInc(Value* args, int32_t) {
  return Float(BetaIncompleteRegularised(X(args, 0), X(args, 1), X(args, 2)));
}

Value MathSum(Value* args, int32_t) { return Fold<false>(args[0]); }
Value MathProduct(Value* args, int32_t) { return Fold<true>(args[0]); }
Value MathMinOf(Value* args, int32_t) { return Extreme<false>(args[0]); }
Value MathMaxOf(Value* args, int32_t) { return Extreme<true>(args[0]); }

// ---- The table ----------------------------------------------------------------------

constexpr uint32_t NUM = TYPE_NUMBER;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t F = TYPE_FLOAT;
constexpr uint32_t B = TYPE_BOOL;
constexpr uint32_t A = TYPE_ARRAY;
// Marks a result whose type depends on the array's items; kX_A is the signature that uses it.
constexpr uint32_t DYNAMIC = 0x8000000;

// Signatures are named by result, then parameters. Table entries store their addresses, so they
// must be objects of static lifetime, not temporaries.
constexpr TypeSignature kI_N = {I, {NUM}, 0};
constexpr TypeSignature kI_NN = {I, {NUM, NUM}, 0};
constexpr TypeSignature kF_0 = {F, {}, 0};
constexpr TypeSignature kF_N = {F, {NUM}, 0};
constexpr TypeSignature kF_NN = {F, {NUM, NUM}, 0};
constexpr TypeSignature kF_NNN = {F, {NUM, NUM, NUM}, 0};
constexpr TypeSignature kF_NNNN = {F, {NUM, NUM, NUM, NUM}, 0};
constexpr TypeSignature kB_0 = {B, {}, 0};
constexpr TypeSignature kB_N = {B, {NUM}, 0};
// Lists the two optional tolerances of IsClose as well as its two required operands.
constexpr TypeSignature kB_NNNN = {B, {NUM, NUM, NUM, NUM}, 0};
constexpr TypeSignature kN_NN = {NUM, {NUM, NUM}, 0};
constexpr TypeSignature kN_A = {NUM, {A}, 0};
constexpr TypeSignature kX_A = {DYNAMIC, {A}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
// Passed by the entries that draw random numbers, except RandChoice, which passes no flag. The
// rest take Fn's default, PURE, so a new function with side effects must name its flags.
constexpr uint32_t FX = BUILTIN_JIT_EFFECTS;

// For functions without optional parameters: the 0 is the optional count. IsClose has two and
// therefore calls BuiltinFunctionEntry directly.
constexpr BuiltinEntry Fn(BuiltinFn f, uint8_t required, const TypeSignature* sig, uint32_t flags = PURE) {
  return BuiltinFunctionEntry(f, required, 0, flags, sig);
}

constexpr double kInfinity = __builtin_inf();
// Built from its bits so that the constant equals the canonical NaN exactly.
constexpr double kNaN = std::bit_cast<double>(uint64_t(0x7FF8000000000000));

// An entry's position is its index in bytecode, so inserting or reordering shifts the meaning of
// those after it. Ints are signed 64-bit, which is why UInt64Max holds INT64_MAX. The Float Min
// constants are the smallest positive normal numbers; the most negative ones are the Lowest
// entries.
constexpr BuiltinEntry kMathEntries[] = {
    Fn(MathAbs, 1, &kI_N),                          // 0 Abs
    Fn(Unary<AbsD>, 1, &kF_N),                      // 1 AbsF
    Fn(MathMax, 2, &kI_NN),                         // 2 Max
    Fn(MathMin, 2, &kI_NN),                         // 3 Min
    Fn(Binary<MaxOfTwo>, 2, &kF_NN),                // 4 MaxF
    Fn(Binary<MinOfTwo>, 2, &kF_NN),                // 5 MinF
    Fn(Sqrt, 1, &kF_N),                             // 6 Sqrt
    Fn(MathFloor, 1, &kI_N),                        // 7 Floor
    Fn(MathCeil, 1, &kI_N),                         // 8 Ceil
    Fn(Unary<RoundD>, 1, &kI_N),                    // 9 Round
    Fn(MathClamp, 3, &kF_NNN),                      // 10 Clamp
    Fn(MathSign, 1, &kI_N),                         // 11 Sign
    Fn(Unary<SinD>, 1, &kF_N),                      // 12 Sin
    Fn(Unary<CosD>, 1, &kF_N),                      // 13 Cos
    Fn(Unary<TanD>, 1, &kF_N),                      // 14 Tan
    Fn(Unary<LogD>, 1, &kF_N),                      // 15 Log
    Fn(Unary<Log10D>, 1, &kF_N),                    // 16 Log10
    Fn(Unary<Log2D>, 1, &kF_N),                     // 17 Log2
    Fn(Binary<RemainderD>, 2, &kF_NN),              // 18 IEEERemainder
    Fn(Unary<Log1pD>, 1, &kF_N),                    // 19 Log1p
    Fn(Unary<Expm1D>, 1, &kF_N),                    // 20 Expm1
    Fn(Unary<ExpD>, 1, &kF_N),                      // 21 Exp
    Fn(Unary<DegreesFromRadians>, 1, &kF_N),        // 22 Deg
    Fn(Unary<RadiansFromDegrees>, 1, &kF_N),        // 23 Rad
    Fn(MathRandom, 0, &kF_0, FX),                   // 24 Random
    Fn(MathRandomInt, 2, &kI_NN, FX),               // 25 RandomInt
    Fn(Unary<Cosecant>, 1, &kF_N),                  // 26 Csc
    Fn(Unary<Secant>, 1, &kF_N),                    // 27 Sec
    Fn(Unary<AtanD>, 1, &kF_N),                     // 28 Atan
    Fn(Unary<SinhD>, 1, &kF_N),                     // 29 Sinh
    Fn(Unary<CoshD>, 1, &kF_N),                     // 30 Cosh
    Fn(Unary<TanhD>, 1, &kF_N),                     // 31 Tanh
    Fn(Unary<HyperbolicSecant>, 1, &kF_N),          // 32 Sech
    Fn(Unary<HyperbolicCosecant>, 1, &kF_N),        // 33 Csch
    Fn(Unary<AsinD>, 1, &kF_N),                     // 34 Asin
    Fn(Unary<AcosD>, 1, &kF_N),                     // 35 Acos
    Fn(Unary<AsinhD>, 1, &kF_N),                    // 36 Asinh
    Fn(Unary<AcoshD>, 1, &kF_N),                    // 37 Acosh
    Fn(Unary<AtanhD>, 1, &kF_N),                    // 38 Atanh
    Fn(Binary<Atan2D>, 2, &kF_NN),                  // 39 Atan2
    Fn(Binary<PowD>, 2, &kF_NN),                    // 40 Pow
    Fn(Binary<LogarithmToBase>, 2, &kF_NN),         // 41 LogBase
    Fn(Unary<CbrtD>, 1, &kF_N),                     // 42 Cbrt
    Fn(Unary<TruncD>, 1, &kF_N),                    // 43 Trunc
    Fn(Binary<CopySignD>, 2, &kF_NN),               // 44 CopySign
    Fn(MathIsNaN, 1, &kB_N),                        // 45 IsNaN
    Fn(Unary<Cotangent>, 1, &kF_N),                 // 46 Cot
    Fn(Unary<ArcCotangent>, 1, &kF_N),              // 47 Acot
    Fn(Unary<HyperbolicArcCotangent>, 1, &kF_N),    // 48 Acoth
    Fn(MathIsFinite, 1, &kB_N),                     // 49 IsFinite
    Fn(MathIsInteger, 1, &kB_N),                    // 50 IsInteger
    Fn(MathIsEven, 1, &kB_N),                       // 51 IsEven
    Fn(MathIsOdd, 1, &kB_N),                        // 52 IsOdd
    Fn(MathIsPositive, 1, &kB_N),                   // 53 IsPositive
    Fn(MathIsNegative, 1, &kB_N),                   // 54 IsNegative
    Fn(MathRandBool, 0, &kB_0, FX),                 // 55 RandBool
    Fn(MathRandFloat, 2, &kF_NN, FX),               // 56 RandFloat
    Fn(MathRandChoice, 1, &kX_A, 0),                // 57 RandChoice
    Fn(Binary<HypotD>, 2, &kF_NN),                  // 58 Hypot
    Fn(MathDistance, 4, &kF_NNNN),                  // 59 Distance
    Fn(MathLerp, 3, &kF_NNN),                       // 60 Lerp
    Fn(Unary<ClampUnit>, 1, &kF_N),                 // 61 Clamp01
    Fn(MathFactorial, 1, &kI_N),                    // 62 Factorial
    Fn(MathPermutation, 2, &kI_NN),                 // 63 Permutation
    BuiltinFunctionEntry(MathIsClose, 2, 2, PURE, &kB_NNNN),  // 64 IsClose
    Fn(MathCombination, 2, &kI_NN),                 // 65 Combination
    Fn(Unary<FractionalPart>, 1, &kF_N),            // 66 Fract
    Fn(MathWrap, 3, &kF_NNN),                       // 67 Wrap
    Fn(MathBitCount, 1, &kI_N),                     // 68 BitCount
    Fn(MathLeadingZeros, 1, &kI_N),                 // 69 LeadingZeros
    Fn(MathTrailingZeros, 1, &kI_N),                // 70 TrailingZeros
    Fn(MathBitLength, 1, &kI_N),                    // 71 BitLength
    Fn(MathGcd, 2, &kI_NN),                         // 72 Gcd
    Fn(MathLcm, 2, &kI_NN),                         // 73 Lcm
    Fn(MathRoundTo, 2, &kF_NN),                     // 74 RoundTo
    Fn(MathMod, 2, &kN_NN),                         // 75 Mod
    Fn(MathSum, 1, &kN_A),                          // 76 Sum
    Fn(MathProduct, 1, &kN_A),                      // 77 Product
    Fn(MathMinOf, 1, &kN_A),                        // 78 MinOf
    Fn(MathMaxOf, 1, &kN_A),                        // 79 MaxOf
    Fn(Unary<GammaD>, 1, &kF_N),                    // 80 Gamma
    Fn(Unary<LnGammaOf>, 1, &kF_N),                 // 81 LnGamma
    Fn(Unary<ErfD>, 1, &kF_N),                      // 82 Erf
    Fn(Unary<ErfcD>, 1, &kF_N),                     // 83 Erfc
    Fn(Binary<BetaD>, 2, &kF_NN),                   // 84 Beta
    Fn(Binary<LnBetaD>, 2, &kF_NN),                 // 85 LnBeta
    Fn(Unary<DigammaOf>, 1, &kF_N),                 // 86 Digamma
    Fn(Binary<GammaLowerRegularised>, 2, &kF_NN),   // 87 GammaP
    Fn(Binary<GammaUpperRegularised>, 2, &kF_NN),   // 88 GammaQ
    Fn(MathBetaInc, 3, &kF_NNN),                    // 89 BetaInc
    BuiltinFloatConstant(3.141592653589793),        // 90 PI
    BuiltinFloatConstant(6.283185307179586),        // 91 TAU
    BuiltinFloatConstant(2.718281828459045),        // 92 E
    BuiltinFloatConstant(kInfinity),                // 93 Infinity
    BuiltinFloatConstant(kNaN),                     // 94 NaN
    BuiltinIntConstant(-128),                       // 95 Int8Min
    BuiltinIntConstant(127),                        // 96 Int8Max
    BuiltinIntConstant(-32768),                     // 97 Int16Min
    BuiltinIntConstant(32767),                      // 98 Int16Max
    BuiltinIntConstant(-2147483648LL),              // 99 Int32Min
    BuiltinIntConstant(2147483647),                 // 100 Int32Max
    BuiltinIntConstant(INT64_MIN),                  // 101 Int64Min
    BuiltinIntConstant(INT64_MAX),                  // 102 Int64Max
    BuiltinIntConstant(INT64_MIN),                  // 103 IntMin
    BuiltinIntConstant(INT64_MAX),                  // 104 IntMax
    BuiltinIntConstant(0),                          // 105 UInt8Min
    BuiltinIntConstant(255),                        // 106 UInt8Max
    BuiltinIntConstant(0),                          // 107 UInt16Min
    BuiltinIntConstant(65535),                      // 108 UInt16Max
    BuiltinIntConstant(0),                          // 109 UInt32Min
    BuiltinIntConstant(4294967295LL),               // 110 UInt32Max
    BuiltinIntConstant(0),                          // 111 UInt64Min
    BuiltinIntConstant(INT64_MAX),                  // 112 UInt64Max
    BuiltinFloatConstant(1.1754943508222875e-38),   // 113 Float32Min
    BuiltinFloatConstant(3.4028234663852886e+38),   // 114 Float32Max
    BuiltinFloatConstant(1.1920928955078125e-07),   // 115 Float32Epsilon
    BuiltinFloatConstant(2.2250738585072014e-308),  // 116 Float64Min
    BuiltinFloatConstant(1.7976931348623157e+308),  // 117 Float64Max
    BuiltinFloatConstant(2.220446049250313e-16),    // 118 Float64Epsilon
    BuiltinFloatConstant(2.2250738585072014e-308),  // 119 FloatMin
    BuiltinFloatConstant(1.7976931348623157e+308),  // 120 FloatMax
    BuiltinFloatConstant(2.220446049250313e-16),    // 121 FloatEpsilon
    BuiltinFloatConstant(-3.4028234663852886e+38),  // 122 Float32Lowest
    BuiltinFloatConstant(-1.7976931348623157e+308), // 123 Float64Lowest
    BuiltinFloatConstant(-1.7976931348623157e+308), // 124 FloatLowest
};

// Runs parallel to kMathEntries: name i belongs to entry i, so a change to one array needs the
// same change at the same place in the other.
constexpr const char* kMathNames[] = {
    "Abs",         "AbsF",        "Max",          "Min",           "MaxF",          "MinF",
    "Sqrt",        "Floor",       "Ceil",         "Round",         "Clamp",         "Sign",
    "Sin",         "Cos",         "Tan",          "Log",           "Log10",         "Log2",
    "IEEERemainder", "Log1p",     "Expm1",        "Exp",           "Deg",           "Rad",
    "Random",      "RandomInt",   "Csc",          "Sec",           "Atan",          "Sinh",
    "Cosh",        "Tanh",        "Sech",         "Csch",          "Asin",          "Acos",
    "Asinh",       "Acosh",       "Atanh",        "Atan2",         "Pow",           "LogBase",
    "Cbrt",        "Trunc",       "CopySign",     "IsNaN",         "Cot",           "Acot",
    "Acoth",       "IsFinite",    "IsInteger",    "IsEven",        "IsOdd",         "IsPositive",
    "IsNegative",  "RandBool",    "RandFloat",    "RandChoice",    "Hypot",         "Distance",
    "Lerp",        "Clamp01",     "Factorial",    "Permutation",   "IsClose",       "Combination",
    "Fract",       "Wrap",        "BitCount",     "LeadingZeros",  "TrailingZeros", "BitLength",
    "Gcd",         "Lcm",         "RoundTo",      "Mod",           "Sum",           "Product",
    "MinOf",       "MaxOf",       "Gamma",        "LnGamma",       "Erf",           "Erfc",
    "Beta",        "LnBeta",      "Digamma",      "GammaP",        "GammaQ",        "BetaInc",
    "PI",          "TAU",         "E",            "Infinity",      "NaN",           "Int8Min",
    "Int8Max",     "Int16Min",    "Int16Max",     "Int32Min",      "Int32Max",      "Int64Min",
    "Int64Max",    "IntMin",      "IntMax",       "UInt8Min",      "UInt8Max",      "UInt16Min",
    "UInt16Max",   "UInt32Min",   "UInt32Max",    "UInt64Min",     "UInt64Max",     "Float32Min",
    "Float32Max",  "Float32Epsilon", "Float64Min", "Float64Max",   "Float64Epsilon", "FloatMin",
    "FloatMax",    "FloatEpsilon", "Float32Lowest", "Float64Lowest", "FloatLowest",
};

// Catches an entry or a name that was added or dropped, but not two that were swapped; the order
// has to be checked by eye.
static_assert(sizeof kMathEntries / sizeof kMathEntries[0] == 125);
static_assert(sizeof kMathNames / sizeof kMathNames[0] == 125);

}  // namespace

// The count covers both arrays, 90 functions and 35 constants, and must be changed together with
// the two assertions.
const BuiltinModule MathModule = {"Math", kMathEntries, kMathNames, 125};

}  // namespace kestro
