// Turning values into text. FormatValue gives the short text of any value
// (concatenation, messages, host-visible texts; floats with integral values
// as plain digits, others by "%g"); PrintValue writes a value, containers
// included, to the standard output (floats by "%.15g"). NaN is written
// without a sign by both.
//
// The scratch buffer and the print-depth counter are process-wide and not
// re-entrant. VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct PropertyMap;

inline constexpr int32_t MAX_PRINT_DEPTH = 64;
inline constexpr uint64_t VALUE_TEXT_SCRATCH_BYTES = 64;

// The buffer ValueToCString formats into; valid until its next use.
extern char ValueTextScratch[VALUE_TEXT_SCRATCH_BYTES];
// Nested PrintValue calls now running; at MAX_PRINT_DEPTH "..." is written.
extern int32_t g_print_depth;

// The number text of x, cut to size bytes (NUL included): integral values
// within +-9e18 as their digits (-0.0 as 0), anything else by "%g" (6
// significant digits; "nan" and "inf"/"-inf" for the non-finite).
void FormatFloat(char* buffer, uint64_t size, double x);
// The decimal text of n with "-" for negatives; the buffer holds at least
// 21 bytes. Returns the length written.
int FormatInt(int64_t n, char* buffer);
// The two-digit texts "00" .. "99", back to back.
extern const char kDigitPairs[200];
// The decimal text of n with "-" for negatives written so that it ends just
// before `end` (at most 20 bytes, no NUL); returns its first byte. Two
// digits a step.
inline char* DecimalTextBefore(char* end, int64_t n) {
  char* p = end;
  uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  while (magnitude >= 100) {
    const uint64_t pair = magnitude % 100;
    magnitude /= 100;
    p -= 2;
    p[0] = kDigitPairs[2 * pair];
    p[1] = kDigitPairs[2 * pair + 1];
  }
  if (magnitude >= 10) {
    p -= 2;
    p[0] = kDigitPairs[2 * magnitude];
    p[1] = kDigitPairs[2 * magnitude + 1];
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  if (n < 0) *--p = '-';
  return p;
}
// The text of a value, into the buffer or (strings, functions, the fixed
// words) a text of its own; the buffer text is cut at size bytes.
const char* FormatValue(Value v, char* buffer, uint64_t size);
// FormatValue into ValueTextScratch (a string's own text for a string).
const char* ValueToCString(Value v);

// Writes a value to the standard output, no newline; under VM_OPTION_DETAIL
// each printed value starts with "R:%d " and its reference count.
void PrintValue(Value v);
// Writes an array as [a, b, ...]; "<not-an-array>" for anything else.
void PrintArray(Value array);
// Writes the entries of a map as {key: value, ...}; nothing for a null map.
void PrintObject(const PropertyMap* map);
// One "DBG-VAL: ..." diagnostic line for the value.
void DebugDumpValue(Value v);

}  // namespace kestro
