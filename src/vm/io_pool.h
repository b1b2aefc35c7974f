// The I/O worker pool: up to 16 threads that run the blocking halves of
// asynchronous built-ins and compiled numeric kernels. A job is a work
// function (run on a worker, leaving a 64-bit result word) and a completion
// function (run later on the VM thread, turning the word into the waiting
// fiber's value). Finished jobs come back through a 256-entry completion
// ring whose wake pipe ends the VM thread's poll. A full 256-entry job ring
// or a stopped pool runs the job at once on the VM thread.
//
// The job lock and the completion lock are never held together. Workers
// never touch values, fibers or the heap; they start with the handled
// signals blocked, so that signals reach the VM thread.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

inline constexpr uint32_t IO_JOB_RING = 256;
inline constexpr uint32_t MAX_IO_WORKERS = 16;

using IoWorkFn = void (*)(void* arg, uint64_t* result);
using IoCompleteFn = Value (*)(uint64_t result);

// The default worker count for a machine with that many online processors
// (below 1 counts as 1): half of them, at least 4, at most 16.
uint32_t DefaultIoWorkerCount(long online_cpus);

// Starts the pool (nothing when it runs): `workers` threads, or the
// default for this machine when below 1; at most 16. With no thread
// started the pool stays stopped and every job runs inline.
void StartIoPool(int workers);
// Asks the workers to end once every queued job is done, delivering the
// completions meanwhile, joins them and closes the wake pipe.
void StopIoPool();
// Records the worker count the pool starts with at the first submitted job
// (so a program without background work makes no threads); StopIoPool
// forgets it.
void ArmIoPool(int workers);

// Queues a job for a worker, or runs it inline (the first time with a
// warning) and delivers its result at once. The caller has raised the
// pending counter; delivery lowers it.
void SubmitIoJob(IoWorkFn work, IoCompleteFn complete, void* arg, uint32_t fiber_id);
// Delivers the finished jobs on the VM thread; the count delivered.
uint32_t DrainIoCompletions();

int IoPoolWakeFd();
uint32_t IoPoolInFlight();
uint64_t IoPoolInlineCount();
uint32_t IoPoolWorkerCount();
bool IoPoolRunning();

// Background kernels: the kernel runs on (data, integer arguments) and the
// callback on (callback argument, result), or the event is signalled with
// the result. A compiled leaf kernel with typed parameters matching the
// data runs on a worker, the data frozen for the job's lifetime so that
// script code cannot change it meanwhile; any other kernel runs at once on
// the calling fiber. At most five integer arguments are used.
void ProcessCallbackAsync(Value kernel, Value data, const int64_t* args, int argc, Value callback_arg, Value callback);
void ProcessEventAsync(Value kernel, Value data, const int64_t* args, int argc, int event);
void ProcessIndexedCallbackAsync(Value kernel, int64_t index, const int64_t* args, int argc, Value callback);
void ProcessIndexedEventAsync(Value kernel, int64_t index, const int64_t* args, int argc, int event);

// Freezes a heap value while it is pinned, counting nested pins; the last
// unpin restores the flag it found (a value frozen before stays frozen).
// False when the pin table (1024 values) is full. Immediates need no pin.
bool PinData(Value data);
void UnpinData(Value data);

}  // namespace kestro
