// Scheduler services that timers, events, signals, the I/O slots and the
// worker pool call: the ready queue, the fiber registry and the start of a
// callback on its own fiber.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct PropertyMap;

// Puts a fiber on the ready queue: 1 when queued (or nothing to do: null,
// already queued, parked in wait-io without a resume value); 0 when the
// queue is full (logged).
int EnqueueFiber(Value fiber);
// Takes the next fiber off the ready queue (the queue's reference passes
// to the caller), or null.
Value DequeueRunnable();
// True when the ready queue holds a fiber.
bool HasReadyFibers();
// The fiber value with that id (new reference): the running fiber first,
// then the registry; nil when absent or finished.
Value FiberById(uint32_t id);
// The registry map: fiber id (as the key hash) to fiber value; entries do
// not count as references.
PropertyMap* FiberRegistry();
// Starts fn on a new detached fiber with up to two arguments (the first
// borrowed, the second handed over) and queues it.
void SpawnHandlerFiber(Value fn, Value arg1, Value arg2);

}  // namespace kestro
