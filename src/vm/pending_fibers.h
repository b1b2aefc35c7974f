// What the scheduler, the fiber instructions and the host calls use of the
// timers, events, signals, I/O slots, file watches and the VM instance. The
// temporary definitions in pending_fibers_stub.cpp stand in until those
// parts are in place.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/vm_instance.h"

namespace kestro {

struct Chunk;
struct Environment;
struct Fiber;

// ---- Timers --------------------------------------------------------------
// Starts the due timers' targets on detached fibers and queues them.
void FireDueTimers();
// Slots in use.
uint32_t ActiveTimerCount();
// The earliest due time of the slots in use (+infinity when none),
// recomputed and cached when the cache was cleared.
double NearestTimerDue();
// True when some timer in use targets a script function of the namespace
// (or of one inside it).
bool TimersInScope(Environment* ns);
// Cancels the timers whose target is a script function of the namespace;
// the number cancelled.
int CancelTimersInScope(Environment* ns);

// ---- Events and signals ----------------------------------------------------
// True when some event is armed.
bool AnyEventArmed();
// The signalled-event mask.
uint64_t SignalledEventMask();
// 0 when the fiber may run (a finished wait pushed its result on the
// installed stack), 1 while it still waits for its events.
int CheckEventWait(Fiber* fiber);
// Starts the handlers of the signals caught since the last call.
void DeliverSignals();
// Releases and clears the signal handlers that are script functions of the
// namespace; the number cleared.
int ReleaseSignalHandlersInScope(Environment* ns);

// ---- File watches ------------------------------------------------------------
// Runs the callbacks of the file watches whose files changed.
void PollFileWatches();
// Closes the file watches whose callbacks live in the namespace; the number
// closed.
int CloseFileWatchesInScope(Environment* ns);

// ---- I/O slots -----------------------------------------------------------------
// One poll of the I/O slots: 0 does not wait, -1 blocks (bounded), n > 0
// waits at most n ms.
void PollIoOnce(int32_t timeout_ms);
// Blocks the VM thread for that many milliseconds.
void SleepMillis(double ms);
// The count of outstanding asynchronous operations.
uint32_t* GetPendingAsyncCounter();
// Frees every I/O slot the fiber owns; the number freed.
uint32_t FreeFiberIo(uint32_t fiber_id);

}  // namespace kestro
