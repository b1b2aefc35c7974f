// The twelve binary arithmetic and bitwise operators of scripts with all
// their operand pairings: integer arithmetic that wraps, float arithmetic,
// division and modulo by zero, string, char, array and object addition.
//
// Arguments are borrowed and results are new references. Bit 0 of the
// reuse mask lets a float result be written into a (bit 1: into b) when
// that operand is an unshared float the caller is about to release; the
// interpreter's ADD to POW pass 3, everything else 0. The small-int and
// float-pair paths are inline and allocate only for results outside the
// small-int range. Failures raise and give nil. VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

enum ArithOp : int32_t {
  ARITH_ADD = 0,
  ARITH_SUB = 1,
  ARITH_MUL = 2,
  ARITH_DIV = 3,
  ARITH_MOD = 4,
  ARITH_POW = 5,
  ARITH_AND = 6,
  ARITH_OR = 7,
  ARITH_XOR = 8,
  ARITH_SHL = 9,
  ARITH_SHR = 10,
  ARITH_USHR = 11,
};
inline constexpr int32_t ARITH_OP_COUNT = 12;

// "+", "-", "*", "/", "%", "^^", "&", "|", "^", "<<", ">>", ">>>".
extern const char* const OPERATOR_SYMBOLS[ARITH_OP_COUNT];
// The symbol of an operator code; "?" for any other code.
const char* OperatorSymbol(int32_t op);

// The 64-bit integer arithmetic of the operators, wrapping on overflow.
// Division and modulo by zero are the caller's to refuse (here they give
// 0); -2^63 / -1 gives -2^63 and -2^63 % -1 gives 0. Unknown ops give 0.
int64_t IntegerArith(int64_t x, int64_t y, int32_t op);

// The float result cell: with a non-zero mask and a != b, an operand the
// mask allows that is a float cell with ref_count 1, neither frozen nor
// static, receives x and gets count 2 (the caller's release after the call
// leaves it with one); otherwise a new float.
inline Value MakeFloatReusing(Value a, Value b, uint32_t mask, double x) {
  if (a != b && mask != 0) {
    if ((mask & 1) && IsHeapValue(a)) {
      HeapObject* o = AsObject(a);
      if (o->type == TYPE_FLOAT && o->ref_count == 1 && !(o->flags & (HEAP_FROZEN | HEAP_STATIC))) {
        SetFloatOf(o, x);
        o->ref_count = 2;
        return a;
      }
    }
    if ((mask & 2) && IsHeapValue(b)) {
      HeapObject* o = AsObject(b);
      if (o->type == TYPE_FLOAT && o->ref_count == 1 && !(o->flags & (HEAP_FROZEN | HEAP_STATIC))) {
        SetFloatOf(o, x);
        o->ref_count = 2;
        return b;
      }
    }
  }
  return MakeFloat(x);
}

// Every pairing; the inline wrapper below handles the hot ones first.
Value BinaryOpSlow(Value a, Value b, int32_t op, uint32_t mask);

inline Value BinaryOpEx(Value a, Value b, int32_t op, uint32_t mask) {
  if (IsSmallInt(a) && IsSmallInt(b)) {
    const int64_t x = SmallIntOf(a);
    const int64_t y = SmallIntOf(b);
    // Small ints lie within +-2^60: sums and differences cannot overflow.
    switch (op) {
      case ARITH_ADD: return MakeInt(x + y);
      case ARITH_SUB: return MakeInt(x - y);
      case ARITH_MUL:
        return MakeInt(static_cast<int64_t>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y)));
      case ARITH_DIV:
        if (y != 0) return MakeInt(x / y);
        break;
      case ARITH_MOD:
        if (y != 0) return MakeInt(x % y);
        break;
      case ARITH_AND: return MakeInt(x & y);
      case ARITH_OR: return MakeInt(x | y);
      case ARITH_XOR: return MakeInt(x ^ y);
      default: break;
    }
  } else if (IsHeapValue(a) && IsHeapValue(b) && AsObject(a)->type == TYPE_FLOAT &&
             AsObject(b)->type == TYPE_FLOAT) {
    const double x = FloatOf(AsObject(a));
    const double y = FloatOf(AsObject(b));
    switch (op) {
      case ARITH_ADD: return MakeFloatReusing(a, b, mask, x + y);
      case ARITH_SUB: return MakeFloatReusing(a, b, mask, x - y);
      case ARITH_MUL: return MakeFloatReusing(a, b, mask, x * y);
      case ARITH_DIV:
        if (y != 0.0) return MakeFloatReusing(a, b, mask, x / y);
        break;
      default: break;
    }
  }
  return BinaryOpSlow(a, b, op, mask);
}

inline Value BinaryOp(Value a, Value b, int32_t op) { return BinaryOpEx(a, b, op, 0); }

}  // namespace kestro
