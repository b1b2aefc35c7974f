// Stand-ins for the scheduler, timer, signal, I/O and constant-folding
// services that VM start-up and the embedding interface call, until those
// parts are in place. Each does the least that keeps start-up and shutdown
// sound: no fiber is ever queued, host calls and loaded top levels report
// that they cannot run, and folding leaves the tree as it is.
#include <cstdlib>

#include "compiler/chunk.h"
#include "core/hash.h"
#include "vm/pending_embed.h"
#include "vm/vm_instance.h"

namespace kestro {

struct SchedulerState {
  uint32_t unused;
};
struct IoState {
  uint32_t unused;
};

SchedulerState* NewSchedulerState() { return static_cast<SchedulerState*>(std::calloc(1, sizeof(SchedulerState))); }
void FreeSchedulerState(SchedulerState* state) { std::free(state); }
void SetCurrentSchedulerState(SchedulerState*) {}
bool ConfigureReadyQueue(uint16_t) { return true; }
void ReleaseCachedCallFiber() {}
void FreeReadyQueue() {}
uint32_t ReadyQueueCount() { return 0; }

int EnqueueFiber(Value) { return 0; }
Value DequeueRunnable() { return VALUE_NONE; }
void RunFiberSlice(Value fiber, double) { ReleaseValue(fiber); }
void RunToCompletion() {}
bool HasWork() { return false; }
bool ContextHasWork(KestroContext*, Environment*) { return false; }
int KillContextWork(KestroContext*, Environment*) { return 0; }

int RunProgram(Chunk* chunk, uint64_t entry_hash) {
  if (!chunk) return -2;
  if (!FindFunctionConstant(chunk, entry_hash)) return -1;
  const int top = RunMainChunk(chunk);
  return top != 0 ? top : 0;
}
int HostCall(Value, const Value*, int32_t, Value* result, Value* exception, const PermissionBlock*, KestroContext*,
             const LimitsBlock*) {
  if (result) *result = VALUE_NONE;
  if (exception) *exception = VALUE_NONE;
  return -1;
}
int RunChunkInContext(Chunk*, Environment*, const PermissionBlock*, KestroContext*, const LimitsBlock*) { return -2; }

void FreeTimers() {}
void FireDueTimers() {}
void InstallSignalHandlers() {}
void RestoreSignalHandlers() {}
void DeliverSignals() {}

IoState* NewIoState() { return static_cast<IoState*>(std::calloc(1, sizeof(IoState))); }
void FreeIoState(IoState* state) { std::free(state); }
void SetCurrentIoState(IoState*) {}
void ResetIoSlots() {}
void ShutdownIo() {}
void StartIoPool(uint32_t) {}
void StopIoPool() {}
void PollIoOnce(int32_t) {}


}  // namespace kestro
