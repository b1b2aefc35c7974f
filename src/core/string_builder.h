// StringBuilder: a growable byte string that assembles texts (messages,
// JSON, disassembly, string operations). It starts at 16 bytes, doubles,
// keeps its text NUL-terminated and refuses to reach 2^31 bytes
// (OutOfMemory). A failed growth changes nothing, so the append that needed
// it appends nothing. The record is plain: embed it (usually on the stack)
// and free its data with StringBuilderFree.
#pragma once

#include <cstdint>

namespace kestro {

inline constexpr uint64_t STRING_BUILDER_DEFAULT_CAPACITY = 16;
inline constexpr uint64_t STRING_BUILDER_LIMIT = uint64_t(1) << 31;  // capacity stays below

struct StringBuilder {
  char* data;         // the bytes and a NUL; null after a failed creation
  uint64_t length;    // bytes in use, NUL not counted
  uint64_t capacity;  // bytes allocated, NUL included
};

// Empty builder of the given capacity (16 for 0), zero-filled through the
// accounted allocator. On failure data is null and capacity 0 (the
// allocator has raised), and every later append does nothing.
void StringBuilderInit(StringBuilder* sb, uint64_t initial_capacity);

// Makes room for n more bytes plus the NUL. Raises OutOfMemory (8) and
// changes nothing when the size would overflow or reach 2^31 bytes, or the
// system refuses the memory. A builder without data is left alone.
void StringBuilderReserve(StringBuilder* sb, uint64_t n);

void StringBuilderAppend(StringBuilder* sb, const char* bytes, uint64_t n);
void StringBuilderAppendN(StringBuilder* sb, const char* bytes, uint64_t n);
void StringBuilderAppendStr(StringBuilder* sb, const char* text);  // up to its NUL (BoundedStrlen)
void StringBuilderAppendSpaces(StringBuilder* sb, uint64_t n);
void StringBuilderAppendCharSlow(StringBuilder* sb, char c);

// Appends one byte; the common case (room left) stays inline.
inline void StringBuilderAppendChar(StringBuilder* sb, char c) {
  if (sb->data && sb->capacity - sb->length > 1) {
    sb->data[sb->length++] = c;
    sb->data[sb->length] = '\0';
    return;
  }
  StringBuilderAppendCharSlow(sb, c);
}

// Frees the data only; the record is left empty (data null, sizes 0).
void StringBuilderFree(StringBuilder* sb);

}  // namespace kestro
