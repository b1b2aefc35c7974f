// Micro-benchmarks of the property map (get, set as replacement, insertion,
// iteration at 8, 1K and 1M entries) and of appending to arrays.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/property_map.h"

namespace kestro {
namespace {

// One heap for the whole run.
struct HeapOnce {
  // Runs during static initialisation, before main, so g_heap is set before a benchmark body
  // creates a map or an array.
  HeapOnce() {
    g_heap = CreateHeapState();
    HostMode = true;
  }
};
HeapOnce g_heap_once;

// Hashes the eight bytes of each counter with seed 0, so a given n yields the same keys in every
// run; Keys(8) hashes 0 to 7.
std::vector<uint64_t> Keys(int64_t n) {
  std::vector<uint64_t> keys(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) keys[static_cast<size_t>(i)] = Xxh64(&i, sizeof i, 0);
  return keys;
}

// Each key maps to its own index. The caller owns the map and must pass it to MapFree.
PropertyMap* Filled(const std::vector<uint64_t>& keys) {
  PropertyMap* m = MapNew();
  for (size_t i = 0; i < keys.size(); i++) MapSet(m, 0, keys[i], MakeInt(static_cast<int64_t>(i)), 0);
  return m;
}

// Building the keys and the map happens outside the state loop, so only lookups are timed. Keys
// are visited in insertion order.
void BM_MapGetHit(benchmark::State& state) {
  std::vector<uint64_t> keys = Keys(state.range(0));
  PropertyMap* m = Filled(keys);
  size_t i = 0;
  const size_t n = keys.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(MapGet(m, keys[i]));
    // Wrapping by comparison keeps a division out of the timed loop.
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  MapFree(m);
}
BENCHMARK(BM_MapGetHit)->Arg(8)->Arg(1024)->Arg(1 << 20);

void BM_MapGetMiss(benchmark::State& state) {
  std::vector<uint64_t> keys = Keys(state.range(0));
  PropertyMap* m = Filled(keys);
  // The step is odd, so adding it modulo 2^64 visits every 64-bit value before one repeats. The
  // probes are not checked against the keys; a hit is merely very unlikely.
  uint64_t probe = 0x9E3779B97F4A7C15ull;
  for (auto _ : state) {
    benchmark::DoNotOptimize(MapGet(m, probe));
    probe += 0x9E3779B97F4A7C15ull;
  }
  state.SetItemsProcessed(state.iterations());
  MapFree(m);
}
BENCHMARK(BM_MapGetMiss)->Arg(8)->Arg(1024)->Arg(1 << 20);

// Every key is already present and gets the value Filled gave it, so the entry count stays at n.
void BM_MapSetReplace(benchmark::State& state) {
  std::vector<uint64_t> keys = Keys(state.range(0));
  PropertyMap* m = Filled(keys);
  size_t i = 0;
  const size_t n = keys.size();
  for (auto _ : state) {
    MapSet(m, 0, keys[i], MakeInt(static_cast<int64_t>(i)), 0);
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  MapFree(m);
}
BENCHMARK(BM_MapSetReplace)->Arg(8)->Arg(1024)->Arg(1 << 20);

// Building a map of n entries from empty (growth included).
void BM_MapInsertFromEmpty(benchmark::State& state) {
  std::vector<uint64_t> keys = Keys(state.range(0));
  for (auto _ : state) {
    PropertyMap* m = Filled(keys);
    benchmark::DoNotOptimize(m->live_count);
    MapFree(m);
  }
  // One iteration inserts n entries, so the rate is per entry; creating and freeing the map are
  // timed too.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsertFromEmpty)->Arg(8)->Arg(1024)->Arg(1 << 20);

void BM_MapIterate(benchmark::State& state) {
  std::vector<uint64_t> keys = Keys(state.range(0));
  PropertyMap* m = Filled(keys);
  for (auto _ : state) {
    // Adding up the values forces each one to be read; unsigned wrap-around is harmless here.
    uint64_t sum = 0;
    MapIterator it = MapIterBegin(m);
    while (MapIterNext(&it)) sum += it.value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  MapFree(m);
}
BENCHMARK(BM_MapIterate)->Arg(8)->Arg(1024)->Arg(1 << 20);

// Removing and re-adding one entry of a full map (tombstones, compaction).
void BM_MapRemoveReinsert(benchmark::State& state) {
  std::vector<uint64_t> keys = Keys(state.range(0));
  PropertyMap* m = Filled(keys);
  size_t i = 0;
  const size_t n = keys.size();
  for (auto _ : state) {
    // Removing before setting brings the map back to n entries after each iteration. The pair
    // counts as one item.
    MapRemove(m, keys[i], 0);
    MapSet(m, 0, keys[i], MakeInt(1), 0);
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  MapFree(m);
}
BENCHMARK(BM_MapRemoveReinsert)->Arg(8)->Arg(1024)->Arg(1 << 20);

void BM_ArrayAppendGeneric(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Value a = NewArray(0);
    for (int64_t i = 0; i < n; i++) ArrayAppend(a, MakeInt(i), 0);
    benchmark::DoNotOptimize(AsObject(a)->length);
    // Released inside the loop so that each iteration starts from a new array; the release is part
    // of the measured time.
    ReleaseValue(a);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArrayAppendGeneric)->Arg(8)->Arg(1024)->Arg(1 << 20);

// The same loop as the generic version except for NewIntArray, so the two results can be compared
// directly.
void BM_ArrayAppendInt(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    Value a = NewIntArray(0);
    for (int64_t i = 0; i < n; i++) ArrayAppend(a, MakeInt(i), 0);
    benchmark::DoNotOptimize(AsObject(a)->length);
    ReleaseValue(a);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArrayAppendInt)->Arg(8)->Arg(1024)->Arg(1 << 20);

}  // namespace
}  // namespace kestro

// Expands to main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
