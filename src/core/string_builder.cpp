// StringBuilder growth and appends. The first buffer comes from the
// accounted allocator; growth uses the plain system reallocation.
#include "core/string_builder.h"

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"

namespace kestro {

void StringBuilderInit(StringBuilder* sb, uint64_t initial_capacity) {
  uint64_t capacity = initial_capacity ? initial_capacity : STRING_BUILDER_DEFAULT_CAPACITY;
  sb->length = 0;
  sb->data = static_cast<char*>(AllocZeroed(capacity));
  // After a failed allocation the null data and zero capacity turn later appends into no-ops.
  sb->capacity = sb->data ? capacity : 0;
}

void StringBuilderReserve(StringBuilder* sb, uint64_t n) {
  if (!sb->data) return;
  // Keeps the sum below, with its extra byte for the NUL, from wrapping to a small number.
  if (n > UINT64_MAX - 1 - sb->length) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return;
  }
  uint64_t need = sb->length + n + 1;
  if (need <= sb->capacity) return;
  uint64_t size = sb->capacity ? sb->capacity : STRING_BUILDER_DEFAULT_CAPACITY;
  // Doubles until the need fits: capacity 64, length 60 and n 10 need 71 bytes, giving 128.
  while (size < need) {
    // Another shift would drop the top bit and leave 0, and the loop would never end.
    if (size >> 63) {
      RaiseError(ERR_OUT_OF_MEMORY);
      return;
    }
    size <<= 1;
  }
  if (size >= STRING_BUILDER_LIMIT) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return;
  }
  // On failure the old buffer and its text stay valid and owned by the builder.
  char* grown = static_cast<char*>(std::realloc(sb->data, size));
  if (!grown) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return;
  }
  sb->data = grown;
  sb->capacity = size;
}

// The bytes must not lie in the builder's own buffer, which growth may move before the copy.
void StringBuilderAppend(StringBuilder* sb, const char* bytes, uint64_t n) {
  StringBuilderReserve(sb, n);
  // Reserve returns nothing, so the room is tested again. With 3 bytes left, n = 2 fits with its
  // NUL, while n = 3 is dropped whole.
  if (!sb->data || sb->capacity - sb->length <= n) return;
  if (n) std::memcpy(sb->data + sb->length, bytes, n);
  sb->length += n;
  sb->data[sb->length] = '\0';
}

void StringBuilderAppendN(StringBuilder* sb, const char* bytes, uint64_t n) {
  StringBuilderAppend(sb, bytes, n);
}

void StringBuilderAppendCharSlow(StringBuilder* sb, char c) {
  StringBuilderReserve(sb, 1);
  if (!sb->data || sb->capacity - sb->length <= 1) return;
  sb->data[sb->length++] = c;
  sb->data[sb->length] = '\0';
}

void StringBuilderAppendStr(StringBuilder* sb, const char* text) {
  uint64_t n = BoundedStrlen(text);
  if (n) StringBuilderAppend(sb, text, n);
}

void StringBuilderAppendSpaces(StringBuilder* sb, uint64_t n) {
  StringBuilderReserve(sb, n);
  if (!sb->data || sb->capacity - sb->length <= n) return;
  std::memset(sb->data + sb->length, ' ', n);
  sb->length += n;
  sb->data[sb->length] = '\0';
}

void StringBuilderFree(StringBuilder* sb) {
  std::free(sb->data);
  sb->data = nullptr;
  sb->length = 0;
  sb->capacity = 0;
}

}  // namespace kestro
