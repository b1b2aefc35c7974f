// Events: 64 numbered slots with a payload that fibers wait on, one or all
// of a set at a time, optionally with a deadline. Setting an event queues
// every fiber whose whole awaited set is then signalled; the waiter takes
// the payloads when it next runs.
//
// VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct Fiber;

// The event block of one VM: payloads (one reference each, or 0), the
// armed mask (bit i: event i is allocated) and the signalled mask.
struct EventState {
  Value payloads[64];
  uint64_t armed;
  uint64_t signalled;
};

// A zeroed block; null when it cannot be allocated (error pending).
EventState* NewEventState();
// Releases the payloads and frees the block.
void FreeEventState(EventState* state);
// Makes the block current; the armed-event word that FirstFreeEvent reads
// follows it.
void SetCurrentEventState(EventState* state);
EventState* CurrentEventState();
// The signalled-event mask of the current block (0 without one).
uint64_t SignalledEventMask();

// Event i (below 64): payload released, signalled bit cleared, armed bit set.
void ArmEvent(uint32_t i);
// Payload released, armed and signalled bits cleared.
void ResetEvent(uint32_t i);
// Payload released, signalled bit cleared (stays armed).
void ClearEvent(uint32_t i);
bool IsEventArmed(uint32_t i);
// True when some event is armed.
bool AnyEventArmed();
// Stores the payload (retained) and sets the signalled bit; queues every
// registered fiber whose awaited set is now wholly signalled and rebuilds
// the union of awaited masks. Nothing for i above 63.
void SignalEvent(uint32_t i, Value payload);
// Before a slice: 1 while the fiber still waits (not all of its events
// signalled and its deadline, if any, ahead). Otherwise 0, after consuming
// the wait: the lowest event's payload (or, with WAIT_ALL, an array of all
// payloads in event order) or nil on a timeout is pushed on the installed
// value stack, and every consumed event nobody else waits on is freed.
int CheckEventWait(Fiber* fiber);

}  // namespace kestro
