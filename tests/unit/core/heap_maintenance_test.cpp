// Heap maintenance: draining the ring, compaction freeing empty slabs and
// keeping used ones, the Debug.Pool listings, the slab statistics, and the
// shutdown sweep: the memory report, the leak lines and exit status 3 (in a
// child process), host mode, silent release without the report option, a
// heap left with nothing that points into freed slabs, and walks that never
// read the cells a slab has not handed out yet.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/array.h"
#include "core/heap.h"
#include "core/heap_maintenance.h"
#include "core/log.h"
#include "core/options.h"
#include "core/string.h"
#include "kestro.h"
#include "support/child_process.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

std::vector<std::string> g_lines;
void CaptureLog(int, const char* line, void*) { g_lines.push_back(line); }

class HeapMaintenanceTest : public test::HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    saved_options_ = g_vm_options->word;
    saved_quiet_ = QuietDiagnostics;
    QuietDiagnostics = false;
    g_lines.clear();
    KestroSetLogHandler(CaptureLog, nullptr);
  }
  void TearDown() override {
    KestroSetLogHandler(nullptr, nullptr);
    QuietDiagnostics = saved_quiet_;
    g_vm_options->word = saved_options_;
    HeapTest::TearDown();
  }
  // A cell that owns nothing.
  static Value PlainCell() {
    HeapObject* o = AllocObject();
    o->type = TYPE_NIL;
    o->aux = o->payload = 0;
    return ObjectValue(o);
  }
  // Cells until the heap has `slabs` full slabs.
  static std::vector<Value> FillSlabs(uint32_t slabs) {
    std::vector<Value> cells;
    for (uint32_t i = 0; i < slabs * SLAB_CELLS; i++) cells.push_back(PlainCell());
    return cells;
  }
  static int SlabNumber(const Slab* target) {
    int n = 0;
    for (const Slab* s = g_heap->slab_list; s; s = s->next, n++) {
      if (s == target) return n;
    }
    return -1;
  }
  static bool Logged(const std::string& text) {
    for (const std::string& line : g_lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  template <class Fn>
  static std::string Stdout(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }
  uint16_t saved_options_ = 0;
  bool saved_quiet_ = false;
};

TEST_F(HeapMaintenanceTest, DrainFinalisesTheRingAndWhatItQueuesInTurn) {
  ASSERT_TRUE(ConfigureHeapRing(heap_, 8));
  std::vector<Value> arrays;
  std::vector<HeapObject*> strings;
  for (int i = 0; i < 4; i++) {
    Value a = NewArray(1);
    Value s = MakeStringCopy("a string too long to be inline");
    strings.push_back(AsObject(s));
    ArrayAppend(a, s, 0);
    arrays.push_back(a);
  }
  HeapObject* run = AllocCellRun(3);
  FreeCellRun(run, 3);
  for (Value a : arrays) ReleaseValue(a);
  EXPECT_EQ(heap_->ring_count, 4u);
  DrainDeferredFrees();
  EXPECT_EQ(heap_->ring_count, 0u);
  for (Value a : arrays) EXPECT_EQ(AsObject(a)->type, TYPE_DEAD);
  for (HeapObject* s : strings) {
    EXPECT_EQ(s->type, TYPE_DEAD) << "children queued by finalising are drained too";
    EXPECT_EQ(s->flags & (HEAP_QUEUED | HEAP_LIVE), 0u);
  }
  EXPECT_EQ(heap_->run_free[3], nullptr) << "free runs go back to their bitmap";
  Slab* s = SlabOf(run);
  uint32_t first = static_cast<uint32_t>(run - s->cells);
  for (uint32_t i = first; i < first + 3; i++) EXPECT_TRUE((s->bitmap[i / 64] >> (i % 64)) & 1);
  EXPECT_EQ(heap_->live_count, 0u);
}

TEST_F(HeapMaintenanceTest, CompactionFreesAnEmptiedSlabAndKeepsOneWithALiveCell) {
  g_vm_options->word |= VM_OPTION_VERBOSE;
  ASSERT_TRUE(ConfigureHeapRing(heap_, 1024));
  std::vector<Value> first = FillSlabs(1);
  std::vector<Value> second = FillSlabs(1);
  ASSERT_EQ(heap_->slab_count, 2u);
  Slab* kept = SlabOf(AsObject(second[0]));
  Value survivor = second[100];
  for (Value v : first) ReleaseValue(v);  // more than the ring holds
  for (Value v : second) {
    if (v != survivor) ReleaseValue(v);
  }
  const int kept_number = SlabNumber(kept);
  g_lines.clear();
  CompactHeap();
  EXPECT_EQ(heap_->slab_count, 1u);
  EXPECT_EQ(heap_->slab_list, kept);
  EXPECT_EQ(kept->next, nullptr);
  EXPECT_EQ(kept->used, 1u);
  EXPECT_EQ(heap_->ring_count, 0u);
  EXPECT_TRUE(Logged(" - Compact removed an empty slab of 4096 items"));
  EXPECT_TRUE(Logged(" - Compact kept slab " + std::to_string(kept_number) + " (used 1)"));
  EXPECT_EQ(g_lines.size(), 2u);

  // Every cell but the survivor is free again: a slab's worth of
  // allocations fits without a new slab.
  std::vector<Value> again;
  for (uint32_t i = 0; i + 1 < SLAB_CELLS; i++) again.push_back(PlainCell());
  EXPECT_EQ(heap_->slab_count, 1u);
  for (Value v : again) EXPECT_NE(v, survivor);
  for (Value v : again) ReleaseValue(v);
  ReleaseValue(survivor);
}

TEST_F(HeapMaintenanceTest, CompactionWithNothingReleasedKeepsEverySlab) {
  g_vm_options->word |= VM_OPTION_VERBOSE;
  std::vector<Value> cells = FillSlabs(1);
  cells.push_back(PlainCell());
  ASSERT_EQ(heap_->slab_count, 2u);
  g_lines.clear();
  CompactHeap();
  EXPECT_EQ(heap_->slab_count, 2u);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_TRUE(Logged(" - Compact kept slab 0 (used 1)"));
  EXPECT_TRUE(Logged(" - Compact kept slab 1 (used 4096)"));
  for (Value v : cells) ReleaseValue(v);
}

TEST_F(HeapMaintenanceTest, DebugPoolListsEverySlabAndItsObjects) {
  std::vector<Value> cells = FillSlabs(1);
  Value text = MakeStringCopy("pool");
  std::string list = Stdout([] { PrintSlabList(); });
  EXPECT_EQ(list,
            "Slab 0: capacity=4096, used=1, free=4095\n"
            "Slab 1: capacity=4096, used=4096, free=0\n");
  for (Value v : cells) ReleaseValue(v);
  CompactHeap();
  ASSERT_EQ(heap_->slab_count, 1u);
  HeapObject* run = AllocCellRun(2);  // run cells are left out
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "Slab 0: DBG-VAL: [%p] type string. Refs 1 Static 0. Alloc: 1 Value:pool\n",
                reinterpret_cast<void*>(text));
  EXPECT_EQ(Stdout([] { DumpLiveObjects(); }), expected);
  FreeCellRun(run, 2);
  ReleaseValue(text);
}

TEST_F(HeapMaintenanceTest, SlabStatisticsCountLiveCells) {
  ASSERT_TRUE(ConfigureHeapRing(heap_, 8));
  Value a = PlainCell();
  Value b = PlainCell();
  ReleaseValue(b);
  Value c = PlainCell();  // taken from the ring: one hit
  g_vm_options->word = VM_OPTION_STATS;
  EXPECT_EQ(Stdout([] { PrintSlabsReport(); }),
            "\n=== Slabs Report ===\n"
            "Cache size 8\n"
            "Cache hits 1\n"
            "Cache miss 2\n"
            "Cache hit rate 33.33\n"
            "Slab 0: capacity=4096, used=2, free=4094\n"
            "Total slabs 1\n"
            "  Total capacity: 4096\n"
            "  Total used:     2\n"
            "  Total free:     4094\n"
            "\n");
  g_vm_options->word = VM_OPTION_VERBOSE;
  g_lines.clear();
  std::string out = Stdout([] { PrintSlabsReport(); });
  EXPECT_TRUE(Logged("=== Memory Report (before cleanup) ==="));
  EXPECT_TRUE(Logged("Slab 0: capacity=4096, used=2, free=4094"));
  char line[128];
  std::snprintf(line, sizeof line, "  Leak/active object at slab 0 index 0: flags=8 type=1, ref_count=1, is_static=0\n");
  EXPECT_EQ(out.rfind("\n", 0), 0u);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find("Detected 2 leaked or active objects.\n"), std::string::npos) << out;
  g_vm_options->word = 0;
  EXPECT_EQ(Stdout([] { PrintSlabsReport(); }), "");
  ReleaseValue(a);
  ReleaseValue(c);
}

// The child: one leaked string under the memory report, outside host mode.
void ShutdownWithALeak(void* report) {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the report goes to stdout
  HostMode = false;
  KestroSetLogHandler(nullptr, nullptr);
  g_vm_options->word = report ? VM_OPTION_MEMORY_REPORT : 0;
  Value kept = MakeStringCopy("left behind");
  (void)kept;
  ReportAndFreeHeap();
  std::printf("returned\n");
  std::fflush(stdout);
}

TEST_F(HeapMaintenanceTest, ALeakUnderTheMemoryReportEndsTheProcessWithStatus3) {
  std::string out;
  int status = test::RunInChild(ShutdownWithALeak, heap_, &out);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  for (const char* text : {"Leak: ", " type=16 refs=1 DBG-VAL: ", "Value:left behind\n",
                           "\n=== Memory Report ===\n",
                           "  Slab pool footprint:     128.00 KB  (1 slabs x 4096 objects x 32 bytes)\n",
                           "  Peak live objects:       1\n", "  Total objects created:   1\n",
                           "  Heap allocated:          ", "  (malloc cumulative)\n",
                           "  Block regions at exit:   0  (0 B)\n", "  Leaked objects:          1\n\n",
                           "Detected 1 leaked objects at shutdown."}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  EXPECT_EQ(out.find("returned"), std::string::npos);
}

TEST_F(HeapMaintenanceTest, WithoutTheReportLeaksAreReleasedSilently) {
  std::string out;
  int status = test::RunInChild(ShutdownWithALeak, nullptr, &out);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "returned\n");
}

TEST_F(HeapMaintenanceTest, InHostModeTheSweepReportsAndReturns) {
  g_vm_options->word = VM_OPTION_MEMORY_REPORT;
  ASSERT_TRUE(ConfigureHeapRing(heap_, 8));
  Value array = NewArray(1);
  Value text = MakeStringCopy("a string too long to be inline");
  ArrayAppend(array, text, 1);
  RegisterBlockRegion(0x10000, 64);
  std::string out = Stdout([] { ReportAndFreeHeap(); });
  EXPECT_NE(out.find("  Leaked objects:          2\n"), std::string::npos) << out;
  EXPECT_TRUE(Logged("Detected 2 leaked objects at shutdown."));
  EXPECT_TRUE(Logged("Detected 1 leaked block region(s) at shutdown."));
  EXPECT_EQ(heap_->slab_list, nullptr);
  EXPECT_EQ(heap_->slab_count, 0u);
  EXPECT_EQ(heap_->ring, nullptr);
  EXPECT_EQ(heap_->regions, nullptr);
  EXPECT_EQ(heap_->region_count, 0u);
  EXPECT_EQ(heap_->live_count, 0u);
}

TEST_F(HeapMaintenanceTest, NothingPointsIntoTheFreedSlabsAfterTheSweep) {
  ASSERT_TRUE(ConfigureHeapRing(heap_, 8));
  // Live numbers go to the number cache when the sweep releases them, and
  // released cells to the free lists.
  std::vector<Value> numbers;
  for (int i = 0; i < 20; i++) numbers.push_back(MakeFloat(i + 0.5));
  for (int i = 0; i < 20; i++) ReleaseValue(PlainCell());
  HeapObject* run = AllocCellRun(4);
  FreeCellRun(run, 4);
  Value survivor = PlainCell();
  (void)survivor;
  ReportAndFreeHeap();
  EXPECT_EQ(heap_->number_cache_count, 0u);
  for (uint32_t n = 1; n <= MAX_RUN_CELLS; n++) EXPECT_EQ(heap_->run_free[n], nullptr) << n;
  EXPECT_EQ(heap_->class_table, nullptr);
  // A new allocation after the sweep maps a fresh slab.
  Value f = MakeFloat(2.0);
  EXPECT_EQ(FloatOf(AsObject(f)), 2.0);
  EXPECT_EQ(heap_->slab_count, 1u);
  ReleaseValue(f);
}

TEST_F(HeapMaintenanceTest, TheReserveSlabIsSweptAndFreedWithTheOthers) {
  heap_->slab_limit = 1;
  std::vector<Value> cells = FillSlabs(1);
  Value extra = PlainCell();  // from the reserve, OutOfMemory pending
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  ASSERT_NE(heap_->reserve_slab, nullptr);
  ASSERT_EQ(SlabOf(AsObject(extra)), heap_->reserve_slab);
  (void)cells;
  g_vm_options->word = VM_OPTION_MEMORY_REPORT;
  std::string out = Stdout([] { ReportAndFreeHeap(); });
  char leak[64];
  std::snprintf(leak, sizeof leak, "Leak: %p type=1 refs=1 ", reinterpret_cast<void*>(extra));
  EXPECT_NE(out.find(leak), std::string::npos) << "the reserve slab's cells are swept";
  EXPECT_EQ(heap_->reserve_slab, nullptr);
  EXPECT_EQ(heap_->slab_list, nullptr);
}

// Pages of a slab's cells that are resident, from the page after the one
// holding cell `from` to the end of the slab.
int ResidentPagesAbove(const Slab* s, uint32_t from) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(&s->cells[from]) / page + 1) * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(&s->cells[s->capacity]) / page * page;
  if (end <= start) return 0;
  std::vector<unsigned char> resident((end - start) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0) return -1;
  int n = 0;
  for (unsigned char r : resident) n += r & 1;
  return n;
}

uint64_t MinorFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_minflt);
}

// A fresh slab's cells above its high-water mark have never been touched;
// the listings and the shutdown sweep stop at the mark, so a small heap
// costs a few pages at exit instead of a whole slab's 32.
class HighWaterTest : public HeapMaintenanceTest {
 protected:
  void SetUp() override {
    HeapMaintenanceTest::SetUp();  // first: the tear-down runs after a skip too
    if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "page residency is the emulator's under qemu";
    for (int i = 0; i < 10; i++) (void)PlainCell();
    text_ = MakeStringCopy("a string too long to be inline");
    slab_ = heap_->slab_list;
    ASSERT_EQ(slab_->high_water, 11u);
    ASSERT_EQ(ResidentPagesAbove(slab_, slab_->high_water), 0);
  }
  Value text_ = 0;
  const Slab* slab_ = nullptr;
};

TEST_F(HighWaterTest, ListingsReadNoCellNeverHandedOut) {
  g_vm_options->word = VM_OPTION_STATS | VM_OPTION_VERBOSE;
  std::string out = Stdout([] {
    PrintSlabsReport();
    DumpLiveObjects();
  });
  EXPECT_NE(out.find("Slab 0: capacity=4096, used=11, free=4085\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Detected 11 leaked or active objects.\n"), std::string::npos) << out;
  EXPECT_EQ(ResidentPagesAbove(slab_, slab_->high_water), 0);
  ReleaseValue(text_);
}

TEST_F(HighWaterTest, TheSweepReleasesEveryLiveCellWithoutWalkingTheSlab) {
  g_vm_options->word = VM_OPTION_MEMORY_REPORT;
  // A walk over the whole slab would fault in each page above the mark (the
  // sweep's own work, with a sanitiser's shadow pages, stays well below).
  const uint64_t pages_above = (uint64_t(SLAB_CELLS - slab_->high_water) * sizeof(HeapObject)) /
                               static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t before = MinorFaults();
  std::string out = Stdout([] { ReportAndFreeHeap(); });
  EXPECT_LT(MinorFaults() - before, pages_above) << "the sweep walked the whole slab";
  EXPECT_NE(out.find("  Leaked objects:          11\n"), std::string::npos) << out;
  char last[64];
  std::snprintf(last, sizeof last, "Leak: %p type=16 ", reinterpret_cast<void*>(text_));
  EXPECT_NE(out.find(last), std::string::npos) << "the last cell handed out is swept too\n" << out;
  EXPECT_EQ(heap_->live_count, 0u);
}

}  // namespace
}  // namespace kestro
