// Accounted allocation: bounded, zero-filled requests whose sizes add to the
// heap's allocated-bytes total, and bounded string copies.
#include "core/alloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/heap.h"

namespace kestro {

namespace {

// Requests made while there is no heap still succeed but go uncounted.
inline void Account(uint64_t bytes) {
  if (g_heap) g_heap->allocated_bytes += bytes;
}

}  // namespace

void* AllocZeroed(uint64_t size) {
  if (size == 0 || size > MAX_ACCOUNTED_BYTES) {
    RaiseError(ERR_RUNTIME);
    return nullptr;
  }
  void* p = std::calloc(1, size);
  if (!p) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  Account(size);
  return p;
}

void* AllocUninitialised(uint64_t size) {
  if (size == 0 || size > MAX_ACCOUNTED_BYTES) {
    RaiseError(ERR_RUNTIME);
    return nullptr;
  }
  void* p = std::malloc(size);
  if (!p) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  Account(size);
  return p;
}

void* AllocArray(uint64_t element_size, uint64_t count) {
  // The zero test must come before the division, and dividing the limit avoids a 64-bit overflow
  // in the product. With 8-byte elements the largest count that passes is 268435455, or 2147483640
  // bytes.
  if (element_size == 0 || count == 0 || count > MAX_ACCOUNTED_BYTES / element_size) {
    RaiseError(ERR_RUNTIME);
    return nullptr;
  }
  uint64_t bytes = element_size * count;
  void* p = std::calloc(count, element_size);
  if (!p) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  Account(bytes);
  return p;
}

bool ResizeAccountedRaw(void** pointer, uint64_t size) {
  if (size == 0 || size > MAX_ACCOUNTED_BYTES) {
    RaiseError(ERR_RUNTIME);
    return false;
  }
  // The result goes into a local first because a failed realloc leaves the old block alive, and
  // *pointer must keep naming it. Bytes past the old size are not zeroed.
  void* p = std::realloc(*pointer, size);
  if (!p) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return false;
  }
  // Adds the whole new size, not the growth: resizing 64 bytes to 128 adds 128.
  Account(size);
  *pointer = p;
  return true;
}

uint64_t BoundedStrlen(const char* text) {
  if (!text) {
    RaiseError(ERR_RUNTIME);
    return 0;
  }
  // Looking one byte past the limit tells a string of exactly MAX_STRING_SIZE, which is accepted,
  // from a longer one.
  uint64_t n = strnlen(text, MAX_STRING_SIZE + 1);
  if (n > MAX_STRING_SIZE) {
    RaiseError(ERR_RUNTIME);
    return MAX_STRING_SIZE;
  }
  return n;
}

char* DupString(const char* text) {
  if (!text) {
    RaiseError(ERR_RUNTIME);
    // Null raises the error yet yields an owned empty string, whereas DupStringN returns null.
    return static_cast<char*>(AllocZeroed(1));
  }
  uint64_t n = BoundedStrlen(text);
  // The extra zeroed byte is the terminator, since memcpy copies only the n characters.
  char* copy = static_cast<char*>(AllocZeroed(n + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, n);
  return copy;
}

char* DupStringN(const char* text, uint64_t n) {
  if (!text) {
    RaiseError(ERR_RUNTIME);
    return nullptr;
  }
  if (n > MAX_STRING_SIZE) n = MAX_STRING_SIZE;
  // Stops at the terminator or at n, so "abc" with n = 10 copies 3 characters, and text without a
  // terminator works if n bytes are readable.
  uint64_t length = strnlen(text, n);
  char* copy = static_cast<char*>(AllocZeroed(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  return copy;
}

void FormatByteSize(uint64_t bytes, char buffer[32]) {
  const double b = static_cast<double>(bytes);
  // Units are powers of 1024: 1023 gives "1023 B" and 1536 gives "1.50 KB".
  if (bytes >= (uint64_t(1) << 30)) {
    std::snprintf(buffer, 32, "%.2f GB", b / static_cast<double>(uint64_t(1) << 30));
  } else if (bytes >= (uint64_t(1) << 20)) {
    std::snprintf(buffer, 32, "%.2f MB", b / static_cast<double>(uint64_t(1) << 20));
  } else if (bytes < 1024) {
    std::snprintf(buffer, 32, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(buffer, 32, "%.2f KB", b / 1024.0);
  }
}

}  // namespace kestro
