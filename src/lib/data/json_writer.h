// The JSON writer: values to compact, pretty or canonical JSON text in a
// builder, with the depth limit, the reference-cycle test along the path
// from the top-level value, and the output cap. VM thread only.
#pragma once

#include <cstdint>

#include "core/string_builder.h"
#include "core/value.h"
#include "lib/data/json_reader.h"

namespace kestro {

// The writer never makes more text than this; a piece that would pass it
// stops the work with JSON_WRITE_TOO_LARGE.
inline constexpr uint64_t JSON_MAX_OUTPUT = 0x8000000;

enum JsonWriteError : int32_t {
  JSON_WRITE_OK = 0,
  JSON_WRITE_CYCLE = 1,      // a container inside itself
  JSON_WRITE_TOO_DEEP = 2,   // a value at depth JSON_MAX_DEPTH or deeper
  JSON_WRITE_TOO_LARGE = 3,  // the output would pass JSON_MAX_OUTPUT
  JSON_WRITE_NO_MEMORY = 4,  // the builder could not grow (allocator's error pending)
};

struct JsonWriter {
  StringBuilder sb;
  bool pretty;
  bool canonical;
  int32_t error;                    // JsonWriteError
  Value stack[JSON_MAX_DEPTH + 1];  // the containers on the path, by depth (borrowed)
};

// An empty writer with room for 128 bytes.
void JsonWriterInit(JsonWriter* w, bool pretty, bool canonical);
// Writes the value; nothing once w->error is set.
void JsonWriteValue(JsonWriter* w, Value v, int32_t indent, int32_t depth);
// A quoted string: the bytes by their stored length, with the JSON escapes
// (NUL and the other control bytes as \u00XX).
void JsonEscapeString(JsonWriter* w, const char* bytes, uint64_t length);
// Appends raw bytes under the cap; false (error set) when refused.
bool JsonWriterPut(JsonWriter* w, const char* bytes, uint64_t n);

// The whole text of one value for the entries: the new string, or nil after
// raising the entry's error (`entry` names it in the messages, such as
// "Json.Stringify"). The writer is freed either way.
Value JsonWriterFinish(JsonWriter* w, const char* entry, const char* subject);

}  // namespace kestro
