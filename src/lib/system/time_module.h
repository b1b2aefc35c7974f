// The Time built-in module (module 15): clocks, UTC calendar components of
// Unix seconds, formatting and parsing in the C locale, and second
// arithmetic that gives nil instead of overflowing.
#pragma once

#include <cstdint>

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule TimeModule;

// A UTC calendar time split into its fields.
struct CivilTime {
  int64_t year;
  int32_t month;    // 1..12
  int32_t day;      // 1..31
  int32_t hour;     // 0..23
  int32_t minute;   // 0..59
  int32_t second;   // 0..59
  int32_t weekday;  // 0 = Sunday
  int32_t yday;     // 0..365
};

// Splits Unix seconds into UTC fields (proleptic Gregorian); false when
// year - 1900 does not fit a signed 32-bit int.
bool UtcFromUnixSeconds(int64_t t, CivilTime* out);
// Days since 1970-01-01 of a civil date; a day past the month's end rolls
// into the next month.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

}  // namespace kestro
