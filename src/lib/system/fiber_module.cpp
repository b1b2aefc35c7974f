// The Fiber and Scheduler modules' entries and tables. Entries that park
// the running fiber (Resume, Sleep) set LEAVE and return no value; the
// scheduler pushes the fiber's resume value as their result when it runs
// again. The fibers the host drives directly (top level, host calls) are
// never parked: there, Resume only queues its target and Sleep blocks.
#include "lib/system/fiber_module.h"

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/fiber.h"
#include "vm/fiber_registry.h"
#include "vm/io.h"
#include "vm/scheduler.h"

namespace kestro {

namespace {

// Upper end of the range FiberSetQuantum stores; larger requests are lowered to it.
constexpr int64_t kMaxQuantum = 100000;

// Null for a value that is not a fiber, so an entry can turn away a wrong argument with one test
// instead of raising an error.
Fiber* FiberArg(Value v) { return IsFiber(v) ? FiberOf(v) : nullptr; }

// The running fiber when it is one the scheduler may park, else null.
Fiber* ParkableFiber() {
  Fiber* f = g_current_fiber;
  return f && !f->host_fiber ? f : nullptr;
}

// Cuts the running fiber's link to the fiber it awaited (both sides).
void DropAwaited(Fiber* f) {
  if (Fiber* t = f->awaited_fiber) {
    // The back link is cleared only while it still names f; if t is linked to a different waiter,
    // that link must survive.
    if (t->awaiting_fiber == f) t->awaiting_fiber = nullptr;
    f->awaited_fiber = nullptr;
  }
}

// Stores v without a retain, so the caller's reference passes to the fiber. The old value is
// released first; writing the field directly would leak it unless it is 0 or nil.
void SetResumeValue(Fiber* f, Value v) {
  ReleaseValue(f->resume_value);
  f->resume_value = v;
}

Value FiberNew(Value* args, int32_t) { return NewFiber(args[0]); }

// Creates a detached fiber, queues it and suspends the caller, giving back the new fiber's id
// rather than the fiber. Unlike Resume and Sleep, it returns a real value together with LEAVE.
Value FiberRun(Value* args, int32_t) {
  Value fiber = NewFiber(args[0]);
  Fiber* f = FiberArg(fiber);
  // Whatever NewFiber returned instead of a fiber goes back to the script unchanged.
  if (!f) return fiber;
  f->flags |= DETACHED;
  // Read now because f must not be touched once the local reference is released below.
  const uint32_t id = f->id;
  Fiber* running = ParkableFiber();
  if (running) {
    DropAwaited(running);
    running->state = FIBER_SUSPENDED;
  }
  if (!EnqueueFiber(fiber)) {
    // Marked finished before the release, so that anything still reading its state sees a fiber
    // that is done. The caller goes back to running and LEAVE stays unset.
    f->state = FIBER_FINISHED;
    ReleaseValue(fiber);
    if (running) running->state = FIBER_RUNNING;
    RaiseError(ERR_OUT_OF_FIBERS);
    return NilValue();
  }
  ReleaseValue(fiber);
  if (running) running->flags |= LEAVE;
  return MakeInt(id);
}

// Queues the target and parks the caller in one of two ways. By default the caller waits in
// FIBER_WAIT_FIBER, linked to the target on both sides; with detach true it is only suspended,
// with nil as its result, and no link is made. A finished target or a non-fiber gives nil and
// changes nothing.
Value FiberResume(Value* args, int32_t argc) {
  Fiber* t = FiberArg(args[0]);
  if (!t || t->state == FIBER_FINISHED) return NilValue();
  bool detach = false;
  if (argc > 1) {
    // A second argument that is not a bool is turned away here, before any state has changed.
    if (!IsBool(args[1])) return NilValue();
    detach = ValueToBool(args[1]) != 0;
  }
  Fiber* running = ParkableFiber();
  if (!running) {
    // Nothing can wait here: the target runs on its own.
    if (t == g_current_fiber || t->awaiting_fiber) return NilValue();
    t->flags = static_cast<uint8_t>((t->flags | DETACHED) & ~AWAITED);
    if (!EnqueueFiber(args[0])) RaiseError(ERR_OUT_OF_FIBERS);
    return NilValue();
  }
  // Neither itself nor a fiber another one already awaits.
  if (!MayAwaitFiber(running, t)) return NilValue();
  if (detach) {
    // A fiber has a single awaited_fiber field, so both branches cut the old link first; otherwise
    // the earlier target would keep pointing at this fiber as its waiter.
    DropAwaited(running);
    SetResumeValue(running, NilValue());
    running->state = FIBER_SUSPENDED;
    t->flags |= DETACHED;
  } else {
    DropAwaited(running);
    // This field and the target's awaiting_fiber are set as a pair, since DropAwaited starts from
    // one to clear the other.
    running->awaited_fiber = t;
    running->state = FIBER_WAIT_FIBER;
    SetResumeValue(running, 0);
    t->awaiting_fiber = running;
    // A target started by Run was detached; it now has a waiter, so the flag must go.
    t->flags &= static_cast<uint8_t>(~DETACHED);
  }
  t->flags &= static_cast<uint8_t>(~AWAITED);
  if (!EnqueueFiber(args[0])) {
    // Undoes the parking. After the detach branch there is no link left, so this call does nothing
    // there.
    DropAwaited(running);
    SetResumeValue(running, 0);
    running->state = FIBER_RUNNING;
    RaiseError(ERR_OUT_OF_FIBERS);
    return NilValue();
  }
  // Set only once the target is queued, so a failed enqueue returns to a fiber that is still
  // running. The 0 returned means no value, which is distinct from nil.
  running->flags |= LEAVE;
  return 0;
}

// The number returned is one of the Status constants in the module table below; a non-fiber gives
// nil.
Value FiberStatus(Value* args, int32_t) {
  const Fiber* f = FiberArg(args[0]);
  return f ? MakeInt(f->state) : NilValue();
}

Value FiberIsDone(Value* args, int32_t) {
  const Fiber* f = FiberArg(args[0]);
  return MakeBool(f && f->state == FIBER_FINISHED);
}

// Kept out of line so that the short yield path in FiberSleep stays small.
[[gnu::noinline]] Value FiberSleepGeneral(Value* args) {
  const int64_t n = IsSmallInt(args[0]) ? SmallIntOf(args[0]) : ValueToInt(args[0]);
  // Only the low 32 bits count, read as signed: 4294967297 sleeps 1 ms, while 2147483648 turns
  // negative and becomes 0. FiberSleep narrows the same way, so both paths agree on what is a
  // yield.
  int32_t ms = static_cast<int32_t>(static_cast<uint32_t>(n));
  if (ms < 0) ms = 0;
  Fiber* running = ParkableFiber();
  if (!running) {
    // A host-driven fiber cannot be parked, so the whole thread blocks for the duration.
    SleepMillis(ms);
    return NilValue();
  }
  // A sleep of 0 ms only yields: no deadline, so no clock read either.
  running->deadline = ms > 0 ? MonotonicMillis() + ms : 0;
  SetResumeValue(running, NilValue());
  running->state = FIBER_SUSPENDED;
  running->flags |= LEAVE;
  return 0;
}

// A yield (Sleep of 0 ms or less) of a parkable fiber whose resume value
// needs no release, without a call; anything else takes the general entry.
Value FiberSleep(Value* args, int32_t) {
  const Value a = args[0];
  Fiber* const running = g_current_fiber;
  // The resume value is overwritten below without a release, which is right only when it is 0 or
  // nil. Sleep(0) in an ordinary fiber passes these tests; Sleep(5) needs the clock and goes to
  // the general entry.
  if (!IsSmallInt(a) || static_cast<int32_t>(static_cast<uint32_t>(SmallIntOf(a))) > 0 || !running ||
      running->host_fiber || (running->resume_value && running->resume_value != NilValue())) [[unlikely]]
    return FiberSleepGeneral(args);
  running->deadline = 0;
  running->resume_value = NilValue();
  running->state = FIBER_SUSPENDED;
  running->flags |= LEAVE;
  return 0;
}

Value FiberCancel(Value* args, int32_t) { return MakeBool(FiberArg(args[0]) && CancelFiber(args[0], ERR_CANCELLED)); }

Value FiberCancelIo(Value* args, int32_t) {
  const Fiber* f = FiberArg(args[0]);
  // The state is tested first, so CancelFiberIo is called only for a fiber waiting on I/O; the
  // result is true when it reports more than zero.
  return MakeBool(f && f->state == FIBER_WAIT_IO && CancelFiberIo(f->id) > 0);
}

Value FiberId(Value*, int32_t) { return MakeInt(g_current_fiber ? g_current_fiber->id : 0); }

Value FiberFromId(Value* args, int32_t) {
  const int64_t id = ValueToInt(args[0]);
  // Checked before narrowing: 4294967296 would otherwise wrap to id 0 and look up the wrong fiber.
  if (id < 0 || id > 0xFFFFFFFFll) return NilValue();
  return FiberById(static_cast<uint32_t>(id));
}

Value FiberSetQuantum(Value* args, int32_t) {
  Fiber* f = FiberArg(args[0]);
  if (!f) return MakeBool(false);
  int64_t q = ValueToInt(args[1]);
  // Out-of-range requests are clamped, not refused: -5 is stored as 0 and 250000 as 100000.
  if (q < 0) q = 0;
  if (q > kMaxQuantum) q = kMaxQuantum;
  // Both copies are written so that they agree; FiberGetQuantum reads this one.
  f->quantum = static_cast<uint32_t>(q);
  f->limits.quantum_setting = static_cast<uint32_t>(q);
  return MakeBool(true);
}

Value FiberGetQuantum(Value* args, int32_t) {
  const Fiber* f = FiberArg(args[0]);
  return MakeInt(f ? static_cast<int32_t>(f->quantum) : 0);
}

static_assert((FIBER_MAILBOX_SLOTS & (FIBER_MAILBOX_SLOTS - 1)) == 0, "the mailbox ring wraps by masking");
// With 8 slots, for example, position 9 masks to slot 1.
inline uint32_t MailboxSlot(uint32_t position) { return position & (FIBER_MAILBOX_SLOTS - 1); }

// A fiber whose mailbox may be used: not finished.
Fiber* MailboxFiber(Value v) {
  Fiber* f = FiberArg(v);
  return f && f->state != FIBER_FINISHED ? f : nullptr;
}

// Appends a message and, where the target is idle, makes it ready to run. A finished target or a
// full mailbox gives false, and no reference is taken.
Value FiberSendMessage(Value* args, int32_t) {
  Fiber* f = MailboxFiber(args[0]);
  if (!f || f->mailbox_count >= FIBER_MAILBOX_SLOTS) return MakeBool(false);
  // The ring is allocated on the first message, so fibers that never receive one do not pay for
  // it.
  if (!f->mailbox) {
    f->mailbox = static_cast<Value*>(AllocArray(sizeof(Value), FIBER_MAILBOX_SLOTS));
    if (!f->mailbox) return MakeBool(false);
  }
  // The mailbox holds its own reference, which FiberGetMessage later hands to the receiver.
  RetainValue(args[1]);
  // No tail index is kept; the free slot follows from head plus count.
  f->mailbox[MailboxSlot(f->mailbox_head + f->mailbox_count)] = args[1];
  f->mailbox_count++;
  // The message is stored, but a fiber waiting for events is not woken from here.
  if (f->awaited_events != 0) return MakeBool(true);
  if ((f->state == FIBER_NEW || f->state == FIBER_SUSPENDED || f->state == FIBER_YIELDED) && !f->host_fiber &&
      f != g_current_fiber) {
    // Clearing the deadline cuts a timed Sleep short. Fibers in other states, such as one waiting
    // on I/O or on another fiber, keep their state and find the message when they next look.
    f->deadline = 0;
    f->state = FIBER_SUSPENDED;
    // A fiber already in the queue must not be entered twice.
    if (!(f->flags & QUEUED)) EnqueueFiber(args[0]);
  }
  return MakeBool(true);
}

Value FiberHasMessage(Value* args, int32_t) {
  const Fiber* f = MailboxFiber(args[0]);
  return MakeBool(f && f->mailbox_count != 0);
}

Value FiberGetMessage(Value* args, int32_t) {
  Fiber* f = MailboxFiber(args[0]);
  if (!f || f->mailbox_count == 0 || !f->mailbox) return NilValue();
  Value* slot = &f->mailbox[f->mailbox_head];
  // The slot's reference moves to the caller, so there is no retain; the slot is then zeroed
  // because it no longer owns the value.
  Value message = *slot;
  *slot = 0;
  f->mailbox_head = static_cast<uint16_t>(MailboxSlot(f->mailbox_head + 1u));
  f->mailbox_count--;
  return message;
}

Value FiberMessageCount(Value* args, int32_t) {
  const Fiber* f = MailboxFiber(args[0]);
  return MakeInt(f ? f->mailbox_count : 0);
}

// ---- Scheduler -------------------------------------------------------------

Value SchedulerHasReadyFibers(Value*, int32_t) { return MakeBool(HasReadyFibers()); }

Value SchedulerSchedule(Value* args, int32_t) {
  // Anything but a fiber is ignored without an error.
  if (IsFiber(args[0])) EnqueueFiber(args[0]);
  return NilValue();
}

constexpr uint32_t FN = TYPE_FUNCTION;
constexpr uint32_t FB = TYPE_FIBER;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t B = TYPE_BOOL;
// The names read result first, then parameters: kB_FbI returns a bool and takes a fiber and an
// int. N is a nil result or an empty parameter list.
constexpr TypeSignature kFb_Fn = {FB, {FN}, 0};
constexpr TypeSignature kI_Fn = {I, {FN}, 0};
constexpr TypeSignature kAny_FbAny = {TYPE_ANY, {FB, TYPE_ANY}, 0};
constexpr TypeSignature kI_Fb = {I, {FB}, 0};
constexpr TypeSignature kB_Fb = {B, {FB}, 0};
constexpr TypeSignature kN_I = {TYPE_NIL, {I}, 0};
constexpr TypeSignature kI_N = {I, {}, 0};
constexpr TypeSignature kFb_I = {FB, {I}, 0};
constexpr TypeSignature kB_FbI = {B, {FB, I}, 0};
constexpr TypeSignature kB_FbAny = {B, {FB, TYPE_ANY}, 0};
constexpr TypeSignature kAny_Fb = {TYPE_ANY, {FB}, 0};
constexpr TypeSignature kB_N = {B, {}, 0};
constexpr TypeSignature kN_Fb = {TYPE_NIL, {FB}, 0};

// An entry is matched to its name by position, so a new one goes at the same index in kFiberNames,
// and the 23 in the asserts and in FiberModule changes with it. The second 1 for Resume admits its
// optional detach argument, hence the argc test there.
constexpr BuiltinEntry kFiberEntries[] = {
    BuiltinFunctionEntry(FiberNew, 1, 0, 0, &kFb_Fn),            // 0
    BuiltinFunctionEntry(FiberRun, 1, 0, 0, &kI_Fn),             // 1
    BuiltinFunctionEntry(FiberResume, 1, 1, 0, &kAny_FbAny),     // 2
    BuiltinFunctionEntry(FiberStatus, 1, 0, 0, &kI_Fb),          // 3
    BuiltinFunctionEntry(FiberIsDone, 1, 0, 0, &kB_Fb),          // 4
    BuiltinFunctionEntry(FiberSleep, 1, 0, 0, &kN_I),            // 5
    BuiltinFunctionEntry(FiberCancel, 1, 0, 0, &kB_Fb),          // 6
    BuiltinFunctionEntry(FiberCancelIo, 1, 0, 0, &kB_Fb),        // 7
    BuiltinFunctionEntry(FiberId, 0, 0, 0, &kI_N),               // 8
    BuiltinFunctionEntry(FiberFromId, 1, 0, 0, &kFb_I),          // 9
    BuiltinFunctionEntry(FiberSetQuantum, 2, 0, 0, &kB_FbI),     // 10
    BuiltinFunctionEntry(FiberGetQuantum, 1, 0, 0, &kI_Fb),      // 11
    BuiltinFunctionEntry(FiberSendMessage, 2, 0, 0, &kB_FbAny),  // 12
    BuiltinFunctionEntry(FiberHasMessage, 1, 0, 0, &kB_Fb),      // 13
    BuiltinFunctionEntry(FiberGetMessage, 1, 0, 0, &kAny_Fb),    // 14
    BuiltinFunctionEntry(FiberMessageCount, 1, 0, 0, &kI_Fb),    // 15
    BuiltinIntConstant(FIBER_NEW),                               // 16
    BuiltinIntConstant(FIBER_RUNNING),                           // 17
    BuiltinIntConstant(FIBER_SUSPENDED),                         // 18
    BuiltinIntConstant(FIBER_FINISHED),                          // 19
    BuiltinIntConstant(FIBER_WAIT_IO),                           // 20
    BuiltinIntConstant(FIBER_YIELDED),                           // 21
    BuiltinIntConstant(FIBER_WAIT_FIBER),                        // 22
};

constexpr const char* kFiberNames[] = {
    "New",           "Run",           "Resume",       "Status",          "IsDone",        "Sleep",
    "Cancel",        "CancelIo",      "Id",           "FromId",          "SetQuantum",    "GetQuantum",
    "SendMessage",   "HasMessage",    "GetMessage",   "MessageCount",    "Status.New",    "Status.Running",
    "Status.Suspended", "Status.Finished", "Status.WaitIO", "Status.Yield", "Status.WaitFiber",
};
// These catch a missing entry or name, but not two that are swapped.
static_assert(sizeof(kFiberEntries) / sizeof(kFiberEntries[0]) == 23);
static_assert(sizeof(kFiberNames) / sizeof(kFiberNames[0]) == 23);

constexpr BuiltinEntry kSchedulerEntries[] = {
    BuiltinFunctionEntry(SchedulerHasReadyFibers, 0, 0, 0, &kB_N),  // 0
    BuiltinFunctionEntry(SchedulerSchedule, 1, 0, 0, &kN_Fb),       // 1
};
// Same order as kSchedulerEntries; the 2 in SchedulerModule is written by hand and must follow
// both lists.
constexpr const char* kSchedulerNames[] = {"HasReadyFibers", "Schedule"};

}  // namespace

const BuiltinModule FiberModule = {"Fiber", kFiberEntries, kFiberNames, 23};
const BuiltinModule SchedulerModule = {"Scheduler", kSchedulerEntries, kSchedulerNames, 2};

}  // namespace kestro
