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
