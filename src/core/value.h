// The value word and the heap cell header.
//
// A Value is one 64-bit word whose low two bits are a tag: 00 a pointer to a
// 32-byte HeapObject, 01 a small int (n << 2 | 1), 10 a bool (false 2,
// true 6), 11 a char (code point << 2 | 3). The all-zero word is "no value"
// and is distinct from nil, which is the single static NIL_OBJECT cell.
// This header also holds the TypeMask bits, the header flags and the inline
// retain/release/predicate helpers every other file uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestro {

using Value = uint64_t;

// ---- TypeMask: one bit per kind -------------------------------------------
inline constexpr uint32_t TYPE_NIL = 0x1;
inline constexpr uint32_t TYPE_CHAR = 0x2;
inline constexpr uint32_t TYPE_FLOAT = 0x4;
inline constexpr uint32_t TYPE_INT = 0x8;
inline constexpr uint32_t TYPE_STRING = 0x10;
inline constexpr uint32_t TYPE_OBJECT = 0x20;
inline constexpr uint32_t TYPE_ARRAY = 0x40;
inline constexpr uint32_t TYPE_BOOL = 0x80;
inline constexpr uint32_t TYPE_BLOCK = 0x100;
inline constexpr uint32_t TYPE_FUNCTION = 0x10000;
inline constexpr uint32_t TYPE_BUILTIN = 0x20000;
inline constexpr uint32_t TYPE_MODULE = 0x40000;
inline constexpr uint32_t TYPE_EXCEPTION = 0x80000;
inline constexpr uint32_t TYPE_BOUND_METHOD = 0x100000;
inline constexpr uint32_t TYPE_POINTER = 0x200000;
inline constexpr uint32_t TYPE_FIBER = 0x400000;
inline constexpr uint32_t TYPE_FFI_FUNCTION = 0x800000;
inline constexpr uint32_t TYPE_CLASS = 0x1000000;
inline constexpr uint32_t TYPE_INSTANCE = 0x2000000;
inline constexpr uint32_t TYPE_STREAM = 0x4000000;
inline constexpr uint32_t TYPE_DEAD = 0x8000000;      // a finalised cell
inline constexpr uint32_t TYPE_UNKNOWN = 0x8000000;   // analyser: no usable type
inline constexpr uint32_t TYPE_NULLABLE = 0x10000000;
inline constexpr uint32_t TYPE_ANY = 0xFFFFFFFF;
// Named unions.
inline constexpr uint32_t TYPE_NUMBER = 0xC;
inline constexpr uint32_t TYPE_NUMERIC = 0x8E;
inline constexpr uint32_t TYPE_CALLABLE = 0x930000;
inline constexpr uint32_t TYPE_OBJECT_LIKE = 0x3040020;

// ---- Header flags ----------------------------------------------------------
inline constexpr uint32_t HEAP_FROZEN = 0x1;
inline constexpr uint32_t HEAP_STATIC = 0x2;
inline constexpr uint32_t HEAP_FREED = 0x4;
inline constexpr uint32_t HEAP_LIVE = 0x8;
inline constexpr uint32_t HEAP_QUEUED = 0x10;
inline constexpr uint32_t HEAP_INLINE = 0x20;
inline constexpr uint32_t HEAP_FLOAT_ITEMS = 0x40;
// 0x80, 0x100 and 0x200 are kept for built-in function records.
inline constexpr uint32_t HEAP_HASH_PENDING = 0x400;
inline constexpr uint32_t HEAP_INT_ITEMS = 0x800;
inline constexpr uint32_t HEAP_RUN_CELL = 0x1000;

// ---- Immediates ------------------------------------------------------------
inline constexpr Value VALUE_NONE = 0;
inline constexpr Value VALUE_FALSE = 2;
inline constexpr Value VALUE_TRUE = 6;
inline constexpr int64_t SMALL_INT_MIN = -(int64_t(1) << 60);
inline constexpr int64_t SMALL_INT_MAX = (int64_t(1) << 60) - 1;
inline constexpr uint32_t MAX_ITEMS = 10000000;

// The 32-byte cell every heap value starts with.
struct HeapObject {
  uint32_t flags;
  uint32_t ref_count;
  uint32_t type;
  uint32_t length;
  uint64_t aux;
  uint64_t payload;
};
static_assert(sizeof(HeapObject) == 32);
static_assert(offsetof(HeapObject, flags) == 0);
static_assert(offsetof(HeapObject, ref_count) == 4);
static_assert(offsetof(HeapObject, type) == 8);
static_assert(offsetof(HeapObject, length) == 12);
static_assert(offsetof(HeapObject, aux) == 16);
static_assert(offsetof(HeapObject, payload) == 24);

// The static cells of the core.
extern HeapObject NIL_OBJECT;
extern HeapObject EMPTY_STRING_OBJECT;

struct Fiber;

// ---- Word access -----------------------------------------------------------
inline bool IsHeapValue(Value v) { return v != 0 && (v & 3) == 0; }
inline HeapObject* AsObject(Value v) { return reinterpret_cast<HeapObject*>(v); }
inline Value ObjectValue(const HeapObject* o) { return reinterpret_cast<Value>(o); }
// Tag 01, tested as (v - 1) & 3: the test of two words then folds into one.
inline bool IsSmallInt(Value v) { return ((v - 1) & 3) == 0; }
inline int64_t SmallIntOf(Value v) { return static_cast<int64_t>(v) >> 2; }
inline bool FitsSmallInt(int64_t n) {
  return ((static_cast<uint64_t>(n) + (uint64_t(1) << 60)) >> 61) == 0;
}
inline double FloatOf(const HeapObject* o) {
  double d;
  std::memcpy(&d, &o->aux, sizeof d);
  return d;
}
inline void SetFloatOf(HeapObject* o, double d) { std::memcpy(&o->aux, &d, sizeof d); }
inline int64_t BoxedIntOf(const HeapObject* o) { return static_cast<int64_t>(o->aux); }
// The NUL-terminated text of a string cell: inline in the payload word when
// HEAP_INLINE is set, else its own allocation.
inline const char* StringText(const HeapObject* o) {
  return (o->flags & HEAP_INLINE) ? reinterpret_cast<const char*>(&o->payload)
                                  : reinterpret_cast<const char*>(o->payload);
}

// ---- Reference counting ----------------------------------------------------
// Defined inline in core/heap.h, which this header pulls in at its end.
inline void ReleaseObject(HeapObject* o);

[[gnu::always_inline]] inline void RetainValue(Value v) {
  if (IsHeapValue(v)) {
    HeapObject* o = AsObject(v);
    if (!(o->flags & HEAP_STATIC)) o->ref_count++;
  }
}

// The one rule for dropping a reference: null words, immediates and static
// cells are left alone; a count that drops from 1 hands the cell back.
[[gnu::always_inline]] inline void ReleaseValue(Value v) {
  if (IsHeapValue(v)) {
    HeapObject* o = AsObject(v);
    if (o->flags & HEAP_STATIC) return;
    if (o->ref_count > 1) {
      o->ref_count--;
    } else {
      o->ref_count = 0;
      ReleaseObject(o);
    }
  }
}

// ---- Constructors ----------------------------------------------------------
Value MakeBoxedIntSmall(int64_t n);  // out of line: boxes from the number cache
Value MakeBoxedInt(int64_t n);
// A new float cell: the number-cache pop is inline (core/heap.h), an empty
// cache takes MakeFloatUncached.
inline Value MakeFloat(double d);
Value MakeFloatUncached(double d);

inline Value MakeInt(int64_t n) {
  if (FitsSmallInt(n)) return (static_cast<uint64_t>(n) << 2) | 1;
  return MakeBoxedIntSmall(n);
}
inline Value MakeChar(uint32_t code_point) { return (static_cast<uint64_t>(code_point) << 2) | 3; }
inline Value MakeBool(int b) { return b ? VALUE_TRUE : VALUE_FALSE; }
inline Value NilValue() { return ObjectValue(&NIL_OBJECT); }

// ---- Predicates (each false for the zero word) -----------------------------
inline uint32_t HeapTypeOf(Value v) { return AsObject(v)->type; }
inline bool IsHeapOfType(Value v, uint32_t t) { return IsHeapValue(v) && AsObject(v)->type == t; }

inline bool IsInt(Value v) { return IsSmallInt(v) || IsHeapOfType(v, TYPE_INT); }
inline bool IsFloat(Value v) { return IsHeapOfType(v, TYPE_FLOAT); }
inline bool IsNumber(Value v) {
  return IsSmallInt(v) || (IsHeapValue(v) && (AsObject(v)->type == TYPE_INT || AsObject(v)->type == TYPE_FLOAT));
}
inline bool IsBool(Value v) { return (v & 3) == 2; }
inline bool IsChar(Value v) { return (v & 3) == 3; }
inline bool IsScalar(Value v) {
  if (v == 0) return false;
  if ((v & 3) != 0) return true;
  uint32_t t = AsObject(v)->type;
  return t == TYPE_INT || t == TYPE_FLOAT;
}
inline bool IsString(Value v) { return IsHeapOfType(v, TYPE_STRING); }
inline bool IsNil(Value v) { return IsHeapOfType(v, TYPE_NIL); }
inline bool IsArray(Value v) { return IsHeapValue(v) && (AsObject(v)->type & TYPE_ARRAY) && AsObject(v)->type != TYPE_DEAD; }
inline bool IsObject(Value v) { return IsHeapOfType(v, TYPE_OBJECT); }
inline bool IsException(Value v) { return IsHeapOfType(v, TYPE_EXCEPTION); }
inline bool IsObjectLike(Value v) {
  if (!IsHeapValue(v)) return false;
  uint32_t t = AsObject(v)->type;
  return t == TYPE_OBJECT || t == TYPE_EXCEPTION || t == TYPE_CLASS || t == TYPE_INSTANCE;
}
inline bool IsClass(Value v) { return IsHeapOfType(v, TYPE_CLASS); }
inline bool IsInstance(Value v) { return IsHeapOfType(v, TYPE_INSTANCE); }
inline bool IsModule(Value v) { return IsHeapOfType(v, TYPE_MODULE); }
inline bool IsFiber(Value v) { return IsHeapOfType(v, TYPE_FIBER); }
inline bool IsBlock(Value v) { return IsHeapOfType(v, TYPE_BLOCK); }
inline bool IsPointer(Value v) { return IsHeapOfType(v, TYPE_POINTER); }
inline bool IsCallable(Value v) {
  if (!IsHeapValue(v)) return false;
  uint32_t t = AsObject(v)->type;
  return t == TYPE_FUNCTION || t == TYPE_BUILTIN || t == TYPE_BOUND_METHOD || t == TYPE_FFI_FUNCTION;
}
inline bool IsStaticValue(Value v) {
  if (v == 0) return false;
  if ((v & 3) != 0) return true;
  return (AsObject(v)->flags & HEAP_STATIC) != 0;
}

// The kind used by equality, ordering and the operators: immediates by tag,
// heap values by type with every array type folded to TYPE_ARRAY.
inline uint32_t ValueKind(Value v) {
  switch (v & 3) {
    case 1: return TYPE_INT;
    case 2: return TYPE_BOOL;
    case 3: return TYPE_CHAR;
    default: break;
  }
  if (v == 0) return 0;
  uint32_t t = AsObject(v)->type;
  return (t & TYPE_ARRAY) && t != TYPE_DEAD ? TYPE_ARRAY : t;
}

// ---- Conversions (never raise) ---------------------------------------------
int64_t FloatToIntSaturated(double d);
int64_t ValueToInt(Value v);
double ValueToFloat(Value v);
int64_t CoerceToInt(Value v);
inline uint32_t ValueToChar(Value v) { return static_cast<uint32_t>(v >> 2); }
inline int ValueToBool(Value v) { return v == VALUE_TRUE ? 1 : 0; }
bool IsTruthy(Value v);
// The record of a fiber value; null for anything else.
inline Fiber* FiberOf(Value v) { return IsFiber(v) ? reinterpret_cast<Fiber*>(AsObject(v)->payload) : nullptr; }

// ---- Names -----------------------------------------------------------------
const char* ValueTypeName(Value v);
void TypeMaskToText(uint32_t mask, char* buffer, size_t size);

// A value the caller may keep as its own: shared, frozen or static boxed
// numbers are copied and the caller's reference to the shared cell released.
// Everything but a boxed number that needs the copy returns inline.
Value UnshareBoxedNumber(Value v);
[[gnu::always_inline]] inline Value UnshareValue(Value v) {
  if (!IsHeapValue(v)) return v;
  const HeapObject* o = AsObject(v);
  if (o->type != TYPE_INT && o->type != TYPE_FLOAT) return v;
  if (o->ref_count == 1 && !(o->flags & (HEAP_FROZEN | HEAP_STATIC))) return v;
  return UnshareBoxedNumber(v);
}

}  // namespace kestro

#include "core/heap.h"
