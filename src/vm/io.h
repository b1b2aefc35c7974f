// Event-driven I/O: 512 slots, each an asynchronous read, line read, write
// or wait-until-readable on a descriptor, armed by a built-in whose fiber
// then parks in wait-io. The poll step waits on every armed descriptor
// (and on the worker pool's and the signal handler's wake pipes) with
// poll(), moves at most 256 KiB per slot per step in 8 KiB pieces,
// enforces per-slot timeouts and finishes each slot by handing a value and
// a status to its fiber or to a completion callback.
//
// The pending counter counts outstanding asynchronous operations (slots in
// use, pool jobs not yet delivered, and wakes still waiting for room on the
// ready queue); the scheduler keeps running while it is not 0.
//
// VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct Fiber;

inline constexpr uint32_t MAX_IO_SLOTS = 512;
inline constexpr uint32_t IO_NO_FIBER = 0xFFFFFFFFu;

enum IoOperation : uint32_t {
  IO_OP_READ = 1,
  IO_OP_WRITE = 2,
  IO_OP_WAIT_READABLE = 3,
  IO_OP_READ_LINE = 4,
};

// Completion status, handed to the resumed fiber as its async status.
enum IoStatus : uint8_t {
  IO_STATUS_OK = 0,
  IO_STATUS_TIMED_OUT = 1,
  IO_STATUS_BAD_DESCRIPTOR = 2,
  IO_STATUS_RESET = 3,
  IO_STATUS_TOO_LARGE = 4,
  IO_STATUS_OTHER = 6,
  IO_STATUS_CANCELLED = 7,
};

struct IoSlot {
  uint8_t in_use;
  int32_t fd;
  uint32_t operation;
  uint32_t kind;
  uint32_t owner;          // fiber id, IO_NO_FIBER when none
  uint32_t generation;     // raised each time the slot is freed
  uint32_t saved_flags;
  uint8_t flags_changed;
  void* tls;
  uint32_t length;         // read: bytes wanted; 0 reads to the end of data
  uint32_t timeout;        // ms; 0 none
  uint64_t start;          // monotonic ms when armed with a timeout
  uint8_t status;
  const uint8_t* write_data;
  uint64_t write_length;
  uint64_t written;
  Value held;              // write: the string or block owning the data
  uint8_t* buffer;
  uint64_t filled;
  uint64_t capacity;
  Value completion;        // optional completion callback
  // The await claim of an asynchronous entry (vm/async_jobs.h): nonzero
  // hands the value only to the await that claimed it; 0 wakes the owner.
  uint32_t sequence;
  Value stream;            // the stream operated on, kept open while armed
};

// A wake of a fiber that found the ready queue full, retried each poll.
struct DeferredWake {
  uint32_t fiber_id;
  uint8_t drop_parked;     // the parked reference is dropped once queued
};

struct IoState {
  IoSlot slots[MAX_IO_SLOTS];
  uint32_t pending;
  uint64_t allocated[MAX_IO_SLOTS / 64];
  uint64_t armed[MAX_IO_SLOTS / 64];
  uint64_t timed[MAX_IO_SLOTS / 64];
  uint64_t reads;
  uint64_t writes;
  uint64_t bytes_read;
  uint64_t bytes_written;
  uint32_t idle_ms;
  uint32_t high_descriptors;
  DeferredWake* deferred;
  uint32_t deferred_count;
  uint32_t deferred_capacity;
};

// A zeroed state (a slot's descriptor is set when it is taken); null when it
// cannot be mapped (error pending).
IoState* NewIoState();
// Frees what the slots still hold, then the state.
void FreeIoState(IoState* state);
void SetCurrentIoState(IoState* state);
IoState* CurrentIoState();
// The pending counter of the current state (a process-wide spare without
// one), kept by SetCurrentIoState so that the scheduler reads it inline.
extern uint32_t* g_pending_async_counter __attribute__((visibility("hidden")));
inline uint32_t* GetPendingAsyncCounter() { return g_pending_async_counter; }

// Zeroes every taken slot (descriptor -1), the bitmaps, the pending counter
// and the operation counters.
void ResetIoSlots();
// The lowest free slot, owned by the fiber (IO_NO_FIBER without one);
// raises the pending counter. All in use: OutOfMemory (8) and null.
IoSlot* AllocIoSlot(Fiber* fiber);
// Frees the slot: buffer, held value and completion released, descriptor
// flags restored, generation raised, pending counter lowered.
void FreeIoSlot(IoSlot* slot);

// Arming. Each gives true when armed. A slot that is not armed afterwards
// is freed, so a failed arming never leaves the pending counter raised.
// A slot that already has a descriptor raises RuntimeError (6); a negative
// length raises InvalidArguments (3).
bool ArmReadSlot(IoSlot* slot, int32_t fd, uint32_t kind, int32_t length, int32_t timeout_ms, Value completion);
bool ArmReadLineSlot(IoSlot* slot, int32_t fd, uint32_t kind, int32_t timeout_ms, Value completion);
bool ArmWaitReadableSlot(IoSlot* slot, int32_t fd, uint32_t kind, int32_t timeout_ms, Value completion);
bool ArmWriteSlot(IoSlot* slot, int32_t fd, uint32_t kind, const uint8_t* data, uint64_t length, int32_t timeout_ms,
                  Value held);

// One poll step: 0 polls without waiting, -1 blocks (at most 50 ms), n > 0
// waits at most n ms. A caught signal ends the wait.
void PollIoOnce(int32_t timeout_ms);
// Finishes a slot with the value (its reference passes): through the
// completion callback when there is one (the fiber then gets nil), else
// to the owner.
void CompleteIoSlot(IoSlot* slot, Value value);
// Hands the value (its reference passes) and status to the parked fiber
// and queues it; a fiber that no longer exists only has the value released.
void DeliverAsyncResult(uint32_t fiber_id, Value value, uint8_t status);
// Records a wake that found the ready queue full; it is retried at every
// poll step and counts as pending meanwhile.
void DeferFiberWake(uint32_t fiber_id, bool drop_parked);
// Retries the deferred wakes; those that get queued leave the list.
void RetryDeferredWakes();

// Completes every slot armed on the stream with status 2 and nil (the
// stream is being closed); the count.
uint32_t CompleteStreamIo(const HeapObject* stream);
// Completes every slot of the fiber with status 7 and nil; the count.
uint32_t CancelFiberIo(uint32_t fiber_id);
// Frees every slot of the fiber without completing it; the count.
uint32_t FreeFiberIo(uint32_t fiber_id);

// At VM shutdown: the pending warning, every slot released, the idle time
// and, under the statistics option, the I/O statistics.
void ShutdownIo();

// The VM thread's sleep: at most one day, resumed after interruptions,
// ended early when a signal is caught; the time is added to the idle time.
void SleepMillis(double ms);

}  // namespace kestro
