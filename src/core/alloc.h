// Accounted allocation and the block-region registry. The wrappers bound
// every request (1 to 0x7FFFFFFF bytes), raise RuntimeError (6) for a bad
// size and OutOfMemory (8) when the system refuses, and add each request to
// the heap's allocated-bytes total. Block regions are the raw memory ranges
// script code may address; raw accesses are checked against them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestro {

inline constexpr uint64_t MAX_ACCOUNTED_BYTES = 0x7FFFFFFF;
inline constexpr uint64_t MAX_STRING_SIZE = 0x10000000;

void* AllocZeroed(uint64_t size);
void* AllocArray(uint64_t element_size, uint64_t count);
// Like AllocZeroed without the zeroing: for buffers whose unused part is
// never read, so that pages the owner never reaches are never touched.
void* AllocUninitialised(uint64_t size);

// Resizes *pointer to size bytes. On success stores the new pointer and
// returns true; on failure raises (RuntimeError for a size of 0 or at least
// 2^31, OutOfMemory when the system refuses), leaves *pointer valid and
// unchanged and returns false.
[[nodiscard]] bool ResizeAccountedRaw(void** pointer, uint64_t size);
template <class T>
[[nodiscard]] inline bool ResizeAccounted(T** pointer, uint64_t size) {
  void* p = *pointer;
  if (!ResizeAccountedRaw(&p, size)) return false;
  *pointer = static_cast<T*>(p);
  return true;
}

uint64_t BoundedStrlen(const char* text);
char* DupString(const char* text);
char* DupStringN(const char* text, uint64_t n);

void RegisterBlockRegion(uint64_t address, uint64_t length);
// Removes the first region starting at the address that is not allocated
// memory (those go only through UnregisterAllocatedRegion): 1, else 0.
int UnregisterBlockRegion(uint64_t address);
// Allocated regions: memory from AllocZeroed that the region owns. Their
// registration is marked; unregistering one gives 1 (the caller frees the
// memory), 0 when no allocated region starts at the address. The heap's
// teardown frees whatever allocated regions are left (FreeAllocatedRegions,
// core/heap.h).
void RegisterAllocatedRegion(uint64_t address, uint64_t length);
int UnregisterAllocatedRegion(uint64_t address);
int CheckRawAccess(uint64_t address, uint32_t length);
int IsRawRangeValid(uint64_t address, uint32_t length);

// "%.2f GB", "%.2f MB", "%.2f KB" or "%llu B" into a 32-byte buffer.
void FormatByteSize(uint64_t bytes, char buffer[32]);

}  // namespace kestro
