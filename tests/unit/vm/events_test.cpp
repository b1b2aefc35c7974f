// Events: arming, clearing and freeing; waking one or all waiters (the one
// waiter directly, one left alone through the registry); WAIT_ALL sets;
// timed waits; a waiter that goes away; and a waiter that finds the ready
// queue full.
#include "core/array.h"
#include "core/clock.h"
#include "core/string.h"
#include "lib/system/event_module.h"
#include "vm/async_fixture.h"

namespace kestro::test {
namespace {

class EventsTest : public AsyncTest {
 protected:
  void Wait(Fiber* f, uint64_t mask, bool all = false, double deadline = 0) {
    StartEventWait(f, MapGet(FiberRegistry(), f->id), mask);
    if (all) f->flags |= WAIT_ALL;
    f->deadline = deadline;
  }
  // Runs the wait check with the fiber's stack installed; the value it
  // pushed (a new reference, the stack left empty), or 0 while it waits.
  Value Check(Fiber* f) {
    Fiber* const running = g_current_fiber;
    InstallStack(f);
    const int waiting = CheckEventWait(f);
    Value v = (!waiting && g_value_stack.count) ? StackPop() : 0;
    f->saved_depth = g_value_stack.count;
    g_current_fiber = running;
    return Keep(v);
  }
  static std::string Text(Value v) { return IsString(v) ? StringText(AsObject(v)) : "<not a string>"; }
};

TEST_F(EventsTest, ArmClearAndResetTable) {
  struct Case {
    const char* name;
    void (*op)(uint32_t);
    bool armed_after;
  } cases[] = {
      {"arm", ArmEvent, true},
      {"clear", ClearEvent, true},
      {"reset", ResetEvent, false},
  };
  for (const Case& c : cases) {
    ArmEvent(2);
    SignalEvent(2, Keep(MakeStringCopy("payload")));
    c.op(2);
    EXPECT_EQ(IsEventArmed(2), c.armed_after) << c.name;
    EXPECT_EQ(events_->signalled & 4, 0u) << c.name;
    EXPECT_EQ(events_->payloads[2], 0u) << c.name;
  }
  // Indices past 63 are ignored everywhere.
  ArmEvent(64);
  SignalEvent(64, NilValue());
  EXPECT_EQ(events_->armed, 0u);
  EXPECT_EQ(events_->signalled, 0u);
  EXPECT_FALSE(IsEventArmed(64));
}

TEST_F(EventsTest, TwoWaitersOnOneEventBothReceiveThePayload) {
  Value fn = Fn("waiter");
  Fiber* a = Registered(fn);
  Fiber* b = Registered(fn);
  ArmEvent(3);
  Wait(a, 1u << 3);
  Wait(b, 1u << 3);
  EXPECT_EQ(Check(a), 0u) << "waits before the event is set";
  SignalEvent(3, Keep(MakeStringCopy("ping")));
  EXPECT_EQ(DrainQueue(), 2);
  EXPECT_EQ(Text(Check(a)), "ping");
  EXPECT_TRUE(IsEventArmed(3)) << "the other waiter still needs it";
  EXPECT_EQ(Text(Check(b)), "ping");
  EXPECT_FALSE(IsEventArmed(3)) << "the last waiter frees it";
  EXPECT_EQ(events_->payloads[3], 0u);
}

TEST_F(EventsTest, SetWakesTheOneWaiterDirectlyAndAWaiterLeftAloneThroughTheRegistry) {
  // Which of two waiters on event 3 ends its wait before the Set (none:
  // a single waiter, on the ready queue already or not); the other one
  // must be woken either way, and queued once only.
  enum Ends { kNoSecond, kNoSecondQueued, kLatestEnds, kEarliestEnds };
  struct Case {
    const char* name;
    Ends ends;
  } cases[] = {
      {"one waiter", kNoSecond},
      {"one waiter, queued already", kNoSecondQueued},
      {"the latest waiter left", kLatestEnds},
      {"the earliest waiter left", kEarliestEnds},
  };
  Value fn = Fn("waiter");
  for (const Case& c : cases) {
    Value earliest_value = 0;
    Fiber* earliest = Registered(fn, &earliest_value);
    const bool alone = c.ends == kNoSecond || c.ends == kNoSecondQueued;
    Fiber* latest = alone ? nullptr : Registered(fn);
    ArmEvent(3);
    Wait(earliest, 1u << 3);
    if (latest) Wait(latest, 1u << 3);
    if (c.ends == kNoSecondQueued) {
      ASSERT_TRUE(EnqueueFiber(earliest_value)) << c.name;
    }
    Fiber* woken = earliest;
    if (c.ends == kLatestEnds) EndEventWait(latest);
    if (c.ends == kEarliestEnds) {
      EndEventWait(earliest);
      woken = latest;
    }
    SignalEvent(3, Keep(MakeStringCopy("go")));
    EXPECT_TRUE(woken->flags & QUEUED) << c.name;
    EXPECT_EQ(DrainQueue(), 1) << c.name;
    EXPECT_EQ(Text(Check(woken)), "go") << c.name;
    EXPECT_FALSE(IsEventArmed(3)) << c.name << ": nobody else waits on it";
    EXPECT_EQ(events_->waiter_count[3], 0u) << c.name;
  }
}

TEST_F(EventsTest, AOneEventWaitNotesWhatTheMaskWaitNotes) {
  // The one-event start of a wait (Event.WaitOne's) against the general
  // one on the same single-bit mask: a fresh waiter, one that waited on
  // another event before, one whose fiber value is not at hand, and a
  // second waiter on an event that has one already.
  struct Case {
    const char* name;
    uint64_t earlier;  // the fiber's wait before this one (0: none)
    bool with_value;
    bool other_waiter;
  } cases[] = {
      {"fresh", 0, true, false},
      {"waited on event 1 before", 1u << 1, true, false},
      {"no fiber value", 0, false, false},
      {"a second waiter", 0, true, true},
  };
  Value fn = Fn("waiter");
  for (const Case& c : cases) {
    struct Noted {
      uint64_t awaited, union_mask, earlier_waiters;
      uint32_t waiters;
      const Fiber* latest;
      Value latest_value;
    } noted[2];
    for (int one = 0; one < 2; one++) {
      ResetEvent(1);
      ResetEvent(5);
      *g_waited_events = 0;
      ArmEvent(5);
      Value other_value = 0;
      Fiber* other = c.other_waiter ? Registered(fn, &other_value) : nullptr;
      if (other) StartEventWait(other, other_value, 1u << 5);
      Value value = 0;
      Fiber* f = Registered(fn, &value);
      if (c.earlier) StartEventWait(f, value, c.earlier);
      const Value given = c.with_value ? value : 0;
      if (one) {
        StartOneEventWait(f, given, 5);
      } else {
        StartEventWait(f, given, 1u << 5);
      }
      noted[one] = {f->awaited_events, *g_waited_events, events_->waiter_count[1], events_->waiter_count[5],
                    events_->latest_waiter[5], events_->latest_waiter_value[5]};
      EXPECT_EQ(noted[one].latest, c.with_value ? f : nullptr) << c.name;
      EXPECT_EQ(noted[one].latest_value, given) << c.name;
      EndEventWait(f);
      if (other) EndEventWait(other);
    }
    EXPECT_EQ(noted[1].awaited, noted[0].awaited) << c.name;
    EXPECT_EQ(noted[1].awaited, 1u << 5) << c.name;
    EXPECT_EQ(noted[1].union_mask, noted[0].union_mask) << c.name;
    EXPECT_EQ(noted[1].earlier_waiters, 0u) << c.name << ": the earlier wait ended";
    EXPECT_EQ(noted[1].waiters, noted[0].waiters) << c.name;
    EXPECT_EQ(noted[1].waiters, c.other_waiter ? 2u : 1u) << c.name;
  }
}

TEST_F(EventsTest, ATurnPassesOverABlockedHeadToTheReadyFiberBehindIt) {
  // A fiber at the head of the queue, a ready one behind it. A head still
  // blocked (an event not set, a deadline ahead) goes to the tail and the
  // ready fiber comes out; a head whose deadline has passed comes out
  // itself (its slice then times it out or wakes it).
  struct Case {
    const char* name;
    bool on_event;
    double deadline_in_ms;  // 0: none
    bool ready_comes_first;
  } cases[] = {
      {"event, no deadline", true, 0, true},
      {"event, deadline ahead", true, 60000, true},
      {"event, deadline passed", true, -1, false},
      {"sleep ahead", false, 60000, true},
      {"sleep over", false, -1, false},
  };
  Value fn = Fn("fiber");
  for (const Case& c : cases) {
    Value head_value, ready_value;
    Fiber* head = Registered(fn, &head_value);
    Registered(fn, &ready_value);
    ArmEvent(8);
    const double deadline = c.deadline_in_ms ? MonotonicMillis() + c.deadline_in_ms : 0;
    if (c.on_event) {
      Wait(head, 1u << 8, false, deadline);
    } else {
      head->deadline = deadline;
    }
    ASSERT_EQ(EnqueueFiber(head_value), 1);
    ASSERT_EQ(EnqueueFiber(ready_value), 1);
    EXPECT_EQ(Keep(WaitForNextRunnable()), c.ready_comes_first ? ready_value : head_value) << c.name;
    EXPECT_EQ(ReadyQueueCount(), 1u) << c.name;
    EXPECT_TRUE(FiberOf(c.ready_comes_first ? head_value : ready_value)->flags & QUEUED) << c.name;
    if (c.on_event && c.ready_comes_first) {
      // Once set, the waiter is the next to come out.
      SignalEvent(8, NilValue());
      EXPECT_EQ(Keep(WaitForNextRunnable()), head_value) << c.name;
      EXPECT_EQ(Check(head), NilValue()) << c.name;
    }
    EndEventWait(head);
    head->deadline = 0;
    DrainQueue();
    ResetEvent(8);
  }
}

TEST_F(EventsTest, ALoneWaiterOnASetIsNotWokenByPartOfIt) {
  Fiber* f = Registered(Fn("waiter"));
  ArmEvent(1);
  ArmEvent(2);
  Wait(f, (1u << 1) | (1u << 2), true);
  SignalEvent(2, NilValue());
  EXPECT_FALSE(f->flags & QUEUED);
  SignalEvent(1, NilValue());
  EXPECT_TRUE(f->flags & QUEUED);
}

TEST_F(EventsTest, AWaiterThatGoesAwayNoLongerHoldsTheEvent) {
  Value fn = Fn("waiter");
  Fiber* kept = Registered(fn);
  ArmEvent(5);
  Wait(kept, 1u << 5);
  Value gone = NewFiber(fn);
  StartEventWait(FiberOf(gone), gone, 1u << 5);
  EXPECT_EQ(events_->waiter_count[5], 2u);
  ReleaseValue(gone);
  EXPECT_EQ(events_->waiter_count[5], 1u);
  SignalEvent(5, Keep(MakeStringCopy("five")));
  EXPECT_TRUE(kept->flags & QUEUED) << "the waiter left is woken";
  EXPECT_EQ(Text(Check(kept)), "five");
  EXPECT_FALSE(IsEventArmed(5)) << "the last waiter frees it";
}

TEST_F(EventsTest, WaitAllWakesOnlyWhenEverySetEventIsSignalled) {
  Fiber* f = Registered(Fn("waiter"));
  ArmEvent(3);
  ArmEvent(5);
  Wait(f, (1u << 3) | (1u << 5), true);
  SignalEvent(3, Keep(MakeStringCopy("three")));
  EXPECT_EQ(DrainQueue(), 0);
  EXPECT_EQ(Check(f), 0u);
  SignalEvent(5, Keep(MakeStringCopy("five")));
  EXPECT_EQ(DrainQueue(), 1);
  Value all = Check(f);
  ASSERT_TRUE(IsArray(all));
  ASSERT_EQ(AsObject(all)->length, 2u);
  EXPECT_EQ(Text(Keep(ArrayGetElement(all, 0))), "three");
  EXPECT_EQ(Text(Keep(ArrayGetElement(all, 1))), "five");
  EXPECT_FALSE(IsEventArmed(3));
  EXPECT_FALSE(IsEventArmed(5));
  EXPECT_FALSE(f->flags & WAIT_ALL);
  EXPECT_EQ(f->awaited_events, 0u);
}

TEST_F(EventsTest, WaitOneTakesTheLowestSignalledEvent) {
  Fiber* f = Registered(Fn("waiter"));
  ArmEvent(4);
  ArmEvent(9);
  Wait(f, (1u << 4) | (1u << 9));
  SignalEvent(9, Keep(MakeStringCopy("nine")));
  SignalEvent(4, Keep(MakeStringCopy("four")));
  EXPECT_EQ(Text(Check(f)), "four");
  EXPECT_FALSE(IsEventArmed(4));
  EXPECT_TRUE(IsEventArmed(9)) << "only the event taken is consumed";
}

TEST_F(EventsTest, TheWaitCheckOnOneSetEventGivesWhatTheGeneralCheckGives) {
  // A fiber waiting on event 5 alone, set, finds its payload in one step;
  // every other shape (a second waiter, a payload-less Set, WAIT_ALL, a
  // second event not yet set, a timed wait that expired, one still
  // waiting) must come out as the general check has it.
  enum Result { kPayload, kNil, kArrayOfOne, kWaiting };
  struct Case {
    const char* name;
    bool with_payload;
    bool second_waiter;
    bool wait_all;
    bool also_event_6;  // waits on 5 and 6 (6 never set)
    bool set;
    bool expired;
    Result result;
    bool armed_after;
  } cases[] = {
      {"sole waiter", true, false, false, false, true, false, kPayload, false},
      {"sole waiter, Set without payload", false, false, false, false, true, false, kNil, false},
      {"a second fiber waits too", true, true, false, false, true, false, kPayload, true},
      {"WAIT_ALL on the one event", true, false, true, false, true, false, kArrayOfOne, false},
      {"one of two events set", true, false, false, true, true, false, kWaiting, true},
      {"not set, no deadline", true, false, false, false, false, false, kWaiting, true},
      {"not set, deadline passed", true, false, false, false, false, true, kNil, false},
  };
  Value fn = Fn("waiter");
  for (const Case& c : cases) {
    Fiber* f = Registered(fn);
    Fiber* other = c.second_waiter ? Registered(fn) : nullptr;
    ArmEvent(5);
    if (c.also_event_6) ArmEvent(6);
    const uint64_t mask = (1u << 5) | (c.also_event_6 ? 1u << 6 : 0u);
    Wait(f, mask, c.wait_all, c.expired ? MonotonicMillis() - 1 : 0);
    if (other) Wait(other, 1u << 5);
    if (c.set) SignalEvent(5, c.with_payload ? Keep(MakeStringCopy("five")) : NilValue());
    const Value v = Check(f);
    switch (c.result) {
      case kPayload:
        EXPECT_EQ(Text(v), "five") << c.name;
        break;
      case kNil:
        EXPECT_TRUE(v && IsNil(v)) << c.name;
        break;
      case kArrayOfOne:
        ASSERT_TRUE(IsArray(v)) << c.name;
        ASSERT_EQ(AsObject(v)->length, 1u) << c.name;
        EXPECT_EQ(Text(ArrayValues(AsObject(v))[0]), "five") << c.name;
        break;
      case kWaiting:
        EXPECT_EQ(v, 0u) << c.name;
        break;
    }
    EXPECT_EQ(IsEventArmed(5), c.armed_after) << c.name;
    EXPECT_EQ(f->awaited_events, c.result == kWaiting ? mask : 0u) << c.name;
    EXPECT_EQ(events_->waiter_count[5], (c.result == kWaiting ? 1u : 0u) + (other ? 1u : 0u)) << c.name;
    if (c.result != kWaiting) {
      EXPECT_EQ(f->deadline, 0) << c.name;
      EXPECT_FALSE(f->flags & WAIT_ALL) << c.name;
      EXPECT_EQ(events_->latest_waiter[5], other) << c.name << ": the one left waiting";
    }
    if (other) {
      EXPECT_EQ(Text(Check(other)), "five") << c.name << ": the second waiter still gets it";
      EXPECT_FALSE(IsEventArmed(5)) << c.name;
    }
    EndEventWait(f);
    ResetEvent(5);
    ResetEvent(6);
    DrainQueue();
  }
}

TEST_F(EventsTest, TimedWaitThatExpiresPushesNilAndFreesUnsharedEvents) {
  Value fn = Fn("waiter");
  Fiber* f = Registered(fn);
  Fiber* other = Registered(fn);
  ArmEvent(6);
  ArmEvent(7);
  Wait(other, 1u << 7);
  Wait(f, (1u << 6) | (1u << 7), false, MonotonicMillis() + 60000);
  EXPECT_EQ(Check(f), 0u) << "deadline ahead: still waiting";
  f->deadline = MonotonicMillis() - 1;
  Value v = Check(f);
  EXPECT_TRUE(IsNil(v));
  EXPECT_EQ(f->awaited_events, 0u);
  EXPECT_EQ(f->deadline, 0);
  EXPECT_FALSE(IsEventArmed(6));
  EXPECT_TRUE(IsEventArmed(7)) << "another fiber still waits on it";
}

TEST_F(EventsTest, WaiterIsNotLostWhenTheReadyQueueIsFull) {
  Value fn = Fn("waiter");
  Fiber* f = Registered(fn);
  ArmEvent(1);
  Wait(f, 1u << 1);
  const int capacity = FillQueue(fn);
  SignalEvent(1, NilValue());
  EXPECT_FALSE(f->flags & QUEUED);
  EXPECT_EQ(*GetPendingAsyncCounter(), 1u) << "the wake keeps the VM running";
  EXPECT_EQ(DrainQueue(), capacity);
  PollIoOnce(0);
  EXPECT_TRUE(f->flags & QUEUED);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
}

TEST_F(EventsTest, CreateHandsOutTheLowestFreeSlotAndDropsAStalePayload) {
  // Event.Create itself: slot 0 is free but still holds a payload and a
  // signalled bit (released and cleared as the slot is armed); slot 1 is
  // free and empty.
  const BuiltinFn create = EventModule.entries[0].function.implementation;
  const Value stale = MakeStringCopy("stale");
  const uint64_t live = heap_->live_count;
  events_->payloads[0] = stale;
  events_->signalled = 1;
  EXPECT_EQ(create(nullptr, 0), MakeInt(0));
  EXPECT_EQ(events_->payloads[0], 0u);
  EXPECT_EQ(heap_->live_count, live - 1) << "the stale payload was not released";
  EXPECT_EQ(create(nullptr, 0), MakeInt(1));
  EXPECT_EQ(events_->armed, 3u);
  EXPECT_EQ(events_->signalled, 0u);
  events_->armed = ~uint64_t(0);
  EXPECT_EQ(create(nullptr, 0), MakeInt(-1)) << "all 64 slots taken";
  events_->armed = 0;
}

}  // namespace
}  // namespace kestro::test
