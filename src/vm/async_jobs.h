// Asynchronous built-in entries (File, Os, Ffi): an entry starts a job for
// the running fiber and returns nil; `await` of that nil parks the fiber
// until the job's completion value arrives, which becomes the await's
// result. Each job carries the sequence number of its start on the fiber:
// an await claims the fiber's latest job, so a call that is never awaited
// cannot hand its value to a later await (its value is dropped), and a job
// that finishes before the await (run inline, or delivered at a slice
// boundary) is kept until the await takes it. VM thread only, except the
// work functions, which run on a worker.
#pragma once

#include <cstdint>

#include "core/fiber.h"
#include "core/value.h"
#include "vm/io_pool.h"

namespace kestro {

// Starts the job: `work` on a worker (or inline when the pool cannot take
// it), then `complete` on the VM thread with the word work left; its value
// goes to the awaiting fiber. The job (`arg`) belongs to the two functions
// (complete frees it). Without a running fiber the job still runs and its
// value is dropped. Returns nil, the entry's result.
Value StartAsyncJob(IoWorkFn work, IoCompleteFn complete, void* arg);

// Opens an operation of the running fiber that an await may claim (the
// I/O slots of the Stream entries use it): its sequence number, 0 without
// a running fiber. A newer operation supersedes an unclaimed older one.
uint32_t OpenAsyncOperation();
// Hands an operation's value (its reference passes) and status to the
// await that claimed it, or keeps it for the await still to come; a
// superseded or unclaimed-and-superseded operation's value is dropped and
// its fiber left as it is.
void DeliverAsyncOperation(uint32_t fiber_id, uint32_t sequence, Value value, uint8_t status);

// The AWAIT of a nil that an asynchronous entry left: true when the fiber
// has an unclaimed job, with the nil consumed and either the job's value
// pushed (it had finished) or the fiber parked in wait-io (LEAVE set; the
// value is pushed when it resumes). False leaves everything to the plain
// await of nil.
bool AwaitAsyncJob(Fiber* fiber);

}  // namespace kestro
