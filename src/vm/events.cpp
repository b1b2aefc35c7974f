// The event slots, signalling and the wait check made before every slice.
#include "vm/events.h"

#include <cstdlib>

#include "core/alloc.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/clock.h"
#include "core/fiber.h"
#include "core/property_map.h"
#include "core/value_stack.h"
#include "vm/fiber_registry.h"
#include "vm/host_calls.h"
#include "vm/io.h"
#include "vm/scheduler.h"

namespace kestro {

EventState* g_event_state = nullptr;

namespace {

uint64_t g_no_events_armed = 0;

void DropPayload(EventState* e, uint32_t i) {
  Value old = e->payloads[i];
  e->payloads[i] = 0;
  ReleaseValue(old);
}

// True when a registered fiber other than `self` waits on event i. The
// waiter count rules it out at once when it is 0 (self no longer counts).
bool OtherFiberWaits(const EventState* e, const Fiber* self, uint32_t i) {
  if (e->waiter_count[i] == 0) return false;
  PropertyMap* registry = FiberRegistry();
  const uint64_t bit = uint64_t(1) << i;
  MapIterator it = MapIterBegin(registry);
  while (MapIterNext(&it)) {
    const Fiber* f = FiberOf(it.value);
    if (f && f != self && (f->awaited_events & bit)) return true;
  }
  return false;
}

// Frees a consumed event unless another fiber still waits on it.
void FreeConsumedEvent(EventState* e, const Fiber* self, uint32_t i) {
  if (OtherFiberWaits(e, self, i)) return;
  DropPayload(e, i);
  const uint64_t bit = uint64_t(1) << i;
  e->armed &= ~bit;
  e->signalled &= ~bit;
}

Value PayloadOrNil(const EventState* e, uint32_t i) { return e->payloads[i] ? e->payloads[i] : NilValue(); }

// Queues a waiter whose awaited set is wholly signalled. A full queue must
// not strand it: it is queued on a later turn.
void WakeWaiter(Value fiber, const Fiber* f) {
  if (f->flags & QUEUED) return;  // on the queue already: nothing to do
  if (!EnqueueFiber(fiber)) DeferFiberWake(f->id, false);
}

}  // namespace

EventState* NewEventState() { return static_cast<EventState*>(AllocZeroed(sizeof(EventState))); }

void FreeEventState(EventState* state) {
  if (!state) return;
  for (uint32_t i = 0; i < 64; i++) DropPayload(state, i);
  if (g_event_state == state) SetCurrentEventState(nullptr);
  std::free(state);
}

void SetCurrentEventState(EventState* state) {
  g_event_state = state;
  g_armed_events = state ? &state->armed : &g_no_events_armed;
}

void ResetEvent(uint32_t i) {
  EventState* e = g_event_state;
  if (!e || i >= 64) return;
  DropPayload(e, i);
  e->signalled &= ~(uint64_t(1) << i);
  e->armed &= ~(uint64_t(1) << i);
}

void ClearEvent(uint32_t i) {
  EventState* e = g_event_state;
  if (!e || i >= 64) return;
  DropPayload(e, i);
  e->signalled &= ~(uint64_t(1) << i);
}

void ForgetEventWaiter(Fiber* f) {
  const uint64_t mask = f->awaited_events;
  f->awaited_events = 0;
  EventState* e = g_event_state;
  if (!e) return;
  for (uint64_t bits = mask; bits; bits &= bits - 1) {
    const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(bits));
    if (e->waiter_count[i]) e->waiter_count[i]--;
    if (e->latest_waiter[i] == f) {
      e->latest_waiter[i] = nullptr;
      e->latest_waiter_value[i] = 0;
    }
  }
}

void WakeEventWaiters(EventState* e, uint32_t i) {
  const uint32_t waiters = e->waiter_count[i];
  // One waiter that is the latest to start waiting: woken directly.
  if (waiters == 1 && e->latest_waiter[i]) {
    const Fiber* f = e->latest_waiter[i];
    if ((f->awaited_events & ~e->signalled) == 0) WakeWaiter(e->latest_waiter_value[i], f);
    return;
  }
  uint64_t waited = 0;
  MapIterator it = MapIterBegin(FiberRegistry());
  while (MapIterNext(&it)) {
    const Fiber* f = FiberOf(it.value);
    if (!f) continue;
    const uint64_t mask = f->awaited_events;
    waited |= mask;
    if (mask == 0 || (mask & ~e->signalled) != 0) continue;
    WakeWaiter(it.value, f);
  }
  *g_waited_events = waited;
}

int CheckEventWaitSlow(Fiber* fiber) {
  EventState* e = g_event_state;
  if (!fiber || fiber->awaited_events == 0) return 0;
  const uint64_t mask = fiber->awaited_events;
  if (!e) {
    fiber->awaited_events = 0;
    return 0;
  }
  if ((mask & ~e->signalled) != 0) {
    if (fiber->deadline <= 0 || fiber->deadline > MonotonicMillis()) return 1;
    // Timed out.
    ForgetEventWaiter(fiber);
    for (uint64_t bits = mask; bits; bits &= bits - 1)
      FreeConsumedEvent(e, fiber, static_cast<uint32_t>(__builtin_ctzll(bits)));
    fiber->deadline = 0;
    fiber->flags &= ~WAIT_ALL;
    StackPush(NilValue());
    return 0;
  }
  ForgetEventWaiter(fiber);
  if (fiber->flags & WAIT_ALL) {
    Value array = NewArray(static_cast<uint32_t>(__builtin_popcountll(mask)));
    for (uint64_t bits = mask; bits; bits &= bits - 1) {
      const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(bits));
      ArrayAppend(array, PayloadOrNil(e, i), 1);
      FreeConsumedEvent(e, fiber, i);
    }
    fiber->flags &= ~WAIT_ALL;
    StackPushOwned(array);
  } else {
    const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(mask));
    if (OtherFiberWaits(e, fiber, i)) {
      StackPush(PayloadOrNil(e, i));
    } else {
      // The event is freed: its payload reference passes to the stack.
      const Value payload = e->payloads[i];
      e->payloads[i] = 0;
      e->armed &= ~(uint64_t(1) << i);
      e->signalled &= ~(uint64_t(1) << i);
      StackPushOwned(payload ? payload : NilValue());
    }
  }
  fiber->deadline = 0;
  return 0;
}

}  // namespace kestro
