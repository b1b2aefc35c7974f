// Maintenance of the slab heap: draining the deferred-release ring,
// compaction (VM.CompactMemory), the slab listings of Debug.Pool, the
// end-of-run statistics and the shutdown sweep with its memory report.
// VM thread only, between instructions or during shutdown.
#pragma once

#include <cstdint>

namespace kestro {

// Exit status of the process when the shutdown sweep found leaks under
// VM_OPTION_MEMORY_REPORT outside host mode.
inline constexpr int32_t LEAK_EXIT_STATUS = 3;

// Returns every free run to its slab's bitmap and finalises everything the
// ring holds, including what finalising queues in turn. Drained cells go
// on no free list; a bitmap rebuild (compaction) brings them back.
void DrainDeferredFrees();
// Drains, rebuilds every slab's bitmap from its cells and frees the slabs
// that hold no live or queued cell. Changes nothing when cells stay queued.
void CompactHeap();
// "Slab %d: capacity=%d, used=%d, free=%d" for every slab, numbered from 0.
void PrintSlabList();
// Every cell of every slab (run cells and unused nil cells left out) as
// "Slab %d: " and its dump line.
void DumpLiveObjects();
// The ring and slab statistics under VM_OPTION_STATS, and the live-object
// listing under VM_OPTION_VERBOSE.
void PrintSlabsReport();
// The shutdown sweep: reports leaks and the memory figures under
// VM_OPTION_MEMORY_REPORT, runs the destructors of everything still alive,
// frees every slab, the ring, the class table and the region registry, and
// ends the process with LEAK_EXIT_STATUS when it found leaks under the
// report option (outside host mode). Only FreeHeapState may follow.
void ReportAndFreeHeap();

}  // namespace kestro
