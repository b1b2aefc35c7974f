// Events: 64 numbered slots with a payload that fibers wait on, one or all
// of a set at a time, optionally with a deadline. Setting an event queues
// every fiber whose whole awaited set is then signalled; the waiter takes
// the payloads when it next runs.
//
// Each event counts the fibers waiting on it and remembers the latest of
// them while it still waits, so that setting an event with one waiter
// wakes it directly and consuming an event nobody else waits on frees it,
// both without a walk over the fiber registry. A wait therefore starts with
// StartEventWait and ends with EndEventWait, never by writing the fiber's
// awaited mask.
//
// VM thread only.
#pragma once

#include <cstdint>

#include "core/callable_values.h"
#include "core/fiber.h"
#include "core/value.h"
#include "core/value_stack.h"

namespace kestro {

// The event block of one VM: payloads (one reference each, or 0), the
// armed mask (bit i: event i is allocated) and the signalled mask.
struct EventState {
  Value payloads[64];
  uint64_t armed;
  uint64_t signalled;
  uint32_t waiter_count[64];  // fibers whose awaited mask holds the event
  // The last fiber to start waiting on the event, while it still waits
  // (record and value, not counted); null and 0 otherwise.
  Fiber* latest_waiter[64];
  Value latest_waiter_value[64];
};

extern EventState* g_event_state;

// A zeroed block; null when it cannot be allocated (error pending).
EventState* NewEventState();
// Releases the payloads and frees the block.
void FreeEventState(EventState* state);
// Makes the block current; the armed-event word that FirstFreeEvent reads
// follows it.
void SetCurrentEventState(EventState* state);
inline EventState* CurrentEventState() { return g_event_state; }
// The signalled-event mask of the current block (0 without one).
inline uint64_t SignalledEventMask() { return g_event_state ? g_event_state->signalled : 0; }

// The fiber starts waiting on the events of the mask (any earlier wait of
// it ends first); the mask also joins the waited-events union. `value` is
// the fiber's value (0 when not at hand: its wakes then go through the
// registry).
// The fiber no longer waits on any event: its awaited mask becomes 0 and
// the events' waiter counts drop. Nothing when it waits on none.
void ForgetEventWaiter(Fiber* fiber);
inline void EndEventWait(Fiber* fiber) {
  if (fiber->awaited_events) ForgetEventWaiter(fiber);
}
inline void NoteEventWaiter(EventState* e, uint32_t i, Fiber* f, Value fiber) {
  e->waiter_count[i]++;
  e->latest_waiter[i] = fiber ? f : nullptr;
  e->latest_waiter_value[i] = fiber;
}
inline void StartEventWait(Fiber* f, Value fiber, uint64_t mask) {
  EndEventWait(f);
  f->awaited_events = mask;
  AddWaitMask(mask);
  EventState* const e = g_event_state;
  if (!e) return;
  for (uint64_t bits = mask; bits; bits &= bits - 1)
    NoteEventWaiter(e, static_cast<uint32_t>(__builtin_ctzll(bits)), f, fiber);
}
// StartEventWait for the one event i (below 64).
inline void StartOneEventWait(Fiber* f, Value fiber, uint32_t i) {
  EndEventWait(f);
  f->awaited_events = uint64_t(1) << i;
  AddWaitMask(uint64_t(1) << i);
  if (EventState* const e = g_event_state) NoteEventWaiter(e, i, f, fiber);
}

// Event i (below 64): payload released, signalled bit cleared, armed bit set.
inline void ArmEvent(uint32_t i) {
  EventState* const e = g_event_state;
  if (!e || i >= 64) return;
  const Value old = e->payloads[i];
  e->payloads[i] = 0;
  ReleaseValue(old);
  e->signalled &= ~(uint64_t(1) << i);
  e->armed |= uint64_t(1) << i;
}
// Payload released, armed and signalled bits cleared.
void ResetEvent(uint32_t i);
// Payload released, signalled bit cleared (stays armed).
void ClearEvent(uint32_t i);
inline bool IsEventArmed(uint32_t i) { return g_event_state && i < 64 && (g_event_state->armed >> i) & 1; }
// True when some event is armed.
inline bool AnyEventArmed() { return g_event_state && g_event_state->armed != 0; }
// The wakes of SignalEvent once the event is set and has waiters.
void WakeEventWaiters(EventState* e, uint32_t i);
// Stores the payload (retained) and sets the signalled bit; queues every
// fiber waiting on it whose awaited set is now wholly signalled (the one
// waiter directly, several through the registry, which also rebuilds the
// union of awaited masks). Nothing for i above 63. Inline up to the wakes,
// and past them when a lone waiter is queued already or still waits on
// other events (nothing to wake).
inline void SignalEvent(uint32_t i, Value payload) {
  EventState* const e = g_event_state;
  if (!e || i > 63) return;
  RetainValue(payload);
  const Value old = e->payloads[i];
  e->payloads[i] = payload;
  ReleaseValue(old);
  e->signalled |= uint64_t(1) << i;
  const uint32_t waiters = e->waiter_count[i];
  if (waiters == 0) return;
  if (waiters == 1) {
    const Fiber* const f = e->latest_waiter[i];
    if (f && ((f->flags & QUEUED) || (f->awaited_events & ~e->signalled) != 0)) return;
  }
  WakeEventWaiters(e, i);
}
// Before a slice: 1 while the fiber still waits (not all of its events
// signalled and its deadline, if any, ahead). Otherwise 0, after consuming
// the wait: the lowest event's payload (or, with WAIT_ALL, an array of all
// payloads in event order) or nil on a timeout is pushed on the installed
// value stack, and every consumed event nobody else waits on is freed.
// The common case inline: one event, set, waited on by this fiber alone
// and without WAIT_ALL; the event is freed and its payload reference
// passes to the stack.
int CheckEventWaitSlow(Fiber* fiber);
inline int CheckEventWait(Fiber* fiber) {
  EventState* const e = g_event_state;
  if (!fiber || !e) return CheckEventWaitSlow(fiber);
  const uint64_t mask = fiber->awaited_events;
  if (mask == 0 || (mask & (mask - 1)) != 0 || (mask & ~e->signalled) != 0 || (fiber->flags & WAIT_ALL))
    return CheckEventWaitSlow(fiber);
  const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(mask));
  if (e->waiter_count[i] > 1) return CheckEventWaitSlow(fiber);
  fiber->awaited_events = 0;
  e->waiter_count[i] = 0;
  if (e->latest_waiter[i] == fiber) {
    e->latest_waiter[i] = nullptr;
    e->latest_waiter_value[i] = 0;
  }
  const Value payload = e->payloads[i];
  e->payloads[i] = 0;
  e->armed &= ~mask;
  e->signalled &= ~mask;
  StackPushOwned(payload ? payload : NilValue());
  fiber->deadline = 0;
  return 0;
}

}  // namespace kestro
