// The process state every fuzz target runs in: one heap made on the first
// input, host mode (so that raising with no fiber never ends the process)
// and diagnostics silenced.
#pragma once

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"

namespace kestro {

inline void EnsureFuzzHeap() {
  static HeapState* heap = nullptr;
  if (heap) return;
  heap = CreateHeapState();
  g_heap = heap;
  HostMode = true;
  QuietDiagnostics = true;
}

}  // namespace kestro
