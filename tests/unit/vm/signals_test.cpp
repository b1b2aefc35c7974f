// Signals: delivery to a script handler on a detached fiber, the process
// ending with 128 plus the number when no handler is there, a caught
// signal ending a long sleep at once, and a full ready queue.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/options.h"
#include "support/child_process.h"
#include "vm/async_fixture.h"

namespace kestro::test {
namespace {

// The signal handlers go in after the base set-up and come out before the base tear-down, so they
// are installed only while the state that AsyncTest prepares exists.
class SignalsTest : public AsyncTest {
 protected:
  void SetUp() override {
    AsyncTest::SetUp();
    InstallSignalHandlers();
  }
  void TearDown() override {
    RestoreSignalHandlers();
    AsyncTest::TearDown();
  }
};

TEST_F(SignalsTest, OnlyTheHandledSignalsTakeHandlers) {
  Value fn = Fn("handler", 1);
  const struct {
    int signal;
    bool taken;
  } cases[] = {{SIGHUP, true}, {SIGINT, true}, {SIGTERM, true}, {SIGUSR1, true}, {SIGUSR2, true},
               {0, false},     {SIGKILL, false}, {SIGSEGV, false}, {SIGPIPE, false}, {40, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(SetSignalHandler(c.signal, fn), c.taken) << c.signal;
    // Clearing after each case keeps a handler from staying behind for the next one. The slot then
    // holds 0, not the nil value that was passed in.
    SetSignalHandler(c.signal, NilValue());
  }
  EXPECT_EQ(signals_->handlers[SIGUSR1], 0u) << "nil clears the handler";
}

TEST_F(SignalsTest, RaisedSignalRunsItsHandlerWithTheLinuxNumber) {
  Value fn = Fn("handler", 2);
  ASSERT_TRUE(SetSignalHandler(SIGUSR1, fn));
  Fiber* running = Registered(Fn("main"));
  // Delivery needs a current fiber here to show that it marks the running one with LEAVE, which
  // makes that fiber give up its slice.
  g_current_fiber = running;
  const uint16_t saved = g_vm_options->word;
  g_vm_options->word |= VM_OPTION_DETAIL;
  // raise returns only after the signal handler has run in this thread, so the pending state can
  // be checked at once.
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_TRUE(SignalsPending());
  DeliverSignals();
  g_vm_options->word = saved;
  g_current_fiber = nullptr;
  EXPECT_FALSE(SignalsPending());
  EXPECT_EQ(LinesWith("Caught signal 10"), 1) << "SIGUSR1 is 10 on Linux";
  EXPECT_TRUE(running->flags & LEAVE);
  Value fiber = DequeueRunnable();
  ASSERT_TRUE(IsFiber(fiber));
  Fiber* f = FiberOf(fiber);
  EXPECT_TRUE(f->flags & DETACHED);
  ASSERT_EQ(f->frame_count, 1);
  EXPECT_EQ(f->frames[0].function, fn);
  // The handler declares two parameters: the signal number fills the first, and the second is live
  // too but nil.
  EXPECT_EQ(f->frames[0].live_locals, 2);
  EXPECT_EQ(f->frames[0].locals[0], MakeInt(10));
  EXPECT_TRUE(IsNil(f->frames[0].locals[1]));
  ReleaseValue(fiber);
}

TEST_F(SignalsTest, SignalWithoutHandlerEndsTheProcessWith128PlusItsNumber) {
  struct Case {
    int signal;
    bool with_vm;
    bool with_handler;
    int status;
  };
  // The expected statuses are 128 + 15 = 143, 128 + 2 = 130 and 128 + 1 = 129. The SIGHUP case
  // drops the signal state first, and the rule must hold without it too.
  static const Case cases[] = {
      {SIGTERM, true, false, 143},
      {SIGINT, true, false, 130},
      {SIGHUP, false, false, 129},
      {SIGUSR2, true, true, 0},  // handled: the process goes on
  };
  // The lambda captures nothing, so the case reaches it through arg and the handler through this
  // static.
  static Value handler;
  handler = Fn("handler", 1);
  for (const Case& c : cases) {
    std::string err;
    const int status = RunInChild(
        [](void* arg) {
          const Case* k = static_cast<const Case*>(arg);
          if (k->with_handler) SetSignalHandler(k->signal, handler);
          if (!k->with_vm) SetCurrentSignalState(nullptr);
          raise(k->signal);
        },
        const_cast<Case*>(&c), &err);
    // A child killed by the signal's default action would fail here: the process has to exit by
    // itself with the status.
    ASSERT_TRUE(WIFEXITED(status)) << c.signal;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.signal;
  }
}

TEST_F(SignalsTest, CaughtSignalEndsALongSleepPromptly) {
  ASSERT_TRUE(SetSignalHandler(SIGUSR2, Fn("handler", 1)));
  // A process timer sends the signal 50 ms into a 20-second sleep.
  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGUSR2;
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
  itimerspec when = {};
  when.it_value.tv_nsec = 50 * 1000 * 1000;
  ASSERT_EQ(timer_settime(timer, 0, &when, nullptr), 0);
  const double start = MonotonicMillis();
  SleepMillis(20000);
  const double slept = MonotonicMillis() - start;
  timer_delete(timer);
  // The bound lies far above the 50 ms of the timer, for slow machines, and far below the full 20
  // seconds.
  EXPECT_LT(slept, 5000) << "the sleep must end when the signal is caught";
  EXPECT_TRUE(SignalsPending());
  DeliverSignals();
  EXPECT_EQ(DrainQueue(), 1);
  // With nothing pending the sleep lasts its time.
  const double again = MonotonicMillis();
  SleepMillis(30);
  EXPECT_GE(MonotonicMillis() - again, 29);
}

TEST_F(SignalsTest, FullReadyQueueKeepsTheSignalForTheNextTurn) {
  Value fn = Fn("handler", 1);
  ASSERT_TRUE(SetSignalHandler(SIGHUP, fn));
  const int capacity = FillQueue(fn);
  raise(SIGHUP);
  DeliverSignals();
  EXPECT_TRUE(SignalsPending()) << "the handler did not start and must not be lost";
  // Only the fillers come out, so the failed delivery queued nothing. With the queue empty, the
  // next delivery has room and starts the handler exactly once.
  EXPECT_EQ(DrainQueue(), capacity);
  DeliverSignals();
  EXPECT_FALSE(SignalsPending());
  EXPECT_EQ(DrainQueue(), 1);
}

}  // namespace
}  // namespace kestro::test
