// The Math module's special functions: ln|gamma|, digamma, the regularised
// incomplete gamma pair (series and Lentz continued fraction) and the
// regularised incomplete beta function.
#include <cmath>

#include "lib/data/math_module.h"

namespace kestro {

namespace {

constexpr double kTiny = 1e-300;
constexpr double kEpsilon = 1e-16;
constexpr int kMaxTerms = 300;
constexpr double kPi = 3.141592653589793;

// ln|gamma(x)| without touching the global signgam.
inline double LnGammaRaw(double x) {
  int sign;
  return lgamma_r(x, &sign);
}

// The common factor e^(a ln x - x - ln gamma(a)).
inline double GammaPrefix(double a, double x) { return std::exp(a * std::log(x) - x - LnGammaRaw(a)); }

// The lower series sum (times the prefix it gives P) for x < a + 1.
double GammaSeries(double a, double x) {
  double ap = a, del = 1.0 / a, sum = del;
  for (int n = 0; n < kMaxTerms; n++) {
    ap += 1.0;
    del *= x / ap;
    sum += del;
    if (std::fabs(del) < std::fabs(sum) * kEpsilon) break;
  }
  return sum;
}

// The continued fraction (times the prefix it gives Q) for x >= a + 1.
double GammaFraction(double a, double x) {
  double b = x + 1.0 - a, c = 1.0 / kTiny, d = 1.0 / b, h = d;
  for (int i = 1; i <= kMaxTerms; i++) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = std::fabs(d) < kTiny ? 1.0 / kTiny : 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kEpsilon) break;
  }
  return h;
}

// The incomplete-beta continued fraction by the modified Lentz method.
double BetaFraction(double a, double b, double x) {
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0, d = 1.0 - qab * x / qap;
  if (std::fabs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m <= kMaxTerms; m++) {
    const int m2 = 2 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < kEpsilon) break;
  }
  return h;
}

// The asymptotic series for x >= 6 (terms to x^-6), plus the accumulator.
inline double DigammaAsymptotic(double x, double accumulator) {
  const double f = -1.0 / (x * x);
  double t = std::fma(f, 1.0 / 252.0, 1.0 / 120.0);
  t = std::fma(f, t, 1.0 / 12.0);
  return accumulator + std::fma(f, t, std::log(x) - 0.5 / x);
}

}  // namespace

double LnGammaOf(double x) { return LnGammaRaw(x); }

double DigammaOf(double x) {
  if (std::isnan(x)) return x;
  // The poles: zero and the negative integers (every double at or below
  // -2^52 is an integer, and so is -infinity).
  if (x <= 0.0 && std::floor(x) == x) return std::nan("");
  if (x < -1e6) {
    // Reflection: psi(x) = psi(1 - x) - pi cot(pi x), the cotangent taken
    // from x's fractional part so that the large argument loses nothing.
    const double fraction = x - std::floor(x);
    return DigammaAsymptotic(1.0 - x, 0.0) - kPi / std::tan(kPi * fraction);
  }
  double accumulator = 0.0;
  while (x < 6.0) {
    accumulator -= 1.0 / x;
    x += 1.0;
  }
  return DigammaAsymptotic(x, accumulator);
}

double GammaLowerRegularised(double a, double x) {
  if (a <= 0.0 || x < 0.0) return std::nan("");
  if (x == 0.0) return 0.0;
  if (x < a + 1.0) return GammaPrefix(a, x) * GammaSeries(a, x);
  return 1.0 - GammaPrefix(a, x) * GammaFraction(a, x);
}

double GammaUpperRegularised(double a, double x) {
  if (a <= 0.0 || x < 0.0) return std::nan("");
  if (x == 0.0) return 1.0;
  if (x < a + 1.0) return 1.0 - GammaPrefix(a, x) * GammaSeries(a, x);
  return GammaPrefix(a, x) * GammaFraction(a, x);
}

double BetaIncompleteRegularised(double a, double b, double x) {
  if (x < 0.0 || x > 1.0) return std::nan("");
  if (x == 0.0) return 0.0;
  if (x == 1.0) return 1.0;
  const double bt =
      std::exp(LnGammaRaw(a + b) - LnGammaRaw(a) - LnGammaRaw(b) + a * std::log(x) + b * std::log(1.0 - x));
  if (x < (a + 1.0) / (a + b + 2.0)) return bt * BetaFraction(a, b, x) / a;
  return 1.0 - bt * BetaFraction(b, a, 1.0 - x) / b;
}

}  // namespace kestro
