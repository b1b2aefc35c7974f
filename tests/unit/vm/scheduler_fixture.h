// A VM test fixture with a scheduler: a SchedulerState with a small ready
// ring and a registry, the VM marked initialised, and script-visible test
// built-ins defined as globals:
//   collect(v)   appends v (retained) to collected()
//   sleep(ms)    parks the running fiber until now + ms (suspended)
//   park()       parks the running fiber as if on an I/O operation (wait-io)
#pragma once

#include <vector>

#include "core/callable_values.h"
#include "core/clock.h"
#include "core/hash.h"
#include "support/assembler.h"
#include "vm/fiber_registry.h"
#include "vm/host_calls.h"
#include "vm/host_modules.h"
#include "vm/events.h"
#include "vm/io.h"
#include "vm/signals.h"
#include "vm/timers.h"
#include "vm/vm_instance.h"
#include "vm/scheduler.h"

namespace kestro::test {

inline std::vector<Value>& Collected() {
  static std::vector<Value> values;
  return values;
}
inline std::vector<double>& CollectTimes() {
  static std::vector<double> times;
  return times;
}

inline Value CollectBuiltin(Value* args, int32_t) {
  RetainValue(args[0]);
  Collected().push_back(args[0]);
  CollectTimes().push_back(MonotonicMillis());
  return NilValue();
}

inline Value SleepBuiltin(Value* args, int32_t) {
  Fiber* f = g_current_fiber;
  const int64_t ms = ValueToInt(args[0]);
  f->deadline = MonotonicMillis() + static_cast<double>(ms > 0 ? ms : 0);
  ReleaseValue(f->resume_value);
  f->resume_value = NilValue();
  f->state = FIBER_SUSPENDED;
  f->flags |= LEAVE;
  return 0;
}

inline Value ParkBuiltin(Value*, int32_t) {
  Fiber* f = g_current_fiber;
  f->state = FIBER_WAIT_IO;
  f->flags |= LEAVE;
  return 0;
}

class SchedulerTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    live_at_start_ = heap_->live_count;
    state_ = NewSchedulerState();
    ASSERT_NE(state_, nullptr);
    SetCurrentSchedulerState(state_);
    ASSERT_TRUE(ConfigureReadyQueue(4));
    g_vm_initialised = true;
    DefineBuiltin("collect", CollectBuiltin, 1);
    DefineBuiltin("sleep", SleepBuiltin, 1);
    DefineBuiltin("park", ParkBuiltin, 0);
  }
  void TearDown() override {
    for (Value v : Collected()) ReleaseValue(v);
    Collected().clear();
    CollectTimes().clear();
    for (Value v : fibers_) ReleaseValue(v);
    fibers_.clear();
    SetMainFiberValue(0);
    SetCurrentFiberValue(0);
    g_current_fiber = nullptr;
    FreeSchedulerState(state_);
    SetCurrentSchedulerState(nullptr);
    g_vm_initialised = false;
    // Every cell the test made is gone once its holders are: a count that
    // stays up is a reference some path kept.
    DropFiber();
    for (Value v : keep_) ReleaseValue(v);
    keep_.clear();
    ReleaseEnvironment(GlobalEnvironment);
    GlobalEnvironment = nullptr;
    EXPECT_EQ(heap_->live_count, live_at_start_) << "cells leaked by this test";
    VmTest::TearDown();
  }

  void DefineBuiltin(const char* name, BuiltinFn fn, uint8_t required) {
    DefineVariable(GlobalEnvironment, HashName(name), MakeBuiltin(fn, required, 0));
  }
  void DefineGlobalValue(const char* name, Value v) { DefineVariable(GlobalEnvironment, HashName(name), v); }

  // A new fiber for fn, held by the test until the end.
  Value Spawn(Value fn) {
    Value v = NewFiber(fn);
    fibers_.push_back(v);
    return v;
  }
  Value SpawnQueued(Value fn) {
    Value v = Spawn(fn);
    EXPECT_EQ(EnqueueFiber(v), 1);
    return v;
  }
  // One scheduler step: the next runnable fiber runs one slice. False when
  // there was none.
  bool Step() {
    Value f = DequeueRunnable();
    if (!f) return false;
    RunFiberSlice(f, MonotonicMillis());
    return true;
  }
  std::vector<int64_t> CollectedInts() const {
    std::vector<int64_t> out;
    for (Value v : Collected()) out.push_back(IsNil(v) ? -999 : ValueToInt(v));
    return out;
  }

  SchedulerState* state_ = nullptr;
  std::vector<Value> fibers_;
  uint64_t live_at_start_ = 0;
};

// Common code shapes.
// collect(<imm>)
inline void EmitCollectImm(Assembler& a, int32_t v) { a.Imm(v).CallGlobal("collect", 1).Op(OP_POP); }
// sleep(<ms>)
inline void EmitSleep(Assembler& a, int32_t ms) { a.Imm(ms).CallGlobal("sleep", 1).Op(OP_POP); }

}  // namespace kestro::test
