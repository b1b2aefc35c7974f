// Timers: 64 slots of one-shot or periodic callbacks, each started on its
// own detached fiber when due. The scheduler turn fires them and asks for
// the nearest due time when it decides how long to wait.
//
// VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/callback_identity.h"

namespace kestro {

struct Environment;

inline constexpr uint32_t MAX_TIMERS = 64;

struct TimerSlot {
  uint32_t id;
  double due;       // monotonic milliseconds
  double interval;  // period in milliseconds; <= 0 means one-shot
  Value target;     // one reference
  uint32_t in_use;
  CallbackIdentity identity;  // the registrant's; the target's fiber runs as it
};

// The timer block of one VM.
struct TimerState {
  TimerSlot slots[MAX_TIMERS];
  double earliest_due;  // +infinity: must be recomputed
  uint32_t id_counter;
  uint8_t active;       // slots in use
};

// A zeroed block with the earliest-due cache at +infinity; null when it
// cannot be allocated (error pending).
TimerState* NewTimerState();
// Releases the targets of the slots in use and frees the block.
void FreeTimerState(TimerState* state);
// Makes the block current (null: none).
void SetCurrentTimerState(TimerState* state);
TimerState* CurrentTimerState();

// Cancels every timer of the current block, releasing the targets.
void FreeTimers();
// Whether a timer in use targets a script function of the namespace.
bool TimersInScope(Environment* ns);
// Cancels the timers whose targets are script functions of the namespace;
// the number cancelled.
int CancelTimersInScope(Environment* ns);

// The clock of due times (MonotonicMillis; tests put a clock of their own).
extern double (*g_timer_clock)();
inline double TimerNow() { return g_timer_clock(); }

// Takes the lowest free slot for target (retained), due at due_ms and
// repeating every interval_ms (<= 0: once), recording the running fiber's
// identity (CaptureCallbackIdentity). The new id; with every slot in
// use RuntimeError (6) is raised and -1 returned.
int64_t AddTimer(Value target, double due_ms, double interval_ms);
// The slot index holding the id, or -1.
int32_t FindTimer(uint32_t id);
// Frees a slot in use, releasing its target.
void CancelTimer(int32_t slot_index);
// Returns at once while the cached earliest due time lies ahead. Otherwise
// starts every due slot's target on a new detached fiber carrying the
// slot's identity and queues it;
// moves periodic slots on (missed periods are skipped) and frees one-shot
// ones. A timer whose fiber finds the ready queue full stays due and fires
// on a later turn.
// The block of the current VM (null: none); the scheduler's turn tests it
// inline.
extern TimerState* g_timers;
// FireDueTimers past its test for an active timer, out of line so that the
// scheduler turns of a program without timers stay short.
void FireActiveTimers(TimerState* t);
inline void FireDueTimers() {
  TimerState* const t = g_timers;
  if (t && t->active) FireActiveTimers(t);
}
// Slots in use.
inline uint32_t ActiveTimerCount() { return g_timers ? g_timers->active : 0; }
// The earliest due time of the slots in use (+infinity when none),
// recomputed and cached when the cache was cleared.
double NearestTimerDue();

}  // namespace kestro
