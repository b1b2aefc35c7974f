// The binary operators beyond the inline fast paths: every operand pairing,
// the integer and float arithmetic, and the raising of operator errors.
#include "core/operators.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/array.h"
#include "core/clone.h"
#include "core/error.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "core/utf8.h"

namespace kestro {

// Evaluates a binary operator on two values by trying the operand pairings in a fixed order: two
// floats, the special additions, two integer-like values, mixed numbers, then text joining or an
// error. BinaryOpSlow picks the case and the helpers build the result. A zero divisor or an
// unsupported pairing raises an error and gives nil, while the bare integer arithmetic raises
// nothing. The symbols are indexed by operator number, so their order must match the ARITH_
// constants.
const char* const OPERATOR_SYMBOLS[ARITH_OP_COUNT] = {"+", "-", "*", "/", "%", "^^",
                                                       "&", "|", "^", "<<", ">>", ">>>"};

const char* OperatorSymbol(int32_t op) {
  return op >= 0 && op < ARITH_OP_COUNT ? OPERATOR_SYMBOLS[op] : "?";
}

// Adds, subtracts and multiplies on the unsigned copies, so overflow wraps modulo 2^64 where
// signed overflow would be undefined. A zero divisor or unknown operator gives 0 here;
// BinaryOpSlow raises the division errors before calling.
int64_t IntegerArith(int64_t x, int64_t y, int32_t op) {
  const uint64_t ux = static_cast<uint64_t>(x);
  const uint64_t uy = static_cast<uint64_t>(y);
  // Keeps the count within 0..63, since shifting by 64 or more is undefined: 65 shifts by 1, -1 by
  // 63.
  const unsigned shift = static_cast<unsigned>(uy & 63);
  switch (op) {
    case ARITH_ADD: return static_cast<int64_t>(ux + uy);
    case ARITH_SUB: return static_cast<int64_t>(ux - uy);
    case ARITH_MUL: return static_cast<int64_t>(ux * uy);
    case ARITH_DIV:
      if (y == 0) return 0;
      if (y == -1) return static_cast<int64_t>(0 - ux);  // -2^63 / -1 stays -2^63
      return x / y;
    case ARITH_MOD:
      if (y == 0 || y == -1) return 0;  // x % -1 is 0 for every x, -2^63 included
      return x % y;
    case ARITH_POW: {
      // A negative power is a fraction cut to 0, except for the bases 1 and -1: -1 ^^ -3 is -1.
      if (y < 0) {
        if (x == 1) return 1;
        if (x == -1) return (y & 1) ? -1 : 1;
        return 0;
      }
      uint64_t result = 1;
      uint64_t base = ux;
      // Squares the base once per exponent bit. For 3 ^^ 5 the result becomes 3, stays 3 while the
      // base reaches 81, then becomes 243.
      for (uint64_t e = uy; e != 0; e >>= 1) {
        if (e & 1) result *= base;
        base *= base;
      }
      return static_cast<int64_t>(result);
    }
    case ARITH_AND: return x & y;
    case ARITH_OR: return x | y;
    case ARITH_XOR: return x ^ y;
    case ARITH_SHL: return static_cast<int64_t>(ux << shift);
    case ARITH_SHR: return x >> shift;  // arithmetic
    case ARITH_USHR: return static_cast<int64_t>(ux >> shift);
    default: return 0;
  }
}

namespace {

inline bool IsIntLikeKind(uint32_t kind) { return kind == TYPE_INT || kind == TYPE_CHAR || kind == TYPE_BOOL; }
inline bool IsNumericKind(uint32_t kind) { return IsIntLikeKind(kind) || kind == TYPE_FLOAT; }

// The format must take three strings: the symbol, then the type names of a and b.
void RaiseOperatorError(const char* format, int32_t op, Value a, Value b) {
  char message[160];
  std::snprintf(message, sizeof message, format, OperatorSymbol(op), ValueTypeName(a), ValueTypeName(b));
  RaiseException(ERR_INVALID_ARGUMENTS, message);
}

// op is one of ADD .. POW.
Value FloatArith(Value a, Value b, double x, double y, int32_t op, uint32_t mask) {
  double r;
  switch (op) {
    case ARITH_ADD: r = x + y; break;
    case ARITH_SUB: r = x - y; break;
    case ARITH_MUL: r = x * y; break;
    case ARITH_DIV:
      // Also true for -0.0; a NaN divisor passes and gives NaN.
      if (y == 0.0) {
        RaiseError(ERR_DIV_BY_ZERO);
        return NilValue();
      }
      r = x / y;
      break;
    case ARITH_MOD:
      if (y == 0.0) {
        RaiseError(ERR_MOD_BY_ZERO);
        return NilValue();
      }
      // The result takes the sign of x, as integer % does: -7.5 % 2.0 is -1.5.
      r = std::fmod(x, y);
      break;
    default: r = std::pow(x, y); break;
  }
  return MakeFloatReusing(a, b, mask, r);
}

// Two chars join into a string instead of adding code points: 'a' + 'b' is "ab". Each takes at
// most 4 bytes in UTF-8.
Value AddChars(Value a, Value b) {
  char text[10];
  int n = Utf8Encode(ValueToChar(a), text);
  n += Utf8Encode(ValueToChar(b), text + n);
  return MakeStringLazyHash(text, static_cast<uint32_t>(n));
}

// A copy of the array a with b's elements (b an array) or b itself
// appended; a is left as it was.
Value AddToArray(Value a, Value b) {
  Value copy = CloneValue(a);
  if (!IsArray(copy)) return copy;
  HeapObject* c = AsObject(copy);
  // Only one level is spread: [1] + [[2]] gives [1, [2]].
  if (!IsArray(b)) {
    ArrayAppend(copy, b, 1);
    return copy;
  }
  const uint32_t n = AsObject(b)->length;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t before = c->length;
    Value item = ArrayGetElement(b, i);
    ArrayAppend(copy, item, 1);
    // Gives back the fetched reference before the break below can leave the loop.
    ReleaseValue(item);
    if (c->length == before) break;  // refused (type or size); the error is pending
  }
  return copy;
}

// The text of an operand that is not a string, into the buffer.
TextSpan FormattedSpan(Value v, char* buffer, uint64_t size) {
  const char* text = FormatValue(v, buffer, size);
  return {text, std::strlen(text)};
}

// Each operand needs its own buffer, because both spans are read together at the end.
Value Concatenate(Value a, Value b) {
  char a_buffer[24];
  char b_buffer[24];
  const TextSpan x = IsString(a) ? StringSpanOf(AsObject(a)) : FormattedSpan(a, a_buffer, sizeof a_buffer);
  const TextSpan y = IsString(b) ? StringSpanOf(AsObject(b)) : FormattedSpan(b, b_buffer, sizeof b_buffer);
  return MakeStringConcat(x.text, x.length, y.text, y.length);
}

}  // namespace

Value BinaryOpSlow(Value a, Value b, int32_t op, uint32_t mask) {
  const bool ordinary_op = op >= ARITH_ADD && op <= ARITH_POW;
  if (ordinary_op && IsFloat(a) && IsFloat(b)) {
    return FloatArith(a, b, FloatOf(AsObject(a)), FloatOf(AsObject(b)), op, mask);
  }
  if (op == ARITH_ADD) {
    if (IsChar(a) && IsChar(b)) return AddChars(a, b);
    if (IsObject(a) && IsObject(b)) {
      Value copy = CloneValue(a);
      // On equal keys the entry of b wins. If cloning gave no plain object, the merge does
      // nothing.
      ObjectMerge(copy, b);
      return copy;
    }
    // Only an array on the left appends; 1 + [2] falls through to Concatenate.
    if (IsArray(a)) return AddToArray(a, b);
  }
  const uint32_t ka = ValueKind(a);
  const uint32_t kb = ValueKind(b);
  if (IsIntLikeKind(ka) && IsIntLikeKind(kb) && op >= 0 && op < ARITH_OP_COUNT) {
    const int64_t x = ValueToInt(a);
    const int64_t y = ValueToInt(b);
    if (y == 0 && op == ARITH_DIV) {
      RaiseError(ERR_DIV_BY_ZERO);
      return NilValue();
    }
    if (y == 0 && op == ARITH_MOD) {
      RaiseError(ERR_MOD_BY_ZERO);
      return NilValue();
    }
    return MakeInt(IntegerArith(x, y, op));
  }
  // Tested before the mixed-number case, so 1.5 & 2 raises instead of reaching FloatArith.
  if (op >= ARITH_AND && op <= ARITH_USHR) {
    RaiseOperatorError("Operator '%s' requires integer operands (got %s and %s)", op, a, b);
    return NilValue();
  }
  if (ordinary_op && IsNumericKind(ka) && IsNumericKind(kb)) {
    return FloatArith(a, b, ValueToFloat(a), ValueToFloat(b), op, mask);
  }
  if (op == ARITH_ADD) return Concatenate(a, b);
  RaiseOperatorError("Operator '%s' is not supported between %s and %s", op, a, b);
  return NilValue();
}

}  // namespace kestro
