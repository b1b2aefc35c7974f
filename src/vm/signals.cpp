// The signal handlers: installation and restoration of the process actions,
// the process handler, the self-pipe and delivery to script handlers.
#include "vm/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/environment.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/log.h"
#include "core/namespace.h"
#include "platform/wake_pipe.h"
#include "vm/fiber_registry.h"
#include "vm/host_calls.h"
#include "vm/scheduler.h"

namespace kestro {

// A caught signal is handled in two steps. The process handler sets bit n of this mask for signal
// n and pokes a pipe, or ends the process at once when the current SignalState has no handler for
// it. Later, DeliverCaughtSignals takes the whole mask in ordinary context and queues a detached
// fiber for each set bit whose handler is a function. Repeats of one signal before that delivery
// merge into one bit, so they start one fiber.
std::atomic<uint32_t> g_pending_signals{0};

namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
constexpr int kHandledCount = 5;

// Atomic because the process handler may read it between any two instructions of the code that
// changes it.
std::atomic<SignalState*> g_signals{nullptr};
std::atomic<int> g_wake_write{-1};
int g_wake_fds[2] = {-1, -1};
bool g_installed = false;
// g_saved[k] holds the earlier action of kHandled[k], so both loops must use the same index order.
struct sigaction g_saved[kHandledCount];
struct sigaction g_saved_pipe;

void ProcessHandler(int signal) { OnProcessSignal(signal); }

// A detached fiber for the handler with frame 0 built directly: local 0
// holds the signal number, further parameters nil. Nil when none is made.
Value NewSignalFiber(Value handler, int signal, const CallbackIdentity& identity) {
  Value fiber = NewFiber(handler);
  Fiber* f = IsFiber(fiber) ? FiberOf(fiber) : nullptr;
  if (!f) return fiber;
  f->flags |= DETACHED;
  ApplyCallbackIdentity(f, identity);
  handler = FrameFunction(handler);
  FunctionObject* fo = FunctionOf(handler);
  CallFrame* frame = &f->frames[0];
  frame->chunk = fo->chunk;
  frame->ip = 0;
  frame->live_locals = fo->param_count;
  // All parameters are live locals, so each needs a valid value before the fiber can be unwound. A
  // three-parameter handler for SIGTERM starts with 15, nil, nil.
  for (uint32_t i = 0; i < fo->param_count; i++) frame->locals[i] = NilValue();
  if (fo->param_count >= 1) frame->locals[0] = MakeInt(signal);
  // The frame owns its own reference, which unwinding releases.
  RetainValue(handler);
  frame->function = handler;
  frame->function_name = nullptr;
  frame->namespace_env = fo->globals ? fo->globals : GlobalEnvironment;
  g_current_namespace = frame->namespace_env;
  f->frame_count = 1;
  return fiber;
}

}  // namespace

SignalState* NewSignalState() { return static_cast<SignalState*>(AllocZeroed(sizeof(SignalState))); }

void FreeSignalState(SignalState* state) {
  if (!state) return;
  // Deselecting the block first keeps the process handler from reading it once it is freed.
  if (g_signals.load() == state) g_signals.store(nullptr);
  for (Value& v : state->handlers) {
    Value old = v;
    v = 0;
    ReleaseValue(old);
  }
  std::free(state);
}

void SetCurrentSignalState(SignalState* state) { g_signals.store(state); }
int ReleaseSignalHandlersInScope(Environment* ns) {
  SignalState* state = CurrentSignalState();
  if (!state || !ns) return 0;
  int cleared = 0;
  for (Value& handler : state->handlers) {
    if (!handler || !FunctionInModule(handler, ns)) continue;
    const Value old = handler;
    handler = 0;
    ReleaseValue(old);
    cleared++;
  }
  return cleared;
}

SignalState* CurrentSignalState() { return g_signals.load(); }

void HandledSignalSet(sigset_t* set) {
  sigemptyset(set);
  for (int s : kHandled) sigaddset(set, s);
}

bool IsHandledSignal(int signal) {
  for (int s : kHandled)
    if (s == signal) return true;
  return false;
}

bool SetSignalHandler(int signal, Value fn) {
  SignalState* state = g_signals.load();
  if (!state || !IsHandledSignal(signal)) return false;
  Value stored = (fn == 0 || IsNil(fn)) ? 0 : fn;
  // Retaining before the old value is released keeps the function alive when the same one is set
  // again.
  RetainValue(stored);
  Value old = state->handlers[signal];
  state->handlers[signal] = stored;
  state->identities[signal] = CaptureCallbackIdentity();
  ReleaseValue(old);
  return true;
}

void InstallSignalHandlers() {
  // A second pass would save ProcessHandler itself as the earlier action, and the originals would
  // be lost.
  if (g_installed) return;
  if (OpenWakePipeFds(g_wake_fds)) g_wake_write.store(g_wake_fds[1]);
  struct sigaction action = {};
  action.sa_handler = ProcessHandler;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a blocking call can return with EINTR when a signal arrives.
  action.sa_flags = 0;
  for (int k = 0; k < kHandledCount; k++) sigaction(kHandled[k], &action, &g_saved[k]);
  struct sigaction ignore = {};
  // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &g_saved_pipe);
  g_pending_signals.store(0);
  g_installed = true;
}

void RestoreSignalHandlers() {
  if (!g_installed) return;
  for (int k = 0; k < kHandledCount; k++) sigaction(kHandled[k], &g_saved[k], nullptr);
  sigaction(SIGPIPE, &g_saved_pipe, nullptr);
  g_installed = false;
  g_pending_signals.store(0);
  // The descriptor is withdrawn before the pipe closes, so no poke reaches a closed or reused
  // number.
  g_wake_write.store(-1);
  CloseWakePipeFds(g_wake_fds);
}

bool SignalHandlersInstalled() { return g_installed; }

void OnProcessSignal(int signal) {
  if (signal < 1 || signal > 31) return;
  g_pending_signals.fetch_or(uint32_t(1) << signal);
  SignalState* state = g_signals.load();
  // Uses the shell's convention for death by signal: SIGINT (2) exits with 130. _exit may be
  // called in a signal handler, where exit may not.
  if (!state || !IsHeapValue(state->handlers[signal])) _exit(128 + signal);
  PokeWakePipe(g_wake_write.load());
}

int SignalWakeFd() { return g_wake_fds[0]; }

void DeliverCaughtSignals() {
  sigset_t handled, previous;
  HandledSignalSet(&handled);
  pthread_sigmask(SIG_BLOCK, &handled, &previous);
  // Draining comes before taking the mask: a signal landing on another thread in between costs at
  // most a spare wake, while the reverse order could swallow the wake of a bit still pending.
  DrainWakePipe(g_wake_fds[0]);
  const uint32_t mask = g_pending_signals.exchange(0);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  SignalState* state = g_signals.load();
  for (int signal = 1; signal <= 31; signal++) {
    if (!(mask & (uint32_t(1) << signal))) continue;
    LogDetail("Caught signal %d\n", signal);
    Value handler = state ? state->handlers[signal] : 0;
    if (!IsFunction(handler)) continue;
    Value fiber = NewSignalFiber(handler, signal, state->identities[signal]);
    if (IsFiber(fiber) && !EnqueueFiber(fiber)) {
      // The ready queue is full: keep the signal for the next turn.
      FiberOf(fiber)->state = FIBER_FINISHED;
      g_pending_signals.fetch_or(uint32_t(1) << signal);
      PokeWakePipe(g_wake_write.load());
    }
    // Drops the creation reference; a queued fiber lives on through the one the ready ring took.
    ReleaseValue(fiber);
    if (g_current_fiber) g_current_fiber->flags |= LEAVE;
  }
}

}  // namespace kestro
