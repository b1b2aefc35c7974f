// Stand-ins for the timer, signal and I/O services that VM start-up and
// the embedding interface call, until those parts are in place.
#include <cstdlib>

#include "compiler/chunk.h"
#include "core/hash.h"
#include "vm/host_calls.h"
#include "vm/pending_embed.h"
#include "vm/scheduler.h"
#include "vm/vm_instance.h"

namespace kestro {

struct IoState {
  uint32_t unused;
};

void FreeTimers() {}
void InstallSignalHandlers() {}
void RestoreSignalHandlers() {}

IoState* NewIoState() { return static_cast<IoState*>(std::calloc(1, sizeof(IoState))); }
void FreeIoState(IoState* state) { std::free(state); }
void SetCurrentIoState(IoState*) {}
void ResetIoSlots() {}
void ShutdownIo() {}
void StartIoPool(uint32_t) {}
void StopIoPool() {}


}  // namespace kestro
