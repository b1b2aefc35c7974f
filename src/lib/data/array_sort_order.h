// The sort machinery the Array ordering entries share: one bottom-up stable
// merge sort over any 8- or 16-byte item with a "before" predicate, and the
// default Value order with a note of whether it fell back to the script
// operators (the only comparisons that can raise).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/value.h"

namespace kestro {

// Sorts n items by `before(a, b)` (a may stay ahead of b), with a scratch
// of n items. Runs of width 1, 2, 4, ... are merged; a pair of runs whose
// boundary is already in order is left as it is (one call), so sorted
// input costs n - 1 calls. A predicate that gives true for ties keeps the
// sort stable. Each merge moves every element exactly once, whatever the
// predicate answers, so the items stay a permutation.
//
// With `run` above 1, blocks of that many items are first put in order by
// insertion (stable too) and the merges start at that width: fewer passes
// for the default orders, whose calls cost nothing. The comparator sorts
// keep run 1, so that their calls follow the merges alone.
template <class T, class Before>
void MergeSortItems(T* items, uint32_t n, T* scratch, Before& before, uint32_t run = 1) {
  if (run > 1) {
    for (uint32_t lo = 0; lo < n; lo += run) {
      const uint32_t hi = n - lo < run ? n : lo + run;
      for (uint32_t i = lo + 1; i < hi; i++) {
        const T x = items[i];
        uint32_t j = i;
        for (; j > lo && !before(items[j - 1], x); j--) items[j] = items[j - 1];
        items[j] = x;
      }
    }
  } else {
    run = 1;
  }
  for (uint64_t w = run; w < n; w *= 2) {
    for (uint64_t lo = 0; lo < n; lo += 2 * w) {
      const uint32_t mid = static_cast<uint32_t>(lo + w < n ? lo + w : n);
      const uint32_t hi = static_cast<uint32_t>(lo + 2 * w < n ? lo + 2 * w : n);
      if (mid >= hi || before(items[mid - 1], items[mid])) continue;
      uint32_t l = static_cast<uint32_t>(lo), r = mid, k = static_cast<uint32_t>(lo);
      while (l < mid && r < hi) scratch[k++] = before(items[l], items[r]) ? items[l++] : items[r++];
      while (l < mid) scratch[k++] = items[l++];
      while (r < hi) scratch[k++] = items[r++];
      std::memcpy(static_cast<void*>(items + lo), static_cast<const void*>(scratch + lo), (hi - lo) * sizeof(T));
    }
  }
}

// CompareValuesForSort; *by_operators is set when two values of rank 6 were
// compared by the script operators (which may raise NestingError).
int CompareValuesForSortNoted(Value a, Value b, bool* by_operators);

// The default order as a "before" predicate. Once a comparison has raised,
// it answers true without comparing: the sort then only finishes its
// merges.
struct DefaultValueOrder {
  bool failed = false;
  bool operator()(Value a, Value b);
};

}  // namespace kestro
