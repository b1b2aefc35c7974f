// Out-of-line helpers of the operator, comparison, jump and conversion instructions (vm/ops_operators.inc):
// the slow paths the dispatch loop calls, and the inline small-int arithmetic of its fast paths.
//
// Unless said otherwise a helper borrows its operands and returns a new
// reference; a helper that raises leaves the error pending on the running
// fiber and returns nil (or false). VM thread only.
#pragma once

#include <cstdint>

#include "compiler/opcodes.h"
#include "core/fiber.h"
#include "core/operators.h"
#include "core/value.h"

namespace kestro {

// ---- Integer relations ----------------------------------------------------------
// The truth of `x cmp y` (CMP_EQ .. CMP_GE) for two integers without a
// branch on cmp: the ordering of x and y (0 less, 1 equal, 2 greater)
// selects a bit of cmp's 3-bit row in a packed table. The caller has
// refused codes above CMP_GE.
[[gnu::always_inline]] inline bool IntRelation(int64_t x, int64_t y, uint32_t cmp) {
  constexpr uint32_t kRows = 0x2 | 0x5 << 4 | 0x1 << 8 | 0x4 << 12 | 0x3 << 16 | 0x6 << 20;
  const uint32_t order = static_cast<uint32_t>((x > y) - (x < y) + 1);
  return (kRows >> (cmp * 4 + order)) & 1;
}

// ---- Float pairs -----------------------------------------------------------------
// The double of a float cell into *out; false for any other value (the
// zero word included).
[[gnu::always_inline]] inline bool FloatCellValue(Value v, double* out) {
  if (!IsHeapValue(v) || AsObject(v)->type != TYPE_FLOAT) return false;
  *out = FloatOf(AsObject(v));
  return true;
}

// ADD, SUB, MUL or DIV of two doubles into *out; false for another op or a
// zero divisor (the general path raises for that one).
[[gnu::always_inline]] inline bool DoubleArith(double u, double v, uint32_t op, double* out) {
  switch (op) {
    case ARITH_ADD: *out = u + v; return true;
    case ARITH_SUB: *out = u - v; return true;
    case ARITH_MUL: *out = u * v; return true;
    case ARITH_DIV:
      if (v == 0.0) return false;
      *out = u / v;
      return true;
    default: return false;
  }
}

// ADD, SUB, MUL and DIV of two float cells into *out; false for another op,
// another pairing or a zero divisor.
[[gnu::always_inline]] inline bool FloatPairArith(Value a, Value b, uint32_t op, double* out) {
  if (op > ARITH_DIV || !IsHeapValue(a) || !IsHeapValue(b)) return false;
  const HeapObject* x = AsObject(a);
  const HeapObject* y = AsObject(b);
  if (x->type != TYPE_FLOAT || y->type != TYPE_FLOAT) return false;
  return DoubleArith(FloatOf(x), FloatOf(y), op, out);
}

// A float cell only the caller's reference holds, which it may overwrite.
[[gnu::always_inline]] inline bool IsReusableFloat(Value v) {
  const HeapObject* o = AsObject(v);
  return o->ref_count == 1 && !(o->flags & (HEAP_FROZEN | HEAP_STATIC));
}

// A float result for the slot that holds float cell t (whose reference the
// caller gives up): t's own cell when only that slot holds it, else a
// fresh cell, t released.
[[gnu::always_inline]] inline Value FloatIntoOwnCell(Value t, double d) {
  if (IsReusableFloat(t)) {
    SetFloatOf(AsObject(t), d);
    return t;
  }
  const Value r = MakeFloat(d);
  ReleaseCellFast(AsObject(t));
  return r;
}

// A float result stored into local s of the frame: into the local's own
// float cell when only the local holds it, else as a fresh cell, the old
// value released.
[[gnu::always_inline]] inline void FloatIntoLocal(CallFrame* frame, Value* locals, uint32_t s, double d) {
  if (frame->live_locals <= s) frame->live_locals = static_cast<uint8_t>(s + 1);
  const Value old = locals[s];
  if (IsHeapValue(old)) {
    HeapObject* o = AsObject(old);
    if (o->type == TYPE_FLOAT && IsReusableFloat(old)) {
      SetFloatOf(o, d);
      return;
    }
    locals[s] = MakeFloat(d);
    ReleaseValueFast(old);
    return;
  }
  locals[s] = MakeFloat(d);
}

// A float cell only the operand stack holds (its slot already dropped)
// stored into local s of the frame, the old value released.
[[gnu::always_inline]] inline void OwnFloatIntoLocal(CallFrame* frame, Value* locals, uint32_t s, Value cell) {
  if (frame->live_locals <= s) frame->live_locals = static_cast<uint8_t>(s + 1);
  const Value old = locals[s];
  locals[s] = cell;
  ReleaseValueFast(old);
}

// Whether the instruction at ip is SET_LOCAL or one of its short forms:
// then its slot and its length.
[[gnu::always_inline]] inline bool SetLocalAt(const uint8_t* ip, uint32_t* slot, uint32_t* length) {
  if (*ip == OP_SET_LOCAL) {
    *slot = ip[1];
    *length = 2;
    return true;
  }
  if (uint32_t{*ip} - OP_SET_LOCAL0 <= uint32_t{OP_SET_LOCAL3 - OP_SET_LOCAL0}) {
    *slot = uint32_t{*ip} - OP_SET_LOCAL0;
    *length = 1;
    return true;
  }
  return false;
}

// ADD and SUB of two small-int words on the words themselves (a + b - 1
// and a - b + 1 keep the tag): true, with t_ set, when the result is a
// small int (its top two bits alike). The other ops, and results that
// need a box, take SmallIntArith, whose false (a zero divisor or an op
// code above 11) OPS_RAISE_ARITH raises. The paths off the small ints
// test the op code first.
#define OPS_WORD_ADD_SUB(op_, a_, b_, t_)                     \
  (((op_) == ARITH_ADD   ? ((t_) = (a_) + (b_) - 1, true)     \
    : (op_) == ARITH_SUB ? ((t_) = (a_) - (b_) + 1, true)     \
                         : false) &&                          \
   static_cast<int64_t>((t_) ^ ((t_) << 1)) >= 0)

// ---- Small-int arithmetic ----------------------------------------------------
// op (0 ADD .. 11 USHR) on two small-int values in wrapping 64-bit two's
// complement, into *out. False, with nothing stored, for DIV or MOD by zero
// and for an op above 11. Division cannot overflow here: small ints lie
// within +-2^60. Shift counts are taken modulo 64. DIV and MOD of two ints
// in 0..2^32-1 take the 32-bit unsigned divide: the same truncated result,
// several times quicker than the 64-bit signed one.
__attribute__((always_inline)) inline bool SmallIntArith(int64_t x, int64_t y, uint32_t op, int64_t* out) {
  const uint64_t ux = static_cast<uint64_t>(x);
  const uint64_t uy = static_cast<uint64_t>(y);
  const unsigned shift = static_cast<unsigned>(uy & 63);
  switch (op) {
    case ARITH_ADD: *out = x + y; return true;
    case ARITH_SUB: *out = x - y; return true;
    case ARITH_MUL: *out = static_cast<int64_t>(ux * uy); return true;
    case ARITH_DIV:
      if (y == 0) return false;
      *out = (ux | uy) >> 32 == 0 ? static_cast<uint32_t>(ux) / static_cast<uint32_t>(uy) : x / y;
      return true;
    case ARITH_MOD:
      if (y == 0) return false;
      *out = (ux | uy) >> 32 == 0 ? static_cast<uint32_t>(ux) % static_cast<uint32_t>(uy) : x % y;
      return true;
    case ARITH_POW: *out = IntegerArith(x, y, ARITH_POW); return true;
    case ARITH_AND: *out = x & y; return true;
    case ARITH_OR: *out = x | y; return true;
    case ARITH_XOR: *out = x ^ y; return true;
    case ARITH_SHL: *out = static_cast<int64_t>(ux << shift); return true;
    case ARITH_SHR: *out = x >> shift; return true;
    case ARITH_USHR: *out = static_cast<int64_t>(ux >> shift); return true;
    default: return false;
  }
}

// ---- Operators -------------------------------------------------------------------
// The two-operand instructions ADD .. USHR off the small-int path. Takes
// over a and b (both released). DIV and MOD whose divisor converts to 0.0
// raise DivByZero / ModByZero; ADD .. POW go through BinaryOpEx with both
// operands reusable, the bitwise ones through BinaryOp.
Value BinaryInstructionSlow(Value a, Value b, int32_t op);
// BinaryOpEx(a, b, op, mask) behind the same zero-divisor rule: DIV or MOD
// whose divisor converts to 0.0 (nil, strings and other non-numbers
// included) raises DivByZero / ModByZero and gives nil. Borrows a and b.
// Every arithmetic superinstruction goes through it, so that the optimised
// instruction forms fail exactly as the plain DIV and MOD do.
Value BinaryOpCheckedDivisor(Value a, Value b, int32_t op, uint32_t mask);
// NEG and BITNOT of any value but a small int; takes over v.
Value NegateValue(Value v);
Value BitNotValue(Value v);

// The superinstructions that store into a local: local dst = local dst op
// operand (operand borrowed). ADD onto an unshared string appends in place
// (an int operand as its decimal text). Otherwise BinaryOpCheckedDivisor
// with the given reuse mask; the result is stored through StoreLocalSlot. When the
// operator raises, the local keeps its value.
void ArithIntoLocal(CallFrame* frame, Value* locals, uint32_t dst, int32_t op, Value operand, uint32_t mask);
// local dst = a * b + c: wrapping 64-bit for integers, one fused
// multiply-add for any other numbers, TypeMismatch (22) otherwise (the
// local then keeps its value).
void FusedMultiplyAddIntoLocal(CallFrame* frame, Value* locals, uint32_t dst, Value a, Value b, Value c);

// ---- Comparisons -------------------------------------------------------------------
// The compare-and-jump relation of a local against a signed constant: a
// small int as integers, a float as doubles (NaN: only != holds), anything
// else through the script comparison with the constant as an int.
bool CompareWithConstant(Value v, int64_t constant, int32_t cmp);
// The approximate equality of the `≈` operator.
bool ApproxEqual(Value a, Value b);
// The `is` test: identity, or class membership with the class on either
// side.
bool IsTest(Value a, Value b);

// ---- String joining ------------------------------------------------------------------
// A new string of the texts of n values in order (a string's own bytes,
// any other value its short text); hash pending. Values borrowed.
Value ConcatValues(const Value* values, uint32_t n);

// ---- Conversions and type tests ----------------------------------------------------
// The text form of a value as a string: a string itself (retained), the
// others as described by their kind.
Value ValueToStringValue(Value v);
// TO_INT, TO_FLOAT, TO_CHAR; InvalidArguments (3) for a value of no
// numeric meaning.
Value ToIntValue(Value v);
Value ToFloatValue(Value v);
Value ToCharValue(Value v);
// TO_I8 .. TO_U32: CoerceToInt wrapped to `bits` (8, 16, 32), sign-extended
// when `is_signed`, masked otherwise.
Value ToSizedIntValue(Value v, uint32_t bits, bool is_signed);
// TYPE: the TypeMask of a value (every array 0x40), -1 for the zero word.
int64_t ValueTypeMask(Value v);
// LEN: bytes of a string, items of an array or block, entries of an object
// or exception, fields of an instance, declared methods and constants of a
// class; 0 for everything else. A string's inline, the rest out of line.
int64_t ValueLengthSlow(Value v);
inline int64_t ValueLength(Value v) {
  if (IsHeapValue(v) && AsObject(v)->type == TYPE_STRING) return AsObject(v)->length;
  return ValueLengthSlow(v);
}
// HAS_KEY: member of a plain object by string key, substring or char of a
// string, item of an array; false otherwise.
bool HasKey(Value container, Value key);

}  // namespace kestro
