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
namespace {

EventState* g_events = nullptr;
uint64_t g_no_events_armed = 0;

void DropPayload(EventState* e, uint32_t i) {
  Value old = e->payloads[i];
  e->payloads[i] = 0;
  ReleaseValue(old);
}

// True when a registered fiber other than `self` waits on event i.
bool OtherFiberWaits(const Fiber* self, uint32_t i) {
  PropertyMap* registry = FiberRegistry();
  const uint64_t bit = uint64_t(1) << i;
  MapIterator it = MapIterBegin(registry);
  while (MapIterNext(&it)) {
    const Fiber* f = IsFiber(it.value) ? FiberOf(it.value) : nullptr;
    if (f && f != self && (f->awaited_events & bit)) return true;
  }
  return false;
}

// Frees a consumed event unless another fiber still waits on it.
void FreeConsumedEvent(EventState* e, const Fiber* self, uint32_t i) {
  if (OtherFiberWaits(self, i)) return;
  DropPayload(e, i);
  const uint64_t bit = uint64_t(1) << i;
  e->armed &= ~bit;
  e->signalled &= ~bit;
}

Value PayloadOrNil(const EventState* e, uint32_t i) { return e->payloads[i] ? e->payloads[i] : NilValue(); }

}  // namespace

EventState* NewEventState() { return static_cast<EventState*>(AllocZeroed(sizeof(EventState))); }

void FreeEventState(EventState* state) {
  if (!state) return;
  for (uint32_t i = 0; i < 64; i++) DropPayload(state, i);
  if (g_events == state) SetCurrentEventState(nullptr);
  std::free(state);
}

void SetCurrentEventState(EventState* state) {
  g_events = state;
  g_armed_events = state ? &state->armed : &g_no_events_armed;
}

uint64_t SignalledEventMask() {
  const EventState* state = CurrentEventState();
  return state ? state->signalled : 0;
}

EventState* CurrentEventState() { return g_events; }

void ArmEvent(uint32_t i) {
  EventState* e = g_events;
  if (!e || i >= 64) return;
  DropPayload(e, i);
  e->signalled &= ~(uint64_t(1) << i);
  e->armed |= uint64_t(1) << i;
}

void ResetEvent(uint32_t i) {
  EventState* e = g_events;
  if (!e || i >= 64) return;
  DropPayload(e, i);
  e->signalled &= ~(uint64_t(1) << i);
  e->armed &= ~(uint64_t(1) << i);
}

void ClearEvent(uint32_t i) {
  EventState* e = g_events;
  if (!e || i >= 64) return;
  DropPayload(e, i);
  e->signalled &= ~(uint64_t(1) << i);
}

bool IsEventArmed(uint32_t i) { return g_events && i < 64 && (g_events->armed >> i) & 1; }

bool AnyEventArmed() { return g_events && g_events->armed != 0; }

void SignalEvent(uint32_t i, Value payload) {
  EventState* e = g_events;
  if (!e || i > 63) return;
  RetainValue(payload);
  Value old = e->payloads[i];
  e->payloads[i] = payload;
  ReleaseValue(old);
  const uint64_t bit = uint64_t(1) << i;
  e->signalled |= bit;
  if (!(*g_waited_events & bit)) return;
  uint64_t waited = 0;
  MapIterator it = MapIterBegin(FiberRegistry());
  while (MapIterNext(&it)) {
    Fiber* f = IsFiber(it.value) ? FiberOf(it.value) : nullptr;
    if (!f) continue;
    const uint64_t mask = f->awaited_events;
    waited |= mask;
    if (mask == 0 || (mask & ~e->signalled) != 0) continue;
    // A full queue must not strand the waiter: it is queued on a later turn.
    if (!EnqueueFiber(it.value)) DeferFiberWake(f->id, false);
  }
  *g_waited_events = waited;
}

int CheckEventWait(Fiber* fiber) {
  EventState* e = g_events;
  if (!fiber || fiber->awaited_events == 0) return 0;
  const uint64_t mask = fiber->awaited_events;
  if (!e) {
    fiber->awaited_events = 0;
    return 0;
  }
  if ((mask & ~e->signalled) != 0) {
    if (fiber->deadline <= 0 || fiber->deadline > MonotonicMillis()) return 1;
    // Timed out.
    fiber->awaited_events = 0;
    for (uint32_t i = 0; i < 64; i++)
      if (mask & (uint64_t(1) << i)) FreeConsumedEvent(e, fiber, i);
    fiber->deadline = 0;
    fiber->flags &= ~WAIT_ALL;
    StackPush(NilValue());
    return 0;
  }
  fiber->awaited_events = 0;
  if (fiber->flags & WAIT_ALL) {
    Value array = NewArray(static_cast<uint32_t>(__builtin_popcountll(mask)));
    for (uint32_t i = 0; i < 64; i++) {
      if (!(mask & (uint64_t(1) << i))) continue;
      ArrayAppend(array, PayloadOrNil(e, i), 1);
      FreeConsumedEvent(e, fiber, i);
    }
    fiber->flags &= ~WAIT_ALL;
    StackPushOwned(array);
  } else {
    const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(mask));
    StackPush(PayloadOrNil(e, i));
    FreeConsumedEvent(e, fiber, i);
  }
  fiber->deadline = 0;
  return 0;
}

}  // namespace kestro
