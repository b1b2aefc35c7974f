// Temporary definitions of what the scheduler uses of the timers, events,
// signals, I/O slots, file watches and the VM instance, until those parts
// are in place: no timers, events, signals, watches or I/O are ever
// pending; sleeping is a plain nanosleep; the VM-instance fields are
// process-wide words; the top level runs on a host-driven fiber that is
// dropped once it has run.
#include <cerrno>
#include <cmath>
#include <ctime>

#include "compiler/chunk.h"
#include "compiler/linker.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/value_stack.h"
#include "vm/fiber.h"
#include "vm/fiber_frames.h"
#include "vm/host_calls.h"
#include "vm/interpreter.h"
#include "vm/namespace.h"
#include "vm/pending_fibers.h"
#include "vm/scheduler.h"

namespace kestro {

namespace {
uint32_t g_stub_pending_async = 0;
}  // namespace

void FireDueTimers() {}
uint32_t ActiveTimerCount() { return 0; }
double NearestTimerDue() { return INFINITY; }
bool TimersInScope(Environment*) { return false; }
int CancelTimersInScope(Environment*) { return 0; }

bool AnyEventArmed() { return false; }
uint64_t SignalledEventMask() { return 0; }
int CheckEventWait(Fiber* fiber) { return fiber && fiber->awaited_events ? 1 : 0; }
void DeliverSignals() {}
int ReleaseSignalHandlersInScope(Environment*) { return 0; }

void PollFileWatches() {}
int CloseFileWatchesInScope(Environment*) { return 0; }

void PollIoOnce(int32_t timeout_ms) {
  if (timeout_ms > 0) SleepMillis(timeout_ms);
}
void SleepMillis(double ms) {
  if (!(ms > 0)) return;
  if (ms > 86400000.0) ms = 86400000.0;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000.0);
  ts.tv_nsec = static_cast<long>((ms - static_cast<double>(ts.tv_sec) * 1000.0) * 1e6);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
uint32_t* GetPendingAsyncCounter() { return &g_stub_pending_async; }
uint32_t FreeFiberIo(uint32_t) { return 0; }

}  // namespace kestro
