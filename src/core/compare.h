// Equality and ordering of values: the deep structural equality that the
// Array and Collections built-ins use (`ValuesEqual`, kinds must match),
// the six comparison operators of scripts (`CompareValues`, numbers compare
// across kinds), and array membership by deep equality.
//
// Both walks share one process-wide depth counter; nesting beyond
// MAX_COMPARE_DEPTH raises NestingError (15) and gives 0. VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

enum CompareOp : int32_t {
  CMP_EQ = 0,  // ==
  CMP_NE = 1,  // !=
  CMP_LT = 2,  // <
  CMP_GT = 3,  // >
  CMP_LE = 4,  // <=
  CMP_GE = 5,  // >=
};
inline constexpr uint8_t CMP_OP_COUNT = 6;

// The truth (1 or 0) of `x op y` for two numbers of one kind; 0 for an op
// above 5 (doubles: NaN makes every op but != false).
template <class T>
inline int CompareNumbers(T x, T y, int32_t op) {
  switch (op) {
    case CMP_EQ: return x == y;
    case CMP_NE: return x != y;
    case CMP_LT: return x < y;
    case CMP_GT: return x > y;
    case CMP_LE: return x <= y;
    case CMP_GE: return x >= y;
    default: return 0;
  }
}

inline constexpr int32_t MAX_COMPARE_DEPTH = 1024;

// Nested ValuesEqual and CompareValues calls now running.
extern int32_t g_compare_depth;

// 1 when a and b are deeply equal: the same kind (1 never equals 1.0),
// numbers and chars by value, strings by bytes, arrays item by item (raw
// items as numbers of their array's kind), objects and exceptions by entry
// count and equal values per key, instances by class and fields, streams by
// descriptor, anything else only when identical.
int ValuesEqual(Value a, Value b);

// The truth (1 or 0) of `a op b` as scripts see it; 0 for an op above 5.
int CompareValuesSlow(Value a, Value b, int32_t op);
inline int CompareValues(Value a, Value b, int32_t op) {
  // Two small ints: the interpreter's common case, without the depth guard
  // (no comparison is ever in progress when the interpreter compares).
  if (IsSmallInt(a) && IsSmallInt(b)) return CompareNumbers(SmallIntOf(a), SmallIntOf(b), op);
  return CompareValuesSlow(a, b, op);
}

// 1 when some item of the array equals the value by ValuesEqual (items of
// an int or float array compared as numbers of that kind); 0 otherwise and
// for a non-array.
int ArrayContains(Value array, Value value);

}  // namespace kestro
