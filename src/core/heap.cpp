// The slab heap's slow paths: slab regions, the deferred-release ring, the
// reserve path at the slab limit, instance field runs, the boxed-number
// cache flush and the class-id table. The common allocation and release
// paths are inline in heap.h.
#include "core/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/class.h"
#include "core/error.h"
#include "core/layer_services.h"
#include "core/log.h"

namespace kestro {

HeapState* g_heap = nullptr;

namespace {

constexpr uint32_t kBitmapWords = SLAB_CELLS / 64;

uint64_t SlabRegionBytes(uint32_t cells) { return SLAB_CELLS_OFFSET + 32ull * cells; }

uint64_t PageRounded(uint64_t bytes) {
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) & ~(page - 1);
}

// Maps `bytes` at an address aligned to SLAB_REGION_BYTES: one mapping
// large enough to hold an aligned run of that size wherever it lands. The
// unaligned head and the tail stay mapped but are never touched, so they
// cost address space only: giving them back would take two munmap calls,
// each with a TLB flush, for every slab.
void* MapAlignedRegion(uint64_t bytes, void** mapping, uint64_t* mapping_bytes) {
  const uint64_t page = PageRounded(1);
  const uint64_t span = SLAB_REGION_BYTES - page + PageRounded(bytes);
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  *mapping = p;
  *mapping_bytes = span;
  return reinterpret_cast<void*>((start + SLAB_REGION_BYTES - 1) & ~(SLAB_REGION_BYTES - 1));
}

Slab* MakeSlab(uint32_t cells) {
  void* mapping = nullptr;
  uint64_t mapping_bytes = 0;
  void* region = MapAlignedRegion(SlabRegionBytes(cells), &mapping, &mapping_bytes);
  if (!region) return nullptr;
  Slab* s = static_cast<Slab*>(region);  // fresh mappings are zero-filled
  s->mapping = mapping;
  s->mapping_bytes = mapping_bytes;
  s->capacity = cells;
  s->bitmap = reinterpret_cast<uint64_t*>(static_cast<char*>(region) + SLAB_BITMAP_OFFSET);
  s->cells = reinterpret_cast<HeapObject*>(static_cast<char*>(region) + SLAB_CELLS_OFFSET);
  // Every cell free: whole words, then the bits of a last partial word.
  const uint32_t full_words = cells / 64;
  for (uint32_t w = 0; w < full_words; w++) s->bitmap[w] = ~uint64_t(0);
  if (cells % 64) s->bitmap[full_words] = (uint64_t(1) << (cells % 64)) - 1;
  return s;
}

inline bool BitIsFree(const uint64_t* bitmap, uint32_t i) { return (bitmap[i / 64] >> (i % 64)) & 1; }
inline void SetBit(uint64_t* bitmap, uint32_t i) { bitmap[i / 64] |= uint64_t(1) << (i % 64); }
inline void ClearBit(uint64_t* bitmap, uint32_t i) { bitmap[i / 64] &= ~(uint64_t(1) << (i % 64)); }

void MoveToHead(HeapState* h, Slab* prev, Slab* s) {
  if (!prev) return;
  prev->next = s->next;
  s->next = h->slab_list;
  h->slab_list = s;
}

HeapObject* TakeCell(Slab* s, uint32_t index) {
  ClearBit(s->bitmap, index);
  if (index >= s->high_water) s->high_water = index + 1;
  s->used++;
  HeapObject* c = &s->cells[index];
  DestroyValue(c);
  SetLiveHeader(c);
  return c;
}

HeapObject* TakeRun(Slab* s, uint32_t first, uint32_t n) {
  for (uint32_t i = first; i < first + n; i++) {
    ClearBit(s->bitmap, i);
    HeapObject* c = &s->cells[i];
    c->flags = HEAP_RUN_CELL | HEAP_LIVE;
    c->aux = 0;
  }
  if (first + n > s->high_water) s->high_water = first + n;
  s->used += n;
  return &s->cells[first];
}

// First fit of n consecutive free bits within the slab's capacity.
int32_t FindFreeRun(const Slab* s, uint32_t n) {
  uint32_t run = 0;
  for (uint32_t i = 0; i < s->capacity; i++) {
    if (BitIsFree(s->bitmap, i)) {
      if (++run == n) return static_cast<int32_t>(i + 1 - n);
    } else {
      run = 0;
    }
  }
  return -1;
}

[[noreturn]] void SlabLimitReached(HeapState* h) {
  LogError("Maximum number of slabs reached (%d). Cannot allocate more objects.\n", h->slab_limit);
  ExitVm(8);
}

// A new regular slab linked at the head, or the end of the process.
Slab* AddSlab(HeapState* h) {
  if (h->slab_count >= h->slab_limit) SlabLimitReached(h);
  Slab* s = MakeSlab(SLAB_CELLS);
  if (!s) {
    LogError("Failed to allocate slab region (%zu bytes). Out of memory.\n", static_cast<size_t>(SLAB_BYTES));
    ExitVm(8);
  }
  h->slab_count++;
  s->next = h->slab_list;
  h->slab_list = s;
  return s;
}

void ReleaseQueuedOrFree(HeapState* h, HeapObject* o);

// Steps taken at the slab limit before the reserve slab serves a request:
// give every free run back to its slab's bitmap, rebuild the reserve slab's
// bitmap from its cells, and raise OutOfMemory with the reserve slab
// available for the exception. False when there is no reserve slab.
bool EnterReserve(HeapState* h) {
  if (!h->reserve_slab) {
    h->reserve_slab = NewReserveSlab(ReserveCellsFor(h->reserve_frame_limit));
    if (!h->reserve_slab) return false;
  }
  h->in_reserve = 1;
  FlushSmallObjectCache();
  ReturnFreeRunsToBitmaps(h);
  Slab* r = h->reserve_slab;
  std::memset(r->bitmap, 0, kBitmapWords * sizeof(uint64_t));
  r->used = 0;
  for (uint32_t i = 0; i < r->capacity; i++) {
    if (r->cells[i].flags & (HEAP_LIVE | HEAP_QUEUED)) {
      r->used++;
    } else {
      SetBit(r->bitmap, i);
    }
  }
  r->high_water = r->capacity;
  if (!HasPendingError()) {
    r->next = h->slab_list;
    h->slab_list = r;
    RaiseError(ERR_OUT_OF_MEMORY);
    // Unlink it again wherever allocation moved it.
    for (Slab** link = &h->slab_list; *link; link = &(*link)->next) {
      if (*link == r) {
        *link = r->next;
        break;
      }
    }
    r->next = nullptr;
  }
  h->in_reserve = 0;
  return true;
}

}  // namespace

uint64_t g_layout_epoch = 1;

void MoveLayoutEpoch() {
  g_layout_epoch++;
  RestoreSlotSites();
}

HeapState* CreateHeapState() {
  // Zeroed but for the number cache, whose entries are read only below its
  // count: its 4 KiB are touched only as numbers are released into it.
  HeapState* h = static_cast<HeapState*>(std::malloc(sizeof(HeapState)));
  if (!h) return nullptr;
  std::memset(h, 0, offsetof(HeapState, number_cache));
  char* after_cache = reinterpret_cast<char*>(&h->number_cache_count);
  std::memset(after_cache, 0, sizeof(HeapState) - (after_cache - reinterpret_cast<char*>(h)));
  h->watch_address = ~uint64_t(0);
  h->ring_capacity = DEFAULT_RING_CAPACITY;
  h->slab_limit = MAX_SLABS;
  h->reserve_frame_limit = 64;
  MoveLayoutEpoch();  // a new heap may reuse an old one's address and class ids
  return h;
}

namespace {

// The string texts kept for reuse go back to malloc.
void FreeTextCache(HeapState* heap) {
  while (heap->text_cache_count) std::free(heap->text_cache[--heap->text_cache_count]);
}

}  // namespace

void FreeHeapState(HeapState* heap) {
  FreeTextCache(heap);
  std::free(heap);
}

bool ConfigureHeapRing(HeapState* heap, uint16_t capacity) {
  if (capacity < 8 || capacity > 1024 || (capacity & (capacity - 1))) return false;
  // Only entries the ring has written are ever read: no need to zero it.
  HeapObject** ring = static_cast<HeapObject**>(std::malloc(capacity * sizeof(HeapObject*)));
  if (!ring) return false;
  std::free(heap->ring);
  heap->ring = ring;
  heap->ring_capacity = capacity;
  heap->ring_head = 0;
  heap->ring_count = 0;
  return true;
}

void FreeSlab(Slab* s) { munmap(s->mapping, s->mapping_bytes); }

void ReturnFreeRunsToBitmaps(HeapState* h) {
  for (uint32_t n = 1; n <= MAX_RUN_CELLS; n++) {
    HeapObject* run = h->run_free[n];
    while (run) {
      HeapObject* next = reinterpret_cast<HeapObject*>(run->aux);
      Slab* s = SlabOf(run);
      uint32_t first = static_cast<uint32_t>(run - s->cells);
      for (uint32_t i = first; i < first + n && i < s->capacity; i++) SetBit(s->bitmap, i);
      run = next;
    }
    h->run_free[n] = nullptr;
  }
}

void ReleaseHeapMemory(HeapState* heap) {
  // The cache and the free lists point into the slabs: empty them first.
  heap->number_cache_count = 0;
  std::memset(heap->run_free, 0, sizeof heap->run_free);
  heap->finalize_count = 0;
  for (Slab* s = heap->slab_list; s;) {
    Slab* next = s->next;
    if (s != heap->reserve_slab) FreeSlab(s);
    s = next;
  }
  if (heap->reserve_slab) FreeSlab(heap->reserve_slab);
  heap->slab_list = nullptr;
  heap->reserve_slab = nullptr;
  heap->slab_count = 0;
  std::free(heap->ring);
  heap->ring = nullptr;
  heap->ring_count = 0;
  FreeTextCache(heap);
  FreeAllocatedRegions(heap);
  std::free(heap->regions);
  heap->regions = nullptr;
  heap->regions_count = heap->regions_capacity = 0;
  std::free(heap->class_table);
  heap->class_table = nullptr;
  heap->class_count = heap->class_capacity = 0;
  std::free(heap->finalize_list);
  heap->finalize_list = nullptr;
  heap->finalize_capacity = 0;
}

int32_t FindFreeCell(const uint64_t* bitmap) {
  for (uint32_t w = 0; w < kBitmapWords; w++) {
    if (bitmap[w]) return static_cast<int32_t>(w * 64 + static_cast<uint32_t>(__builtin_ctzll(bitmap[w])));
  }
  return -1;
}

uint32_t ReserveCellsFor(uint32_t frame_limit) {
  uint32_t cells = 128;
  while (cells < frame_limit + 64 && cells < SLAB_CELLS) cells <<= 1;
  return cells;
}

Slab* NewReserveSlab(uint32_t n) {
  uint64_t bytes = SlabRegionBytes(n);
  if (bytes > SLAB_REGION_BYTES || n > SLAB_CELLS) {
    LogError("Slab block (%zu B) exceeds SLAB_REGION_BYTES (%u)\n", static_cast<size_t>(bytes),
             static_cast<unsigned>(SLAB_REGION_BYTES));
    return nullptr;
  }
  Slab* s = MakeSlab(n);
  if (!s) {
    LogError("Failed to allocate slab region (%zu bytes). Out of memory.\n", static_cast<size_t>(bytes));
    return nullptr;
  }
  return s;
}

HeapObject* AllocObjectSlow(HeapState* h) {
  if (h->ring_count) return TakeRingHead<true>(h);
  if (HeapObject* c = h->run_free[1]) {
    h->run_free[1] = reinterpret_cast<HeapObject*>(c->aux);
    SlabOf(c)->used++;
    SetLiveHeader(c);
    return c;
  }
  Slab* prev = nullptr;
  for (Slab* s = h->slab_list; s; prev = s, s = s->next) {
    int32_t index;
    if (s->high_water < s->capacity) {
      index = static_cast<int32_t>(s->high_water);
    } else {
      index = FindFreeCell(s->bitmap);
      if (index < 0) continue;
    }
    MoveToHead(h, prev, s);
    return TakeCell(s, static_cast<uint32_t>(index));
  }
  if (h->slab_count >= h->slab_limit && !h->in_reserve) {
    if (EnterReserve(h)) {
      int32_t index = FindFreeCell(h->reserve_slab->bitmap);
      if (index >= 0) return TakeCell(h->reserve_slab, static_cast<uint32_t>(index));
    }
  }
  return TakeCell(AddSlab(h), 0);
}

namespace {

// Kinds whose finalisation releases no other value.
constexpr uint32_t kLeafTypes = TYPE_STRING | TYPE_INT | TYPE_FLOAT | TYPE_NIL | TYPE_BLOCK | TYPE_POINTER |
                                TYPE_STREAM | TYPE_FFI_FUNCTION | TYPE_DEAD;

inline void FreeFinalized(HeapState* h, HeapObject* o) {
  DestroyValue(o);
  o->aux = reinterpret_cast<uint64_t>(h->run_free[1]);
  h->run_free[1] = o;
}

bool PushPendingFinalize(HeapState* h, HeapObject* o) {
  if (h->finalize_count == h->finalize_capacity) {
    uint32_t capacity = h->finalize_capacity ? h->finalize_capacity * 2 : 256;
    if (capacity < h->finalize_capacity) return false;
    void* grown = std::realloc(h->finalize_list, uint64_t(capacity) * sizeof(HeapObject*));
    if (!grown) return false;
    h->finalize_list = static_cast<HeapObject**>(grown);
    h->finalize_capacity = capacity;
  }
  h->finalize_list[h->finalize_count++] = o;
  return true;
}

// Finalising a cell that holds values releases them, which may come back
// here: the outermost call empties a work list so that the native stack
// stays flat however deep the data is nested.
__attribute__((noinline)) void FinalizeContainerNow(HeapState* h, HeapObject* o) {
  if (h->finalizing) {
    if (PushPendingFinalize(h, o)) {
      o->flags |= HEAP_QUEUED;  // not free yet: compaction keeps its cell
      return;
    }
    FreeFinalized(h, o);  // no room for the list: finalise in place
    return;
  }
  h->finalizing = 1;
  for (;;) {
    FreeFinalized(h, o);
    if (!h->finalize_count) break;
    o = h->finalize_list[--h->finalize_count];
  }
  h->finalizing = 0;
}

// A cell that releases no other value: it cannot come back here.
__attribute__((noinline)) void FinalizeLeafNow(HeapState* h, HeapObject* o) { FreeFinalized(h, o); }

// Finalises a released cell now and puts it on the single-cell free list.
inline void FinalizeNow(HeapState* h, HeapObject* o) {
  const uint32_t t = o->type;
  if ((t & kLeafTypes) && !(t & TYPE_ARRAY)) {
    FinalizeLeafNow(h, o);
    return;
  }
  FinalizeContainerNow(h, o);
}

inline __attribute__((always_inline)) void ReleaseQueuedOrFree(HeapState* h, HeapObject* o) {
  o->flags &= ~HEAP_LIVE;
  h->live_count--;
  LowerUsed(SlabOf(o), 1);
  if (h->ring && h->ring_count < h->ring_capacity) {
    o->flags |= HEAP_QUEUED;
    h->ring[(h->ring_head + h->ring_count) & (h->ring_capacity - 1u)] = o;
    h->ring_count++;
    return;
  }
  FinalizeNow(h, o);
}

// An instance whose destructors may run: they run first, and one that
// kept the instance alive keeps it.
__attribute__((noinline)) void ReleaseDestructible(HeapState* h, HeapObject* o) {
  CallDestructor(o);
  if (o->ref_count != 0) return;
  if (!(o->flags & HEAP_LIVE)) return;
  ReleaseQueuedOrFree(h, o);
}

}  // namespace

// Every call here is the last thing done, so that the common path, a cell
// entering the ring, needs no frame of its own.
void ReleaseObjectSlow(HeapState* h, HeapObject* o) {
  if (o->type == TYPE_INSTANCE && (o->flags & HEAP_LIVE) && InstanceMayDestruct(o)) {
    ReleaseDestructible(h, o);
    return;
  }
  if (!(o->flags & HEAP_LIVE)) return;
  ReleaseQueuedOrFree(h, o);
}

HeapObject* AllocCellRun(uint32_t n) {
  if (n == 0 || n > MAX_RUN_CELLS) return nullptr;
  HeapState* h = g_heap;
  if (HeapObject* run = h->run_free[n]) {
    h->run_free[n] = reinterpret_cast<HeapObject*>(run->aux);
    Slab* s = SlabOf(run);
    for (uint32_t i = 0; i < n; i++) {
      run[i].flags = HEAP_RUN_CELL | HEAP_LIVE;
      run[i].aux = 0;
    }
    s->used += n;
    return run;
  }
  Slab* prev = nullptr;
  for (Slab* s = h->slab_list; s; prev = s, s = s->next) {
    if (s->capacity - s->high_water >= n) {
      MoveToHead(h, prev, s);
      return TakeRun(s, s->high_water, n);
    }
  }
  prev = nullptr;
  for (Slab* s = h->slab_list; s; prev = s, s = s->next) {
    int32_t first = FindFreeRun(s, n);
    if (first >= 0) {
      MoveToHead(h, prev, s);
      return TakeRun(s, static_cast<uint32_t>(first), n);
    }
  }
  if (h->slab_count >= h->slab_limit && !h->in_reserve) {
    // At the slab limit a run comes from the reserve slab like any cell,
    // with OutOfMemory pending.
    if (EnterReserve(h)) {
      int32_t first = FindFreeRun(h->reserve_slab, n);
      if (first >= 0) return TakeRun(h->reserve_slab, static_cast<uint32_t>(first), n);
    }
    SlabLimitReached(h);
  }
  return TakeRun(AddSlab(h), 0, n);
}

void FreeCellRun(HeapObject* first, uint32_t n) {
  if (!first || n == 0 || n > MAX_RUN_CELLS) return;
  HeapState* h = g_heap;
  for (uint32_t i = 0; i < n; i++) first[i].flags = HEAP_FREED;
  Slab* s = SlabOf(first);
  if (s->used >= n) s->used -= n;
  first->aux = reinterpret_cast<uint64_t>(h->run_free[n]);
  h->run_free[n] = first;
}

void FlushSmallObjectCache() {
  HeapState* h = g_heap;
  while (h->number_cache_count) {
    HeapObject* c = h->number_cache[--h->number_cache_count];
    c->flags = HEAP_LIVE;
    h->live_count++;
    SlabOf(c)->used++;
    ReleaseQueuedOrFree(h, c);
  }
}

uint32_t RegisterClassId(Value class_value) {
  HeapState* h = g_heap;
  if (!h->class_table) {
    Value* table = static_cast<Value*>(AllocArray(sizeof(Value), 256));
    if (!table) return 0;
    h->class_table = table;
    h->class_capacity = 256;
    h->class_count = 1;
  }
  if (h->class_count >= h->class_capacity) {
    uint64_t capacity = uint64_t(h->class_capacity) * 2;
    Value* table = h->class_table;
    if (!ResizeAccounted(&table, capacity * sizeof(Value))) return 0;  // error pending; no id
    std::memset(table + h->class_capacity, 0, (capacity - h->class_capacity) * sizeof(Value));
    h->class_table = table;
    h->class_capacity = static_cast<uint32_t>(capacity);
  }
  uint32_t id = h->class_count++;
  h->class_table[id] = class_value;
  return id;
}

void UnregisterClassId(uint32_t id) {
  HeapState* h = g_heap;
  if (id > 0 && id < h->class_count) h->class_table[id] = 0;
}


}  // namespace kestro
