// The Event module's entries and table. The waits park the running fiber
// (LEAVE, no value); the scheduler's wait check (vm/events.h) pushes the
// payload, the array of payloads or nil on a timeout when it runs again.
// The fibers the host drives directly cannot be parked: their waits give
// nil at once.
#include "lib/system/event_module.h"

#include "core/array.h"
#include "core/callable_values.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/property_map.h"
#include "vm/events.h"
#include "vm/fiber_registry.h"
#include "vm/vm_instance.h"

namespace kestro {

namespace {

// The event index of an argument: below 64 (unsigned), else error 4 and
// false.
[[gnu::always_inline]] inline bool EventIndex(Value v, uint32_t* index) {
  const uint64_t n = static_cast<uint64_t>(IsSmallInt(v) ? SmallIntOf(v) : ValueToInt(v));
  if (n >= EVENT_COUNT) {
    RaiseError(ERR_OUT_OF_BOUNDS);
    return false;
  }
  *index = static_cast<uint32_t>(n);
  return true;
}

// Parks the running fiber until every event of the mask is signalled or
// the timeout (1 ms or more; else none) has passed. False when the running
// fiber cannot be parked. `kOne`: the mask is the one event `one`.
template <bool kOne = false>
[[gnu::always_inline]] inline bool ParkOnEvents(uint64_t mask, bool all, const Value* args, int32_t argc,
                                                uint32_t one = 0) {
  Fiber* f = g_current_fiber;
  if (!f || f->host_fiber) return false;
  Value fiber = CurrentFiberValue();
  if (FiberOf(fiber) != f) [[unlikely]] {
    fiber = MapGet(FiberRegistry(), f->id);
    if (FiberOf(fiber) != f) fiber = 0;
  }
  if (kOne) {
    StartOneEventWait(f, fiber, one);
  } else {
    StartEventWait(f, fiber, mask);
  }
  if (all) {
    f->flags |= WAIT_ALL;
  } else {
    f->flags &= static_cast<uint8_t>(~WAIT_ALL);
  }
  const int64_t timeout = argc > 1 ? ValueToInt(args[1]) : 0;
  f->deadline = timeout >= 1 ? MonotonicMillis() + static_cast<double>(timeout) : 0;
  ReleaseValue(f->resume_value);
  f->resume_value = 0;
  f->state = FIBER_SUSPENDED;
  f->flags |= LEAVE;
  return true;
}

[[gnu::noinline]] Value ArmEventGiving(uint32_t i) {
  ArmEvent(i);
  return MakeInt(i);
}

Value EventCreate(Value*, int32_t) {
  if (EventState* const e = CurrentEventState()) {
    const uint64_t free_bits = ~e->armed;
    if (free_bits == 0) return MakeInt(-1);
    const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(free_bits));
    // A free slot mostly holds no payload: nothing to release.
    if (e->payloads[i]) [[unlikely]]
      return ArmEventGiving(i);
    e->signalled &= ~(uint64_t(1) << i);
    e->armed |= uint64_t(1) << i;
    return MakeInt(i);
  }
  const uint32_t i = FirstFreeEvent();
  if (i >= EVENT_COUNT) return MakeInt(-1);
  ArmEvent(i);
  return MakeInt(i);
}

[[gnu::noinline]] Value EventWaitOneGeneral(Value* args, int32_t argc) {
  uint32_t i;
  if (!EventIndex(args[0], &i)) return NilValue();
  return ParkOnEvents<true>(uint64_t(1) << i, false, args, argc, i) ? 0 : NilValue();
}

// The common wait (a small-int event, no timeout, a parkable fiber whose
// value is the current one, no earlier wait and no resume value to
// release) makes ParkOnEvents' stores without a call; anything else takes
// the general entry.
Value EventWaitOne(Value* args, int32_t argc) {
  const Value a = args[0];
  Fiber* const f = g_current_fiber;
  EventState* const e = g_event_state;
  const uint64_t i = static_cast<uint64_t>(SmallIntOf(a));
  if (!IsSmallInt(a) || i >= EVENT_COUNT || (argc > 1 && args[1] != MakeInt(0)) || !f || f->host_fiber || !e ||
      f->awaited_events || (f->resume_value && f->resume_value != NilValue())) [[unlikely]]
    return EventWaitOneGeneral(args, argc);
  const Value fiber = CurrentFiberValue();
  if (FiberOf(fiber) != f) [[unlikely]]
    return EventWaitOneGeneral(args, argc);
  const uint64_t bit = uint64_t(1) << i;
  f->awaited_events = bit;
  AddWaitMask(bit);
  NoteEventWaiter(e, static_cast<uint32_t>(i), f, fiber);
  f->flags = static_cast<uint8_t>((f->flags & ~WAIT_ALL) | LEAVE);
  f->deadline = 0;
  f->resume_value = 0;
  f->state = FIBER_SUSPENDED;
  return 0;
}

[[gnu::noinline]] Value EventSetGeneral(Value* args, int32_t argc) {
  uint32_t i;
  if (!EventIndex(args[0], &i)) return NilValue();
  if (!IsEventArmed(i)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  SignalEvent(i, argc > 1 ? args[1] : NilValue());
  return NilValue();
}

[[gnu::noinline]] Value WakeEventWaitersNil(EventState* e, uint32_t i) {
  WakeEventWaiters(e, i);
  return NilValue();
}

// The common set (a small-int armed event holding no payload yet) stores
// the payload and decides the wake inline; anything else takes the
// general entry.
Value EventSet(Value* args, int32_t argc) {
  const Value a = args[0];
  EventState* const e = g_event_state;
  const uint64_t i = static_cast<uint64_t>(SmallIntOf(a));
  if (!IsSmallInt(a) || i >= EVENT_COUNT || !e || !((e->armed >> i) & 1) || e->payloads[i]) [[unlikely]]
    return EventSetGeneral(args, argc);
  const Value payload = argc > 1 ? args[1] : NilValue();
  RetainValue(payload);
  e->payloads[i] = payload;
  e->signalled |= uint64_t(1) << i;
  const uint32_t waiters = e->waiter_count[i];
  if (waiters == 0) return NilValue();
  if (waiters == 1) {
    const Fiber* const f = e->latest_waiter[i];
    if (f && ((f->flags & QUEUED) || (f->awaited_events & ~e->signalled) != 0)) return NilValue();
  }
  return WakeEventWaitersNil(e, static_cast<uint32_t>(i));
}

Value EventWaitFor(Value* args, int32_t argc) {
  const Value list = args[0];
  if (!IsArray(list) || (AsObject(list)->flags & HEAP_FLOAT_ITEMS)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  const HeapObject* o = AsObject(list);
  uint64_t mask = 0;
  for (uint32_t k = 0; k < o->length; k++) {
    int64_t n;
    if (o->flags & HEAP_INT_ITEMS) {
      n = ArrayInts(o)[k];
    } else {
      const Value item = ArrayValues(o)[k];
      if (!IsInt(item)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
      }
      n = ValueToInt(item);
    }
    if (static_cast<uint64_t>(n) >= EVENT_COUNT) {
      RaiseError(ERR_OUT_OF_BOUNDS);
      return NilValue();
    }
    mask |= uint64_t(1) << n;
  }
  if (mask == 0) return NewArray(0);
  return ParkOnEvents(mask, true, args, argc) ? 0 : NilValue();
}

Value EventFree(Value* args, int32_t) {
  uint32_t i;
  if (EventIndex(args[0], &i)) ResetEvent(i);
  return NilValue();
}

Value EventReset(Value* args, int32_t) {
  uint32_t i;
  if (EventIndex(args[0], &i)) ClearEvent(i);
  return NilValue();
}

constexpr uint32_t I = TYPE_INT;
constexpr TypeSignature kI_N = {I, {}, 0};
constexpr TypeSignature kAny_II = {TYPE_ANY, {I, I}, 0};
constexpr TypeSignature kN_IAny = {TYPE_NIL, {I, TYPE_ANY}, 0};
constexpr TypeSignature kAny_AI = {TYPE_ANY, {TYPE_ARRAY, I}, 0};
constexpr TypeSignature kN_I = {TYPE_NIL, {I}, 0};

constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(EventCreate, 0, 0, 0, &kI_N),                       // 0
    BuiltinFunctionEntry(EventWaitOne, 1, 1, 0, &kAny_II),                   // 1
    BuiltinFunctionEntry(EventSet, 1, 1, BUILTIN_JIT_EFFECTS, &kN_IAny),     // 2
    BuiltinFunctionEntry(EventWaitFor, 1, 1, 0, &kAny_AI),                   // 3
    BuiltinFunctionEntry(EventFree, 1, 0, 0, &kN_I),                         // 4
    BuiltinFunctionEntry(EventReset, 1, 0, 0, &kN_I),                        // 5
};
constexpr const char* kNames[] = {"Create", "WaitOne", "Set", "WaitFor", "Free", "Reset"};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 6);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 6);

}  // namespace

const BuiltinModule EventModule = {"Event", kEntries, kNames, 6};

}  // namespace kestro
