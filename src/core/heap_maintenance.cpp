// Maintenance of the slab heap: draining the deferred-release ring,
// compaction, the Debug.Pool listings, the end-of-run slab statistics and
// the shutdown sweep with its memory report and leak exit status.
#include "core/heap_maintenance.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/class.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/options.h"
#include "core/print.h"

namespace kestro {

namespace {

constexpr uint32_t kBitmapWords = SLAB_CELLS / 64;
// Bytes of one regular slab's cells, as the footprint line counts them.
constexpr uint64_t kSlabCellBytes = uint64_t(SLAB_CELLS) * sizeof(HeapObject);

bool OptionSet(uint16_t option) { return (g_vm_options->word & option) != 0; }

inline void MarkFree(uint64_t* bitmap, uint32_t i) { bitmap[i / 64] |= uint64_t(1) << (i % 64); }

// The cells a slab has ever handed out: those at and above its high-water
// mark are still as the mapping left them (zero, free, never touched), so
// the walks over live cells stop there instead of faulting in the rest.
inline uint32_t HandedOut(const Slab* s) { return s->high_water < s->capacity ? s->high_water : s->capacity; }

// The slabs of the list as it stands, for sweeps that run code (destructors)
// able to reorder or extend the list. Null when there are none or no memory.
Slab** SnapshotSlabs(const HeapState* h, uint32_t* count) {
  uint32_t n = 0;
  for (const Slab* s = h->slab_list; s; s = s->next) n++;
  *count = 0;
  if (n == 0) return nullptr;
  Slab** slabs = static_cast<Slab**>(std::malloc(n * sizeof(Slab*)));
  if (!slabs) return nullptr;
  for (Slab* s = h->slab_list; s; s = s->next) slabs[(*count)++] = s;
  return slabs;
}

void PrintSlabLine(int number, const Slab* s, uint32_t used) {
  std::printf("Slab %d: capacity=%d, used=%d, free=%d\n", number, static_cast<int>(s->capacity),
              static_cast<int>(used), static_cast<int>(s->capacity - used));
}

// Objects that count as leaked at shutdown: live, neither static nor frozen
// nor a field-run cell, and not a built-in function record.
uint32_t ReportLeaks(const HeapState* h) {
  uint32_t leaks = 0;
  for (const Slab* s = h->slab_list; s; s = s->next) {
    for (uint32_t i = 0; i < HandedOut(s); i++) {
      HeapObject* o = &s->cells[i];
      if ((o->flags & (HEAP_RUN_CELL | HEAP_LIVE | HEAP_STATIC | HEAP_FROZEN)) != HEAP_LIVE) continue;
      if (o->type == TYPE_BUILTIN) continue;
      leaks++;
      std::printf("Leak: %p type=%d refs=%d ", static_cast<void*>(o), static_cast<int>(o->type),
                  static_cast<int>(o->ref_count));
      DebugDumpValue(ObjectValue(o));
    }
  }
  return leaks;
}

void PrintMemoryReport(const HeapState* h, uint32_t leaks) {
  char size[32];
  std::printf("\n=== Memory Report ===\n");
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss > 0) {
    FormatByteSize(static_cast<uint64_t>(usage.ru_maxrss) * 1024, size);  // ru_maxrss is KiB
    std::printf("  Peak RSS (OS):           %s\n", size);
  }
  FormatByteSize(uint64_t(h->slab_count) * kSlabCellBytes, size);
  std::printf("  Slab pool footprint:     %s  (%u slabs x %d objects x %zu bytes)\n", size,
              static_cast<unsigned>(h->slab_count), static_cast<int>(SLAB_CELLS), sizeof(HeapObject));
  std::printf("  Peak live objects:       %d\n", static_cast<int>(h->peak_live));
  std::printf("  Total objects created:   %llu\n", static_cast<unsigned long long>(h->objects_created));
  FormatByteSize(h->allocated_bytes, size);
  std::printf("  Heap allocated:          %s  (malloc cumulative)\n", size);
  FormatByteSize(h->region_bytes, size);
  std::printf("  Block regions at exit:   %u  (%s)\n", static_cast<unsigned>(h->region_count), size);
  std::printf("  Leaked objects:          %d\n\n", static_cast<int>(leaks));
}

// Releases everything still alive, then finalises whatever the releases
// left queued. No fiber runs by now, so no destructor can: every instance
// still alive is marked as destructed first. Releasing it then never walks
// its class chain, which the same sweep may already have freed.
void ForceReleaseLive(HeapState* h) {
  uint32_t count = 0;
  Slab** slabs = SnapshotSlabs(h, &count);
  for (uint32_t k = 0; k < count; k++) {
    Slab* s = slabs[k];
    for (uint32_t i = 0; i < HandedOut(s); i++) {
      HeapObject* o = &s->cells[i];
      if ((o->flags & (HEAP_RUN_CELL | HEAP_LIVE)) == HEAP_LIVE && o->type == TYPE_INSTANCE)
        o->aux |= INSTANCE_DESTRUCTED;
    }
  }
  for (uint32_t k = 0; k < count; k++) {
    Slab* s = slabs[k];
    for (uint32_t i = 0; i < HandedOut(s); i++) {
      HeapObject* o = &s->cells[i];
      if ((o->flags & (HEAP_RUN_CELL | HEAP_LIVE)) != HEAP_LIVE) continue;
      o->flags &= ~HEAP_STATIC;
      o->ref_count = 0;
      ReleaseObject(o);
    }
  }
  for (uint32_t k = 0; k < count; k++) {
    Slab* s = slabs[k];
    for (uint32_t i = 0; i < HandedOut(s); i++) {
      HeapObject* o = &s->cells[i];
      if (!(o->flags & HEAP_QUEUED)) continue;
      o->flags &= ~HEAP_STATIC;
      DestroyValue(o);
    }
  }
  std::free(slabs);
}

// Built-in classes outlive the VM: their ids are given up so that the next
// VM numbers them again. The entries of other classes are gone by now.
void ResetClassTable(HeapState* h) {
  for (uint32_t id = 1; id < h->class_count; id++) {
    Value v = h->class_table[id];
    if (IsHeapValue(v) && (AsObject(v)->flags & HEAP_STATIC) && AsObject(v)->type == TYPE_CLASS) {
      ClassOf(v)->class_id = 0;
    }
  }
  std::free(h->class_table);
  h->class_table = nullptr;
  h->class_count = 0;
  h->class_capacity = 0;
}

// Frees every slab of the list (the reserve slab is linked into it by now)
// and everything that points into the slabs.
void FreeAllSlabs(HeapState* h) {
  h->number_cache_count = 0;
  std::memset(h->run_free, 0, sizeof h->run_free);
  h->finalize_count = 0;
  for (Slab* s = h->slab_list; s;) {
    Slab* next = s->next;
    FreeSlab(s);
    s = next;
  }
  h->slab_list = nullptr;
  h->reserve_slab = nullptr;
  h->slab_count = 0;
  h->live_count = 0;
  h->peak_live = 0;
  h->objects_created = 0;
  h->ring_head = 0;
  h->ring_count = 0;
  h->ring_hits = 0;
  h->ring_misses = 0;
  std::free(h->ring);
  h->ring = nullptr;
  std::free(h->finalize_list);
  h->finalize_list = nullptr;
  h->finalize_capacity = 0;
}

}  // namespace

void DrainDeferredFrees() {
  HeapState* h = g_heap;
  ReturnFreeRunsToBitmaps(h);
  while (h->ring_count) {
    HeapObject* o = h->ring[h->ring_head];
    h->ring_head = (h->ring_head + 1) & (h->ring_capacity - 1u);
    h->ring_count--;
    // Finalising may release children into the ring; the loop takes them.
    if (o->flags & HEAP_QUEUED) DestroyValue(o);
  }
}

void CompactHeap() {
  HeapState* h = g_heap;
  FlushSmallObjectCache();
  uint32_t before;
  do {
    before = h->live_count;
    DrainDeferredFrees();
  } while (h->live_count != before);
  if (h->ring_count) {
    LogWarning("Compact aborted: %d object(s) still queued for deferred free\n", static_cast<int>(h->ring_count));
    return;
  }
  int number = 0;
  for (Slab** link = &h->slab_list; *link; number++) {
    Slab* s = *link;
    std::memset(s->bitmap, 0, kBitmapWords * sizeof(uint64_t));
    uint32_t used = 0;
    for (uint32_t i = 0; i < s->capacity; i++) {
      if (s->cells[i].flags & (HEAP_LIVE | HEAP_QUEUED)) {
        used++;
      } else {
        MarkFree(s->bitmap, i);
      }
    }
    s->used = used;
    if (used) {
      LogInfo(" - Compact kept slab %d (used %d)\n", number, static_cast<int>(used));
      link = &s->next;
      continue;
    }
    LogInfo(" - Compact removed an empty slab of %d items\n", static_cast<int>(s->capacity));
    *link = s->next;
    FreeSlab(s);
    h->slab_count--;
  }
}

void PrintSlabList() {
  int number = 0;
  for (const Slab* s = g_heap->slab_list; s; s = s->next) PrintSlabLine(number++, s, s->used);
}

void DumpLiveObjects() {
  int number = 0;
  for (const Slab* s = g_heap->slab_list; s; s = s->next, number++) {
    for (uint32_t i = 0; i < HandedOut(s); i++) {
      HeapObject* o = &s->cells[i];
      if (o->flags & HEAP_RUN_CELL) continue;
      // Cells never handed out, and nil-typed cells nobody holds.
      if ((o->type == 0 || o->type == TYPE_NIL) && o->ref_count == 0) continue;
      std::printf("Slab %d: ", number);
      DebugDumpValue(ObjectValue(o));
    }
  }
}

void PrintSlabsReport() {
  const HeapState* h = g_heap;
  if (OptionSet(VM_OPTION_STATS)) {
    std::printf("\n=== Slabs Report ===\n");
    std::printf("Cache size %d\n", static_cast<int>(h->ring_capacity));
    std::printf("Cache hits %d\n", static_cast<int>(h->ring_hits));
    std::printf("Cache miss %d\n", static_cast<int>(h->ring_misses));
    const uint64_t lookups = uint64_t(h->ring_hits) + h->ring_misses;
    if (lookups >= 1) std::printf("Cache hit rate %.2f\n", static_cast<double>(h->ring_hits) * 100.0 / static_cast<double>(lookups));
    int number = 0;
    uint64_t capacity = 0, used_total = 0;
    for (const Slab* s = h->slab_list; s; s = s->next) {
      uint32_t used = 0;
      for (uint32_t i = 0; i < HandedOut(s); i++) used += (s->cells[i].flags & HEAP_LIVE) ? 1 : 0;
      PrintSlabLine(number++, s, used);
      capacity += s->capacity;
      used_total += used;
    }
    std::printf("Total slabs %d\n", number);
    std::printf("  Total capacity: %d\n", static_cast<int>(capacity));
    std::printf("  Total used:     %d\n", static_cast<int>(used_total));
    std::printf("  Total free:     %d\n", static_cast<int>(capacity - used_total));
    std::printf("\n");
  }
  if (OptionSet(VM_OPTION_VERBOSE)) {
    std::printf("\n");
    LogInfo("=== Memory Report (before cleanup) ===\n");
    int number = 0;
    for (const Slab* s = h->slab_list; s; s = s->next, number++) {
      LogInfo("Slab %d: capacity=%d, used=%d, free=%d\n", number, static_cast<int>(s->capacity),
              static_cast<int>(s->used), static_cast<int>(s->capacity - s->used));
    }
    int active = 0;
    number = 0;
    for (const Slab* s = h->slab_list; s; s = s->next, number++) {
      for (uint32_t i = 0; i < HandedOut(s); i++) {
        HeapObject* o = &s->cells[i];
        if ((o->flags & (HEAP_RUN_CELL | HEAP_LIVE | HEAP_STATIC)) != HEAP_LIVE) continue;
        active++;
        std::printf("  Leak/active object at slab %d index %d: flags=%X type=%d, ref_count=%x, is_static=%d\n",
                    number, static_cast<int>(i), o->flags, static_cast<int>(o->type), o->ref_count,
                    static_cast<int>(o->flags & HEAP_STATIC));
        DebugDumpValue(ObjectValue(o));
      }
    }
    if (active) std::printf("Detected %d leaked or active objects.\n", active);
  }
}

void ReportAndFreeHeap() {
  HeapState* h = g_heap;
  if (!h) return;
  g_current_fiber = nullptr;  // errors raised from here on have no fiber to go to
  if (h->reserve_slab) {
    bool linked = false;
    for (const Slab* s = h->slab_list; s && !linked; s = s->next) linked = s == h->reserve_slab;
    if (!linked) {
      h->reserve_slab->next = h->slab_list;
      h->slab_list = h->reserve_slab;
    }
  }
  FlushSmallObjectCache();
  DrainDeferredFrees();

  const bool report = OptionSet(VM_OPTION_MEMORY_REPORT);
  uint32_t leaks = 0;
  if (report) {
    leaks = ReportLeaks(h);
    PrintMemoryReport(h, leaks);
  }

  ForceReleaseLive(h);
  // Boxed numbers released above sit in the number cache, which points into
  // the slabs about to be freed: send them through the ring as well.
  FlushSmallObjectCache();
  PrintSlabsReport();
  DrainDeferredFrees();

  ResetClassTable(h);  // reads built-in class records: before the slabs go
  FreeAllSlabs(h);

  const uint32_t regions = h->region_count;
  LogInfo("Blocks remaining on free: %u of total size %llu\n", static_cast<unsigned>(regions),
          static_cast<unsigned long long>(h->region_bytes));
  FreeAllocatedRegions(h);
  std::free(h->regions);
  h->regions = nullptr;
  h->regions_count = 0;
  h->regions_capacity = 0;
  h->region_count = 0;
  h->region_bytes = 0;
  const uint32_t leaked_regions = report ? regions : 0;

  if (leaks == 0 && leaked_regions == 0) return;
  if (leaks) LogError("Detected %d leaked objects at shutdown.\n", static_cast<int>(leaks));
  if (leaked_regions) LogError("Detected %u leaked block region(s) at shutdown.\n", static_cast<unsigned>(leaked_regions));
  if (!HostMode) ExitVm(LEAK_EXIT_STATUS);
}

}  // namespace kestro
