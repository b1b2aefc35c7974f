// Built-in function records: the BuiltinDef record (itself a static heap
// cell of type TYPE_BUILTIN), its TypeSignature, and the constant entries
// that share its 32-byte slots in a module's entry array. The module
// catalogue that lists them lives with the VM (vm/builtins.h).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace kestro {

// ---- Records ---------------------------------------------------------------
// A built-in implementation: the arguments are borrowed (the caller releases
// them afterwards); the result is a new reference, or the zero word when
// nothing is to be pushed.
using BuiltinFn = Value (*)(Value* args, int32_t argc);

// Method-flags word of a signature.
inline constexpr uint32_t SIG_METHOD = 0x2;  // the receiver is argument 0
inline constexpr uint32_t SIG_STATIC = 0x4;  // static method of a class

// An optional count of this value marks a variadic function; it takes up to
// BUILTIN_VARIADIC_EXTRA arguments beyond its required ones.
inline constexpr uint8_t BUILTIN_VARIADIC = 0x40;
inline constexpr uint32_t BUILTIN_VARIADIC_EXTRA = 64;

// Record flags beside HEAP_STATIC, read only by the JIT.
inline constexpr uint32_t BUILTIN_JIT_PURE = 0x80;
inline constexpr uint32_t BUILTIN_JIT_HEAP_RESULT = 0x100;
inline constexpr uint32_t BUILTIN_JIT_EFFECTS = 0x200;

// Arguments whose types a signature describes (and the checks test).
inline constexpr int32_t SIGNATURE_ARGS = 6;

// The result's TypeMask, six argument masks (0: not tested; TYPE_ANY:
// anything) and the method-flags word.
struct TypeSignature {
  uint32_t result;
  uint32_t args[SIGNATURE_ARGS];
  uint32_t method_flags;
};
static_assert(sizeof(TypeSignature) == 32);

// A built-in function laid out as a heap cell of type TYPE_BUILTIN: the
// argument counts in `length`, the implementation in `aux`, the signature
// in `payload`.
struct BuiltinDef {
  uint32_t flags;      // HEAP_STATIC and the BUILTIN_JIT_* bits
  uint32_t ref_count;  // 0 in the static tables
  uint32_t type;       // TYPE_BUILTIN
  uint8_t required;
  uint8_t optional;    // BUILTIN_VARIADIC: variadic
  uint16_t fit;        // BuiltinFitWord, or 0: not worked out
  BuiltinFn implementation;
  const TypeSignature* signature;
};
static_assert(sizeof(BuiltinDef) == sizeof(HeapObject));
static_assert(offsetof(BuiltinDef, required) == offsetof(HeapObject, length));
static_assert(offsetof(BuiltinDef, implementation) == offsetof(HeapObject, aux));
static_assert(offsetof(BuiltinDef, signature) == offsetof(HeapObject, payload));

inline const BuiltinDef* BuiltinOf(Value v) { return reinterpret_cast<const BuiltinDef*>(AsObject(v)); }

// The fit word of a record, worked out once from its counts and signature
// so that a call's common-case argument test needs no signature walk:
// BUILTIN_FIT_KNOWN, bit n (0 to 5) when n arguments are admissible, and
// bit 8 + i when argument i has a kind test (a type mask narrower than
// "anything"). A record whose word is 0 takes the full walk.
inline constexpr uint16_t BUILTIN_FIT_KNOWN = 0x8000;
inline constexpr int32_t BUILTIN_FIT_COUNTS = 6;
inline constexpr uint16_t BUILTIN_FIT_TYPED = 0x100;

constexpr uint16_t BuiltinFitWord(uint8_t required, uint8_t optional, const TypeSignature* signature) {
  const bool variadic = (optional & BUILTIN_VARIADIC) != 0;
  const int32_t most = required + (variadic ? static_cast<int32_t>(BUILTIN_VARIADIC_EXTRA) : optional);
  uint32_t word = BUILTIN_FIT_KNOWN;
  for (int32_t n = 0; n < BUILTIN_FIT_COUNTS; n++) {
    if (n >= required && n <= most) word |= 1u << n;
  }
  if (!variadic && signature) {
    for (int32_t i = 0; i < SIGNATURE_ARGS; i++) {
      const uint32_t want = signature->args[i] & ~TYPE_NULLABLE;
      if (want && want != (TYPE_ANY & ~TYPE_NULLABLE)) word |= static_cast<uint32_t>(BUILTIN_FIT_TYPED) << i;
    }
  }
  return static_cast<uint16_t>(word);
}

// A constant entry: a static int, float or string cell in a function slot.
// `payload` holds the i64, the bits of the f64, or a string's NameHash;
// `text` a string's bytes.
struct BuiltinConstant {
  uint32_t flags;  // HEAP_STATIC
  uint32_t ref_count;
  uint32_t type;   // TYPE_INT, TYPE_FLOAT or TYPE_STRING
  uint32_t length; // a string's byte length, else 0
  uint64_t payload;
  const char* text;
};
static_assert(sizeof(BuiltinConstant) == sizeof(HeapObject));
static_assert(offsetof(BuiltinConstant, payload) == offsetof(HeapObject, aux));
static_assert(offsetof(BuiltinConstant, text) == offsetof(HeapObject, payload));

// One slot of a module's entry array: a function or a constant.
union BuiltinEntry {
  BuiltinDef function;
  BuiltinConstant constant;
};
static_assert(sizeof(BuiltinEntry) == 32);

// Entry builders for the module tables (constant-initialised).
constexpr BuiltinEntry BuiltinFunctionEntry(BuiltinFn implementation, uint8_t required, uint8_t optional,
                                            uint32_t jit_flags, const TypeSignature* signature) {
  return BuiltinEntry{.function = {HEAP_STATIC | jit_flags, 0, TYPE_BUILTIN, required, optional,
                                   BuiltinFitWord(required, optional, signature), implementation, signature}};
}
constexpr BuiltinEntry BuiltinIntConstant(int64_t value) {
  return BuiltinEntry{.constant = {HEAP_STATIC, 0, TYPE_INT, 0, static_cast<uint64_t>(value), nullptr}};
}
constexpr BuiltinEntry BuiltinFloatConstant(double value) {
  return BuiltinEntry{.constant = {HEAP_STATIC, 0, TYPE_FLOAT, 0, std::bit_cast<uint64_t>(value), nullptr}};
}
// `text` holds `length` bytes and a NUL; `hash` is their NameHash.
constexpr BuiltinEntry BuiltinStringConstant(const char* text, uint32_t length, uint64_t hash) {
  return BuiltinEntry{.constant = {HEAP_STATIC, 0, TYPE_STRING, length, hash, text}};
}

// The value of an entry: the static cell itself, never counted.
inline Value BuiltinEntryValue(const BuiltinEntry* entry) {
  return ObjectValue(reinterpret_cast<const HeapObject*>(entry));
}

}  // namespace kestro
