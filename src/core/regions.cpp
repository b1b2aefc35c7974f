// The block-region registry: a sorted array of raw memory ranges that script
// code may read and write, the raw-access check against it, and the one-shot
// watch address.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/heap.h"
#include "core/log.h"

namespace kestro {

namespace {

// Index of the first region whose address is greater than `address`.
uint32_t UpperBound(const HeapState* h, uint64_t address) {
  uint32_t lo = 0, hi = h->regions_count;
  // Everything before lo starts at or below the address and everything from hi on starts above it.
  // With starts 100, 200, 200, 300 and address 200 the result is 3, so entry result - 1 is the
  // last of an equal run.
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (h->regions[mid].address <= address) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The range is half-open: a region at 0x1000 of length 0x10 accepts an end of 0x1010 but not
// 0x1011.
bool Contains(const BlockRegion& r, uint64_t address, uint64_t end) {
  return r.address <= address && r.address + r.length >= end;
}

// The containment test shared by both checks; `length` taken as signed.
bool RangeInsideRegion(const HeapState* h, uint64_t address, uint32_t length) {
  if (address == 0 || static_cast<int32_t>(length) < 1) return false;
  uint64_t end = address + length;
  // A range that wraps past the top of the address space would otherwise get a small end and pass
  // the containment test.
  if (end < address) return false;
  uint32_t i = UpperBound(h, address);
  if (i > 0 && Contains(h->regions[i - 1], address, end)) return true;
  // Regions may nest, so the nearest start is not always the one that holds the range. With
  // 100..200 and 120..130 registered, an access to 150..160 tries 120..130 first and is found only
  // by this scan. A refused access therefore costs a full pass.
  for (uint32_t k = 0; k < h->regions_count; k++) {
    if (Contains(h->regions[k], address, end)) return true;
  }
  return false;
}

void FireWatch(HeapState* h, uint64_t address) {
  const char* name = "<anon>";
  int line = 0;
  Fiber* f = g_current_fiber;
  if (const CallFrame* frame = TopFrame(f)) {
    if (frame->function_name) name = frame->function_name;
    line = static_cast<int>(frame->line);
  }
  std::printf("[Mem-guard] R/W-operation on memory address %p in function %s, line %d\n",
              reinterpret_cast<void*>(address), name, line);
  if (isatty(STDIN_FILENO)) {
    std::printf("Press Enter to continue...\n");
    std::fflush(stdout);
    (void)std::getchar();
  }
  // Disarms the watch, so later accesses to the same address don't stop again.
  h->watch_address = ~uint64_t(0);
}

}  // namespace

namespace {

void InsertRegion(uint64_t address, uint64_t length, uint64_t allocated) {
  if (address == 0) return;
  HeapState* h = g_heap;
  if (h->regions_count == h->regions_capacity) {
    uint32_t capacity = h->regions_capacity ? h->regions_capacity * 2 : 64;
    void* grown = std::realloc(h->regions, capacity * sizeof(BlockRegion));
    if (!grown) {
      LogError("cannot grow the block-region registry (%u entries).\n", capacity);
      ExitVm(8);
    }
    h->regions = static_cast<BlockRegion*>(grown);
    h->regions_capacity = capacity;
  }
  // Inserting after equal starts keeps the array sorted, which the binary search needs, and leaves
  // duplicates in registration order.
  uint32_t at = UpperBound(h, address);
  std::memmove(&h->regions[at + 1], &h->regions[at], (h->regions_count - at) * sizeof(BlockRegion));
  h->regions[at] = {address, length, allocated};
  h->regions_count++;
  h->region_count++;
  h->region_bytes += length;
}

// Removes the first region starting at the address whose mark is
// `allocated`.
int RemoveRegion(uint64_t address, uint64_t allocated) {
  HeapState* h = g_heap;
  if (address == 0 || h->regions_count == 0) return 0;
  uint32_t i = UpperBound(h, address);
  if (i == 0 || h->regions[i - 1].address != address) return 0;
  while (i > 1 && h->regions[i - 2].address == address) i--;
  // The walk back has made this the first entry of the equal run; the next loop steps over entries
  // with the other mark.
  uint32_t at = i - 1;
  while (at < h->regions_count && h->regions[at].address == address && h->regions[at].allocated != allocated) at++;
  if (at == h->regions_count || h->regions[at].address != address) return 0;
  h->region_bytes -= h->regions[at].length;
  h->regions_count--;
  h->region_count--;
  // The count is already reduced, so it gives the tail length directly: removing entry 1 of 5
  // moves 4 - 1 = 3 entries.
  std::memmove(&h->regions[at], &h->regions[at + 1], (h->regions_count - at) * sizeof(BlockRegion));
  return 1;
}

}  // namespace

void RegisterBlockRegion(uint64_t address, uint64_t length) { InsertRegion(address, length, 0); }

// Mark 0 leaves an allocated region at the same address registered.
int UnregisterBlockRegion(uint64_t address) { return RemoveRegion(address, 0); }

void RegisterAllocatedRegion(uint64_t address, uint64_t length) { InsertRegion(address, length, 1); }

int UnregisterAllocatedRegion(uint64_t address) { return RemoveRegion(address, 1); }

void FreeAllocatedRegions(HeapState* h) {
  for (uint32_t k = 0; k < h->regions_count; k++) {
    if (!h->regions[k].allocated) continue;
    std::free(reinterpret_cast<void*>(h->regions[k].address));
    // Clearing the mark keeps a second call from freeing the block again.
    h->regions[k].allocated = 0;
  }
}

int CheckRawAccess(uint64_t address, uint32_t length) {
  HeapState* h = g_heap;
  // The watch compares only the start address, and fires before the range check, so a refused
  // access is reported too.
  if (h->watch_address == address) FireWatch(h, address);
  if (RangeInsideRegion(h, address, length)) return 1;
  RaiseError(address == 0 ? ERR_NULL_PTR : ERR_INVALID_MEMORY_ACCESS);
  return 0;
}

// Unlike CheckRawAccess, this raises no error and doesn't trigger the watch.
int IsRawRangeValid(uint64_t address, uint32_t length) {
  return RangeInsideRegion(g_heap, address, length) ? 1 : 0;
}

}  // namespace kestro
