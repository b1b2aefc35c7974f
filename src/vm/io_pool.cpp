// The worker pool: its threads, job and completion rings, inline fallback,
// completion delivery, and the background-kernel jobs built on it.
#include "vm/io_pool.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/alloc.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/log.h"
#include "core/value_stack.h"
#include "platform/wake_pipe.h"
#include "vm/call.h"
#include "vm/events.h"
#include "vm/fiber_registry.h"
#include "vm/host_calls.h"
#include "vm/io.h"
#include "vm/scheduler.h"
#include "vm/signals.h"

namespace kestro {
namespace {

// Runs blocking work and native kernels on worker threads and brings the results back to the VM
// thread. SubmitIoJob puts a job in one ring, IoWorkerMain runs it, puts the raw result in a
// second ring and pokes a pipe, and DrainIoCompletions empties that ring on the VM thread. When no
// worker can take a job, SubmitIoJob does both halves itself before it returns. Kernel calls
// travel the same way as KernelJob records with their data frozen, or run on the interpreter when
// they do not qualify. Whoever submits a job must raise the pending counter first, because its
// delivery lowers it by one.
struct IoJob {
  IoWorkFn work;
  IoCompleteFn complete;
  void* arg;
  uint32_t fiber_id;
};

// The result stays a raw 64-bit word here, so a worker never has to build a script value; the
// completion function does that later on the VM thread.
struct CompletionEntry {
  IoCompleteFn complete;
  uint64_t result;
  uint32_t fiber_id;
};

// Head equals tail both when the ring is empty and when it is full, so the count tells the two
// apart. It is atomic so that DeliverCompletions can test for an empty ring without the lock.
// Workers never touch the in-flight and inline counters, which is why completion_lock does not
// cover them.
struct CompletionQueue {
  CompletionEntry entries[IO_JOB_RING];
  uint32_t head;
  uint32_t tail;
  std::atomic<uint32_t> count;
  uint32_t in_flight;
  uint64_t run_inline;
  int wake[2];  // read end, write end
};

// The job ring is guarded by job_lock and the completion ring by completion_lock. No function
// holds both at once, so there is no lock order to keep.
struct IoPool {
  uint32_t workers;
  std::atomic<uint32_t> stop;
  // Keeps the number of threads created after the running count has gone back to 0.
  uint32_t workers_started;
  IoJob jobs[IO_JOB_RING];
  uint32_t job_count;
  uint32_t job_tail;
  uint32_t job_head;
  pthread_mutex_t job_lock;
  pthread_cond_t job_signal;
  pthread_mutex_t completion_lock;
  pthread_cond_t completion_signal;
  pthread_t threads[MAX_IO_WORKERS];
  // Raised by the creating thread and lowered by a worker on its way out; StopIoPool waits for it
  // to reach 0.
  std::atomic<uint32_t> alive;
  std::atomic<uint32_t> running;  // workers that have begun their loop
  // Threads were made but none ever ran (some emulators never schedule
  // them): they were detached, the locks stay alive for them, and the
  // process runs all work on the VM thread from then on.
  bool stranded;
  // Set by ArmIoPool: the worker count the first job starts the pool with.
  bool armed;
  // A value below 1 asks for the default count, worked out from the online processors.
  int armed_workers;
};

IoPool g_pool;
CompletionQueue g_completions = {{}, 0, 0, {0}, 0, 0, {-1, -1}};

// Stops at 0, because ResetIoSlots can zero the counter while jobs are still out; an unsigned wrap
// would keep the scheduler running forever.
void LowerPending() {
  uint32_t* pending = GetPendingAsyncCounter();
  if (*pending > 0) (*pending)--;
}

void* IoWorkerMain(void*) {
  // StartIoPool takes a nonzero count as proof that the platform really schedules these threads.
  g_pool.running.fetch_add(1);
  for (;;) {
    pthread_mutex_lock(&g_pool.job_lock);
    while (g_pool.job_count == 0 && !g_pool.stop.load()) pthread_cond_wait(&g_pool.job_signal, &g_pool.job_lock);
    // An empty ring gets past the wait only once stop is set. With stop set and jobs still queued
    // the worker goes on taking them, so stopping drains the ring first.
    if (g_pool.job_count == 0) {
      pthread_mutex_unlock(&g_pool.job_lock);
      break;
    }
    // The job is copied out under the lock and run without it, so other workers can take jobs and
    // the VM thread can queue more meanwhile.
    IoJob job = g_pool.jobs[g_pool.job_head];
    g_pool.job_head = (g_pool.job_head + 1) % IO_JOB_RING;
    g_pool.job_count--;
    pthread_mutex_unlock(&g_pool.job_lock);

    uint64_t result = 0;
    job.work(job.arg, &result);

    // A full ring waits for the VM thread, which keeps draining while the
    // pool stops: no finished job is dropped.
    pthread_mutex_lock(&g_pool.completion_lock);
    while (g_completions.count.load() == IO_JOB_RING)
      pthread_cond_wait(&g_pool.completion_signal, &g_pool.completion_lock);
    g_completions.entries[g_completions.tail] = CompletionEntry{job.complete, result, job.fiber_id};
    g_completions.tail = (g_completions.tail + 1) % IO_JOB_RING;
    g_completions.count.fetch_add(1);
    pthread_mutex_unlock(&g_pool.completion_lock);
    // The poke comes after the entry is in the ring, so a VM thread woken by it finds the result
    // there.
    PokeWakePipe(g_completions.wake[1]);
  }
  // Lowered before the last poke, so that StopIoPool, woken by the poke, already sees the smaller
  // count.
  g_pool.alive.fetch_sub(1);
  PokeWakePipe(g_completions.wake[1]);
  return nullptr;
}

// A missing completion function, or one that gives 0, turns into nil, so the fiber is always
// handed a real value.
Value RunCompletion(IoCompleteFn complete, uint64_t result) {
  Value value = complete ? complete(result) : 0;
  return value ? value : NilValue();
}

// Delivers every entry in the completion ring.
uint32_t DeliverCompletions() {
  if (g_completions.count.load() == 0) return 0;
  // The pipe is emptied before the ring. A result added during the loop then costs at most one
  // needless wake, while draining afterwards could swallow the poke for an entry not yet seen.
  DrainWakePipe(g_completions.wake[0]);
  uint32_t delivered = 0;
  pthread_mutex_lock(&g_pool.completion_lock);
  while (g_completions.count.load() > 0) {
    CompletionEntry entry = g_completions.entries[g_completions.head];
    g_completions.head = (g_completions.head + 1) % IO_JOB_RING;
    g_completions.count.fetch_sub(1);
    pthread_cond_signal(&g_pool.completion_signal);
    // Completion code runs without the lock, so workers can store results meanwhile. The count is
    // read again on each round, so entries added during the loop are delivered too.
    pthread_mutex_unlock(&g_pool.completion_lock);
    DeliverAsyncResult(entry.fiber_id, RunCompletion(entry.complete, entry.result), 0);
    LowerPending();
    if (g_completions.in_flight > 0) g_completions.in_flight--;
    delivered++;
    pthread_mutex_lock(&g_pool.completion_lock);
  }
  pthread_mutex_unlock(&g_pool.completion_lock);
  return delivered;
}

// Allowed only when no thread can still use the locks or the pipe: after the joins in StopIoPool,
// or when not one thread could be created.
void DestroySync() {
  pthread_mutex_destroy(&g_pool.job_lock);
  pthread_cond_destroy(&g_pool.job_signal);
  pthread_mutex_destroy(&g_pool.completion_lock);
  pthread_cond_destroy(&g_pool.completion_signal);
  CloseWakePipeFds(g_completions.wake);
}

// ---- Background kernels ------------------------------------------------------

// Data pinned by running kernels (and by built-ins that run script code over
// it): frozen while any holder pins it, and unfrozen again by the last one
// when it was not frozen before.
struct Pin {
  // The pin holds no reference, so the holder must keep the object alive until it unpins. A kernel
  // job takes its own reference for this.
  HeapObject* object;
  uint32_t count;
  bool froze;
};
// Limits distinct objects, not holders: pinning an object again only raises its count.
constexpr uint32_t kMaxPins = 1024;
Pin g_pins[kMaxPins];
uint32_t g_pin_count = 0;

}  // namespace

// False means the table is full and the object was neither pinned nor frozen. A value that is not
// on the heap needs no pin and counts as success.
bool PinData(Value data) {
  if (!IsHeapValue(data)) return true;
  HeapObject* o = AsObject(data);
  for (uint32_t k = 0; k < g_pin_count; k++) {
    if (g_pins[k].object == o) {
      g_pins[k].count++;
      return true;
    }
  }
  if (g_pin_count == kMaxPins) return false;
  // Two jobs on an unfrozen array: the first pin records that it froze the array, the second makes
  // the count 2, and the unpins take it to 1 and then 0, where the flag is cleared. An array
  // frozen beforehand keeps its flag.
  g_pins[g_pin_count++] = Pin{o, 1, !(o->flags & HEAP_FROZEN)};
  o->flags |= HEAP_FROZEN;
  return true;
}

void UnpinData(Value data) {
  if (!IsHeapValue(data)) return;
  HeapObject* o = AsObject(data);
  for (uint32_t k = 0; k < g_pin_count; k++) {
    if (g_pins[k].object != o) continue;
    if (--g_pins[k].count == 0) {
      if (g_pins[k].froze) o->flags &= ~HEAP_FROZEN;
      // The last entry fills the gap, so table order is not kept; lookups scan by object and do
      // not depend on it.
      g_pins[k] = g_pins[--g_pin_count];
    }
    return;
  }
}

namespace {

// Lives from SubmitKernel to KernelComplete and owns a reference to each value it keeps beyond the
// plain data word. It is allocated zeroed, so argument words the kernel does not take are passed
// as 0.
struct KernelJob {
  void* body;
  Value data;       // the first argument word (the data value, or none)
  Value data_held;  // the reference the job holds (0 for the indexed forms)
  int64_t args[5];
  uint32_t float_result;
  uint32_t result_type;  // TYPE_INT, TYPE_FLOAT, TYPE_CHAR or TYPE_BOOL
  uint32_t error_code;
  uint32_t raised;
  // The float_result flag decides which member the kernel call writes; characters and booleans
  // come back through the integer one.
  union {
    double f;
    int64_t i;
  } result;
  int64_t index;
  uint8_t indexed;
  Value callback;
  Value callback_arg;
  int32_t event;    // -1 for the callback forms
};

using IntBody = int64_t (*)(uint64_t, int64_t, int64_t, int64_t, int64_t, int64_t, uint64_t, uint64_t);
using FloatBody = double (*)(uint64_t, int64_t, int64_t, int64_t, int64_t, int64_t, uint64_t, uint64_t);

// Whether a parameter mask travels in an integer register.
inline bool IntClassParam(uint32_t mask) {
  mask &= ~TYPE_NULLABLE;
  return mask == TYPE_INT || mask == TYPE_CHAR || mask == TYPE_BOOL;
}

// Whether the kernel may run on a worker over this first argument and argc
// integers: exactly argc + 1 parameters, the integers' all int-class, so
// that the body reads no register the call leaves unset.
bool WorkerEligible(Value kernel, Value data, bool indexed, int argc, uint32_t* result_type) {
  if (!IsFunction(kernel)) return false;
  const FunctionObject* f = FunctionOf(kernel);
  if (!f->native_body) return false;
  if (!(f->flags & FN_JIT_LEAF) || !(f->flags & FN_TYPED_PARAMS) || f->param_count < 1) return false;
  // With argc 2 the kernel must have exactly 3 parameters, and the loop below checks numbers 1 and
  // 2. The limit of 5 matches the argument words in a KernelJob.
  if (argc < 0 || argc > 5 || f->param_count != argc + 1) return false;
  for (int k = 1; k <= argc; k++)
    if (!IntClassParam(f->param_types[k])) return false;
  const uint32_t first = f->param_types[0] & ~TYPE_NULLABLE;
  if (indexed) {
    if (first != TYPE_INT) return false;
  } else {
    if (!IsHeapValue(data) || AsObject(data)->type != first) return false;
    // The type word does not settle how the items are held, so an int or float array must also
    // carry the matching item flag; otherwise the kernel runs on the interpreter.
    if (first == (TYPE_ARRAY | TYPE_INT) && !(AsObject(data)->flags & HEAP_INT_ITEMS)) return false;
    if (first == (TYPE_ARRAY | TYPE_FLOAT) && !(AsObject(data)->flags & HEAP_FLOAT_ITEMS)) return false;
  }
  const uint32_t ret = f->return_type & ~TYPE_NULLABLE;
  // These are the four types KernelResultValue can turn back into a value.
  if (ret != TYPE_CHAR && ret != TYPE_FLOAT && ret != TYPE_INT && ret != TYPE_BOOL) return false;
  *result_type = ret;
  return true;
}

// May run on a worker, so an error is captured into the job instead of being raised on a fiber.
// The result word is the job's own address, which KernelComplete casts back.
void KernelWork(void* arg, uint64_t* result) {
  KernelJob* job = static_cast<KernelJob*>(arg);
  const uint64_t first = job->indexed ? static_cast<uint64_t>(job->index) : job->data;
  const int64_t* a = job->args;
  BeginErrorCapture();
  if (job->float_result) {
    job->result.f = reinterpret_cast<FloatBody>(job->body)(first, a[0], a[1], a[2], a[3], a[4], 0, 0);
  } else {
    job->result.i = reinterpret_cast<IntBody>(job->body)(first, a[0], a[1], a[2], a[3], a[4], 0, 0);
  }
  int32_t code = 0;
  job->raised = EndErrorCaptureRaised(&code) ? 1 : 0;
  job->error_code = static_cast<uint32_t>(code);
  *result = reinterpret_cast<uint64_t>(job);
}

// A kernel that raised gives nil, so its event or callback still fires on this path.
Value KernelResultValue(const KernelJob* job) {
  if (job->raised) return NilValue();
  switch (job->result_type) {
    case TYPE_FLOAT: return MakeFloat(job->result.f);
    case TYPE_CHAR: return MakeChar(static_cast<uint32_t>(job->result.i));
    case TYPE_BOOL: return MakeBool(job->result.i != 0);
    default: return MakeInt(job->result.i);
  }
}

void FreeKernelJob(KernelJob* job) {
  // Unpinning writes to the object's flags, so it has to come before the release that may free the
  // object.
  UnpinData(job->data_held);
  ReleaseValue(job->data_held);
  ReleaseValue(job->callback_arg);
  ReleaseValue(job->callback);
  std::free(job);
}

Value KernelComplete(uint64_t word) {
  KernelJob* job = reinterpret_cast<KernelJob*>(word);
  Value value = KernelResultValue(job);
  // Tested before the indexed flag, because an indexed event job has both set.
  if (job->event >= 0) {
    SignalEvent(static_cast<uint32_t>(job->event), value);
    ReleaseValue(value);
  } else if (job->indexed) {
    Value index = MakeInt(job->index);
    SpawnHandlerFiber(job->callback, index, value);
    ReleaseValue(index);
  } else {
    SpawnHandlerFiber(job->callback, job->callback_arg, value);
  }
  FreeKernelJob(job);
  // Kernel jobs are submitted without a fiber, so nobody waits for this value.
  return NilValue();
}

// Queues a kernel job when the kernel qualifies; false to run it now.
bool SubmitKernel(Value kernel, Value data, bool indexed, int64_t index, const int64_t* args, int argc,
                  Value callback_arg, Value callback, int32_t event) {
  uint32_t result_type = TYPE_INT;
  if (!WorkerEligible(kernel, data, indexed, argc, &result_type)) return false;
  KernelJob* job = static_cast<KernelJob*>(AllocZeroed(sizeof(KernelJob)));
  if (!job) return false;
  // Pinned before any reference is taken, so a failure here has only the job's memory to undo and
  // the caller can still use the interpreter.
  if (!indexed && !PinData(data)) {
    std::free(job);
    return false;
  }
  job->body = FunctionOf(kernel)->native_body;
  job->indexed = indexed ? 1 : 0;
  job->index = index;
  if (!indexed) {
    job->data = data;
    RetainValue(data);
    job->data_held = data;
  }
  for (int k = 0; k < argc && k < 5; k++) job->args[k] = args[k];
  job->float_result = result_type == TYPE_FLOAT ? 1 : 0;
  job->result_type = result_type;
  job->event = event;
  // The job may outlive the caller's own references, so it takes its own; FreeKernelJob drops
  // them.
  RetainValue(callback);
  job->callback = callback;
  RetainValue(callback_arg);
  job->callback_arg = callback_arg;
  (*GetPendingAsyncCounter())++;
  // If no worker takes the job, it is run, completed and freed inside this call, so it must not be
  // touched afterwards.
  SubmitIoJob(KernelWork, KernelComplete, job, IO_NO_FIBER);
  return true;
}

bool FiberRaised() { return g_current_fiber && (g_current_fiber->flags & EXCEPTION_PENDING); }

// The kernel called on the interpreter with (first, integer arguments):
// its result, or 0 after an exception.
Value CallOnInterpreter(Value kernel, Value first, const int64_t* args, int argc) {
  // Clamped to 0 through 5 because argv has six places, one of them for the first argument: an
  // argc of 7 passes five integers.
  if (argc > 5) argc = 5;
  if (argc < 0) argc = 0;
  Value argv[6];
  argv[0] = first;
  for (int k = 0; k < argc; k++) argv[k + 1] = MakeInt(args[k]);
  Value result;
  if (IsFunction(kernel)) {
    result = CallFunctionFast(kernel, argv, argc + 1);
  } else {
    for (int k = 0; k <= argc; k++) StackPush(argv[k]);
    StackPush(kernel);
    result = CallNested(argc + 1);
  }
  // Starts at 1 because the first argument belongs to the caller.
  for (int k = 1; k <= argc; k++) ReleaseValue(argv[k]);
  if (FiberRaised()) {
    ReleaseValue(result);
    // 0 stands for a raised exception, which callers can tell from a kernel that returned nil.
    return 0;
  }
  return result;
}

// Runs the callback to its end in a nested call, where KernelComplete would spawn a fiber for it.
// The callback's own result is dropped.
void CallCallbackNow(Value callback, Value first, Value result) {
  StackPush(first);
  StackPush(result);
  StackPush(callback);
  ReleaseValue(CallNested(2));
}

}  // namespace

// Half the processors but at least 4, then capped: 16 processors give 8, 2 give 4, and the -1 of a
// failed query counts as one processor and also gives 4.
uint32_t DefaultIoWorkerCount(long online_cpus) {
  if (online_cpus < 1) online_cpus = 1;
  if (online_cpus > 1024) online_cpus = 1024;
  long n = online_cpus / 2;
  if (n < 4) n = 4;
  if (n > static_cast<long>(MAX_IO_WORKERS)) n = MAX_IO_WORKERS;
  return static_cast<uint32_t>(n);
}

void StartIoPool(int workers) {
  if (g_pool.workers > 0 || g_pool.stranded) return;
  uint32_t n = workers < 1 ? DefaultIoWorkerCount(sysconf(_SC_NPROCESSORS_ONLN)) : static_cast<uint32_t>(workers);
  if (n > MAX_IO_WORKERS) n = MAX_IO_WORKERS;
  pthread_mutex_init(&g_pool.job_lock, nullptr);
  pthread_cond_init(&g_pool.job_signal, nullptr);
  pthread_mutex_init(&g_pool.completion_lock, nullptr);
  pthread_cond_init(&g_pool.completion_signal, nullptr);
  OpenWakePipeFds(g_completions.wake);
  g_pool.stop.store(0);
  g_pool.job_count = g_pool.job_head = g_pool.job_tail = 0;
  g_completions.head = g_completions.tail = 0;
  g_completions.count.store(0);
  // Workers inherit a mask with the handled signals blocked.
  sigset_t handled, previous;
  HandledSignalSet(&handled);
  pthread_sigmask(SIG_BLOCK, &handled, &previous);
  uint32_t started = 0;
  for (; started < n; started++) {
    // Counted before the thread exists, so a worker that exits quickly cannot take the count below
    // 0; a failed creation takes it back. Threads made before a failure are kept as a smaller
    // pool.
    g_pool.alive.fetch_add(1);
    if (pthread_create(&g_pool.threads[started], nullptr, IoWorkerMain, nullptr) != 0) {
      g_pool.alive.fetch_sub(1);
      break;
    }
  }
  // The VM thread gets its own mask back, so handled signals sent to the process are not taken by
  // a worker.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  g_pool.workers = started;
  g_pool.workers_started = started;
  if (started == 0) {
    DestroySync();
    return;
  }
  // Workers normally begin within microseconds; a platform that never runs
  // them would leave every job queued and the pool's stop waiting forever.
  for (int waited = 0; g_pool.running.load() == 0 && waited < 500; waited++) usleep(1000);
  // The wait above lasts about half a second at most, 500 sleeps of 1 ms, and ends as soon as one
  // worker reports in.
  if (g_pool.running.load() == 0) {
    pthread_mutex_lock(&g_pool.job_lock);
    g_pool.stop.store(1);
    pthread_cond_broadcast(&g_pool.job_signal);
    pthread_mutex_unlock(&g_pool.job_lock);
    // Nobody will join these threads. One that wakes late finds stop set and the ring empty, and
    // leaves.
    for (uint32_t k = 0; k < started; k++) pthread_detach(g_pool.threads[k]);
    g_pool.workers = 0;
    g_pool.stranded = true;
    LogWarning("I/O worker threads did not start; background work runs on the VM thread.\n");
  }
}

void StopIoPool() {
  // Cleared even when no pool is running, so a later job runs inline instead of starting threads.
  g_pool.armed = false;
  if (g_pool.workers == 0) return;
  pthread_mutex_lock(&g_pool.job_lock);
  // Set under the lock, so a worker between testing the flag and going to sleep cannot miss the
  // broadcast.
  g_pool.stop.store(1);
  pthread_cond_broadcast(&g_pool.job_signal);
  pthread_mutex_unlock(&g_pool.job_lock);
  pthread_mutex_lock(&g_pool.completion_lock);
  pthread_cond_broadcast(&g_pool.completion_signal);
  pthread_mutex_unlock(&g_pool.completion_lock);
  // The workers finish every queued job; their results are delivered as
  // they come, so a full completion ring never holds one back.
  while (g_pool.alive.load() > 0) {
    DrainWakePipe(g_completions.wake[0]);
    DeliverCompletions();
    // Capped at 10 ms, so the alive count is looked at again even without a poke.
    pollfd p{g_completions.wake[0], POLLIN, 0};
    poll(&p, 1, 10);
  }
  for (uint32_t k = 0; k < g_pool.workers; k++) pthread_join(g_pool.threads[k], nullptr);
  // A worker may have stored a result after the loop's last delivery; once all are joined no more
  // can arrive.
  DeliverCompletions();
  g_pool.workers = 0;
  DestroySync();
}

// Creates no thread yet; the first submitted job does, so a program without background work never
// pays for a pool.
void ArmIoPool(int workers) {
  g_pool.armed = true;
  g_pool.armed_workers = workers;
}

void SubmitIoJob(IoWorkFn work, IoCompleteFn complete, void* arg, uint32_t fiber_id) {
  if (g_pool.workers == 0 && g_pool.armed) {
    // Disarmed before the start, so a start that fails is not tried again for every later job.
    g_pool.armed = false;
    StartIoPool(g_pool.armed_workers);
  }
  if (g_pool.workers > 0) {
    pthread_mutex_lock(&g_pool.job_lock);
    // A full ring is not waited for. The workers may themselves be waiting for room in the
    // completion ring, which only the VM thread empties, so blocking here could stop both sides.
    if (g_pool.job_count < IO_JOB_RING) {
      g_pool.jobs[g_pool.job_tail] = IoJob{work, complete, arg, fiber_id};
      g_pool.job_tail = (g_pool.job_tail + 1) % IO_JOB_RING;
      g_pool.job_count++;
      g_completions.in_flight++;
      pthread_cond_signal(&g_pool.job_signal);
      pthread_mutex_unlock(&g_pool.job_lock);
      return;
    }
    pthread_mutex_unlock(&g_pool.job_lock);
  }
  // Only the first job run on the VM thread logs the warning; later ones are just counted.
  if (g_completions.run_inline++ == 0)
    LogWarning("I/O pool saturated (%d queued): running work on the VM thread. Raise --io-threads or reduce "
               "concurrent async operations.\n",
               static_cast<int>(IO_JOB_RING));
  uint64_t result = reinterpret_cast<uint64_t>(arg);
  if (work) work(arg, &result);
  DeliverAsyncResult(fiber_id, RunCompletion(complete, result), 0);
  LowerPending();
}

uint32_t DrainIoCompletions() {
  // Without workers the completion lock may not be initialized, so the ring is left alone.
  if (g_pool.workers == 0) return 0;
  return DeliverCompletions();
}

int IoPoolWakeFd() { return g_pool.workers > 0 ? g_completions.wake[0] : -1; }
uint32_t IoPoolInFlight() { return g_completions.in_flight; }
uint64_t IoPoolInlineCount() { return g_completions.run_inline; }
uint32_t IoPoolWorkerCount() { return g_pool.workers_started; }
bool IoPoolRunning() { return g_pool.workers > 0; }

// On a worker the callback runs later in its own fiber; otherwise kernel and callback both finish
// before this returns. If the kernel raises on the interpreter, the callback is skipped and the
// exception stays pending.
void ProcessCallbackAsync(Value kernel, Value data, const int64_t* args, int argc, Value callback_arg, Value callback) {
  if (SubmitKernel(kernel, data, false, 0, args, argc, callback_arg, callback, -1)) return;
  Value result = CallOnInterpreter(kernel, data, args, argc);
  if (!result) return;
  CallCallbackNow(callback, callback_arg, result);
  ReleaseValue(result);
}

void ProcessEventAsync(Value kernel, Value data, const int64_t* args, int argc, int event) {
  // The mask keeps the event within 0 to 255, so it can never be the -1 that marks the callback
  // forms: 259 becomes 3 and -1 becomes 255.
  if (SubmitKernel(kernel, data, false, 0, args, argc, 0, 0, event & 255)) return;
  Value result = CallOnInterpreter(kernel, data, args, argc);
  if (!result) return;  // the kernel raised: no event, the exception stays pending
  SignalEvent(static_cast<uint32_t>(event & 255), result);
  ReleaseValue(result);
}

// The index takes the place of the data value, so nothing is pinned. The callback receives the
// index with the result and can tell which call finished.
void ProcessIndexedCallbackAsync(Value kernel, int64_t index, const int64_t* args, int argc, Value callback) {
  if (SubmitKernel(kernel, 0, true, index, args, argc, 0, callback, -1)) return;
  Value first = MakeInt(index);
  Value result = CallOnInterpreter(kernel, first, args, argc);
  if (result) {
    CallCallbackNow(callback, first, result);
    ReleaseValue(result);
  }
  ReleaseValue(first);
}

// The event carries only the result, not the index.
void ProcessIndexedEventAsync(Value kernel, int64_t index, const int64_t* args, int argc, int event) {
  if (SubmitKernel(kernel, 0, true, index, args, argc, 0, 0, event & 255)) return;
  Value first = MakeInt(index);
  Value result = CallOnInterpreter(kernel, first, args, argc);
  if (result) SignalEvent(static_cast<uint32_t>(event & 255), result);
  ReleaseValue(result);
  ReleaseValue(first);
}

}  // namespace kestro
