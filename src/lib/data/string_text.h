// What the String and Array built-ins share for turning bytes into string
// values and arguments into text: the two string constructors (from an
// owned buffer, from a builder), the text of a "char or string" argument,
// the FormatValue text of any value, and the stand-in record for entries of
// a module whose functions are not part of this build yet.
#pragma once

#include <cstdint>

#include "core/string_builder.h"
#include "core/value.h"

namespace kestro {

// The bytes of an argument read as text.
struct TextArg {
  const char* bytes;
  uint32_t length;
  char scratch[8];  // a char's UTF-8 lives here
};

// A string's stored bytes, or null for anything else.
bool StringBytes(Value v, TextArg* out);
// A char's UTF-8 ("?" when it cannot be encoded) or a string's bytes before
// its first NUL; false for anything else.
bool CharOrStringText(Value v, TextArg* out);

// `buffer` holds `length` bytes and a NUL (allocated with the accounted
// allocator's malloc family). Above MAX_STRING_SIZE: the buffer is freed,
// RuntimeError (6) raised and nil returned. Up to 7 bytes are copied into
// an inline string (the buffer freed); longer text is adopted.
Value StringFromOwnedBuffer(char* buffer, uint64_t length);
// The same for a builder: above MAX_STRING_SIZE the builder is freed, error
// 6 raised and nil returned; short text is copied and the builder freed;
// longer text is shrunk to fit and adopted, leaving the builder empty.
Value StringBuilderFinish(StringBuilder* sb);

// The text FormatValue gives for a value that is not a string, and a
// string's own stored bytes: appended to the builder.
void AppendValueText(StringBuilder* sb, Value v);
// Its length, without building it.
uint64_t ValueTextLength(Value v);

// The static empty string String.Empty (never counted).
Value EmptyStringValue();

// A copy of n bytes as a new string (hash computed); the static empty
// string for n = 0.
Value StringFromBytes(const char* bytes, uint64_t n);

// The first occurrence of the n-byte needle in [from, end), or null: the
// NUL-terminated searches of the String entries pass `end` = the text's
// first NUL. Cost is linear in the text searched, whatever the needle.
const char* FindText(const char* from, const char* end, const char* needle, uint64_t n);

// The integer of an argument (ValueToInt), 0 for a missing one.
int64_t IntArgAt(const Value* args, int32_t argc, int32_t i);

}  // namespace kestro

// Defines a built-in for an entry whose function is not part of this build:
// it raises IllegalInstruction (16) naming the entry and gives nil.
#define KESTRO_UNBUILT_ENTRY(fn_name, display)                                          \
  static ::kestro::Value fn_name(::kestro::Value*, int32_t) {                           \
    ::kestro::RaiseException(16, display " is not available in this build");           \
    return ::kestro::NilValue();                                                        \
  }
