// The Array built-in module (module 2): plain, raw int, raw float and
// hinted arrays, element admission, and the helpers that other modules'
// callback, sorting and background-kernel entries share with it.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule ArrayModule;

// Array.Append (entry 0): the array with the value appended (the array
// itself, retained). The call instructions recognise it by this address
// to append in place.
Value ArrayAppendEntry(Value* args, int32_t argc);

// ---- Background kernels -------------------------------------------------------
// The element kind a kernel declares: a script function's first parameter
// mask, low 16 bits without 0x40 (0xFFBF untyped); 0 for a built-in or FFI
// kernel.
uint32_t KernelElementKind(Value kernel);
// Whether the array suits the kernel (false for anything but an array): raw
// float items need kind 0 or 0x4, raw int items 0 or 0x8; Value items need
// every element an immediate of the kind (char 0x2, int 0x8, bool 0x80; no
// float kernel; any immediate for any other kind), an empty one any kind
// but 0x4.
bool CanRunKernel(Value kernel, Value array);

// ---- Ordering -----------------------------------------------------------------
// The default total order of Values, -1, 0 or 1: nil, bools (false first),
// numbers (ints and floats by value, NaN last), chars, strings (bytes up to
// the first NUL, unsigned), then everything else by the script operators
// (arrays element by element, non-identical objects equal). Nesting beyond
// the comparison limit raises NestingError (15) and gives 0.
int CompareValuesForSort(Value a, Value b);
inline int CompareRawInt(int64_t a, int64_t b) { return (a > b) - (a < b); }
// NaN after every number, two NaNs equal.
inline int CompareRawFloat(double a, double b) {
  const bool na = a != a, nb = b != b;
  if (na || nb) return na - nb;
  return (a > b) - (a < b);
}

// Calls the "before" predicate cmp(a, b): 1 truthy, 0 falsy, -1 when the
// call raised or gave no result. Nothing is called (and -1 given) while an
// exception is pending.
int CallComparatorResult(Value a, Value b, Value cmp);
// The truth of cmp(a, b); false after an exception or without a result.
inline bool CallComparator(Value a, Value b, Value cmp) { return CallComparatorResult(a, b, cmp) == 1; }
// Bottom-up stable merge sort of n Values by the predicate, with a scratch
// of n slots. A pair of runs already in order costs one call. Once a call
// fails no further call is made and every element still moves exactly
// once: the items stay a permutation. True when no call failed.
bool MergeSortWithComparator(Value* items, uint32_t n, Value cmp, Value* scratch);

// ---- De-duplication --------------------------------------------------------------
// The key that stands for a Value when Distinct de-duplicates: its kind and
// a 64-bit value (an int's value, a char's code point, a bool's 0 or 1, a
// float's value with -0.0 as 0.0, a string's content hash, 0 for nil).
// Values of one kind and one key word are equal, except strings, whose
// bytes are compared as well. False (no key) for NaN and for every other
// kind (arrays, objects, ...), which compare by deep equality instead.
struct DistinctKey {
  uint32_t kind;
  uint64_t bits;
};
bool MakeDistinctKey(Value v, DistinctKey* key);

}  // namespace kestro
