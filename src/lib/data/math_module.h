// The Math built-in module (module 5): 90 functions and 35 constants, and
// the twelve plain double functions that compiled code calls through the
// JIT's math-function table. The plain functions take and return raw
// doubles and give the same bits as the Math entries of the same formula.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule MathModule;

// ---- Plain double functions (compiled code) ------------------------------------
double DegreesFromRadians(double x);
double RadiansFromDegrees(double x);
double FractionalPart(double x);
double ClampUnit(double x);
double HyperbolicSecant(double x);
double ArcCotangent(double x);
double Cotangent(double x);
double Cosecant(double x);
double Secant(double x);
double HyperbolicCosecant(double x);
double HyperbolicArcCotangent(double x);
double LogarithmToBase(double x, double base);

// ---- Shared by the Math entries ---------------------------------------------------
// Every NaN a Math function gives is the one quiet NaN 0x7FF8000000000000,
// whatever sign or payload the hardware produced.
inline double CanonicalNaN(double d) {
  return std::isnan(d) ? std::bit_cast<double>(uint64_t(0x7FF8000000000000)) : d;
}
// A number argument as a double: an int through its integer value, any
// other value (a float, nil) through ValueToFloat.
inline double NumberArg(Value v) { return IsInt(v) ? static_cast<double>(ValueToInt(v)) : ValueToFloat(v); }
// IEEE maximum and minimum: a NaN gives the other argument; max(-0, +0) is
// +0 and min(+0, -0) is -0.
double MaxOfTwo(double a, double b);
double MinOfTwo(double a, double b);

// The special functions (math_special.cpp).
double LnGammaOf(double x);
double DigammaOf(double x);
double GammaLowerRegularised(double a, double x);
double GammaUpperRegularised(double a, double x);
double BetaIncompleteRegularised(double a, double b, double x);

}  // namespace kestro
