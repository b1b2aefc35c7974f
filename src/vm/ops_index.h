// Out-of-line helpers of the indexing instructions (vm/ops_index.inc):
// the generic element read and write of arrays, strings, blocks and plain
// objects, the array element store and in-place update that the array
// superinstructions fall back to, and the block element access.
//
// Index rules: a negative index counts from the end; reads need
// 0 <= i < length and raise OutOfBounds with the index as written; array
// writes may extend the array up to index MAX_ITEMS - 1, filling the gap
// with nil. Every block element access passes CheckRawAccess first.
// VM thread only.
#pragma once

#include <cstdint>

#include "core/array.h"
#include "core/operators.h"
#include "core/value.h"

namespace kestro {

// The largest index an array write accepts.
inline constexpr int64_t MAX_ARRAY_INDEX = static_cast<int64_t>(MAX_ITEMS) - 1;

// Item i of a typed array as a new value: an int item in the immediate
// range as an immediate int, otherwise a boxed int; a float item as a new
// float. No bounds check.
inline Value ElementAsValue(const HeapObject* array, uint32_t i) {
  if (array->flags & HEAP_INT_ITEMS) return MakeInt(ArrayInts(array)[i]);
  return MakeFloat(ArrayFloats(array)[i]);
}
// Stores a value into item i of a typed array, converted with ValueToInt
// or ValueToFloat by the array's kind; the value stays the caller's.
inline void SetTypedElement(HeapObject* array, uint32_t i, Value v) {
  if (array->flags & HEAP_INT_ITEMS) {
    ArrayInts(array)[i] = ValueToInt(v);
  } else {
    ArrayFloats(array)[i] = ValueToFloat(v);
  }
}

// Pushes container[key]; the operands stay the caller's. A failed read
// (error raised) pushes nil; indexing a value that cannot be indexed logs
// an error line (silently for nil) and pushes nil without raising.
void IndexGet(Value container, Value key);

// container[key] = value; takes over the references of key and value, the
// container stays the caller's. A byte write into a string that is held
// elsewhere goes into a private copy (strings are shared by value), which
// a borrowed container cannot hand back: use IndexSetInSlot where the
// container has a slot of its own.
void IndexSet(Value container, Value key, Value value);
// As IndexSet with the container held in *slot, which owns one reference.
// `holder_refs` is how many references to the container the caller
// accounts for (the slot's own, and one more when the slot is a popped
// copy of a value held elsewhere): a string with more, or a static one, is
// copied into the slot before its byte is written.
void IndexSetInSlot(Value* slot, Value key, Value value, uint32_t holder_refs);

// The array case of IndexSet: element-type check of hinted and typed
// arrays, negative wrap, extension with nil fill. Takes over value. False
// when an error was raised (the value released then).
bool ArraySetAt(Value array, int64_t index, Value value);

// Element i = element op operand, in place (operand borrowed). False when
// an error was raised; the element is left as it was then.
bool ArrayElementArith(Value array, int64_t index, int32_t op, Value operand);
bool ArrayElementArithImm(Value array, int64_t index, int32_t op, int64_t imm);

// The block case of IndexSet: takes over key and value.
void BlockSetElement(Value block, Value key, Value value);

// Element `index` (negative wraps) of a block. False with *out = 0 when an
// error was raised: index out of range, access refused, element size
// other than 1, 2, 4 or 8.
bool BlockReadElement(const HeapObject* block, int64_t index, int64_t* out);
// Stores n truncated to the element size. False when an error was raised
// (nothing stored); a frozen block raises ConstAssign.
bool BlockWriteElement(HeapObject* block, int64_t index, int64_t n);
// Element = element op operand with the wrapping integer rules: DIV and
// MOD by zero raise DivByZero and ModByZero, an op above USHR raises
// RuntimeError. False when an error was raised (nothing stored).
bool BlockElementArith(HeapObject* block, int64_t index, int32_t op, int64_t operand);

}  // namespace kestro
