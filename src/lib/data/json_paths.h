// JSON paths: the path syntax ("$.a.b[0]['k'][*].*"), lookups on values,
// the stores and removals that create containers on the way, and raw
// selection straight out of unparsed text. VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "lib/data/json_reader.h"

namespace kestro {

inline constexpr uint64_t JSON_PATH_MAX_BYTES = 0x2000000;
inline constexpr uint32_t JSON_PATH_MAX_SEGMENTS = 4096;
inline constexpr uint32_t JSON_PATH_MAX_KEY = 8192;
// A wildcard gives at most this many matches; one more gives nothing.
inline constexpr uint32_t JSON_WILDCARD_MAX_MATCHES = 100000;

inline constexpr int32_t JSON_SEGMENT_KEY = -1;
inline constexpr int32_t JSON_SEGMENT_ANY_ELEMENT = -2;

// One step of a path: a key (pointing into the path text; the key "*" is
// the object wildcard), an array index, or the array wildcard.
struct JsonPathSegment {
  const char* key;
  uint32_t key_length;
  int32_t index;  // JSON_SEGMENT_KEY, JSON_SEGMENT_ANY_ELEMENT or 0 .. 2^31 - 1
  uint64_t hash;  // the key's NameHash
};

inline bool IsKeySegment(const JsonPathSegment& s) {
  return s.index == JSON_SEGMENT_KEY && !(s.key_length == 1 && s.key[0] == '*');
}
inline bool IsAnyMemberSegment(const JsonPathSegment& s) {
  return s.index == JSON_SEGMENT_KEY && s.key_length == 1 && s.key[0] == '*';
}
inline bool IsWildcardSegment(const JsonPathSegment& s) {
  return s.index == JSON_SEGMENT_ANY_ELEMENT || IsAnyMemberSegment(s);
}

inline constexpr uint32_t JSON_PATH_INLINE_SEGMENTS = 8;
struct JsonPath {
  JsonPathSegment* segments;
  uint32_t count;
  uint32_t capacity;
  JsonPathSegment inline_segments[JSON_PATH_INLINE_SEGMENTS];
};

// Parses the path text (up to its first NUL within `length` bytes). False
// for an invalid path; the path must be freed either way.
bool ParseJsonPath(const char* text, uint64_t length, JsonPath* path);
void FreeJsonPath(JsonPath* path);

// What the path finds below `value` from segment k: a new reference, or
// the null word when nothing is there.
Value JsonPathFind(const JsonPath* path, uint32_t k, Value value);
// The value at the path inside the text at the cursor, from segment k,
// the text examined only as far as needed: a new reference or the null
// word.
Value JsonSelectRaw(JsonCursor* c, const JsonPath* path, uint32_t k, int32_t depth);

// The child of a plain object (key) or generic array (index) under one
// segment, borrowed; the null word when there is none.
Value JsonChildGet(Value container, const JsonPathSegment& segment);
// Stores the value (taking its reference) under one segment: a key into a
// plain object, an index up to the length into an array. False when it
// cannot be stored (the value released; a frozen container raises
// ConstAssign, an element an array does not admit TypeMismatch).
bool JsonChildSet(Value container, const JsonPathSegment& segment, Value value);

}  // namespace kestro
