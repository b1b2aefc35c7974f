// The slab heap: 32-byte cells in 512 KiB-aligned slabs of 4096 cells, the
// deferred-release ring, the boxed-number cache, instance field runs, the
// reserve slab that lets an OutOfMemory exception be raised at the slab
// limit, the class-id table and the block-region registry's storage.
//
// One HeapState per VM, selected through g_heap. VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

inline constexpr uint64_t SLAB_REGION_BYTES = 0x80000;   // slab alignment
inline constexpr uint32_t SLAB_CELLS = 4096;
inline constexpr uint32_t SLAB_CELLS_OFFSET = 640;        // first cell
inline constexpr uint32_t SLAB_BITMAP_OFFSET = 128;       // free bitmap (512 bytes)
inline constexpr uint64_t SLAB_BYTES = SLAB_CELLS_OFFSET + 32ull * SLAB_CELLS;  // 131,712
inline constexpr uint16_t MAX_SLABS = 1024;
inline constexpr uint32_t NUMBER_CACHE_SIZE = 512;
inline constexpr uint32_t MAX_RUN_CELLS = 255;
inline constexpr uint16_t DEFAULT_RING_CAPACITY = 1024;
// Freed string texts kept for reuse: malloc buffers of at least
// TEXT_CACHE_BYTES (and under twice that) usable bytes, TEXT_CACHE_SIZE of
// them at most.
inline constexpr uint32_t TEXT_CACHE_BYTES = 32;
inline constexpr uint32_t TEXT_CACHE_SIZE = 64;

// Header of one slab region. A bitmap bit of 1 means the cell is free.
struct Slab {
  uint32_t capacity;
  uint32_t used;
  uint32_t high_water;
  Slab* next;
  uint64_t* bitmap;
  HeapObject* cells;
  void* mapping;           // the whole mapping the aligned region lies in
  uint64_t mapping_bytes;
};
static_assert(sizeof(Slab) <= SLAB_BITMAP_OFFSET);

struct BlockRegion {
  uint64_t address;
  uint64_t length;
  uint64_t allocated;  // 1: memory of Memory.Alloc, freed with the region
};

struct HeapState {
  uint64_t watch_address;   // one-shot raw-access watch; all ones when none
  uint16_t ring_capacity;   // power of two, 8..1024
  HeapObject** ring;
  uint16_t slab_limit;
  uint32_t live_count;
  uint32_t peak_live;
  uint64_t objects_created;
  uint64_t allocated_bytes;  // every accounted allocation; never lowered
  uint32_t region_count;
  uint64_t region_bytes;
  uint16_t slab_count;
  uint8_t in_reserve;
  Slab* reserve_slab;
  Slab* slab_list;
  uint32_t ring_head;
  uint32_t ring_count;
  uint32_t ring_hits;
  uint32_t ring_misses;
  BlockRegion* regions;
  uint32_t regions_count;
  uint32_t regions_capacity;
  HeapObject* number_cache[NUMBER_CACHE_SIZE];
  uint32_t number_cache_count;
  Value* class_table;
  uint32_t class_count;
  uint32_t class_capacity;
  HeapObject* run_free[MAX_RUN_CELLS + 1];  // list n: freed runs of n cells; 1 = single cells
  uint16_t reserve_frame_limit;  // frames per fiber the reserve slab is sized for (VM start sets it)
  // Cells released while another one is being finalised at once (the ring
  // full or absent) wait here, flagged HEAP_QUEUED, instead of being
  // finalised recursively: a long chain of data is given back iteratively.
  HeapObject** finalize_list;
  uint32_t finalize_count;
  uint32_t finalize_capacity;
  uint8_t finalizing;  // 1 while the work list is being emptied
  // Texts of finalised strings that a string of under TEXT_CACHE_BYTES
  // bytes (NUL included) takes before asking malloc (core/string.cpp).
  uint32_t text_cache_count;
  char* text_cache[TEXT_CACHE_SIZE];
};

// Hidden, as every runtime symbol is, and declared so: the library reaches
// it directly rather than through the global offset table.
extern HeapState* g_heap __attribute__((visibility("hidden")));

// Process-wide count of the events that can move a field within a class
// layout or give a class id another meaning: a layout dropped, a heap
// created. Caches of field positions keep the count they were filled under
// and trust an entry only while it is unchanged.
extern uint64_t g_layout_epoch __attribute__((visibility("hidden")));
// Moves the epoch; the interpreter's slot sites resolve again.
void MoveLayoutEpoch();

// Frees the memory of the allocated regions still registered (their
// records stay); the heap's teardown calls it before dropping the registry.
void FreeAllocatedRegions(HeapState* h);

HeapState* CreateHeapState();
void FreeHeapState(HeapState* heap);
// Gives the deferred-release ring its storage (VM start); capacity must be a
// power of two from 8 to 1024. Returns false when it cannot be allocated.
bool ConfigureHeapRing(HeapState* heap, uint16_t capacity);
// Returns every slab, the reserve slab, the ring and the tables to the
// system without finalising anything (the shutdown sweep finalises first).
void ReleaseHeapMemory(HeapState* heap);

inline Slab* SlabOf(const void* cell) {
  return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(cell) & ~(SLAB_REGION_BYTES - 1));
}

inline void SetLiveHeader(HeapObject* o) {
  o->flags = HEAP_LIVE;
  o->ref_count = 1;
}

HeapObject* AllocObjectSlow(HeapState* h);
void ReleaseObjectSlow(HeapState* h, HeapObject* o);
void DestroyValue(HeapObject* o);  // kind-specific finalisation of a released cell

void FinalizeInstance(HeapObject* o);  // core/class.cpp
void FinalizeString(HeapObject* o);    // core/string.cpp

// The oldest cell of the ring (there is one), taken out, finalised and
// handed out live. Instances, the common released cell, go to their
// finaliser without DestroyValue's kind dispatch, and so do strings with
// Strings set; the cell ends marked as DestroyValue leaves it.
template <bool Strings = false>
[[gnu::always_inline]] inline HeapObject* TakeRingHead(HeapState* h) {
  HeapObject* c = h->ring[h->ring_head];
  h->ring_head = (h->ring_head + 1) & (h->ring_capacity - 1u);
  h->ring_count--;
  h->ring_hits++;
  if (c->type == TYPE_INSTANCE && !(c->flags & HEAP_FREED)) {
    FinalizeInstance(c);
    c->type = TYPE_DEAD;
  } else if (Strings && c->type == TYPE_STRING && !(c->flags & HEAP_FREED)) {
    FinalizeString(c);
    c->type = TYPE_DEAD;
  } else {
    DestroyValue(c);
  }
  SlabOf(c)->used++;
  SetLiveHeader(c);
  return c;
}

// The books of one allocation: created, live and the peak.
[[gnu::always_inline]] inline void CountAllocation(HeapState* h) {
  h->objects_created++;
  if (++h->live_count > h->peak_live) h->peak_live = h->live_count;
}
// With the ring empty: a ring miss, then the single-cell list, then the
// slabs.
[[gnu::always_inline]] inline HeapObject* AllocObjectPastRing(HeapState* h) {
  h->ring_misses++;
  HeapObject* c = h->run_free[1];
  if (c) {
    h->run_free[1] = reinterpret_cast<HeapObject*>(c->aux);
    SlabOf(c)->used++;
    SetLiveHeader(c);
    return c;
  }
  return AllocObjectSlow(h);
}

// A cell with flags HEAP_LIVE and ref_count 1; the caller sets the rest.
// AllocObjectInline is the same, inlined where a handler makes many cells,
// the ring's head taken in place as well.
inline HeapObject* AllocObject() {
  HeapState* h = g_heap;
  CountAllocation(h);
  if (h->ring_count != 0) return AllocObjectSlow(h);
  return AllocObjectPastRing(h);
}
[[gnu::always_inline]] inline HeapObject* AllocObjectInline() {
  HeapState* h = g_heap;
  CountAllocation(h);
  if (h->ring_count != 0) return TakeRingHead(h);
  return AllocObjectPastRing(h);
}

// As AllocObject, first from the boxed-number cache.
inline HeapObject* AllocSmallObject() {
  HeapState* h = g_heap;
  if (h->number_cache_count) {
    HeapObject* c = h->number_cache[--h->number_cache_count];
    h->objects_created++;
    if (++h->live_count > h->peak_live) h->peak_live = h->live_count;
    SlabOf(c)->used++;
    SetLiveHeader(c);
    return c;
  }
  return AllocObject();
}

// MakeFloat (core/value.h): the most recent cell of the number cache,
// counted as AllocSmallObject counts it, else a fresh cell.
[[gnu::always_inline]] inline Value MakeFloat(double d) {
  HeapState* h = g_heap;
  const uint32_t cached = h->number_cache_count;
  if (cached == 0) [[unlikely]] return MakeFloatUncached(d);
  HeapObject* c = h->number_cache[cached - 1];
  h->number_cache_count = cached - 1;
  h->objects_created++;
  const uint32_t live = h->live_count + 1;
  h->live_count = live;
  if (live > h->peak_live) h->peak_live = live;
  SlabOf(c)->used++;
  SetLiveHeader(c);
  c->type = TYPE_FLOAT;
  c->length = 0;
  SetFloatOf(c, d);
  c->payload = 0;
  return ObjectValue(c);
}

inline void LowerUsed(Slab* s, uint32_t n) { s->used = s->used >= n ? s->used - n : 0; }

// A released boxed number put on the number cache, which holds `cached`
// cells and has room.
[[gnu::always_inline]] inline void PutOnNumberCache(HeapState* h, HeapObject* o, uint32_t cached) {
  o->flags = HEAP_FREED;
  o->ref_count = 0;
  h->live_count--;
  LowerUsed(SlabOf(o), 1);
  h->number_cache[cached] = o;
  h->number_cache_count = cached + 1;
}

// A boxed number whose count dropped to 0 goes back on the number cache
// when it is neither frozen nor static and the cache has room: true then.
[[gnu::always_inline]] inline bool CacheReleasedNumber(HeapState* h, HeapObject* o) {
  const uint32_t t = o->type;
  const uint32_t cached = h->number_cache_count;
  if ((t == TYPE_INT || t == TYPE_FLOAT) && (o->flags & (HEAP_FROZEN | HEAP_STATIC | HEAP_LIVE)) == HEAP_LIVE &&
      cached < NUMBER_CACHE_SIZE) {
    PutOnNumberCache(h, o, cached);
    return true;
  }
  return false;
}

// Called when a release brought ref_count to 0.
inline void ReleaseObject(HeapObject* o) {
  HeapState* h = g_heap;
  if (CacheReleasedNumber(h, o)) return;
  ReleaseObjectSlow(h, o);
}

// ReleaseValue with a freed boxed number's trip to the number cache inline:
// for the handlers whose operands are mostly floats.
// ReleaseCellFast is the same for a value known to be a heap cell.
[[gnu::always_inline]] inline void ReleaseCellFast(HeapObject* o) {
  if (o->flags & HEAP_STATIC) return;
  if (o->ref_count > 1) {
    o->ref_count--;
    return;
  }
  o->ref_count = 0;
  HeapState* h = g_heap;
  if (CacheReleasedNumber(h, o)) return;
  ReleaseObjectSlow(h, o);
}
[[gnu::always_inline]] inline void ReleaseValueFast(Value v) {
  if (IsHeapValue(v)) ReleaseCellFast(AsObject(v));
}

// ReleaseCellFast for a cell a nil-ed local gave up: a float cell that only
// the local held (live, neither frozen nor static, count 1) goes straight
// back to the number cache; anything else takes ReleaseCellFast.
[[gnu::always_inline]] inline void ReleaseLocalCell(HeapObject* o) {
  HeapState* h = g_heap;
  const uint32_t cached = h->number_cache_count;
  if (o->type == TYPE_FLOAT && o->ref_count == 1 && (o->flags & (HEAP_FROZEN | HEAP_STATIC | HEAP_LIVE)) == HEAP_LIVE &&
      cached < NUMBER_CACHE_SIZE) [[likely]] {
    PutOnNumberCache(h, o, cached);
    return;
  }
  ReleaseCellFast(o);
}

HeapObject* AllocCellRun(uint32_t n);
void FreeCellRun(HeapObject* first, uint32_t n);

// AllocCellRun for 1 <= n <= MAX_RUN_CELLS with the freed run of n cells
// taken inline when there is one; each cell's aux is `fill` (and its
// payload 0 with ClearPayload).
template <bool ClearPayload = false>
[[gnu::always_inline]] inline HeapObject* TakeCellRun(uint32_t n, uint64_t fill) {
  HeapState* h = g_heap;
  HeapObject* run = h->run_free[n];
  if (run) [[likely]] {
    h->run_free[n] = reinterpret_cast<HeapObject*>(run->aux);
    SlabOf(run)->used += n;
  } else {
    run = AllocCellRun(n);
    if (!run) return nullptr;
  }
  for (uint32_t i = 0; i < n; i++) {
    run[i].flags = HEAP_RUN_CELL | HEAP_LIVE;
    run[i].aux = fill;
    if constexpr (ClearPayload) run[i].payload = 0;
  }
  return run;
}

// FreeCellRun for 1 <= n <= MAX_RUN_CELLS, inline.
[[gnu::always_inline]] inline void GiveCellRun(HeapObject* first, uint32_t n) {
  HeapState* h = g_heap;
  for (uint32_t i = 0; i < n; i++) first[i].flags = HEAP_FREED;
  LowerUsed(SlabOf(first), n);
  first->aux = reinterpret_cast<uint64_t>(h->run_free[n]);
  h->run_free[n] = first;
}
uint32_t RegisterClassId(Value class_value);
void UnregisterClassId(uint32_t id);
// The class registered under id; 0 for id 0 or an id never registered.
inline Value ClassById(uint32_t id) {
  const HeapState* h = g_heap;
  return id != 0 && id < h->class_count ? h->class_table[id] : 0;
}
void FlushSmallObjectCache();
Slab* NewReserveSlab(uint32_t n);
int32_t FindFreeCell(const uint64_t* bitmap);
// Gives every freed run of every run list (single cells included) back to
// its slab's bitmap; the lists end empty.
void ReturnFreeRunsToBitmaps(HeapState* h);
// Unmaps one slab region (regular or reserve).
void FreeSlab(Slab* s);
// Reserve cells for a frame limit F: the smallest power of two >= max(128, F + 64).
uint32_t ReserveCellsFor(uint32_t frame_limit);

}  // namespace kestro
