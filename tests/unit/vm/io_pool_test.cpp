// The worker pool: the default worker count, inline running when the pool
// is off or full, many jobs on few workers, stopping with work queued or a
// full completion ring, signal masks of the workers, and background
// kernels on workers and on the interpreter.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/array.h"
#include "core/clock.h"
#include "vm/async_fixture.h"
#include "vm/io_pool.h"

namespace kestro::test {
namespace {

// Atomic because jobs on several workers add to it while the VM thread reads it; each test starts
// it again from 0.
std::atomic<int> g_worked{0};
std::atomic<bool> g_gate_open{true};
// A plain int is enough, since completions run on the thread that submits, polls or stops the
// pool, not on the workers.
int g_completed = 0;
// Set in SetUp before a job can run, so that CountingWork can tell an inline run from one on a
// worker.
pthread_t g_vm_thread;

// Counts itself; off the VM thread it waits for the gate first.
void CountingWork(void*, uint64_t* result) {
  // The VM thread must skip the gate: it is the thread that opens it, so an inline job waiting
  // here would never return.
  if (!pthread_equal(pthread_self(), g_vm_thread))
    while (!g_gate_open.load()) usleep(200);
  *result = static_cast<uint64_t>(g_worked.fetch_add(1) + 1);
}

// Hands the job's number on as the resume value, so the first job since SetUp gives 1.
Value CountingComplete(uint64_t result) {
  g_completed++;
  return MakeInt(static_cast<int64_t>(result));
}

void SlowWork(void*, uint64_t* result) {
  // Makes each job slow enough that a stop arrives while others are still queued.
  usleep(1000);
  g_worked.fetch_add(1);
  *result = 0;
}

// Records which handled signals the thread has blocked.
void MaskWork(void*, uint64_t* result) {
  sigset_t mask;
  // With a null new set the call changes nothing and only reads the calling thread's mask,
  // whatever the first argument says.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  uint64_t bits = 0;
  // Signal number s becomes bit s of the result, the same layout the test reads back from
  // g_mask_seen.
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
    if (sigismember(&mask, s)) bits |= uint64_t(1) << s;
  *result = bits;
}

uint64_t g_mask_seen = 0;
Value MaskComplete(uint64_t bits) {
  g_mask_seen = bits;
  g_completed++;
  return 0;
}

// Under qemu-user the threads of a dynamically linked test program never
// run, so the tests that need workers are skipped there.
#define REQUIRE_WORKER_THREADS()                                                   \
  do {                                                                             \
    if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "no threads under the emulator"; \
  } while (0)

// Gives every test zeroed counters and an open gate, and leaves no pool running afterwards. Tests
// start the pool themselves, so one that does not runs its jobs inline.
class IoPoolTest : public AsyncTest {
 protected:
  void SetUp() override {
    AsyncTest::SetUp();
    g_vm_thread = pthread_self();
    g_worked = 0;
    g_completed = 0;
    g_gate_open = true;
  }
  void TearDown() override {
    // Must come before the stop: StopIoPool finishes queued jobs, and a worker still waiting at a
    // closed gate would keep it from returning.
    g_gate_open = true;
    // Stopping delivers the remaining completions, so it happens while the base fixture is still
    // set up.
    StopIoPool();
    AsyncTest::TearDown();
  }
  // Raises the pending counter first, because an inline job is delivered before SubmitIoJob
  // returns and delivery brings the counter down again.
  void Submit(IoWorkFn work, IoCompleteFn complete, uint32_t fiber_id = IO_NO_FIBER) {
    (*GetPendingAsyncCounter())++;
    SubmitIoJob(work, complete, nullptr, fiber_id);
  }
  // Polls until `count` completions were delivered or the time is up.
  bool PollUntilCompleted(int count, double limit_ms = 20000) {
    const double end = MonotonicMillis() + limit_ms;
    while (g_completed < count && MonotonicMillis() < end) PollIoOnce(20);
    // Tests for equality, so a completion delivered twice fails as well as one that is missing.
    return g_completed == count;
  }
};

TEST_F(IoPoolTest, PoolOffRunsEveryJobInlineWithOneWarning) {
  // The inline count runs on across tests in the process, so only its growth is compared.
  const uint64_t before = IoPoolInlineCount();
  Fiber* f = Registered(Fn("waiter"));
  f->state = FIBER_WAIT_IO;
  RetainValue(keep_.back());  // the parked reference
  f->parked = keep_.back();
  // Only the first job names the fiber. CountingWork gives that job 1, which is the resume value
  // expected below, and the other four wake nobody.
  for (int k = 0; k < 5; k++) Submit(CountingWork, CountingComplete, k == 0 ? f->id : IO_NO_FIBER);
  EXPECT_EQ(g_completed, 5) << "delivered before SubmitIoJob returns";
  EXPECT_EQ(IoPoolInlineCount() - before, 5u);
  // The warning is given once per process: by this run when it was the first.
  EXPECT_EQ(LinesWith("I/O pool saturated (256 queued)"), before == 0 ? 1 : 0);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
  EXPECT_EQ(f->resume_value, MakeInt(1));
  EXPECT_TRUE(f->flags & QUEUED);
}

TEST_F(IoPoolTest, DefaultWorkerCountFollowsTheProcessors) {
  // Half the processors, rounded down and kept between 4 and 16: 9 gives 4, 10 gives 5, and 64
  // would give 32 but is cut to 16. Zero and negative counts also end at 4.
  const struct {
    long cpus;
    uint32_t workers;
  } cases[] = {{-3, 4}, {0, 4}, {1, 4}, {8, 4}, {9, 4}, {10, 5}, {20, 10}, {32, 16}, {64, 16}, {5000, 16}};
  for (const auto& c : cases) EXPECT_EQ(DefaultIoWorkerCount(c.cpus), c.workers) << c.cpus;
}

TEST_F(IoPoolTest, StartAppliesTheCountAndTheLimit) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(3);
  EXPECT_EQ(IoPoolWorkerCount(), 3u);
  EXPECT_GE(IoPoolWakeFd(), 0);
  StartIoPool(9);  // already running: nothing
  EXPECT_EQ(IoPoolWorkerCount(), 3u);
  StopIoPool();
  EXPECT_FALSE(IoPoolRunning());
  EXPECT_EQ(IoPoolWakeFd(), -1);
  // More than the limit is cut down to MAX_IO_WORKERS, not refused.
  StartIoPool(40);
  EXPECT_EQ(IoPoolWorkerCount(), MAX_IO_WORKERS);
}

TEST_F(IoPoolTest, ThreeHundredJobsOnFourWorkersAllComplete) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(4);
  ASSERT_EQ(IoPoolWorkerCount(), 4u);
  const uint64_t before = IoPoolInlineCount();
  g_gate_open = false;  // hold the workers so that the ring fills
  for (int k = 0; k < 300; k++) Submit(CountingWork, CountingComplete);
  const uint64_t inline_jobs = IoPoolInlineCount() - before;
  // The ring takes 256 jobs and each of the 4 workers can hold one more at the gate, so at least
  // 40 of the 300 run inline. If no worker took a job during the loop, the number is 44.
  EXPECT_GE(inline_jobs, 300u - 256u - 4u);
  EXPECT_LE(inline_jobs, 300u - 256u);
  // Exact despite the threads, because no job on a worker can finish while the gate is closed.
  EXPECT_EQ(IoPoolInFlight(), 300u - inline_jobs);
  g_gate_open = true;
  ASSERT_TRUE(PollUntilCompleted(300));
  EXPECT_EQ(g_worked.load(), 300);
  EXPECT_EQ(IoPoolInFlight(), 0u);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
}

TEST_F(IoPoolTest, StoppingFinishesAndDeliversQueuedJobs) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(2);
  // Fifty jobs fit in the ring, so none runs inline, and two workers need at least 25 ms for them;
  // the stop therefore meets a queue that is still mostly full.
  for (int k = 0; k < 50; k++) Submit(SlowWork, CountingComplete);
  StopIoPool();
  EXPECT_EQ(g_worked.load(), 50);
  EXPECT_EQ(g_completed, 50);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
  EXPECT_EQ(IoPoolInFlight(), 0u);
}

TEST_F(IoPoolTest, StoppingWithAFullCompletionRingDropsNothing) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(4);
  // Two rounds of 250 without draining: the completion ring fills and the
  // workers wait for room.
  for (int round = 1; round <= 2; round++) {
    // Each round is below the ring's 256 places, and round one is waited for until all 250 have
    // run, so no job falls back to an inline run, which would deliver at once and break the zero
    // check below.
    for (int k = 0; k < 250; k++) Submit(CountingWork, CountingComplete);
    // Round two waits for only 256 of the 500 jobs: nobody drains completions here, so the workers
    // get stuck once that ring is full and waiting for all 500 would just run into the time limit.
    const double end = MonotonicMillis() + 10000;
    while (g_worked.load() < (round == 1 ? 250 : 256) && MonotonicMillis() < end) usleep(500);
  }
  EXPECT_EQ(g_completed, 0);
  // The stop has to drain completions while the workers finish; merely joining them would hang, as
  // they are waiting for room in the ring.
  StopIoPool();
  EXPECT_EQ(g_completed, 500);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
}

TEST_F(IoPoolTest, WorkersBlockTheHandledSignals) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(1);
  Submit(MaskWork, MaskComplete);
  ASSERT_TRUE(PollUntilCompleted(1));
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) EXPECT_TRUE(g_mask_seen & (uint64_t(1) << s)) << s;
}

// Compiled-kernel stand-ins with the raw calling convention: (data word,
// five integers, two zero words).
int64_t ScaledSum(uint64_t data, int64_t a0, int64_t, int64_t, int64_t, int64_t, uint64_t, uint64_t) {
  const HeapObject* o = AsObject(data);
  int64_t sum = 0;
  for (uint32_t k = 0; k < o->length; k++) sum += ArrayInts(o)[k];
  // Keeps the job running for a while, so that jobs on the same array can overlap on two workers.
  usleep(20 * 1000);
  // For the array from Numbers the sum is 1 + 2 + 3 = 6, so a factor of 10 gives 60 and a factor
  // of 2 gives 12.
  return sum * a0;
}
int64_t Failing(uint64_t, int64_t, int64_t, int64_t, int64_t, int64_t, uint64_t, uint64_t) {
  RaiseError(ERR_DIV_BY_ZERO);
  // The value is not used: after a raise the event's payload is nil.
  return 0;
}
double Half(uint64_t index, int64_t, int64_t, int64_t, int64_t, int64_t, uint64_t, uint64_t) {
  // The index arrives as an unsigned word; going through int64_t keeps a negative one negative
  // before the conversion to double.
  return static_cast<double>(static_cast<int64_t>(index)) / 2;
}

// Adds kernels built from plain C++ functions to the pool fixture, and a way to wait for an event
// instead of a completion count.
class KernelTest : public IoPoolTest {
 protected:
  // A kernel value that runs `body` on a worker: a compiled leaf with a
  // typed first parameter.
  Value Kernel(void* body, uint32_t first_type, uint32_t return_type) {
    Value fn = Fn("kernel", 2);
    FunctionObject* f = FunctionOf(fn);
    // The body is called through the raw convention above, so it must have that signature; the
    // cast to void* hides a mismatch from the compiler.
    f->native_body = body;
    f->flags |= FN_JIT_LEAF | FN_TYPED_PARAMS;
    // Only the data parameter gets a type here. It has to match what the test passes: an integer
    // array, or an integer for an indexed kernel.
    f->param_types[0] = first_type;
    f->return_type = return_type;
    return fn;
  }
  Value Numbers() {
    Value a = Keep(NewIntArray(3));
    for (int k = 0; k < 3; k++) ArrayInts(AsObject(a))[k] = k + 1;
    return a;
  }
  // Events are bits of one 64-bit word, so the number must be below 64. The final read decides the
  // result, even when the time ran out.
  bool PollUntilSignalled(uint32_t event, double limit_ms = 10000) {
    const double end = MonotonicMillis() + limit_ms;
    while (!(events_->signalled & (uint64_t(1) << event)) && MonotonicMillis() < end) PollIoOnce(20);
    return (events_->signalled >> event) & 1;
  }
};

TEST_F(KernelTest, EventKernelRunsOnAWorkerWithItsDataPinned) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(2);
  Value data = Numbers();
  const int64_t args[] = {10};
  ArmEvent(5);
  ProcessEventAsync(Kernel(reinterpret_cast<void*>(ScaledSum), TYPE_ARRAY | TYPE_INT, TYPE_INT), data, args, 1, 5);
  // Checked before the first poll, while the job's completion cannot have been delivered yet, so
  // the array is still pinned.
  EXPECT_TRUE(AsObject(data)->flags & HEAP_FROZEN) << "script code cannot change it meanwhile";
  EXPECT_EQ(*GetPendingAsyncCounter(), 1u);
  ASSERT_TRUE(PollUntilSignalled(5));
  EXPECT_EQ(events_->payloads[5], MakeInt(60));
  EXPECT_FALSE(AsObject(data)->flags & HEAP_FROZEN);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
}

TEST_F(KernelTest, PinningKeepsDataFrozenUntilTheLastJobAndRespectsAnEarlierFreeze) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(2);
  Value kernel = Kernel(reinterpret_cast<void*>(ScaledSum), TYPE_ARRAY | TYPE_INT, TYPE_INT);
  Value data = Numbers();
  Value frozen = Numbers();
  AsObject(frozen)->flags |= HEAP_FROZEN;
  const int64_t args[] = {1};
  // Two jobs share one array, so the first to finish must not thaw it under the second. The third
  // uses an array that was frozen beforehand, which the pool must not thaw at all.
  ProcessEventAsync(kernel, data, args, 1, 1);
  ProcessEventAsync(kernel, data, args, 1, 2);
  ProcessEventAsync(kernel, frozen, args, 1, 3);
  ASSERT_TRUE(PollUntilSignalled(1));
  ASSERT_TRUE(PollUntilSignalled(2));
  ASSERT_TRUE(PollUntilSignalled(3));
  StopIoPool();
  EXPECT_FALSE(AsObject(data)->flags & HEAP_FROZEN);
  EXPECT_TRUE(AsObject(frozen)->flags & HEAP_FROZEN) << "a freeze made by the script stays";
}

TEST_F(KernelTest, KernelThatRaisesOnAWorkerSignalsNil) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(1);
  const int64_t args[] = {1};
  ProcessEventAsync(Kernel(reinterpret_cast<void*>(Failing), TYPE_ARRAY | TYPE_INT, TYPE_INT), Numbers(), args, 1, 7);
  ASSERT_TRUE(PollUntilSignalled(7));
  EXPECT_TRUE(IsNil(events_->payloads[7]));
  EXPECT_EQ(TakePendingCode(), -1) << "the raise stays on the worker";
}

TEST_F(KernelTest, CallbackKernelStartsTheCallbackWithArgumentAndResult) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(1);
  Value callback = Fn("callback", 2);
  Value user = Keep(MakeInt(99));
  const int64_t args[] = {2};
  // No event is involved: the result reaches the script as the second argument of the callback,
  // after the user value.
  ProcessCallbackAsync(Kernel(reinterpret_cast<void*>(ScaledSum), TYPE_ARRAY | TYPE_INT, TYPE_INT), Numbers(), args,
                       1, user, callback);
  // Delivery shows up as a runnable fiber, so the loop watches the ready queue.
  const double end = MonotonicMillis() + 10000;
  while (!HasReadyFibers() && MonotonicMillis() < end) PollIoOnce(20);
  Value fiber = DequeueRunnable();
  ASSERT_TRUE(IsFiber(fiber));
  const CallFrame& frame = FiberOf(fiber)->frames[0];
  EXPECT_EQ(frame.function, callback);
  EXPECT_EQ(frame.locals[0], MakeInt(99));
  EXPECT_EQ(frame.locals[1], MakeInt(12));
  // Gives back the reference that came with the dequeued fiber, once its frame has been read.
  ReleaseValue(fiber);
}

TEST_F(KernelTest, IndexedKernelWithAFloatResult) {
  REQUIRE_WORKER_THREADS();
  StartIoPool(1);
  Value kernel = Kernel(reinterpret_cast<void*>(Half), TYPE_INT, TYPE_FLOAT);
  // The index 7 takes the place of the data word and there are no further arguments, so Half
  // returns 3.5.
  ProcessIndexedEventAsync(kernel, 7, nullptr, 0, 4);
  ASSERT_TRUE(PollUntilSignalled(4));
  // The declared return type makes the result a float object; without it the double's bits could
  // not be told from an integer.
  ASSERT_TRUE(IsFloat(events_->payloads[4]));
  EXPECT_EQ(FloatOf(AsObject(events_->payloads[4])), 3.5);
}

TEST_F(KernelTest, UntypedKernelRunsAtOnceOnTheInterpreter) {
  // kernel(data, n) returns n: no compiled body, so it runs on the caller.
  Assembler a;
  // Local 0 is the data and local 1 is n, so the kernel returns its integer argument, 42 here.
  a.GetLocal(1).Op(OP_RETURN);
  Value kernel = Keep(a.Function("kernel", 2));
  StartFiber(Fn("main"));
  if (!std::getenv("KESTRO_UNDER_EMULATOR")) StartIoPool(1);  // even with workers running
  const int64_t args[] = {42};
  ProcessEventAsync(kernel, Numbers(), args, 1, 6);
  // Read without a single poll, which would fail if the kernel had gone to a worker.
  EXPECT_EQ(events_->payloads[6], MakeInt(42)) << "signalled before the call returns";
  EXPECT_EQ(IoPoolInFlight(), 0u);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
}

}  // namespace
}  // namespace kestro::test
