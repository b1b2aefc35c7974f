// The JSON reader: a cursor over text, the recursive reader that builds
// values from it (objects, arrays, strings, numbers, literals) under the
// depth, node and string-size limits, and the skipping walk that passes
// over a value without building it (raw selection).
//
// Nothing here raises for malformed text: a failure sets the cursor's
// failed flag and gives the null word. Allocation failures leave the
// allocator's error pending. VM thread only.
#pragma once

#include <cstdint>

#include "core/string_builder.h"
#include "core/value.h"

namespace kestro {

// A value at this depth or deeper is refused (the top level is depth 0).
inline constexpr int32_t JSON_MAX_DEPTH = 257;
// One per value read, one more per array element and object member.
inline constexpr uint32_t MAX_JSON_NODES = 0x400000;
// The longest string the reader makes.
inline constexpr uint64_t JSON_MAX_STRING = 0x8000000;

// Object keys met while reading, reused by later members of the same name:
// a document of many records makes each key string once.
inline constexpr uint32_t JSON_KEY_CACHE_SLOTS = 64;
inline constexpr uint32_t JSON_KEY_CACHE_MAX_LENGTH = 32;
struct JsonKeyCache {
  uint64_t hash[JSON_KEY_CACHE_SLOTS];
  Value key[JSON_KEY_CACHE_SLOTS];  // one reference each, or 0
};

struct JsonCursor {
  const char* start;
  const char* pos;
  const char* end;
  uint32_t nodes;
  bool failed;
  bool node_limit;         // the failure was the node counter passing MAX_JSON_NODES
  StringBuilder scratch;   // escaped strings are decoded here (data null until needed)
  JsonKeyCache* keys;      // null: no key reuse
};

// A cursor over [text, text + length); `keys` may be null.
void JsonCursorInit(JsonCursor* c, const char* text, uint64_t length, JsonKeyCache* keys);
// Frees the scratch text.
void JsonCursorFree(JsonCursor* c);
// Zeroes a key cache / releases the keys it holds.
void JsonKeyCacheInit(JsonKeyCache* cache);
void JsonKeyCacheFree(JsonKeyCache* cache);

// Skips space, tab, LF and CR.
inline void JsonSkipSpace(JsonCursor* c) {
  const char* p = c->pos;
  const char* end = c->end;
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
  c->pos = p;
}

// After a container's element or member: white space, then ',' (1: more
// follow) or the closing byte (0: the container ends); anything else sets
// the failed flag (-1).
inline int JsonNextItem(JsonCursor* c, char close) {
  JsonSkipSpace(c);
  if (c->pos < c->end) {
    const char ch = *c->pos++;
    if (ch == ',') return 1;
    if (ch == close) return 0;
  }
  c->failed = true;
  return -1;
}

// The value at the cursor as a new reference, or the null word with the
// failed flag set (also when it was set before the call).
Value JsonReadValue(JsonCursor* c, int32_t depth);
// The string at the cursor (which must be at its opening quote) as a new
// string, or the null word with the failed flag set.
Value JsonReadString(JsonCursor* c);
// The string at the cursor decoded in place or into the scratch text:
// *bytes and *length describe it until the next read. False (failed flag
// set) on malformed text.
bool JsonReadStringBytes(JsonCursor* c, const char** bytes, uint32_t* length);

// Passes over one value without building it: containers by their
// structure (depth limit as for reading), strings by their escapes,
// literals by their bytes, numbers loosely. False (failed flag set) when
// the text breaks off or is not a value.
bool JsonSkipValue(JsonCursor* c, int32_t depth);
bool JsonSkipString(JsonCursor* c);

// Reads the whole text as one value followed only by white space, as
// Json.Parse does: the value, or the null word (failed flag set; the
// node_limit flag tells a node-limit failure).
Value JsonReadDocument(JsonCursor* c);

}  // namespace kestro
