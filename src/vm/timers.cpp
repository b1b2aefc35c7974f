// The timer slots: adding, finding, cancelling and firing due timers.
#include "vm/timers.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/function.h"
#include "vm/fiber_registry.h"
#include "vm/host_calls.h"
#include "vm/scheduler.h"

namespace kestro {

// Keeps one VM's timers in a fixed array of slots and starts the due ones on fibers. AddTimer
// fills a free slot, FireActiveTimers scans for slots that have come due, and ClearSlot empties a
// slot. Adding, cancelling and firing work on the block in g_timers, so one must be selected
// first. The field earliest_due caches the nearest due time; moving or cancelling a timer sets it
// to +infinity, and NearestTimerDue then rescans the slots.
TimerState* g_timers = nullptr;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

double NowFromMonotonic() { return MonotonicMillis(); }

// The memset wipes target and in_use together, so the reference has to be released first, while
// the slot still holds it.
void ClearSlot(TimerState* t, TimerSlot* slot) {
  ReleaseValue(slot->target);
  std::memset(slot, 0, sizeof *slot);
  if (t->active > 0) t->active--;
}

}  // namespace

double (*g_timer_clock)() = NowFromMonotonic;

TimerState* NewTimerState() {
  TimerState* t = static_cast<TimerState*>(AllocZeroed(sizeof(TimerState)));
  // Zeroed memory would read as due time 0, already past; +infinity asks for a rescan instead.
  if (t) t->earliest_due = kInfinity;
  return t;
}

void FreeTimerState(TimerState* state) {
  if (!state) return;
  for (TimerSlot& slot : state->slots)
    if (slot.in_use) ClearSlot(state, &slot);
  if (g_timers == state) g_timers = nullptr;
  std::free(state);
}

void SetCurrentTimerState(TimerState* state) { g_timers = state; }
TimerState* CurrentTimerState() { return g_timers; }

int64_t AddTimer(Value target, double due_ms, double interval_ms) {
  TimerState* t = g_timers;
  if (t) {
    for (TimerSlot& slot : t->slots) {
      if (slot.in_use) continue;
      slot.id = ++t->id_counter;
      slot.due = due_ms;
      slot.interval = interval_ms;
      RetainValue(target);
      slot.target = target;
      slot.in_use = 1;
      slot.identity = CaptureCallbackIdentity();
      t->active++;
      if (due_ms < t->earliest_due) t->earliest_due = due_ms;
      return slot.id;
    }
  }
  RaiseError(ERR_RUNTIME);
  return -1;
}

int32_t FindTimer(uint32_t id) {
  const TimerState* t = g_timers;
  if (!t) return -1;
  for (uint32_t i = 0; i < MAX_TIMERS; i++)
    if (t->slots[i].in_use && t->slots[i].id == id) return static_cast<int32_t>(i);
  return -1;
}

void CancelTimer(int32_t slot_index) {
  TimerState* t = g_timers;
  if (!t || slot_index < 0 || slot_index >= static_cast<int32_t>(MAX_TIMERS)) return;
  TimerSlot* slot = &t->slots[slot_index];
  if (!slot->in_use) return;
  ClearSlot(t, slot);
  // The cancelled timer may have been the earliest, so the cached time cannot be kept.
  t->earliest_due = kInfinity;
}

void FreeTimers() {
  for (int32_t i = 0; i < static_cast<int32_t>(MAX_TIMERS); i++) CancelTimer(i);
}

bool TimersInScope(Environment* ns) {
  const TimerState* t = g_timers;
  if (!t || !ns) return false;
  for (const TimerSlot& slot : t->slots)
    if (slot.in_use && FunctionInModule(slot.target, ns)) return true;
  return false;
}

int CancelTimersInScope(Environment* ns) {
  const TimerState* t = g_timers;
  if (!t || !ns) return 0;
  int cancelled = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(MAX_TIMERS); i++) {
    if (!t->slots[i].in_use || !FunctionInModule(t->slots[i].target, ns)) continue;
    CancelTimer(i);
    cancelled++;
  }
  return cancelled;
}

void FireActiveTimers(TimerState* t) {
  // One clock reading serves the whole pass, so slots are compared with the same instant.
  const double now = TimerNow();
  if (NearestTimerDue() > now) return;
  for (TimerSlot& slot : t->slots) {
    if (!slot.in_use || slot.due > now) continue;
    // A target that is not a function starts nothing, yet its slot is still moved on or freed
    // below.
    if (IsFunction(slot.target)) {
      Value fiber = NewFiber(slot.target);
      if (Fiber* f = IsFiber(fiber) ? FiberOf(fiber) : nullptr) {
        f->flags |= DETACHED;
        ApplyCallbackIdentity(f, slot.identity);
        if (!EnqueueFiber(fiber)) {
          // The queue is full: this timer and any later ones stay due.
          f->state = FIBER_FINISHED;
          ReleaseValue(fiber);
          // The slot has not been advanced or freed yet, so returning here leaves it due, and the
          // cleared cache makes the next turn scan again.
          t->earliest_due = kInfinity;
          return;
        }
      }
      ReleaseValue(fiber);
    }
    if (slot.interval > 0) {
      slot.due += slot.interval;
      // With interval 100 and due 1000, firing at 1050 gives 1100, which keeps the rhythm. Firing
      // at 1350 also gives 1100 first, which is past, so the next due time becomes 1450.
      if (slot.due < now) slot.due = now + slot.interval;
    } else {
      ClearSlot(t, &slot);
    }
    t->earliest_due = kInfinity;
  }
  NearestTimerDue();
}

double NearestTimerDue() {
  TimerState* t = g_timers;
  if (!t || t->active == 0) return kInfinity;
  if (std::isinf(t->earliest_due)) {
    double best = kInfinity;
    for (const TimerSlot& slot : t->slots)
      if (slot.in_use && slot.due < best) best = slot.due;
    t->earliest_due = best;
  }
  return t->earliest_due;
}

}  // namespace kestro
