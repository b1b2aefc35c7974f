// Asynchronous entries on the worker pool: the job wrapper that carries the
// fiber id and start number, the delivery that pairs a completion with the
// await that claimed it, and the await of an entry's nil.
#include "vm/async_jobs.h"

#include <cstdlib>

#include "core/alloc.h"
#include "core/layer_services.h"
#include "core/value_stack.h"
#include "vm/fiber_registry.h"
#include "vm/io.h"
#include "vm/scheduler.h"

namespace kestro {

namespace {

struct AsyncJob {
  IoWorkFn work;
  IoCompleteFn complete;
  void* arg;
  uint64_t result;
  uint32_t fiber_id;
  uint32_t sequence;
};

void AsyncJobWork(void* arg, uint64_t* result) {
  AsyncJob* job = static_cast<AsyncJob*>(arg);
  job->result = reinterpret_cast<uint64_t>(job->arg);
  if (job->work) job->work(job->arg, &job->result);
  *result = reinterpret_cast<uint64_t>(job);
}

// Hands the job's value to its fiber: to the await that waits for it, or
// kept for an await still to come; otherwise dropped.
void Deliver(uint32_t fiber_id, uint32_t sequence, Value value, const uint8_t* status) {
  Value fiber_value = fiber_id == IO_NO_FIBER ? 0 : FiberById(fiber_id);
  Fiber* f = IsFiber(fiber_value) ? FiberOf(fiber_value) : nullptr;
  if (!f) {
    ReleaseValue(fiber_value);
    ReleaseValue(value);
    return;
  }
  if (f->async_wanted == sequence && f->state == FIBER_WAIT_IO) {
    if (status) f->async_status = *status;
    f->async_wanted = 0;
    ReleaseValue(f->resume_value);
    f->resume_value = value;
    // The scheduler's parked reference is handed over once it is queued.
    Value parked = TakeParkedReference(f);
    if (!EnqueueFiber(fiber_value)) {
      f->parked = parked;
      DeferFiberWake(fiber_id, true);
      parked = 0;
    }
    ReleaseValue(parked);
  } else if (f->async_open == sequence && f->async_wanted == 0) {
    if (status) f->async_status = *status;
    ReleaseValue(f->async_early);
    f->async_early = value;
  } else {
    ReleaseValue(value);
  }
  ReleaseValue(fiber_value);
}

Value AsyncJobComplete(uint64_t word) {
  AsyncJob* job = reinterpret_cast<AsyncJob*>(word);
  Value value = job->complete ? job->complete(job->result) : 0;
  if (!value) value = NilValue();
  const uint32_t fiber_id = job->fiber_id;
  const uint32_t sequence = job->sequence;
  std::free(job);
  Deliver(fiber_id, sequence, value, nullptr);
  // The pool delivers nothing more (the job has no fiber of its own).
  return 0;
}

}  // namespace

Value StartAsyncJob(IoWorkFn work, IoCompleteFn complete, void* arg) {
  AsyncJob* job = static_cast<AsyncJob*>(AllocZeroed(sizeof(AsyncJob)));
  if (!job) {
    // The entry's own job is handed back to its completion to be freed.
    uint64_t word = reinterpret_cast<uint64_t>(arg);
    ReleaseValue(complete ? complete(word) : 0);
    return NilValue();
  }
  job->work = work;
  job->complete = complete;
  job->arg = arg;
  Fiber* f = g_current_fiber;
  job->fiber_id = f ? f->id : IO_NO_FIBER;
  job->sequence = OpenAsyncOperation();
  (*GetPendingAsyncCounter())++;
  SubmitIoJob(AsyncJobWork, AsyncJobComplete, job, IO_NO_FIBER);
  return NilValue();
}

uint32_t OpenAsyncOperation() {
  Fiber* f = g_current_fiber;
  if (!f) return 0;
  if (++f->async_sequence == 0) f->async_sequence = 1;
  // A newer call supersedes an unclaimed older one and what it left.
  f->async_open = f->async_sequence;
  ReleaseValue(f->async_early);
  f->async_early = 0;
  return f->async_open;
}

void DeliverAsyncOperation(uint32_t fiber_id, uint32_t sequence, Value value, uint8_t status) {
  Deliver(fiber_id, sequence, value, &status);
}

bool AwaitAsyncJob(Fiber* fiber) {
  if (!fiber || !fiber->async_open) return false;
  const uint32_t sequence = fiber->async_open;
  fiber->async_open = 0;
  StackDrop();
  if (Value early = fiber->async_early) {
    fiber->async_early = 0;
    StackPushOwned(early);
    return true;
  }
  fiber->async_wanted = sequence;
  ReleaseValue(fiber->resume_value);
  fiber->resume_value = 0;
  fiber->state = FIBER_WAIT_IO;
  fiber->flags |= LEAVE;
  return true;
}

}  // namespace kestro
