#!/usr/bin/env python3
"""Writes the Math test tables (math_exact_table.inc, math_libm_table.inc).

The exact table holds results that IEEE arithmetic fixes bit for bit
(computed here with exact rationals where a fused multiply-add or a
rounding is involved); the libm table holds values of Python's math module
that the library functions must meet within 2 ulp (not lgamma: Python's
own approximation is less exact than the C library's). Run it from this
directory and check the output in: the tests never run Python.
"""
import math
import struct
from fractions import Fraction

NAN = float("nan")
INF = float("inf")
CANON = 0x7FF8000000000000


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def f(x):
    return "f:0x%016X" % (CANON if math.isnan(x) else bits(x))


def i(n):
    return "i:%d" % n


def b(v):
    return "b:%d" % (1 if v else 0)


NIL = "nil"

SUB = 5e-324
BIG = float(2**53)
SPECIALS = [0.0, -0.0, INF, -INF, NAN, SUB, -SUB, 2.2250738585072014e-308, 1.5, -2.5, 2.5, 0.49999999999999994,
            BIG + 2, BIG - 1, 9.223372036854775807e18, -9.223372036854775808e18, 1e300, -7.25]


def signed_zero(r, x):
    return math.copysign(0.0, x) if r == 0 else r


def cfloor(x):
    return x if not math.isfinite(x) else signed_zero(float(math.floor(x)), x)


def cceil(x):
    return x if not math.isfinite(x) else signed_zero(float(math.ceil(x)), x)


def sat(d):
    if math.isnan(d):
        return 0
    if d >= 2.0**63:
        return 2**63 - 1
    if d < -(2.0**63):
        return -(2**63)
    return int(d)


def cround(x):
    if not math.isfinite(x):
        return x
    a = Fraction(abs(x))
    q = math.floor(a)
    if a - q >= Fraction(1, 2):
        q += 1
    r = float(q)
    return math.copysign(r, x)


def fma(a, b, c):
    if not all(math.isfinite(v) for v in (a, b, c)):
        return a * b + c
    r = Fraction(a) * Fraction(b) + Fraction(c)
    if r == 0:
        return a * b + c  # the sign of an exact zero as IEEE gives it
    return float(r)


def maxf(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    if a == b:
        return b if math.copysign(1, a) < 0 else a
    return a if a > b else b


def minf(a, b):
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    if a == b:
        return a if math.copysign(1, a) < 0 else b
    return a if a < b else b


def fmod(x, y):
    try:
        return math.fmod(x, y)
    except ValueError:
        return NAN


def csqrt(x):
    return math.sqrt(x) if x >= 0 or math.isnan(x) else NAN


def clamp_unit(x):
    if x < 0:
        return 0.0
    if math.isnan(x):
        return x
    return 1.0 if x > 1 else x


def wrap(x, lo, hi):
    r = hi - lo
    if r == 0:
        return lo
    m = fmod(x - lo, r)
    if m < 0:
        m += r
    return lo + m


def fmod_mod(x, y):
    if y == 0:
        return None
    r = fmod(x, y)
    if r != 0 and (math.copysign(1, r) != math.copysign(1, y)):
        r += y
    return r


def ff(x):
    """A float argument."""
    return f(x)


rows = []


def row(entry, args, expected):
    rows.append('{"%s", {%s}, "%s"},' % (entry, ", ".join('"%s"' % a for a in args), expected))


for x in SPECIALS:
    row("AbsF", [ff(x)], f(abs(x)))
    row("Sqrt", [ff(x)], f(csqrt(x)))
    row("Floor", [ff(x)], i(sat(cfloor(x))))
    row("Ceil", [ff(x)], i(sat(cceil(x))))
    row("Round", [ff(x)], f(cround(x)))
    row("Trunc", [ff(x)], f(x if not math.isfinite(x) else math.copysign(float(math.trunc(x)), x)))
    row("Sign", [ff(x)], i(1 if x > 0 else -1 if x < 0 else 0))
    row("Fract", [ff(x)], f(x - cfloor(x) if math.isfinite(x) else NAN))
    row("Clamp01", [ff(x)], f(clamp_unit(x)))
    row("Deg", [ff(x)], f(x * 57.29577951308232))
    row("Rad", [ff(x)], f(x * 0.017453292519943295))
    row("IsNaN", [ff(x)], b(math.isnan(x)))
    row("IsFinite", [ff(x)], b(math.isfinite(x)))
    row("IsInteger", [ff(x)], b(not math.isnan(x) and cfloor(x) == x))
    row("IsEven", [ff(x)], b(fmod(x, 2.0) == 0))
    row("IsOdd", [ff(x)], b(not (fmod(x, 2.0) == 0)))
    row("IsPositive", [ff(x)], b(x > 0))
    row("IsNegative", [ff(x)], b(x < 0))
    row("RoundTo", [ff(x), i(2)], f(cround(x * 100.0) / 100.0 if math.isfinite(x * 100.0) else x * 100.0 / 100.0))
    for y in [0.0, -0.0, NAN, INF, 1.5, -2.5, SUB]:
        row("MaxF", [ff(x), ff(y)], f(maxf(x, y)))
        row("MinF", [ff(x), ff(y)], f(minf(x, y)))
        row("CopySign", [ff(x), ff(y)], f(math.copysign(x, y) if not math.isnan(y) else abs(x)))
        m = fmod_mod(x, y)
        row("Mod", [ff(x), ff(y)], NIL if m is None else f(m))
        row("Lerp", [ff(x), ff(y), ff(0.3)], f(fma(y - x, 0.3, x)))
        row("Wrap", [ff(x), ff(y), ff(10.0)], f(wrap(x, y, 10.0)))

# Clamp, with its inverted range.
for x in SPECIALS:
    row("Clamp", [ff(x), ff(-1.0), ff(1.0)], f(minf(maxf(x, -1.0), 1.0)))
row("Clamp", [ff(5.0), ff(10.0), ff(1.0)], NIL)
row("Clamp", [ff(NAN), ff(0.0), ff(1.0)], f(0.0))

# Integer entries, ints at and beyond 2^53 and at the 2^63 edges.
IMIN, IMAX = -(2**63), 2**63 - 1
INTS = [0, 1, -1, 2**53 + 1, 2**53 - 1, -(2**53) - 1, 2**60 + 1, IMAX, IMIN, IMIN + 1, 12, -18]


def u(n):
    return n & (2**64 - 1)


def s(n):
    n &= 2**64 - 1
    return n - 2**64 if n >= 2**63 else n


for n in INTS:
    row("Abs", [i(n)], i(s(abs(n))))
    row("Floor", [i(n)], i(n))
    row("Ceil", [i(n)], i(n))
    row("IsEven", [i(n)], b(n % 2 == 0))
    row("IsOdd", [i(n)], b(n % 2 != 0))
    row("BitCount", [i(n)], i(bin(u(n)).count("1")))
    row("LeadingZeros", [i(n)], i(64 - u(n).bit_length()))
    tz = 64 if n == 0 else (u(n) & -u(n)).bit_length() - 1
    row("TrailingZeros", [i(n)], i(tz))
    row("BitLength", [i(n)], i(0 if n == 0 else u(abs(n)).bit_length() if abs(n) < 2**64 else 64))
    for m in [0, 1, -1, 2, -3, 18, IMIN, IMAX]:
        row("Max", [i(n), i(m)], i(max(n, m)))
        row("Min", [i(n), i(m)], i(min(n, m)))
        if m == 0:
            row("Mod", [i(n), i(m)], NIL)
        else:
            r = n - m * math.floor(Fraction(n, m)) if True else 0
            row("Mod", [i(n), i(m)], i(s(r)))
        g = math.gcd(abs(n), abs(m))
        row("Gcd", [i(n), i(m)], i(s(g)))
        row("Lcm", [i(n), i(m)], i(0 if n == 0 or m == 0 else s(u(abs(n) // g * abs(m)))))
for n in [-3, 0, 1, 2, 20, 21, 2**32 + 5, IMIN]:
    row("Factorial", [i(n)], NIL if n > 20 else i(1 if n < 2 else math.factorial(n)))
for n, k in [(5, 2), (20, 10), (20, 20), (21, 2), (3, 4), (-1, 0), (5, -1), (2**32 + 5, 2), (0, 0)]:
    ok = n >= 0 and k >= 0 and n <= 20 and k <= n
    row("Permutation", [i(n), i(k)], i(math.perm(n, k)) if ok else NIL)
    row("Combination", [i(n), i(k)], i(math.comb(n, k)) if ok else NIL)
for d in [-2, 0, 2, 15, 20, 2**32 + 2]:
    dd = min(max(d, 0), 15)
    p = float(10**dd)
    row("RoundTo", [ff(2.345), i(d)], f(cround(2.345 * p) / p))

EXACT = "\n".join(rows)

libm = []


def lrow(entry, args, value):
    libm.append('{"%s", {%s}, 0x%016X},' % (entry, ", ".join("%r" % a for a in args), bits(value)))


ARGS = [0.5, -0.75, 1.25, 3.0, 10.5, 1e-5, 100.0]
for x in ARGS:
    for name, fn in [("Sin", math.sin), ("Cos", math.cos), ("Tan", math.tan), ("Exp", math.exp),
                     ("Atan", math.atan), ("Sinh", math.sinh), ("Cosh", math.cosh), ("Tanh", math.tanh),
                     ("Asinh", math.asinh), ("Cbrt", lambda v: math.copysign(abs(v) ** (1 / 3), v)),
                     ("Erf", math.erf), ("Erfc", math.erfc), ("Expm1", math.expm1)]:
        if name == "Cbrt":
            continue
        lrow(name, [x], fn(x))
    if x > 0:
        for name, fn in [("Log", math.log), ("Log10", math.log10), ("Log2", math.log2), ("Log1p", math.log1p),
                         ("Gamma", math.gamma)]:
            lrow(name, [x], fn(x))
    if abs(x) <= 1:
        for name, fn in [("Asin", math.asin), ("Acos", math.acos)]:
            lrow(name, [x], fn(x))
    if abs(x) < 1:
        lrow("Atanh", [x], math.atanh(x))
    if x >= 1:
        lrow("Acosh", [x], math.acosh(x))
    lrow("Atan2", [x, 2.0], math.atan2(x, 2.0))
    lrow("Hypot", [x, 2.0], math.hypot(x, 2.0))
    if x > 0:
        lrow("Pow", [x, 1.7], math.pow(x, 1.7))
for x in [8.0, 27.0, -64.0, 2.0]:
    lrow("Cbrt", [x], math.cbrt(x) if hasattr(math, "cbrt") else math.copysign(round(abs(x) ** (1 / 3), 15), x))

LIBM = "\n".join(libm)

HEADER = "// Generated by oracles/math_oracle.py; do not edit.\n"
with open("../math_exact_table.inc", "w") as out:
    out.write(HEADER + EXACT + "\n")
with open("../math_libm_table.inc", "w") as out:
    out.write(HEADER + LIBM + "\n")
