// The Convert built-in module (module 25): the integer and float readings
// of a value that every conversion shares, the width conversions, text
// output, and the parsers that turn text into ints, floats, bools and
// chars. Number text never depends on the C library's locale or version:
// digits are read here, floats are read and written under fixed "C" rules.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule ConvertModule;

// The integer reading of a value: an int or char its value (code point), a
// bool 0 or 1, a float truncated toward zero and saturated to the i64
// range (NaN 0), anything else (nil, arrays, heap kinds) 0.
inline int64_t ValueAsInt(Value v) { return ValueToInt(v); }
// The float reading: ints and chars converted, a bool 1.0 or 0.0, a float
// itself, anything else 0.0.
inline double ValueAsFloat(Value v) { return ValueToFloat(v); }

// ---- Parsers over NUL-terminated text --------------------------------------
// Each gives false when the text does not parse and leaves *out alone.
//
// Leading white space, an optional sign, an optional "0b"/"0o"/"0x" prefix
// (either case), then digits as strtoull reads them (white space and one
// more sign allowed; only base 16 accepts another "0x"); only white space
// may follow. The value must fit the i64 range ("-9223372036854775808"
// parses).
bool ParseIntText(const char* text, int64_t* out);
// As ParseIntText, but any minus sign refuses the text.
bool ParseUIntText(const char* text, int64_t* out);
// Digits of a radix 2..36 after white space and an optional sign (base 16
// accepts one "0x" prefix); the sign rules of ParseIntText.
bool ParseRadixText(const char* text, int64_t radix, int64_t* out);
// A decimal or hexadecimal float, infinity or NaN under "C" rules, white
// space around it; overflow and underflow refuse the text.
bool ParseFloatText(const char* text, double* out);
// "0", "1", "true" or "false" (any case), white space around it.
bool ParseBoolText(const char* text, bool* out);
// Exactly one strictly encoded UTF-8 character (no overlong forms, no
// surrogates, at most U+10FFFF).
bool ParseCharText(const char* text, uint32_t* out);

// The "%.17g" text of d under "C" rules, NaN of either sign as "nan", into
// a buffer of at least 32 bytes; its length.
int FormatFloatExact(double d, char* buffer);

}  // namespace kestro
