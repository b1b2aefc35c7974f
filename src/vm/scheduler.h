// The scheduler: the per-VM SchedulerState (ready ring, fiber registry,
// cached call fiber, waited-events union, plug-in call guard), the ready
// queue, the scheduler turn and the wait rule of the VM thread, one slice
// of a fiber, the queries whether work is left, cancellation, the tear-down
// of a context's work, and the unwinding of the running fiber.
//
// The ready ring holds one counted reference per queued fiber, and a
// queued fiber carries QUEUED. The ring grows (doubling) when a fiber is
// queued into a full ring, so a woken fiber is never dropped for want of a
// slot; only a failed allocation refuses one. VM thread only.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "core/layer_services.h"
#include "core/value.h"

struct KestroContext;

namespace kestro {

struct Environment;
struct Fiber;
struct PropertyMap;

inline constexpr uint16_t DEFAULT_READY_CAPACITY = 256;

struct SchedulerState {
  Value* ready_ring;
  uint32_t capacity;  // a power of two; 0 before ConfigureReadyQueue
  uint32_t head;      // next slot to take
  uint32_t tail;      // next slot to fill
  uint32_t count;     // fibers queued
  PropertyMap* registry;  // fiber id -> fiber value, not counted
  uint64_t waited_events;
  Value call_fiber;   // the cached call fiber, or 0
  std::jmp_buf* ffi_jump_buffer;
};

// ---- The state block ------------------------------------------------------
// A zeroed block; null (error pending) when it cannot be allocated.
SchedulerState* NewSchedulerState();
// Releases what the block still holds (queued fibers, the call fiber) and
// frees it with its ring and registry. Deselects it when current.
void FreeSchedulerState(SchedulerState* state);
// Makes the block current (null: none); the waited-events union and the
// plug-in call guard are then the block's.
void SetCurrentSchedulerState(SchedulerState* state);
SchedulerState* CurrentSchedulerState();
// Gives the current block its ready ring of `capacity` slots (rounded up to
// a power of two, at least 2) and an empty fiber registry. False when
// either cannot be made.
bool ConfigureReadyQueue(uint16_t capacity);
// Drains the ready queue (clearing QUEUED and releasing each fiber),
// empties the registry without releasing, frees the ring and the registry.
void FreeReadyQueue();
// Releases and clears the cached call fiber.
void ReleaseCachedCallFiber();
uint32_t ReadyQueueCount();
// Slots of the ready ring.
uint32_t ReadyQueueCapacity();

// ---- The ready queue --------------------------------------------------------
// Queues the fiber (a new reference, QUEUED): 1 when queued or when there is
// nothing to do (null, not a fiber, already queued, parked in wait-io
// without a resume value, a fiber the host drives); 0 only when a full ring
// could not grow ("Ready queue full" warning).
// The largest capacity the ready ring grows to; a wake that finds the ring
// full at this size is refused. Tests lower it to reach that path.
extern uint32_t g_ready_ring_limit;
int EnqueueFiber(Value fiber);
// The next fiber that may run, or null; the queue's reference passes to
// the caller. Finished fibers are dropped; fibers waiting on an unfinished
// fiber go back.
Value DequeueRunnable();
// False when some queued fiber can run now; true when every queued fiber
// is blocked, with *ms the time until the nearest deadline (0: none).
bool ReadyFiberWaitTime(int* ms);
bool HasReadyFibers();

// ---- Running ------------------------------------------------------------------
// Scheduler turns (signals, file watches, I/O, timers) until a fiber can
// run: the fiber (a reference passes), or null when no work is left.
Value WaitForNextRunnable();
// Runs one slice of the fiber (whose reference passes in) and disposes of
// it: finished, parked in wait-io, or back on the queue.
void RunFiberSlice(Value fiber, double now_ms);
// Runs until no work is left.
void RunToCompletion();
// Ready fibers, an active timer, an armed event or a pending operation.
bool HasWork();
bool ContextHasWork(KestroContext* context, Environment* ns);
// A script function whose module globals are the namespace or lie inside it.
bool FunctionInModule(Value fn, Environment* ns);
// Finishes the context's fibers and cancels the timers, signal handlers and
// file watches of its namespace; the number of things stopped.
int KillContextWork(KestroContext* context, Environment* ns);

// Whether `waiter` may start waiting on `target`: false when the target is
// the waiter itself (it would wait forever) or another fiber already awaits
// it (that awaiter would be orphaned, pointing at a record that may then
// be freed). AWAIT and Fiber.Resume both ask this first.
bool MayAwaitFiber(const Fiber* waiter, const Fiber* target);

// ---- Cancellation ---------------------------------------------------------------
// Injects the error into a started fiber (waking it when it is not the one
// running) or finishes one that never ran. Either way its background job,
// if any, is disowned: a completion arriving later is dropped instead of
// becoming the result of the fiber's next wait. False for a finished fiber or one
// that already carries an injected error.
bool CancelFiber(Value fiber, int32_t error_code);
// Makes a new exception of the code (with its table message, built while
// the fiber is current) the fiber's pending exception, with
// EXCEPTION_PENDING and ERROR_INJECTED set.
void InjectFiberError(Fiber* fiber, int32_t error_code);
// The reference the scheduler kept for a fiber parked in wait-io (passes to
// the caller), or 0 when none was taken.
Value TakeParkedReference(Fiber* fiber);

// ---- Unwinding --------------------------------------------------------------------
// Unwinds the running fiber: drops value-stack entries until the depth is
// at most stack_depth (stored as the fiber's saved depth); releases and
// clears the live locals and the function value of every frame from the
// top down to index frame_count, which becomes the frame count; releases
// the pending values of the try handlers from the top down to above
// handler_index, which becomes the top handler. Nothing without a fiber.
void UnwindFiberTo(int32_t frame_count, uint32_t stack_depth, int32_t handler_index);
// UnwindCurrentFiber, UnwindFiberTo(0, 0, -1): core/layer_services.h.

}  // namespace kestro
