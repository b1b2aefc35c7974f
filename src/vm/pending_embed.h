// What VM start-up, shutdown and the embedding interface call in the
// scheduler, the timers, events and signals, and the I/O slots and worker
// pool. Stand-ins live in pending_embed_stub.cpp until those parts are in
// place.
#pragma once

#include <cstdint>

#include "core/value.h"

struct KestroContext;

namespace kestro {

struct AstNode;
struct Chunk;
struct Environment;
struct IoState;
struct LimitsBlock;
struct PermissionBlock;
struct SchedulerState;

// ---- Scheduler state block --------------------------------------------------
// A zeroed SchedulerState whose earliest-due time is +infinity; null when it
// cannot be allocated.
SchedulerState* NewSchedulerState();
void FreeSchedulerState(SchedulerState* state);
// Makes the block current (null: none).
void SetCurrentSchedulerState(SchedulerState* state);
// Gives the current scheduler its ready ring of `capacity` slots (a power
// of two) and an empty fiber registry. False when either cannot be made.
bool ConfigureReadyQueue(uint16_t capacity);
// Releases and clears the cached call fiber.
void ReleaseCachedCallFiber();
// Drains the ready queue (clearing QUEUED and releasing each fiber), empties
// the fiber registry without releasing, frees the ring and the registry.
void FreeReadyQueue();
// Fibers on the ready queue.
uint32_t ReadyQueueCount();

// ---- Scheduler --------------------------------------------------------------
int EnqueueFiber(Value fiber);
Value DequeueRunnable();
void RunFiberSlice(Value fiber, double now_ms);
void RunToCompletion();
bool HasWork();
bool ContextHasWork(KestroContext* context, Environment* ns);
int KillContextWork(KestroContext* context, Environment* ns);

// ---- Calls from native code ---------------------------------------------------
int RunProgram(Chunk* chunk, uint64_t entry_hash);
int HostCall(Value fn, const Value* args, int32_t argc, Value* result, Value* exception,
             const PermissionBlock* permission, KestroContext* context, const LimitsBlock* limits);
int RunChunkInContext(Chunk* chunk, Environment* ns, const PermissionBlock* permission, KestroContext* context,
                      const LimitsBlock* limits);

// ---- Timers, events and signals ----------------------------------------------------
// Frees every timer slot in use, releasing its target.
void FreeTimers();
// Fires the timers that are due.
void FireDueTimers();
// Installs the process signal handlers (saving the previous actions),
// ignores SIGPIPE, clears the pending mask.
void InstallSignalHandlers();
// Restores the saved actions when the handlers are installed; clears the
// pending mask.
void RestoreSignalHandlers();
void DeliverSignals();

// ---- I/O slots and worker pool ----------------------------------------------------
IoState* NewIoState();
void FreeIoState(IoState* state);
void SetCurrentIoState(IoState* state);
// Resets the 512 I/O slots of the current state.
void ResetIoSlots();
// Reports pending operations (and the statistics under the statistics
// option) and frees their slots.
void ShutdownIo();
void StartIoPool(uint32_t workers);
void StopIoPool();
// One poll of the I/O slots, waiting at most timeout_ms (0: not at all).
void PollIoOnce(int32_t timeout_ms);


}  // namespace kestro
