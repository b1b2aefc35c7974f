// The out-of-line paths of the operator, comparison, jump and conversion
// instructions: operands that are not two small ints, the in-place string
// appends of the local-slot superinstructions, the fused multiply-add,
// approximate equality and the `is` test, string joining, and the
// conversion and type-test instructions.
#include "vm/ops_operators.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/compare.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/heap.h"
#include "core/object.h"
#include "core/print.h"
#include "core/property_map.h"
#include "core/string.h"
#include "core/utf8.h"
#include "vm/builtins.h"

namespace kestro {

namespace {

// Scratch room for the text of one non-string operand of a join.
constexpr uint64_t kJoinScratchBytes = 24;

// No current fiber counts as no error, so callers can ask without a null check of their own.
inline bool ErrorPending() {
  const Fiber* f = g_current_fiber;
  return f && (f->flags & EXCEPTION_PENDING);
}

// Stores an owned result into a local: an immediate over an immediate is a
// plain write, anything else goes through StoreLocalSlot.
inline void StoreResult(CallFrame* frame, Value* locals, uint32_t slot, Value result) {
  // Nonzero low bits mark an immediate word, which holds no reference. With one on both sides
  // there is no old cell to release, so the bare write is enough.
  if ((result & 3) && (locals[slot] & 3)) {
    locals[slot] = result;
    return;
  }
  StoreLocalSlot(frame, locals, slot, result);
}

// The text of one join operand: a string's bytes with its length, else the
// short text of the value formatted into the scratch.
inline const char* JoinText(Value v, char* scratch, uint64_t* length) {
  if (IsString(v)) {
    const HeapObject* o = AsObject(v);
    *length = o->length;
    return StringText(o);
  }
  // The returned pointer is measured and passed on, not the scratch itself. The result is
  // borrowed: it stays good only while the value and the scratch do.
  const char* text = FormatValue(v, scratch, kJoinScratchBytes);
  *length = std::strlen(text);
  return text;
}

// True when `needle` (n bytes) occurs in `hay` (h bytes); an empty needle
// always does.
bool ContainsBytes(const char* hay, uint64_t h, const char* needle, uint64_t n) {
  // Must come before the search so that an empty needle is found in an empty text too.
  if (n == 0) return true;
  if (n > h) return false;
  return memmem(hay, h, needle, n) != nullptr;
}

// The length comes from strlen, so this suits NUL-terminated text. Bytes that may contain NUL go
// to MakeStringLazyHash with an explicit length, as the TYPE_BLOCK case of ValueToStringValue
// does.
Value StringFromText(const char* text) { return MakeStringLazyHash(text, static_cast<uint32_t>(std::strlen(text))); }

}  // namespace

// ---- Operators -------------------------------------------------------------------

Value BinaryOpCheckedDivisor(Value a, Value b, int32_t op, uint32_t mask) {
  // The test is made on the value as a double, so an int 0 and a float 0.0 are both refused before
  // BinaryOpEx could divide by them. The caller gets nil with the error pending and still owns a
  // and b.
  if ((op == ARITH_DIV || op == ARITH_MOD) && ValueToFloat(b) == 0.0) {
    RaiseError(op == ARITH_DIV ? ERR_DIV_BY_ZERO : ERR_MOD_BY_ZERO);
    return NilValue();
  }
  return BinaryOpEx(a, b, op, mask);
}

// Takes over both operands. A true from StringAddOperands returns past the two releases below, so
// on that path the operands must already be settled. Otherwise they are released after the
// operation, which still reads them.
Value BinaryInstructionSlow(Value a, Value b, int32_t op) {
  if (Value r; op == ARITH_ADD && StringAddOperands(a, b, &r)) return r;
  Value result = BinaryOpCheckedDivisor(a, b, op, op <= ARITH_POW ? 3 : 0);
  ReleaseValue(a);
  ReleaseValue(b);
  return result;
}

// Takes over v and gives a new reference. In the heap cases the result is built before the
// release, because the number is read out of v's own cell.
Value NegateValue(Value v) {
  // Negating the lowest small int, -2^62, gives 2^62, one past the small range. The result
  // therefore goes through MakeInt instead of being tagged directly.
  if (IsSmallInt(v)) return MakeInt(-SmallIntOf(v));
  if (IsHeapValue(v)) {
    const HeapObject* o = AsObject(v);
    if (o->type == TYPE_INT) {
      // Subtracting in unsigned arithmetic makes the lowest 64-bit int wrap to itself; a signed
      // negation of it would be undefined.
      Value r = MakeInt(static_cast<int64_t>(0 - static_cast<uint64_t>(BoxedIntOf(o))));
      ReleaseValue(v);
      return r;
    }
    if (o->type == TYPE_FLOAT) {
      Value r = MakeFloat(-FloatOf(o));
      ReleaseValue(v);
      return r;
    }
  }
  // The error is raised while v is still held, since it is handed over with the message; the
  // release has to follow.
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Cannot negate non-numeric value", v);
  ReleaseValue(v);
  return NilValue();
}

// Takes over v, as NegateValue does. For a small int ~x is -x - 1, which stays in the small range:
// ~(-2^62) is 2^62 - 1.
Value BitNotValue(Value v) {
  if (IsSmallInt(v)) return MakeInt(~SmallIntOf(v));
  if (IsHeapOfType(v, TYPE_INT)) {
    Value r = MakeInt(~BoxedIntOf(AsObject(v)));
    ReleaseValue(v);
    return r;
  }
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Operator '~' requires an integer operand", v);
  ReleaseValue(v);
  return NilValue();
}

// The operand is borrowed: no path here releases it. After an error the local keeps its old value,
// because the store is reached only when none is pending.
void ArithIntoLocal(CallFrame* frame, Value* locals, uint32_t dst, int32_t op, Value operand, uint32_t mask) {
  Value target = locals[dst];
  if (op == ARITH_ADD && IsString(target)) {
    // An append that succeeds changes the string cell the local already holds, so there is nothing
    // to store. A zero result falls through to the general operator, which builds a new value.
    const int done = IsInt(operand) ? StringAppendIntInPlace(target, ValueToInt(operand))
                                    : StringAppendInPlace(target, operand);
    if (done) return;
  }
  Value result = BinaryOpCheckedDivisor(target, operand, op, mask);
  if (ErrorPending()) {
    // A reused operand was given a second count; dropping the result
    // takes it back.
    ReleaseValue(result);
    return;
  }
  StoreResult(frame, locals, dst, result);
}

// The three operands are borrowed, and a non-number among them leaves the local untouched.
void FusedMultiplyAddIntoLocal(CallFrame* frame, Value* locals, uint32_t dst, Value a, Value b, Value c) {
  if (!IsNumber(a) || !IsNumber(b) || !IsNumber(c)) {
    RaiseError(ERR_TYPE_MISMATCH);
    return;
  }
  Value result;
  // All-int operands are computed in unsigned words, so overflow wraps modulo 2^64 instead of
  // being undefined: 2^32 * 2^32 + 5 gives 5.
  if (IsInt(a) && IsInt(b) && IsInt(c)) {
    const uint64_t x = static_cast<uint64_t>(ValueToInt(a));
    const uint64_t y = static_cast<uint64_t>(ValueToInt(b));
    const uint64_t z = static_cast<uint64_t>(ValueToInt(c));
    result = MakeInt(static_cast<int64_t>(x * y + z));
  } else {
    // A single float operand moves the whole computation to doubles. std::fma rounds once, at the
    // end, so the result can differ in the last bit from a separate multiply and add.
    result = MakeFloat(std::fma(ValueToFloat(a), ValueToFloat(b), ValueToFloat(c)));
  }
  StoreResult(frame, locals, dst, result);
}

// ---- Comparisons -------------------------------------------------------------------

bool CompareWithConstant(Value v, int64_t constant, int32_t cmp) {
  // Small ints are compared as integers, which is exact over their whole range; a double could not
  // tell apart neighbours above 2^53.
  if (IsSmallInt(v)) return CompareNumbers(SmallIntOf(v), constant, cmp) != 0;
  if (IsFloat(v)) return CompareNumbers(FloatOf(AsObject(v)), static_cast<double>(constant), cmp) != 0;
  return CompareValues(v, MakeInt(constant), cmp) != 0;
}

// Strings match without regard to ASCII case, numbers within a tolerance. A string against a
// number, or any other pairing, is unequal and raises no error.
bool ApproxEqual(Value a, Value b) {
  if (IsString(a) && IsString(b)) {
    const HeapObject* x = AsObject(a);
    const HeapObject* y = AsObject(b);
    if (x->length != y->length) return false;
    // ASCII letters fold; every other byte (NUL included) must match.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(StringText(x));
    const unsigned char* q = reinterpret_cast<const unsigned char*>(StringText(y));
    for (uint32_t i = 0; i < x->length; i++) {
      const unsigned char c = p[i] >= 'A' && p[i] <= 'Z' ? static_cast<unsigned char>(p[i] + 32) : p[i];
      const unsigned char d = q[i] >= 'A' && q[i] <= 'Z' ? static_cast<unsigned char>(q[i] + 32) : q[i];
      if (c != d) return false;
    }
    return true;
  }
  if (!IsNumber(a) || !IsNumber(b)) return false;
  const double x = ValueToFloat(a);
  const double y = ValueToFloat(b);
  // NaN matches nothing, itself included. Infinities are settled next, because the tolerance of an
  // infinite operand is infinite too: infinity against 5 would pass the last line as inf <= inf.
  if (std::isnan(x) || std::isnan(y)) return false;
  if (std::isinf(x)) return x == y;
  if (std::isinf(y)) return false;
  const double ax = std::fabs(x);
  const double ay = std::fabs(y);
  // The tolerance is one percent of the larger magnitude plus a small absolute part. 100 and 101
  // match (1 <= 1.01), 100 and 102 do not (2 > 1.02). The 1e-9 lets values near zero match, such
  // as 0 and 1e-10.
  return std::fabs(x - y) <= (ax > ay ? ax : ay) * 0.01 + 1e-9;
}

bool IsTest(Value a, Value b) {
  // Without a class on either side the test is identity of the words, so two separate float cells
  // holding the same number differ.
  if (!a || !b || (!IsClass(a) && !IsClass(b))) return a == b;
  // The class may stand on either side. When both are classes, b is the target and a the one whose
  // ancestors are searched.
  const Value target = IsClass(b) ? b : a;
  const Value subject = IsClass(b) ? a : b;
  Value cls;
  if (IsInstance(subject)) {
    cls = ClassById(InstanceClassId(AsObject(subject)));
  } else if (IsClass(subject)) {
    cls = subject;
  } else {
    return false;
  }
  // Looks at up to eight classes, the subject's own first. The bound ends the walk even if parent
  // links form a ring, and a parent that is not a class ends it early.
  for (int depth = 0; depth < 8 && IsClass(cls); depth++) {
    if (cls == target) return true;
    // Binding comes before the parent is read, so that the walk does not depend on the class
    // having been bound earlier.
    ClassBindSuperclass(cls);
    cls = ClassOf(cls)->parent;
  }
  return false;
}

// ---- String joining ------------------------------------------------------------------

Value ConcatValues(const Value* values, uint32_t n) {
  if (n == 2) {
    // The common CONCAT case: two texts straight into the new cell.
    char sa[kJoinScratchBytes];
    char sb[kJoinScratchBytes];
    uint64_t la = 0;
    uint64_t lb = 0;
    const char* ta = JoinText(values[0], sa, &la);
    const char* tb = JoinText(values[1], sb, &lb);
    return MakeStringConcat(ta, la, tb, lb);
  }
  // Two passes: the total first (texts of non-strings kept in scratch),
  // then one allocation of exactly total + 1 bytes.
  char scratch[255][kJoinScratchBytes];
  const char* texts[255];
  uint64_t lengths[255];
  // Keeps the index within the three arrays above; values past the 255th are left out of the join.
  if (n > 255) n = 255;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    // Each value has its own scratch row, so a formatted text survives until the copying pass. The
    // values are borrowed and must stay alive until then, as string texts point into their cells.
    texts[i] = JoinText(values[i], scratch[i], &lengths[i]);
    total += lengths[i];
  }
  // Checked on the 64-bit total, before the casts below narrow it to 32 bits.
  if (total > MAX_STRING_SIZE) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  if (total <= STRING_INLINE_MAX) {
    char inline_text[STRING_INLINE_MAX + 1];
    uint64_t at = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (lengths[i]) std::memcpy(inline_text + at, texts[i], lengths[i]);
      at += lengths[i];
    }
    return MakeStringLazyHash(inline_text, static_cast<uint32_t>(total));
  }
  char* text = static_cast<char*>(AllocZeroed(total + 1));
  if (!text) return NilValue();
  uint64_t at = 0;
  for (uint32_t i = 0; i < n; i++) {
    std::memcpy(text + at, texts[i], lengths[i]);
    at += lengths[i];
  }
  text[total] = 0;
  // The buffer is handed over to the string, so it is not freed here. The 0 is a placeholder hash;
  // the flag set next marks it as still to be computed.
  Value s = MakeStringOwned(text, static_cast<uint32_t>(total), 0);
  AsObject(s)->flags |= HEAP_HASH_PENDING;
  return s;
}

// ---- Conversions and type tests ----------------------------------------------------

Value ValueToStringValue(Value v) {
  char buffer[64];
  switch (v & 3) {
    case 1:
      FormatInt(SmallIntOf(v), buffer);
      return StringFromText(buffer);
    case 2:
      return StringFromText(v == VALUE_TRUE ? "true" : "false");
    case 3: {
      char text[5];
      // A character that encodes to no bytes becomes an empty text, so the result is just the two
      // quotes.
      if (Utf8Encode(ValueToChar(v), text) == 0) text[0] = 0;
      std::snprintf(buffer, sizeof buffer, "'%s'", text);
      return StringFromText(buffer);
    }
    default:
      break;
  }
  // The zero word has the same low bits as a heap reference, so it must be caught before the type
  // is read through it.
  if (v == 0) return StringFromText("<unknown type 0>");
  const HeapObject* o = AsObject(v);
  const uint32_t t = o->type;
  // Array kinds share the TYPE_ARRAY bit. The other two conditions keep out the dead marker and
  // the types from TYPE_FUNCTION up; ValueTypeMask and ValueLengthSlow use the same test and
  // should change with it.
  if ((t & TYPE_ARRAY) && t != TYPE_DEAD && t < TYPE_FUNCTION) {
    std::snprintf(buffer, sizeof buffer, "<array[%d]>", static_cast<int>(o->length));
    return StringFromText(buffer);
  }
  switch (t) {
    case TYPE_STRING:
      // A string converts to itself with one more count, so the caller owns the result here just
      // as it owns a newly made string.
      RetainValue(v);
      return v;
    case TYPE_INT:
      FormatInt(BoxedIntOf(o), buffer);
      return StringFromText(buffer);
    case TYPE_FLOAT:
      return StringFromText(FormatValue(v, buffer, sizeof buffer));
    case TYPE_NIL:
      return StringFromText("nil");
    case TYPE_BLOCK: {
      const uint64_t bytes = BlockByteSize(o);
      // The size is checked before it is narrowed to 32 bits. The raw bytes are then taken with
      // that length, so NUL bytes inside the block do not cut the text short.
      if (bytes > MAX_STRING_SIZE) {
        RaiseError(ERR_RUNTIME);
        return NilValue();
      }
      return MakeStringLazyHash(reinterpret_cast<const char*>(BlockData(o)), static_cast<uint32_t>(bytes));
    }
    case TYPE_OBJECT:
      return StringFromText("<object>");
    case TYPE_FUNCTION:
      return StringFromText("<fn>");
    case TYPE_BUILTIN: {
      const char* name = BuiltinDisplayName(reinterpret_cast<const BuiltinDef*>(o));
      return StringFromText(name && std::strcmp(name, "<unknown builtin>") != 0 ? name : "<builtin>");
    }
    case TYPE_MODULE:
      return StringFromText("<module>");
    case TYPE_EXCEPTION:
      return StringFromText("<exception>");
    default:
      std::snprintf(buffer, sizeof buffer, "<unknown type %d>", static_cast<int>(t));
      return StringFromText(buffer);
  }
}

// v is borrowed and the result is a new reference: a boxed int is retained, while a small int
// carries no count. Strings are not parsed here; they raise the error.
Value ToIntValue(Value v) {
  if (IsSmallInt(v)) return v;
  if (IsBool(v) || IsChar(v)) return MakeInt(ValueToInt(v));
  if (IsHeapValue(v)) {
    const HeapObject* o = AsObject(v);
    if (o->type == TYPE_INT) {
      RetainValue(v);
      return v;
    }
    if (o->type == TYPE_FLOAT) return MakeInt(FloatToIntSaturated(FloatOf(o)));
    if (o->type == TYPE_NIL) return MakeInt(0);
  }
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Cannot convert value to int", v);
  return NilValue();
}

Value ToFloatValue(Value v) {
  if ((v & 3) != 0) return MakeFloat(ValueToFloat(v));
  if (IsHeapValue(v)) {
    const HeapObject* o = AsObject(v);
    if (o->type == TYPE_INT || o->type == TYPE_FLOAT) return MakeFloat(ValueToFloat(v));
    if (o->type == TYPE_NIL) return MakeFloat(0.0);
    // atof reads a leading number and ignores the rest: "12abc" gives 12, and text without a
    // number gives 0.0 with no error raised.
    if (o->type == TYPE_STRING) return MakeFloat(std::atof(StringText(o)));
  }
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Cannot convert value to float", v);
  return NilValue();
}

Value ToCharValue(Value v) {
  if ((v & 3) != 0) return MakeChar(static_cast<uint32_t>(ValueToInt(v)));
  if (IsHeapValue(v)) {
    const HeapObject* o = AsObject(v);
    // Keeps the low 32 bits, so 2^32 + 65 gives the character 65.
    if (o->type == TYPE_INT) return MakeChar(static_cast<uint32_t>(BoxedIntOf(o)));
    if (o->type == TYPE_NIL) return MakeChar(0);
    if (o->type == TYPE_STRING) {
      // Takes the first byte, not the first code point; the unsigned cast keeps bytes from 128 up
      // from turning negative.
      return MakeChar(o->length ? static_cast<uint8_t>(StringText(o)[0]) : 0);
    }
  }
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Cannot convert value to char", v);
  return NilValue();
}

// Shifting up and back drops the high bits. With bits 8, 300 gives 44, and 200 gives -56 signed or
// 200 unsigned, as the signed shift down copies the top bit. bits must be 1 to 64, since a shift
// by 64 is undefined.
Value ToSizedIntValue(Value v, uint32_t bits, bool is_signed) {
  const uint64_t n = static_cast<uint64_t>(CoerceToInt(v));
  const uint32_t drop = 64 - bits;
  if (is_signed) return MakeInt(static_cast<int64_t>(n << drop) >> drop);
  return MakeInt(static_cast<int64_t>((n << drop) >> drop));
}

int64_t ValueTypeMask(Value v) {
  switch (v & 3) {
    case 1: return TYPE_INT;
    case 2: return TYPE_BOOL;
    case 3: return TYPE_CHAR;
    default: break;
  }
  // -1 marks the zero word, which has no type cell to read.
  if (v == 0) return -1;
  const uint32_t t = AsObject(v)->type;
  if ((t & TYPE_ARRAY) && t != TYPE_DEAD && t < TYPE_FUNCTION) return TYPE_ARRAY;
  return t;
}

int64_t ValueLengthSlow(Value v) {
  if (!IsHeapValue(v)) return 0;
  const HeapObject* o = AsObject(v);
  const uint32_t t = o->type;
  if ((t & TYPE_ARRAY) && t != TYPE_DEAD && t < TYPE_FUNCTION) return o->length;
  switch (t) {
    case TYPE_STRING:
    case TYPE_BLOCK:
      return o->length;
    case TYPE_OBJECT:
    case TYPE_EXCEPTION:
      return MapCount(reinterpret_cast<const PropertyMap*>(o->payload));
    case TYPE_INSTANCE:
      return InstanceFieldCount(o);
    case TYPE_CLASS: {
      const ClassObject* c = ClassOf(v);
      int64_t n = 0;
      for (uint32_t i = 0; c && i < c->member_count; i++) {
        // A class counts its methods and constants; members of other kinds are passed over.
        if (c->members[i].kind == MEMBER_METHOD || c->members[i].kind == MEMBER_CONSTANT) n++;
      }
      return n;
    }
    default:
      return 0;
  }
}

bool HasKey(Value container, Value key) {
  // Objects are searched by string keys alone; any other key is reported absent without a lookup.
  if (IsObject(container)) return IsString(key) && MemberGetByValueKey(container, key) != 0;
  if (IsString(container)) {
    const HeapObject* s = AsObject(container);
    if (IsString(key)) {
      const HeapObject* k = AsObject(key);
      return ContainsBytes(StringText(s), s->length, StringText(k), k->length);
    }
    if (IsChar(key)) {
      char text[5];
      const int n = Utf8Encode(ValueToChar(key), text);
      // The n > 0 test matters: a character that encodes to no bytes would otherwise be an empty
      // needle, which ContainsBytes finds in every string.
      return n > 0 && ContainsBytes(StringText(s), s->length, text, static_cast<uint64_t>(n));
    }
    return false;
  }
  if (IsArray(container)) return ArrayContains(container, key) != 0;
  return false;
}

}  // namespace kestro
