// The scheduler: the SchedulerState block and its ready ring, the queue
// operations, the wait rule of the VM thread, one slice of a fiber, the
// run-until-done loop, the work queries, cancellation and the tear-down of
// a context's work.
//
// Between slices no fiber counts as running: RunFiberSlice makes its fiber
// current for the slice only, so that nothing raised by a scheduler turn
// (timers, signals, I/O) lands on a fiber that happens to have run last.
#include "vm/scheduler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "compiler/chunk.h"
#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/clock.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/log.h"
#include "core/namespace.h"
#include "core/property_map.h"
#include "core/value_stack.h"
#include "lib/system/file_watch_module.h"
#include "vm/events.h"
#include "vm/fiber_registry.h"
#include "vm/interpreter.h"
#include "vm/io.h"
#include "vm/signals.h"
#include "vm/timers.h"
#include "vm/vm_instance.h"

namespace kestro {

namespace {

SchedulerState* g_scheduler = nullptr;

// What the waited-events union and the plug-in guard point at while no
// scheduler block is current.
uint64_t g_fallback_waited_events = 0;
std::jmp_buf* g_fallback_ffi_jump_buffer = nullptr;

constexpr double kMaxWaitMs = 2147483647.0;
constexpr int kEventPollMs = 4;

// The exit status of Main's result: 0..255 as it stands. Anything else
// would share the statuses of the embedding interface (negative ones) or
// be cut by the process (above 255): it gives 1, with a warning.
uint32_t MainExitStatus(Value result) {
  const int64_t n = ValueToInt(result);
  if (n >= 0 && n <= 255) return static_cast<uint32_t>(n);
  LogWarning("Main returned %lld, which is not an exit status (0 to 255); the exit status is 1\n",
             static_cast<long long>(n));
  return 1;
}

uint32_t RoundUpPowerOfTwo(uint32_t n) {
  uint32_t c = 2;
  while (c < n && c < (1u << 28)) c <<= 1;
  return c;
}

// Doubles the ring (or gives it its first DEFAULT_READY_CAPACITY slots),
// keeping the queued fibers in order from slot 0.
}  // namespace

uint32_t g_ready_ring_limit = 1u << 28;

namespace {

bool GrowRing(SchedulerState* s) {
  const uint32_t capacity = s->capacity ? s->capacity * 2 : DEFAULT_READY_CAPACITY;
  if (capacity > g_ready_ring_limit) return false;
  Value* ring = static_cast<Value*>(AllocZeroed(uint64_t(capacity) * sizeof(Value)));
  if (!ring) return false;
  for (uint32_t i = 0; i < s->count; i++) ring[i] = s->ready_ring[(s->head + i) & (s->capacity - 1)];
  std::free(s->ready_ring);
  s->ready_ring = ring;
  s->head = 0;
  s->tail = s->count;
  s->capacity = capacity;
  return true;
}

// Takes the head slot (its reference passes to the caller); 0 when empty.
Value PopHead(SchedulerState* s) {
  if (!s || s->count == 0 || !s->ready_ring) return 0;
  Value v = s->ready_ring[s->head];
  s->ready_ring[s->head] = 0;
  s->head = (s->head + 1) & (s->capacity - 1);
  s->count--;
  return v;
}

// Removes the awaited-fiber link of f (and the other side's link back).
void DropAwaitedLink(Fiber* f) {
  Fiber* t = f->awaited_fiber;
  if (t && t->awaiting_fiber == f) t->awaiting_fiber = nullptr;
  f->awaited_fiber = nullptr;
}

void DropAwaitingLink(Fiber* f) {
  Fiber* a = f->awaiting_fiber;
  if (a && a->awaited_fiber == f) a->awaited_fiber = nullptr;
  f->awaiting_fiber = nullptr;
}

void Requeue(Value fiber);
inline int QueueFiber(Value fiber, Fiber* f, bool take, bool* taken);

// A fiber blocked on another leaves the queue: it is parked, holding its own
// reference, until its target gives it a value, an exception or ends. Puts
// such an awaiter back on the queue once it can run again; a wake too many
// is harmless (it is parked again), a missing one would lose it.
void WakeParkedAwaiter(Fiber* awaiter, const Fiber* target) {
  if (!awaiter || !awaiter->parked || awaiter->state != FIBER_WAIT_FIBER) return;
  if (awaiter->awaited_fiber == target && target->state != FIBER_FINISHED && !awaiter->resume_value &&
      !(awaiter->flags & EXCEPTION_PENDING))
    return;
  Value v = TakeParkedReference(awaiter);
  Requeue(v);
  ReleaseValue(v);
}

// Ends a fiber without running it any more: finished, no waits, no links,
// its I/O slots freed and the parked reference dropped.
void FinishFiber(Fiber* f) {
  f->state = FIBER_FINISHED;
  EndEventWait(f);
  f->deadline = 0;
  DropAwaitedLink(f);
  WakeParkedAwaiter(f->awaiting_fiber, f);
  DropAwaitingLink(f);
  FreeFiberIo(f->id);
  ReleaseValue(TakeParkedReference(f));
}

// Puts a fiber that must run again back on the queue. Should that fail (no
// memory to grow the ring), the fiber cannot be scheduled any more: it is
// finished so that nothing waits on it forever.
void Requeue(Value fiber) {
  if (EnqueueFiber(fiber)) return;
  Fiber* f = FiberOf(fiber);
  LogError("Fiber %u could not be rescheduled and was stopped\n", f->id);
  FinishFiber(f);
}

[[gnu::noinline, gnu::cold]] void StopUnschedulable(Fiber* f) {
  LogError("Fiber %u could not be rescheduled and was stopped\n", f->id);
  FinishFiber(f);
}

// Requeue for a slice's own fiber (`f`, its record): true when the ring
// took the reference over (the caller no longer holds it), false when the
// caller still does.
inline bool RequeueTaking(Value fiber, Fiber* f) {
  bool taken = false;
  if (QueueFiber(fiber, f, true, &taken)) return taken;
  StopUnschedulable(f);
  return false;
}

void WaitMillis(int64_t ms, bool pending) {
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  if (pending) {
    PollIoOnce(static_cast<int32_t>(ms));
  } else {
    SleepMillis(static_cast<double>(ms));
  }
}

inline bool AsyncPending() { return *GetPendingAsyncCounter() > 0; }

// The queue's head when it can run at once (no deadline to compare, no
// fiber to wait on, every awaited event set), taken off the queue; else 0,
// and the queue is as it was. What it takes is exactly what the full
// check (ReadyFiberWaitTime, then DequeueRunnable) would have given.
// The queue must not be empty.
[[gnu::always_inline]] inline Value TakeRunnableHead(SchedulerState* s, Fiber** record = nullptr) {
  const uint32_t head = s->head;
  const Value v = s->ready_ring[head];
  // The ring holds fibers only (QueueFiber is given their records).
  Fiber* f = reinterpret_cast<Fiber*>(AsObject(v)->payload);
  if (f->deadline > 0 || f->state == FIBER_WAIT_FIBER || f->state == FIBER_FINISHED) return 0;
  if (f->awaited_events && (f->awaited_events & ~SignalledEventMask()) != 0) return 0;
  s->ready_ring[head] = 0;
  s->head = (head + 1) & (s->capacity - 1);
  s->count--;
  f->flags &= static_cast<uint8_t>(~QUEUED);
  if (record) *record = f;
  return v;
}

// A head that waits on events not all set or sleeps until a deadline still
// ahead (or both), and on nothing else, would only be taken, sliced to find
// it still waiting and put back at the tail: it goes to the tail directly
// (staying queued). False, the queue as it was, for any other head.
bool RotateBlockedHead(SchedulerState* s) {
  const Value v = s->ready_ring[s->head];
  const Fiber* f = FiberOf(v);
  if (!f || f->state == FIBER_WAIT_FIBER || f->state == FIBER_FINISHED) return false;
  if (f->awaited_events) {
    if ((f->awaited_events & ~SignalledEventMask()) == 0) return false;
  } else if (f->deadline <= 0) {
    return false;
  }
  if (f->deadline > 0 && f->deadline <= MonotonicMillis()) return false;
  s->ready_ring[s->head] = 0;
  s->head = (s->head + 1) & (s->capacity - 1);
  s->ready_ring[s->tail] = v;
  s->tail = (s->tail + 1) & (s->capacity - 1);
  return true;
}

}  // namespace

// ---- The state block ------------------------------------------------------

SchedulerState* NewSchedulerState() {
  return static_cast<SchedulerState*>(AllocZeroed(sizeof(SchedulerState)));
}

SchedulerState* CurrentSchedulerState() { return g_scheduler; }

void SetCurrentSchedulerState(SchedulerState* state) {
  g_scheduler = state;
  if (state) {
    g_waited_events = &state->waited_events;
    g_ffi_jump_buffer = &state->ffi_jump_buffer;
  } else {
    g_waited_events = &g_fallback_waited_events;
    g_ffi_jump_buffer = &g_fallback_ffi_jump_buffer;
  }
}

bool ConfigureReadyQueue(uint16_t capacity) {
  SchedulerState* s = g_scheduler;
  if (!s) return false;
  const uint32_t c = RoundUpPowerOfTwo(capacity ? capacity : DEFAULT_READY_CAPACITY);
  if (!s->ready_ring || s->capacity < c) {
    if (s->count) {
      while (s->capacity < c)
        if (!GrowRing(s)) return false;
    } else {
      Value* ring = static_cast<Value*>(AllocZeroed(uint64_t(c) * sizeof(Value)));
      if (!ring) return false;
      std::free(s->ready_ring);
      s->ready_ring = ring;
      s->capacity = c;
      s->head = s->tail = 0;
    }
  }
  if (!s->registry) s->registry = MapNew();
  return s->registry != nullptr;
}

void FreeReadyQueue() {
  SchedulerState* s = g_scheduler;
  if (!s) return;
  while (s->count) {
    Value v = PopHead(s);
    if (Fiber* f = FiberOf(v)) f->flags &= static_cast<uint8_t>(~QUEUED);
    ReleaseValue(v);
  }
  s->head = s->tail = 0;
  std::free(s->ready_ring);
  s->ready_ring = nullptr;
  s->capacity = 0;
  PropertyMap* registry = s->registry;
  s->registry = nullptr;
  MapClear(registry, 0);
  MapFree(registry);
}

void ReleaseCachedCallFiber() {
  SchedulerState* s = g_scheduler;
  if (!s || !s->call_fiber) return;
  Value v = s->call_fiber;
  s->call_fiber = 0;
  ReleaseValue(v);
}

void FreeSchedulerState(SchedulerState* state) {
  if (!state) return;
  SchedulerState* saved = g_scheduler;
  SetCurrentSchedulerState(state);
  ReleaseCachedCallFiber();
  FreeReadyQueue();
  SetCurrentSchedulerState(saved == state ? nullptr : saved);
  std::free(state);
}

uint32_t ReadyQueueCount() { return g_scheduler ? g_scheduler->count : 0; }

uint32_t ReadyQueueCapacity() { return g_scheduler ? g_scheduler->capacity : 0; }

// ---- The ready queue --------------------------------------------------------

int EnqueueFiber(Value fiber) {
  Fiber* const f = FiberOf(fiber);
  return f ? QueueFiber(fiber, f, false, nullptr) : 1;
}

namespace {

[[gnu::noinline, gnu::cold]] void WarnQueueFull(const SchedulerState* s, const Fiber* f) {
  LogWarning("Ready queue full (%d fibers); fiber %u not queued\n", s ? static_cast<int>(s->capacity) : 0, f->id);
}

// EnqueueFiber's work for the fiber `fiber` of record `f`. With `take`, a
// fiber it puts on the ring takes the caller's reference (*taken is then
// set) instead of a new one.
[[gnu::always_inline]] inline int QueueFiber(Value fiber, Fiber* f, bool take, bool* taken) {
  if (f->flags & QUEUED) return 1;
  if (f->state == FIBER_WAIT_IO && !f->resume_value) return 1;
  if (f->host_fiber) return 1;
  SchedulerState* s = g_scheduler;
  if (!s || (s->count >= s->capacity && !GrowRing(s))) {
    WarnQueueFull(s, f);
    return 0;
  }
  if (take) {
    *taken = true;
  } else {
    RetainValue(fiber);
  }
  f->flags |= QUEUED;
  s->ready_ring[s->tail] = fiber;
  s->tail = (s->tail + 1) & (s->capacity - 1);
  s->count++;
  return 1;
}

}  // namespace

bool HasReadyFibers() { return g_scheduler && g_scheduler->count > 0; }

Value DequeueRunnable() {
  SchedulerState* s = g_scheduler;
  if (!s) return 0;
  for (uint32_t attempts = s->count; attempts > 0; attempts--) {
    Value v = PopHead(s);
    Fiber* f = FiberOf(v);
    if (!f) {
      ReleaseValue(v);
      if (!v) return 0;
      continue;
    }
    f->flags &= static_cast<uint8_t>(~QUEUED);
    if (f->state == FIBER_WAIT_FIBER) {
      if (f->resume_value) return v;
      const Fiber* target = f->awaited_fiber;
      if (!target || target->state == FIBER_FINISHED) {
        f->resume_value = NilValue();
        DropAwaitedLink(f);
        return v;
      }
      if (!f->parked && f->deadline <= 0 && !f->awaited_events && !(f->flags & EXCEPTION_PENDING)) {
        // Blocked until its target runs: parked with the dequeued
        // reference, so that waiting fibers cost the queue nothing.
        f->parked = v;
        continue;
      }
      Requeue(v);
      ReleaseValue(v);
      continue;
    }
    if (f->state == FIBER_FINISHED) {
      ReleaseValue(v);
      continue;
    }
    return v;
  }
  return 0;
}

bool ReadyFiberWaitTime(int* ms) {
  *ms = 0;
  SchedulerState* s = g_scheduler;
  if (!s || s->count == 0) return false;
  double now = 0;  // read at the first deadline: most turns have none
  bool have_now = false;
  const uint64_t signalled = SignalledEventMask();
  int64_t best = -1;
  for (uint32_t i = 0; i < s->count; i++) {
    const Fiber* f = FiberOf(s->ready_ring[(s->head + i) & (s->capacity - 1)]);
    if (!f) return false;
    const bool has_deadline = f->deadline > 0;
    if (f->awaited_events) {
      if ((f->awaited_events & ~signalled) == 0) return false;
      if (!has_deadline) continue;  // blocked until an event is set
    } else if (!has_deadline) {
      if (f->state == FIBER_WAIT_FIBER && !f->resume_value) {
        const Fiber* target = f->awaited_fiber;
        if (target && target->state != FIBER_FINISHED) continue;  // blocked on the target
      }
      return false;
    }
    if (!have_now) {
      now = MonotonicMillis();
      have_now = true;
    }
    const double remaining = f->deadline - now;
    if (remaining <= 0) return false;
    if (remaining < kMaxWaitMs) {
      const int64_t w = static_cast<int64_t>(std::ceil(remaining));
      if (w < 1) return false;
      if (best < 0 || w < best) best = w;
    }
  }
  *ms = best < 0 ? 0 : static_cast<int>(best);
  return true;
}

// ---- Running ------------------------------------------------------------------

namespace {

// One scheduler turn: signals, file watches, I/O, timers. Each poll is an
// inline test of its own "something armed" word first.
[[gnu::always_inline]] inline void SchedulerTurn() {
  DeliverSignals();
  PollFileWatches();
  // Deferred wakes count as pending: with nothing pending a poll step
  // has nothing to do.
  if (AsyncPending()) PollIoOnce(0);
  FireDueTimers();
}

// WaitForNextRunnable past its first turn, which left no head to take at
// once: the rotation of blocked heads, the full check and the waits, each
// new turn followed by the same attempt at the head.
[[gnu::noinline]] Value WaitAfterFirstTurn(SchedulerState* s) {
  // Blocked fibers moved from the head to the tail since the last full
  // check: once around the ring at most, then the full check decides
  // (with every fiber blocked, the ring is back in its order by then).
  uint32_t rotated = 0;
  for (bool turned = true;; turned = false) {
    if (!turned) {
      SchedulerTurn();
      if (s->count > 0)
        if (const Value head = TakeRunnableHead(s)) return head;
    }
    if (s->count > 0 && rotated < s->count && RotateBlockedHead(s)) {
      rotated++;
      continue;
    }
    rotated = 0;
    const bool pending = AsyncPending();
    const bool events = AnyEventArmed();
    const bool timers = ActiveTimerCount() > 0;
    // The clock matters only to timers: without any it is not read.
    const double now = timers ? MonotonicMillis() : 0;
    if (s->count > 0) {
      int ms = 0;
      if (!ReadyFiberWaitTime(&ms)) {
        Value f = DequeueRunnable();
        if (f) return f;
        continue;
      }
      int64_t w = ms;
      if (timers) {
        const double t = NearestTimerDue();
        if (std::isfinite(t) && t > 0) {
          const double d = t - now;
          if (d <= 0) {
            w = w < 0 ? w : 0;
          } else if (d >= kMaxWaitMs) {
            w = w < 0x7fffffff ? w : 0x7fffffff;
          } else {
            const int64_t c = static_cast<int64_t>(std::ceil(d));
            w = w < c ? w : c;
          }
        }
      }
      if (events && w > kEventPollMs && !pending) w = kEventPollMs;
      if (w < 1) w = kEventPollMs;
      WaitMillis(w, pending);
      continue;
    }
    if (timers) {
      const double t = NearestTimerDue();
      if (std::isfinite(t) && t > 0) {
        const double d = t - now;
        if (d <= 0) continue;
        if (d >= kMaxWaitMs) {
          WaitMillis(0x7fffffff, pending);
          continue;
        }
        const int64_t w = static_cast<int64_t>(std::ceil(d));
        if (w < 1) continue;
        WaitMillis(w, pending);
        continue;
      }
    }
    if (events) {
      WaitMillis(kEventPollMs, pending);
      continue;
    }
    if (pending) {
      PollIoOnce(-1);
      continue;
    }
    return 0;
  }
}

}  // namespace

Value WaitForNextRunnable() {
  SchedulerState* s = g_scheduler;
  if (!s) return 0;
  SchedulerTurn();
  if (s->count > 0)
    if (const Value head = TakeRunnableHead(s)) return head;
  return WaitAfterFirstTurn(s);
}

namespace {

// Whether nothing runs around the scheduler loop: no fiber current, no
// fiber value in the current slot and no value stack installed. Every
// slice and every scheduler turn leaves that state as it found it, so a
// run that starts bare stays bare between its slices.
inline bool NothingRunning() {
  return !g_current_fiber && !*CurrentFiberSlot() && !g_value_stack.slots && !g_value_stack.count &&
         !g_value_stack.capacity;
}

// RunFiberSlice for a fiber record `f` of `fiber_value` that has not
// finished. `kTakenHead`: the fiber is what TakeRunnableHead gave, so it
// has no deadline and waits on no fiber. `kBare`: nothing runs around the
// slice (NothingRunning), so the slice leaves that state behind without
// saving it first.
template <bool kTakenHead, bool kBare = false>
[[gnu::always_inline]] inline void RunSlice(Value fiber_value, Fiber* f, double now_ms) {
  // What runs around this slice (nothing, between slices) is restored
  // after it.
  Fiber* const saved_fiber = kBare || g_current_fiber == f ? nullptr : g_current_fiber;
  Value* const current_slot = CurrentFiberSlot();
  const Value previous_value = kBare ? 0 : *current_slot;
  const Value saved_value = previous_value == fiber_value ? 0 : previous_value;
  const ValueStack saved_stack =
      kBare || g_value_stack.slots == f->value_stack ? ValueStack{nullptr, 0, 0} : g_value_stack;
  Environment* const saved_namespace = g_current_namespace;
  // 1. Its own value stack, and the fiber current with it: only the
  // running fiber's stack grows, and the wait check below may push.
  Fiber* const previous_fiber = kBare ? nullptr : g_current_fiber;
  g_value_stack = ValueStack{f->value_stack, f->saved_depth, f->capacity};
  g_current_fiber = f;
  *current_slot = fiber_value;
  // 2. Still waiting: back on the queue.
  if ((f->awaited_events && CheckEventWait(f) != 0) || (!kTakenHead && f->deadline > 0 && f->deadline > now_ms)) {
    f->saved_depth = g_value_stack.count;
    g_value_stack = saved_stack;
    g_current_fiber = previous_fiber;
    *current_slot = previous_value;
    if (!RequeueTaking(fiber_value, f)) ReleaseValue(fiber_value);
    return;
  }
  // 3. The resume value becomes the result of whatever it left on.
  if (f->resume_value) {
    Value resume = f->resume_value;
    f->resume_value = 0;
    StackPushOwned(resume);
  }
  f->deadline = 0;
  // A fiber taken from a wait on another fiber no longer waits on it: cut
  // the links on both sides, so that neither record keeps pointing at the
  // other once one of them is gone.
  if (!kTakenHead && f->state == FIBER_WAIT_FIBER) DropAwaitedLink(f);
  f->state = FIBER_RUNNING;
  f->flags &= static_cast<uint8_t>(~LEAVE);
  // 4. A fiber that never ran starts its entry function.
  if (f->frame_count == 0) {
    Value entry = f->entry_function;
    if (IsFunction(entry)) entry = FrameFunction(entry);
    if (!IsFunction(entry) || !f->frames) {
      f->state = FIBER_FINISHED;
    } else {
      FunctionObject* fn = FunctionOf(entry);
      CallFrame* frame = FrameAt(f, 0);
      frame->chunk = fn->chunk;
      frame->ip = 0;
      frame->function_name = nullptr;
      frame->owner_class = 0;
      frame->line = 0;
      RetainValue(entry);
      frame->function = entry;
      frame->namespace_env = fn->globals ? fn->globals : GlobalEnvironment;
      for (uint32_t i = 0; i < fn->param_count && i < static_cast<uint32_t>(MAX_LOCALS); i++)
        frame->locals[i] = NilValue();
      frame->live_locals = fn->param_count;
      f->frame_count = 1;
    }
  }
  // 5. One slice.
  if (f->state != FIBER_FINISHED) {
    // The interpreter makes its frame's namespace current as it starts; an
    // interrupt turned into an exception first finds it current already.
    if (((f->flags & HOST_INTERRUPT) || (f->owner && f->owner->interrupt)) && !(f->flags & ERROR_INJECTED))
        [[unlikely]] {
      g_current_namespace = FrameAt(f, f->frame_count - 1)->namespace_env;
      InjectHostInterrupt(f);
    }
    RunInterpreter(false);
  }
  // 6. An exception nobody caught goes to the awaiting fiber or is reported.
  Fiber* const awaiter = f->awaiting_fiber;
  // Whether it is Main's fiber matters only once it failed or finished.
  if (f->flags & EXCEPTION_PENDING) {
    int64_t code = 0;
    const bool has_code = ExceptionCodeOf(f->pending_exception, &code);
    Fiber* const awaiting = f->awaiting_fiber;
    PropagateFiberException(f);
    // A hand-off cuts the link on this side only: cut the awaiter's too, so
    // that it does not point at this fiber once its record is gone.
    if (awaiting && !f->awaiting_fiber && awaiting->awaited_fiber == f) awaiting->awaited_fiber = nullptr;
    // Main ending with an exception is a failed run, never exit code 0.
    if (f->state == FIBER_FINISHED && fiber_value == MainFiberValue())
      SetVmExitCode(static_cast<uint32_t>(has_code ? UnhandledExitStatus(code) : UNHANDLED_FALLBACK_STATUS));
  }
  // 7.
  f->saved_depth = g_value_stack.count;
  // 8. What becomes of it.
  bool keep_reference = false;  // parked with it, or handed to the ready ring
  switch (f->state) {
    case FIBER_FINISHED: {
      if (g_value_stack.count > 0) {
        Value result = StackPop();
        if (fiber_value == MainFiberValue()) {
          SetVmExitCode(MainExitStatus(result));
          ReleaseValue(result);
        } else if (!(f->flags & DETACHED)) {
          ReleaseValue(f->resume_value);
          f->resume_value = result;
        } else {
          ReleaseValue(result);
        }
      }
      while (g_value_stack.count > 0) StackDrop();
      f->saved_depth = 0;
      break;
    }
    case FIBER_WAIT_IO:
      // The dequeued reference stays with the parked fiber.
      if (f->parked) {
        ReleaseValue(fiber_value);
      } else {
        f->parked = fiber_value;
      }
      keep_reference = true;
      break;
    case FIBER_YIELDED:
      if (f->flags & AWAITED) keep_reference = RequeueTaking(fiber_value, f);
      break;
    default:
      keep_reference = RequeueTaking(fiber_value, f);
      break;
  }
  g_current_fiber = saved_fiber;
  *current_slot = saved_value;
  g_value_stack = saved_stack;
  g_current_namespace = saved_namespace;
  // 9. Its awaiter runs again once this slice gave it something.
  if (awaiter) WakeParkedAwaiter(awaiter, f);
  if (!keep_reference) ReleaseValue(fiber_value);
}

}  // namespace

void RunFiberSlice(Value fiber_value, double now_ms) {
  Fiber* f = FiberOf(fiber_value);
  if (!f || f->state == FIBER_FINISHED) {
    ReleaseValue(fiber_value);
    return;
  }
  RunSlice<false>(fiber_value, f, now_ms);
}

bool HasWork() {
  return HasReadyFibers() || ActiveTimerCount() > 0 || AnyEventArmed() || AsyncPending();
}

namespace {

template <bool kBare>
void RunLoop() {
  for (;;) {
    // WaitForNextRunnable and RunFiberSlice, with the common case (a head
    // that can run at once, so without a deadline) in the loop.
    if (SchedulerState* const s = g_scheduler) {
      SchedulerTurn();
      Fiber* f = nullptr;
      if (const Value head = s->count > 0 ? TakeRunnableHead(s, &f) : 0) {
        // A taken head is a fiber that has not finished.
        RunSlice<true, kBare>(head, f, 0);
      } else if (const Value v = WaitAfterFirstTurn(s)) {
        f = FiberOf(v);
        if (f && f->state != FIBER_FINISHED) {
          RunSlice<false, kBare>(v, f, f->deadline > 0 ? MonotonicMillis() : 0);
        } else {
          ReleaseValue(v);
        }
      }
    }
    if (g_scheduler && g_scheduler->count > 0) continue;
    if (!HasWork()) break;
  }
}

}  // namespace

void RunToCompletion() {
  // Started from the top (nothing around it), the slices need not save
  // and restore what runs around them.
  if (NothingRunning()) {
    RunLoop<true>();
  } else {
    RunLoop<false>();
  }
  LogInfo("No more work to do. Exit VM.\n");
}

bool FunctionInModule(Value fn, Environment* ns) {
  if (!IsHeapOfType(fn, TYPE_FUNCTION) || !ns) return false;
  return IsEnvironmentAncestor(FunctionOf(fn)->globals, ns);
}

bool ContextHasWork(KestroContext* context, Environment* ns) {
  PropertyMap* registry = FiberRegistry();
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(registry, &position)) {
    const Fiber* f = FiberOf(e->value);
    if (f && f->owner == context && f->state != FIBER_FINISHED) return true;
  }
  return ns && TimersInScope(ns);
}

int KillContextWork(KestroContext* context, Environment* ns) {
  int stopped = 0;
  PropertyMap* registry = FiberRegistry();
  for (bool again = true; again;) {
    again = false;
    uint32_t position = 0;
    while (MapEntry* e = MapNextEntry(registry, &position)) {
      Fiber* f = FiberOf(e->value);
      if (!f || f->owner != context || f->state == FIBER_FINISHED) continue;
      // Finishing may drop the last reference and so change the map: the
      // walk starts over.
      FinishFiber(f);
      stopped++;
      again = true;
      break;
    }
  }
  if (ns) {
    stopped += CancelTimersInScope(ns);
    stopped += ReleaseSignalHandlersInScope(ns);
    stopped += CloseFileWatchesInScope(ns);
  }
  return stopped;
}

// ---- Cancellation ---------------------------------------------------------------

void InjectFiberError(Fiber* fiber, int32_t error_code) {
  if (!fiber) return;
  Fiber* saved = g_current_fiber;
  g_current_fiber = fiber;
  Value exception = NewException(error_code, ErrorMessage(error_code));
  g_current_fiber = saved;
  ReleaseValue(fiber->pending_exception);
  fiber->pending_exception = exception;
  fiber->flags |= EXCEPTION_PENDING | ERROR_INJECTED;
}

Value TakeParkedReference(Fiber* fiber) {
  if (!fiber) return 0;
  Value v = fiber->parked;
  fiber->parked = 0;
  return v;
}

bool MayAwaitFiber(const Fiber* waiter, const Fiber* target) {
  if (!target || target == waiter) return false;
  return !target->awaiting_fiber || target->awaiting_fiber == waiter;
}

bool CancelFiber(Value fiber_value, int32_t error_code) {
  Fiber* f = FiberOf(fiber_value);
  if (!f || f->state == FIBER_FINISHED || (f->flags & ERROR_INJECTED)) return false;
  f->async_wanted = 0;
  f->async_open = 0;
  ReleaseValue(f->async_early);
  f->async_early = 0;
  if (f->frame_count > 0) {
    InjectFiberError(f, error_code);
    if (f != g_current_fiber) {
      f->deadline = 0;
      EndEventWait(f);
      f->flags &= static_cast<uint8_t>(~WAIT_ALL);
      DropAwaitedLink(f);
      f->state = FIBER_SUSPENDED;
      FreeFiberIo(f->id);
      // Hold the parked reference until the fiber is queued, so that it
      // cannot die in between.
      Value parked = TakeParkedReference(f);
      Requeue(fiber_value);
      ReleaseValue(parked);
    }
    return true;
  }
  FinishFiber(f);
  return true;
}

}  // namespace kestro
