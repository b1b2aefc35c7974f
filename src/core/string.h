// String values: byte strings that double as names.
//
// A string cell keeps its byte count in `length`, the NameHash of its bytes
// (Xxh64, seed 0) in `aux` (0 with HEAP_HASH_PENDING until first needed),
// and its text in `payload`: up to 7 bytes inline followed by their NUL
// (HEAP_INLINE), else a pointer to its own allocation of length + 1 bytes.
// The text is always NUL-terminated and may hold further NUL bytes; the
// length is authoritative. Strings are immutable once shared; the in-place
// appends change only an unshared, unfrozen, non-static heap-text string.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

inline constexpr uint32_t STRING_INLINE_MAX = 7;

// A new string copied from a NUL-terminated text (length by BoundedStrlen:
// a longer text raises RuntimeError and is cut to MAX_STRING_SIZE bytes),
// hashed at once. Null text: nil.
Value MakeStringCopy(const char* text);
// A new string of exactly `length` bytes (NUL bytes included) with the
// caller's hash. Null bytes: nil. A length above MAX_STRING_SIZE raises
// RuntimeError and gives nil; a failed allocation gives nil (error pending).
Value MakeStringLen(const char* bytes, uint32_t length, uint64_t hash);
// As MakeStringLen with the hash left pending.
Value MakeStringLazyHash(const char* bytes, uint32_t length);
// A new string adopting `text`, a malloc-family buffer of length + 1 bytes
// with a NUL at text[length]; never inline, no length check. The string
// frees the buffer when finalised.
Value MakeStringOwned(char* text, uint32_t length, uint64_t hash);
// The concatenation of two byte ranges as a new string, hash pending. A
// total above MAX_STRING_SIZE raises RuntimeError and gives nil, as does a
// failed allocation (with its own error). For the string operators.
Value MakeStringConcat(const char* a, uint64_t a_length, const char* b, uint64_t b_length);

// Hashes the text (length bytes), stores the hash, clears HEAP_HASH_PENDING
// and returns it. The argument must be a string.
uint64_t StringComputeHash(Value string);

// The hash of a string cell, computed first when pending.
inline uint64_t StringHashOf(HeapObject* o) {
  if (o->flags & HEAP_HASH_PENDING) return StringComputeHash(ObjectValue(o));
  return o->aux;
}

// Appends the bytes of `source` to `target` in place. Applicable only when
// both are strings and the target has ref_count 1 and none of HEAP_FROZEN,
// HEAP_STATIC, HEAP_INLINE. Returns 1 when done (also for an empty source;
// the target then keeps its hash), 0 when not applicable, when the result
// would pass MAX_STRING_SIZE, or when the buffer cannot grow; nothing
// changes and nothing is raised on 0 (the caller builds a new string, and
// MakeStringConcat raises the size error there). After an append the hash
// is pending.
int StringAppendInPlace(Value target, Value source);
// Appends the decimal text of n under the same rules.
int StringAppendIntInPlace(Value target, int64_t n);

// A run of bytes: a string's text and length, or a number's digits.
struct TextSpan {
  const char* text;
  uint64_t length;
};
inline TextSpan StringSpanOf(const HeapObject* o) { return {StringText(o), o->length}; }

// `a + b` for a string and a string or small int (either order), taking
// over both references: true with *result set (nil with the error pending
// when the allocation failed); false, nothing changed, for any other pair
// or a result past MAX_STRING_SIZE (the general operator raises that). A
// string a only the caller's reference holds becomes the result in place.
bool StringAddOperands(Value a, Value b, Value* result);

// Finalisation (DestroyValue): frees the text unless inline.
void FinalizeString(HeapObject* o);

}  // namespace kestro
