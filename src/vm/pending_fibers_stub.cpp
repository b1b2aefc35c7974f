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
Value g_stub_current_fiber_value = 0;
Value g_stub_main_fiber_value = 0;
uint32_t g_stub_exit_code = 0;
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

Value CurrentFiberValue() { return g_stub_current_fiber_value; }
void SetCurrentFiberValue(Value fiber) { g_stub_current_fiber_value = fiber; }
Value MainFiberValue() { return g_stub_main_fiber_value; }
void SetMainFiberValue(Value fiber) {
  Value old = g_stub_main_fiber_value;
  g_stub_main_fiber_value = fiber;
  ReleaseValue(old);
}
uint32_t VmExitCode() { return g_stub_exit_code; }
void SetVmExitCode(uint32_t code) { g_stub_exit_code = code; }
void SetVmProgram(Chunk* chunk) { g_program_chunk = chunk; }

void CheckHostInterrupt(Fiber* fiber) { TakeHostInterrupt(fiber); }

int RunMainChunk(Chunk* chunk) {
  if (!chunk) return -2;
  SetVmProgram(chunk);
  if (!LinkChunk(chunk)) return -2;
  Value top = NewHostFiber(0);
  Fiber* f = FiberOf(top);
  if (!f) return -2;
  CallFrame* frame = FrameAt(f, 0);
  frame->chunk = chunk;
  frame->ip = 0;
  frame->live_locals = 0;
  frame->function = 0;
  frame->owner_class = 0;
  frame->function_name = nullptr;
  frame->line = 0;
  frame->namespace_env = GlobalEnvironment;
  f->frame_count = 1;
  g_current_fiber = f;
  SetCurrentFiberValue(top);
  g_value_stack = ValueStack{f->value_stack, 0, f->capacity};
  g_current_namespace = GlobalEnvironment;
  do {
    if (CallFrame* t = TopFrame(f); t && t->namespace_env) g_current_namespace = t->namespace_env;
    CheckHostInterrupt(f);
    RunInterpreter(false);
  } while (f->frame_count >= 1 && f->state == FIBER_RUNNING && !(f->flags & (EXCEPTION_PENDING | LEAVE)));
  int rc = 0;
  if (f->flags & EXCEPTION_PENDING) {
    ReportUnhandledException();
    rc = -3;
  }
  // The stand-in keeps no top-level fiber once the top level has run.
  UnwindCurrentFiber();
  g_current_fiber = nullptr;
  SetCurrentFiberValue(0);
  g_value_stack = ValueStack{nullptr, 0, 0};
  ReleaseValue(top);
  return rc;
}

}  // namespace kestro
