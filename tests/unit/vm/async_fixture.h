// A VM-like setting for the timer, event, signal and I/O tests: fresh timer,
// event, signal and I/O blocks made current, fibers entered in the fiber
// registry, the ready queue emptied after each test, and log lines
// captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/property_map.h"
#include "kestro.h"
#include "support/assembler.h"
#include "vm/events.h"
#include "vm/io.h"
#include "vm/fiber_registry.h"
#include "vm/host_calls.h"
#include "vm/scheduler.h"
#include "vm/signals.h"
#include "vm/timers.h"

namespace kestro::test {

// Under qemu-user the threads of a dynamically linked test program never
// run, so the tests that need workers are skipped there.
#define REQUIRE_WORKER_THREADS()                                                   \
  do {                                                                             \
    if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "no threads under the emulator"; \
  } while (0)

class AsyncTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    scheduler_ = NewSchedulerState();
    ASSERT_NE(scheduler_, nullptr);
    SetCurrentSchedulerState(scheduler_);
    ASSERT_TRUE(ConfigureReadyQueue(4));
    timers_ = NewTimerState();
    events_ = NewEventState();
    signals_ = NewSignalState();
    io_ = NewIoState();
    ASSERT_TRUE(timers_ && events_ && signals_ && io_);
    SetCurrentTimerState(timers_);
    SetCurrentEventState(events_);
    SetCurrentSignalState(signals_);
    SetCurrentIoState(io_);
    *g_waited_events = 0;
    KestroSetLogHandler(&AsyncTest::Capture, this);
  }
  void TearDown() override {
    KestroSetLogHandler(nullptr, nullptr);
    DrainQueue();
    FreeReadyQueue();
    SetCurrentSchedulerState(nullptr);
    FreeSchedulerState(scheduler_);
    FreeIoState(io_);
    SetCurrentIoState(nullptr);
    for (uint32_t id : registered_) MapRemove(FiberRegistry(), id, 0);
    registered_.clear();
    FreeTimerState(timers_);
    SetCurrentTimerState(nullptr);
    FreeEventState(events_);
    FreeSignalState(signals_);
    SetCurrentSignalState(nullptr);
    *g_waited_events = 0;
    VmTest::TearDown();
  }

  // A script function of `params` parameters that returns nil.
  Value Fn(const char* name, uint8_t params = 0) {
    Assembler a;
    a.Op(OP_RETURN_NIL);
    return Keep(a.Function(name, params));
  }
  // A new fiber of fn, entered in the registry, kept until the end.
  Fiber* Registered(Value fn, Value* out = nullptr) {
    Value v = Keep(NewFiber(fn));
    Fiber* f = FiberOf(v);
    MapSet(FiberRegistry(), MakeInt(f->id), f->id, v, 0);
    registered_.push_back(f->id);
    if (out) *out = v;
    return f;
  }
  // A registered fiber parked in wait-io, holding the parked reference.
  Fiber* Parked() {
    Value v;
    Fiber* f = Registered(Fn("reader"), &v);
    f->state = FIBER_WAIT_IO;
    RetainValue(v);
    f->parked = v;
    return f;
  }
  // Takes every fiber off the ready queue (accepting wakes again after
  // FillQueue); the count.
  int DrainQueue() {
    g_ready_ring_limit = saved_ring_limit_;
    int n = 0;
    while (Value v = DequeueRunnable()) {
      ReleaseValue(v);
      n++;
    }
    return n;
  }
  // Fills the ready queue with fresh fibers, its growth held at its present
  // capacity until DrainQueue, so that the next wake is refused; the number
  // queued.
  int FillQueue(Value fn) {
    saved_ring_limit_ = g_ready_ring_limit;
    g_ready_ring_limit = ReadyQueueCapacity();
    int n = 0;
    for (;;) {
      Value v = NewFiber(fn);
      const int ok = EnqueueFiber(v);
      ReleaseValue(v);
      if (!ok) break;
      n++;
    }
    return n;
  }
  // Makes the fiber current with its own stack installed, as the scheduler
  // does before a slice (only the running fiber's stack grows).
  void InstallStack(Fiber* f) {
    g_value_stack = {f->value_stack, f->saved_depth, f->capacity};
    g_current_fiber = f;
  }
  // Polls the I/O until the event is signalled or the time is up; whether
  // it was.
  bool PollUntilSignalled(uint32_t event, double limit_ms = 10000) {
    const double end = MonotonicMillis() + limit_ms;
    while (!(events_->signalled & (uint64_t(1) << event)) && MonotonicMillis() < end) PollIoOnce(20);
    return (events_->signalled >> event) & 1;
  }
  // Log lines that contain the text.
  int LinesWith(const char* text) const {
    int n = 0;
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) n++;
    return n;
  }

  static void Capture(int, const char* message, void* user) {
    static_cast<AsyncTest*>(user)->lines_.push_back(message);
  }

  SchedulerState* scheduler_ = nullptr;
  uint32_t saved_ring_limit_ = g_ready_ring_limit;
  TimerState* timers_ = nullptr;
  EventState* events_ = nullptr;
  SignalState* signals_ = nullptr;
  IoState* io_ = nullptr;
  std::vector<uint32_t> registered_;
  std::vector<std::string> lines_;
};

}  // namespace kestro::test
