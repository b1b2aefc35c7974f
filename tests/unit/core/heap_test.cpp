// The slab heap: cell reuse through the ring, the free list and the number
// cache; the slab limit and the reserve slab; cell runs; class ids; and a
// randomised check of the heap's books against the cells themselves; the
// release of data nested far deeper than the native stack could recurse;
// and a freed slab giving back its whole mapping.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "core/array.h"
#include "core/heap.h"
#include "core/string.h"
#include "support/child_process.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::HeapTest;

class SlabHeapTest : public HeapTest {
 protected:
  // A cell that owns nothing: a short inline string.
  HeapObject* NewPlainCell() {
    HeapObject* o = AllocObject();
    o->type = TYPE_STRING;
    o->flags |= HEAP_INLINE;
    o->length = 0;
    o->aux = 0;
    o->payload = 0;
    return o;
  }
};

TEST_F(SlabHeapTest, CellsAreAlignedWithinTheirSlab) {
  HeapObject* o = NewPlainCell();
  Slab* s = SlabOf(o);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s) % SLAB_REGION_BYTES, 0u);
  EXPECT_EQ(s, heap_->slab_list);
  EXPECT_EQ(reinterpret_cast<char*>(s->cells) - reinterpret_cast<char*>(s), 640);
  EXPECT_EQ(s->capacity, SLAB_CELLS);
  EXPECT_EQ(o->flags & HEAP_LIVE, HEAP_LIVE);
  EXPECT_EQ(o->ref_count, 1u);
  EXPECT_EQ(heap_->live_count, 1u);
  ReleaseValue(ObjectValue(o));
  EXPECT_EQ(heap_->live_count, 0u);
}

// A slab is one mapping holding the aligned region; freeing the slab gives
// back all of it, the untouched head and tail too.
TEST_F(SlabHeapTest, FreeingASlabUnmapsItsWholeMapping) {
  const HeapObject* o = NewPlainCell();
  const Slab* s = SlabOf(o);
  const uintptr_t mapping = reinterpret_cast<uintptr_t>(s->mapping);
  const uint64_t bytes = s->mapping_bytes;
  EXPECT_LE(mapping, reinterpret_cast<uintptr_t>(s));
  EXPECT_GE(mapping + bytes, reinterpret_cast<uintptr_t>(&s->cells[SLAB_CELLS]));
  EXPECT_LT(bytes, 2 * SLAB_REGION_BYTES);
  ReleaseHeapMemory(heap_);
  const long page = sysconf(_SC_PAGESIZE);
  for (uint64_t at = 0; at < bytes; at += static_cast<uint64_t>(page)) {
    unsigned char resident = 0;
    errno = 0;
    EXPECT_NE(mincore(reinterpret_cast<void*>(mapping + at), static_cast<size_t>(page), &resident), 0) << at;
    EXPECT_EQ(errno, ENOMEM) << "still mapped at +" << at;
  }
}

TEST_F(SlabHeapTest, ReleaseRingQueuesThenFinalisesTheOverflow) {
  ASSERT_TRUE(ConfigureHeapRing(heap_, 1024));
  std::vector<HeapObject*> cells;
  for (int i = 0; i < 1100; i++) cells.push_back(NewPlainCell());
  for (HeapObject* c : cells) ReleaseValue(ObjectValue(c));
  EXPECT_EQ(heap_->ring_count, 1024u);
  int queued = 0, finalised = 0;
  for (HeapObject* c : cells) {
    if (c->flags & HEAP_QUEUED) queued++;
    if ((c->flags & HEAP_FREED) && c->type == TYPE_DEAD) finalised++;
  }
  EXPECT_EQ(queued, 1024);
  EXPECT_EQ(finalised, 76);
  uint32_t hits = heap_->ring_hits;
  HeapObject* reused = AllocObject();
  EXPECT_EQ(reused, cells[0]);  // the oldest queued cell
  EXPECT_EQ(heap_->ring_hits, hits + 1);
  EXPECT_EQ(reused->flags, HEAP_LIVE);
  reused->type = TYPE_STRING;
  ReleaseValue(ObjectValue(reused));
}

TEST_F(SlabHeapTest, RingCapacityMustBeAPowerOfTwoInRange) {
  for (uint16_t bad : {0, 4, 12, 2048}) EXPECT_FALSE(ConfigureHeapRing(heap_, bad)) << bad;
  EXPECT_TRUE(ConfigureHeapRing(heap_, 8));
}

TEST_F(SlabHeapTest, NumberCacheReusesReleasedNumbers) {
  ASSERT_TRUE(ConfigureHeapRing(heap_, 8));
  Value f = MakeFloat(2.5);
  HeapObject* cell = AsObject(f);
  ReleaseValue(f);
  EXPECT_EQ(heap_->number_cache_count, 1u);
  EXPECT_EQ(cell->flags, HEAP_FREED);
  EXPECT_EQ(cell->type, TYPE_FLOAT);
  uint32_t hits = heap_->ring_hits, misses = heap_->ring_misses;
  Value g = MakeFloat(7.0);
  EXPECT_EQ(AsObject(g), cell);
  EXPECT_EQ(heap_->ring_hits, hits);
  EXPECT_EQ(heap_->ring_misses, misses);
  EXPECT_EQ(FloatOf(cell), 7.0);
  ReleaseValue(g);
}

TEST_F(SlabHeapTest, FrozenOrStaticNumbersNeverEnterTheCache) {
  Value f = MakeFloat(1.0);
  AsObject(f)->flags |= HEAP_FROZEN;
  ReleaseValue(f);
  EXPECT_EQ(heap_->number_cache_count, 0u);
  HeapObject fixed = {HEAP_STATIC | HEAP_LIVE, 0xFFFFFFFF, TYPE_INT, 0, 42, 0};
  ReleaseValue(ObjectValue(&fixed));  // static: not counted at all
  EXPECT_EQ(fixed.ref_count, 0xFFFFFFFFu);
  EXPECT_EQ(heap_->number_cache_count, 0u);
}

TEST_F(SlabHeapTest, ReleasingAReleasedCellChangesNothing) {
  HeapObject* o = NewPlainCell();
  ReleaseValue(ObjectValue(o));
  uint32_t live = heap_->live_count;
  HeapObject* head = heap_->run_free[1];
  HeapObject before = *o;
  ReleaseObject(o);
  EXPECT_EQ(heap_->live_count, live);
  EXPECT_EQ(heap_->run_free[1], head);
  EXPECT_EQ(std::memcmp(&before, o, sizeof before), 0);
  // A number released twice is cached once.
  Value n = MakeFloat(3.0);
  ReleaseValue(n);
  ReleaseObject(AsObject(n));
  EXPECT_EQ(heap_->number_cache_count, 1u);
}

TEST_F(SlabHeapTest, FlushSmallObjectCacheReleasesThroughTheOrdinaryPath) {
  std::vector<Value> nums;
  for (int i = 0; i < 5; i++) nums.push_back(MakeFloat(i));
  for (Value v : nums) ReleaseValue(v);
  EXPECT_EQ(heap_->number_cache_count, 5u);
  FlushSmallObjectCache();
  EXPECT_EQ(heap_->number_cache_count, 0u);
  EXPECT_EQ(heap_->live_count, 0u);
  for (Value v : nums) EXPECT_EQ(AsObject(v)->type, TYPE_DEAD);
}

TEST_F(SlabHeapTest, InlineNumberPathsKeepTheBooksOfTheGeneralOnes) {
  // MakeFloat from the cache and from a fresh cell count alike.
  struct Books {
    uint64_t created;
    uint32_t live;
    uint32_t used;
  };
  auto books = [&](Value v) { return Books{heap_->objects_created, heap_->live_count, SlabOf(AsObject(v))->used}; };
  Value warm = MakeFloat(1.0);
  ReleaseValue(warm);
  ASSERT_EQ(heap_->number_cache_count, 1u);
  const Books before_cached = books(warm);
  Value cached = MakeFloat(2.0);
  ASSERT_EQ(cached, warm);
  ASSERT_EQ(heap_->number_cache_count, 0u);
  const Books after_cached = books(cached);
  Value fresh_probe = MakeFloat(3.0);  // the cache is empty: a fresh cell
  const Books after_fresh = books(fresh_probe);
  EXPECT_EQ(after_cached.created - before_cached.created, 1u);
  EXPECT_EQ(after_cached.live - before_cached.live, 1u);
  EXPECT_EQ(after_cached.used - before_cached.used, 1u);
  EXPECT_EQ(after_fresh.created - after_cached.created, 1u);
  EXPECT_EQ(after_fresh.live - after_cached.live, 1u);
  for (Value v : {cached, fresh_probe}) {
    EXPECT_EQ(AsObject(v)->type, TYPE_FLOAT);
    EXPECT_EQ(AsObject(v)->flags, HEAP_LIVE);
    EXPECT_EQ(AsObject(v)->ref_count, 1u);
  }
  EXPECT_EQ(FloatOf(AsObject(cached)), 2.0);
  EXPECT_EQ(FloatOf(AsObject(fresh_probe)), 3.0);
  ReleaseValue(cached);
  ReleaseValue(fresh_probe);
  FlushSmallObjectCache();

  // ReleaseValueFast ends every kind of release as ReleaseValue does.
  struct Case {
    const char* name;
    std::function<Value()> make;
    bool fill_cache;  // the cache is full before the release
  };
  const Case cases[] = {
      {"shared float", [] { Value f = MakeFloat(1.5); RetainValue(f); return f; }, false},
      {"last reference to a float", [] { return MakeFloat(1.5); }, false},
      {"last reference to a boxed int", [] { return MakeBoxedInt(SMALL_INT_MAX + 5); }, false},
      {"frozen float", [] { Value f = MakeFloat(1.5); AsObject(f)->flags |= HEAP_FROZEN; return f; }, false},
      {"float with the cache full", [] { return MakeFloat(1.5); }, true},
      {"string", [] { return MakeStringCopy("not a number at all"); }, false},
      {"immediate", [] { return MakeInt(4); }, false},
  };
  for (const Case& c : cases) {
    uint32_t cache_after[2], live_after[2], count_after[2];
    for (int fast = 0; fast < 2; fast++) {
      std::vector<Value> filler;
      if (c.fill_cache) {
        while (filler.size() < NUMBER_CACHE_SIZE) filler.push_back(MakeFloat(0.0));
        for (Value v : filler) ReleaseValue(v);
      }
      const Value v = c.make();
      const uint32_t cache_before = heap_->number_cache_count;
      const uint32_t live_before = heap_->live_count;
      if (fast) {
        ReleaseValueFast(v);
      } else {
        ReleaseValue(v);
      }
      cache_after[fast] = heap_->number_cache_count - cache_before;
      live_after[fast] = live_before - heap_->live_count;
      count_after[fast] = IsHeapValue(v) ? AsObject(v)->ref_count : 0;
      if (IsHeapValue(v) && AsObject(v)->ref_count == 1) ReleaseValue(v);
      FlushSmallObjectCache();
    }
    EXPECT_EQ(cache_after[0], cache_after[1]) << c.name;
    EXPECT_EQ(live_after[0], live_after[1]) << c.name;
    EXPECT_EQ(count_after[0], count_after[1]) << c.name;
  }
  EXPECT_EQ(heap_->live_count, 0u);
}

TEST_F(SlabHeapTest, CellRuns) {
  EXPECT_EQ(AllocCellRun(0), nullptr);
  HeapObject* run = AllocCellRun(255);
  ASSERT_NE(run, nullptr);
  Slab* s = SlabOf(run);
  EXPECT_EQ(run, s->cells);  // a new slab's first cells
  EXPECT_EQ(s->used, 255u);
  for (int i = 0; i < 255; i++) EXPECT_EQ(run[i].flags, HEAP_RUN_CELL | HEAP_LIVE);
  FreeCellRun(run, 255);
  EXPECT_EQ(s->used, 0u);
  EXPECT_EQ(run[0].flags, HEAP_FREED);
  EXPECT_EQ(AllocCellRun(255), run);  // reused from list 255
  FreeCellRun(run, 255);
  FreeCellRun(nullptr, 3);  // ignored
}

TEST_F(SlabHeapTest, ClassIdsStartAtOneAndGrow) {
  HeapObject klass = {HEAP_STATIC, 0, TYPE_CLASS, 0, 0, 0};
  Value k = ObjectValue(&klass);
  EXPECT_EQ(ClassById(0), 0u);
  uint32_t first = RegisterClassId(k);
  EXPECT_EQ(first, 1u);
  for (uint32_t i = 2; i < 600; i++) EXPECT_EQ(RegisterClassId(k), i);
  EXPECT_EQ(heap_->class_capacity, 1024u);
  EXPECT_EQ(ClassById(599), k);
  UnregisterClassId(599);
  EXPECT_EQ(ClassById(599), 0u);
  EXPECT_EQ(RegisterClassId(k), 600u);  // ids are never reused
  EXPECT_GE(heap_->allocated_bytes, 256u * 8u);
}

TEST_F(SlabHeapTest, ReserveSizeFollowsTheFrameLimit) {
  struct Case {
    uint32_t frames, cells;
  } cases[] = {{8, 128},    {64, 128},   {65, 256},   {192, 256},  {193, 512},
               {448, 512},  {449, 1024}, {960, 1024}, {961, 2048}, {1984, 2048},
               {1985, 4096}, {5000, 4096}};
  for (const Case& c : cases) EXPECT_EQ(ReserveCellsFor(c.frames), c.cells) << c.frames;
}

TEST_F(SlabHeapTest, FindFreeCellTakesTheLowestSetBit) {
  uint64_t bitmap[64] = {};
  EXPECT_EQ(FindFreeCell(bitmap), -1);
  bitmap[3] = 0x30;
  bitmap[9] = 1;
  EXPECT_EQ(FindFreeCell(bitmap), 3 * 64 + 4);
}

TEST_F(SlabHeapTest, AReserveSlabLargerThanARegionIsRefused) {
  EXPECT_EQ(NewReserveSlab(SLAB_CELLS * 4), nullptr);
  Slab* s = NewReserveSlab(128);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->capacity, 128u);
  EXPECT_EQ(FindFreeCell(s->bitmap), 0);
  heap_->reserve_slab = s;  // handed to the heap so teardown unmaps it
}

// Fills the only slab allowed; returns the cells taken.
std::vector<HeapObject*> FillOneSlab(HeapState* heap) {
  heap->slab_limit = 1;
  std::vector<HeapObject*> cells;
  for (uint32_t i = 0; i < SLAB_CELLS; i++) {
    HeapObject* o = AllocObject();
    o->type = TYPE_STRING;
    o->flags |= HEAP_INLINE;
    cells.push_back(o);
  }
  return cells;
}

TEST_F(SlabHeapTest, AtTheSlabLimitTheReserveServesWithOutOfMemoryPending) {
  FillOneSlab(heap_);
  EXPECT_FALSE(HasPendingError());
  HeapObject* extra = AllocObject();
  ASSERT_NE(extra, nullptr);
  ASSERT_NE(heap_->reserve_slab, nullptr);
  EXPECT_EQ(SlabOf(extra), heap_->reserve_slab);
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  EXPECT_EQ(heap_->slab_count, 1u);
  // While one is pending, the next allocation raises nothing new.
  RaiseError(ERR_IO);
  extra->type = TYPE_STRING;
  HeapObject* more = AllocObject();
  EXPECT_EQ(SlabOf(more), heap_->reserve_slab);
  EXPECT_EQ(TakePendingCode(), ERR_IO);
}

TEST_F(SlabHeapTest, ACellRunAtTheSlabLimitComesFromTheReserve) {
  FillOneSlab(heap_);
  HeapObject* run = AllocCellRun(10);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(SlabOf(run), heap_->reserve_slab);
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  FreeCellRun(run, 10);
}

TEST_F(SlabHeapTest, FreedCellsAreFoundAgainAfterTheReservePath) {
  std::vector<HeapObject*> cells = FillOneSlab(heap_);
  ReleaseValue(ObjectValue(cells[100]));  // onto the single-cell list
  HeapObject* again = AllocObject();
  EXPECT_EQ(again, cells[100]);
  EXPECT_FALSE(HasPendingError());
}

// The process ends with status 8 and the slab-limit message; run in a child.
void ExpectExitWithSlabLimit(void (*body)(void*), HeapState* heap) {
  std::string err;
  int status = test::RunInChild(body, heap, &err);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 8);
  EXPECT_NE(err.find("Maximum number of slabs reached (1). Cannot allocate more objects."), std::string::npos)
      << err;
}

TEST_F(SlabHeapTest, WhenTheReserveIsFullTooTheProcessEndsWithStatus8) {
  ExpectExitWithSlabLimit(
      [](void* heap) {
        FillOneSlab(static_cast<HeapState*>(heap));
        for (int i = 0; i < 200; i++) {
          HeapObject* o = AllocObject();
          o->type = TYPE_STRING;
          ClearPendingError();
        }
      },
      heap_);
}

TEST_F(SlabHeapTest, ACellRunThatTheReserveCannotHoldEndsTheProcess) {
  ExpectExitWithSlabLimit(
      [](void* heap) {
        FillOneSlab(static_cast<HeapState*>(heap));
        AllocCellRun(200);  // the reserve has 128 cells
      },
      heap_);
}

// Checks the heap's counts against the cells: the live count equals the
// cells that are live (run cells aside), each slab's used count equals its
// live cells, and every cell marked free in a bitmap is not in use.
void CheckBooks(const HeapState* h) {
  uint32_t live = 0;
  for (const Slab* s = h->slab_list; s; s = s->next) {
    uint32_t used = 0;
    for (uint32_t i = 0; i < s->capacity; i++) {
      const HeapObject& c = s->cells[i];
      bool in_bitmap = (s->bitmap[i / 64] >> (i % 64)) & 1;
      if (c.flags & HEAP_LIVE) {
        used++;
        if (!(c.flags & HEAP_RUN_CELL)) live++;
        ASSERT_FALSE(in_bitmap) << "live cell " << i << " marked free";
      }
      if (i >= s->high_water) {
        ASSERT_TRUE(in_bitmap) << "cell above the mark not free";
      }
    }
    ASSERT_EQ(s->used, used);
  }
  ASSERT_EQ(h->live_count, live);
}

TEST_F(SlabHeapTest, RandomisedAllocationKeepsTheBooks) {
  ASSERT_TRUE(ConfigureHeapRing(heap_, 64));
  std::mt19937 rng(12345);
  std::vector<Value> cells;
  std::vector<std::pair<HeapObject*, uint32_t>> runs;
  for (int step = 0; step < 60000; step++) {
    uint32_t r = rng() % 100;
    if (r < 45) {
      HeapObject* o = AllocObject();
      o->type = TYPE_STRING;
      o->flags |= HEAP_INLINE;
      cells.push_back(ObjectValue(o));
    } else if (r < 60) {
      cells.push_back(rng() % 2 ? MakeFloat(step) : MakeInt(SMALL_INT_MAX + step));
    } else if (r < 63) {
      uint32_t n = 1 + rng() % 40;
      runs.push_back({AllocCellRun(n), n});
    } else if (r < 66 && !runs.empty()) {
      size_t i = rng() % runs.size();
      FreeCellRun(runs[i].first, runs[i].second);
      runs[i] = runs.back();
      runs.pop_back();
    } else if (!cells.empty()) {
      size_t i = rng() % cells.size();
      ReleaseValue(cells[i]);
      cells[i] = cells.back();
      cells.pop_back();
    }
    if (step % 10000 == 0) {
      CheckBooks(heap_);
    }
  }
  CheckBooks(heap_);
  // Every live value is a distinct cell.
  std::set<Value> distinct(cells.begin(), cells.end());
  EXPECT_EQ(distinct.size(), cells.size());
  for (Value v : cells) ReleaseValue(v);
  for (auto& r : runs) FreeCellRun(r.first, r.second);
  EXPECT_EQ(heap_->live_count, 0u);
  EXPECT_GE(heap_->peak_live, 1u);
}

// A chain of arrays, each holding the next as its only item, `depth` deep.
Value NestedChain(uint32_t depth) {
  Value inner = NewArray(0);
  for (uint32_t i = 1; i < depth; i++) {
    Value outer = NewArray(1);
    ArrayAppend(outer, inner, 0);  // hands over the reference
    inner = outer;
  }
  return inner;
}

// Releases a million-deep chain, with no ring and then with a full ring
// (both finalise at once); exits with the number of the first failed check.
void ReleaseAMillionDeepChain(void*) {
  HeapState* h = g_heap;
  for (int with_full_ring = 0; with_full_ring < 2; with_full_ring++) {
    const uint32_t live_before = h->live_count;
    Value chain = NestedChain(1000000);
    if (h->live_count != live_before + 1000000) _exit(10);
    if (with_full_ring) {
      if (!ConfigureHeapRing(h, 8)) _exit(11);
      Value fillers[8];
      for (Value& v : fillers) v = MakeStringCopy("filler");
      for (Value v : fillers) ReleaseValue(v);
      if (h->ring_count != 8) _exit(12);
    }
    ReleaseValue(chain);
    if (h->live_count != live_before) _exit(13);
    if (h->finalize_count != 0 || h->finalizing != 0) _exit(14);
    if (AsObject(chain)->type != TYPE_DEAD) _exit(15);
    if (h->ring_count != (with_full_ring ? 8u : 0u)) _exit(16);  // the ring is left as it was
  }
  _exit(0);
}

// In a child: the chain's many small item buffers would otherwise stay in
// this process's allocator and change what later tests can allocate.
TEST_F(SlabHeapTest, AMillionDeepChainIsReleasedWithoutRecursion) {
  std::string err;
  int status = test::RunInChild(ReleaseAMillionDeepChain, nullptr, &err);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
}

TEST_F(SlabHeapTest, CellsWaitingToBeFinalisedAreNeverHandedOut) {
  // A wide tree released at once: every cell comes back exactly once.
  Value root = NewArray(300);
  for (int i = 0; i < 300; i++) {
    Value child = NewArray(2);
    ArrayAppend(child, MakeStringCopy("a string longer than inline"), 0);
    ArrayAppend(child, NestedChain(3), 0);
    ArrayAppend(root, child, 0);
  }
  const uint32_t live = heap_->live_count;
  ReleaseValue(root);
  EXPECT_EQ(heap_->live_count, 0u);
  std::set<HeapObject*> handed;
  for (uint32_t i = 0; i < live; i++) {
    HeapObject* o = AllocObject();
    o->type = TYPE_NIL;
    EXPECT_TRUE(handed.insert(o).second) << "cell handed out twice";
  }
  for (HeapObject* o : handed) ReleaseValue(ObjectValue(o));
  CheckBooks(heap_);
}

}  // namespace
}  // namespace kestro
