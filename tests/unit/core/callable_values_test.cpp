// Fibers, bound methods, built-in records, modules, streams and FFI function
// values: construction, inheritance of a new fiber's blocks, finalisation
// of each record; the local-slot store's reference counts, the event masks
// and the native plug-in jump guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/environment.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "value_kinds_fixture.h"

namespace kestro {
namespace {

using test::ValueKindsTest;

// Exercises the heap values that wrap a separate record: fibers, bound methods, built-ins,
// modules, streams and FFI functions. The usual pattern is to build a value, fill its record with
// references by hand, release the value and check what was let go. Several cases work through
// process-wide state, such as the current fiber, the installed value stack, the VM blocks, the
// event masks and the FFI jump buffer. Those cases put that state back before they end, because
// later tests read the same globals.
Value Str(const char* text) { return MakeStringCopy(text); }
Value Noop(Value*, int32_t) { return 0; }

class CallableValuesTest : public ValueKindsTest {};

// ---- Fibers -----------------------------------------------------------------

TEST_F(CallableValuesTest, FibersMadeInARowGetConsecutiveIds) {
  Value fn = NewFunction("Worker", 0, nullptr);
  Value a = NewFiber(fn);
  Value b = NewFiber(fn);
  ASSERT_TRUE(IsFiber(a));
  ASSERT_TRUE(IsFiber(b));
  EXPECT_EQ(FiberOf(b)->id, FiberOf(a)->id + 1);
  EXPECT_EQ(g_next_fiber_id, FiberOf(b)->id + 1);
  const Fiber* f = FiberOf(a);
  EXPECT_EQ(f->state, FIBER_NEW);
  EXPECT_EQ(f->top_handler, -1);
  EXPECT_EQ(f->frame_count, 0);
  EXPECT_EQ(f->entry_function, fn);
  // One reference is the test's own, and each of the two fibers holds another through its entry
  // function.
  EXPECT_EQ(AsObject(fn)->ref_count, 3u);
  ReleaseValue(a);
  ReleaseValue(b);
  EXPECT_EQ(AsObject(fn)->ref_count, 1u);
  ReleaseValue(fn);
}

TEST_F(CallableValuesTest, OnlyAScriptFunctionStartsAFiber) {
  Value fn = NewFunction("f", 0, nullptr);
  Value builtin = MakeBuiltin(Noop, 0, 0);
  // The bound method wraps a script function that could start a fiber by itself; wrapped, it is
  // refused like any other value.
  Value bound = MakeBoundMethod(NilValue(), fn);
  const uint32_t ids_before = g_next_fiber_id;
  for (Value entry : {bound, builtin, MakeInt(1), NilValue(), Value(0)}) {
    EXPECT_EQ(NewFiber(entry), NilValue());
    EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
  }
  // The id is taken only once the entry has been accepted, so five refusals leave no gap in the
  // numbering.
  EXPECT_EQ(g_next_fiber_id, ids_before);
  ReleaseValue(bound);
  ReleaseValue(builtin);
  ReleaseValue(fn);
}

TEST_F(CallableValuesTest, ANewFiberInheritsTheRunningFibersBlocks) {
  Value fn = NewFunction("f", 0, nullptr);
  Fiber* running = InstallFiber();
  running->permission = PermissionBlock{0x5, 0x3, 0};
  // A made-up address, good only for comparing; nothing here may follow it.
  running->owner = reinterpret_cast<KestroContext*>(0x1000);
  running->limits = LimitsBlock{128, 16, 0, 250};
  Value child = NewFiber(fn);
  const Fiber* f = FiberOf(child);
  EXPECT_EQ(f->permission.disabled_modules, 0x5u);
  EXPECT_EQ(f->permission.permissions, 0x3u);
  EXPECT_EQ(f->owner, running->owner);
  EXPECT_EQ(f->limits.stack_limit, 128u);
  EXPECT_EQ(f->limits.frame_limit, 16u);
  EXPECT_EQ(f->limits.quantum_setting, 250u);
  // The quantum left to run starts out equal to the inherited setting, 250.
  EXPECT_EQ(f->quantum, 250u);
  EXPECT_NE(f->frames, nullptr);
  // The value stack comes with the first push: a fiber not yet run has none.
  EXPECT_EQ(f->value_stack, nullptr);
  EXPECT_EQ(f->capacity, 0u);
  ReleaseValue(child);
  UninstallFiber();

  // No fiber runs: the VM's blocks, no owner, quantum 0.
  PermissionBlock vm_permission = {0x8, 0x10, 0};
  // The 999 is there to be ignored: without a running fiber the quantum setting is not taken from
  // the VM block, so both checks below expect 0.
  LimitsBlock vm_limits = {64, 8, 0, 999};
  PermissionBlock* saved_permission = g_vm_permission;
  LimitsBlock* saved_limits = g_vm_limits;
  g_vm_permission = &vm_permission;
  g_vm_limits = &vm_limits;
  Value top = NewFiber(fn);
  // The globals go back before any assertion. They pointed at locals of this test, and the new
  // fiber has its own copies of the values.
  g_vm_permission = saved_permission;
  g_vm_limits = saved_limits;
  f = FiberOf(top);
  EXPECT_EQ(f->permission.disabled_modules, 0x8u);
  EXPECT_EQ(f->permission.permissions, 0x10u);
  EXPECT_EQ(f->owner, nullptr);
  EXPECT_EQ(f->limits.stack_limit, 64u);
  EXPECT_EQ(f->limits.frame_limit, 8u);
  EXPECT_EQ(f->limits.quantum_setting, 0u);
  EXPECT_EQ(f->quantum, 0u);
  ReleaseValue(top);

  // The process-wide defaults before any VM: local imports only, 4096
  // slots, 64 frames.
  EXPECT_EQ(g_vm_permission->permissions, 0x4u);
  EXPECT_EQ(g_vm_permission->disabled_modules, 0u);
  EXPECT_EQ(g_vm_limits->stack_limit, 4096u);
  EXPECT_EQ(g_vm_limits->frame_limit, 64u);
  ReleaseValue(fn);
}

TEST_F(CallableValuesTest, FinalisingAFiberReleasesWhatItHolds) {
  CaptureLog();
  Value fn = NewFunction("Entry", 0, nullptr);
  Value fiber = NewFiber(fn);
  ReleaseValue(fn);  // the fiber keeps it
  Fiber* f = FiberOf(fiber);

  f->value_stack = static_cast<Value*>(std::malloc(2 * sizeof(Value)));
  f->capacity = 2;
  f->value_stack[0] = Str("left on the stack, one");
  f->value_stack[1] = Str("left on the stack, two");
  // Marks both slots as in use; this is the count that the log line at the end reports.
  f->saved_depth = 2;
  f->mailbox = static_cast<Value*>(std::calloc(FIBER_MAILBOX_SLOTS, sizeof(Value)));
  // With the head on the last slot, the second message sits at index 0, so a finaliser that walks
  // forward without wrapping would miss it and read past the end.
  f->mailbox_head = FIBER_MAILBOX_SLOTS - 1;  // the ring wraps
  f->mailbox_count = 2;
  f->mailbox[FIBER_MAILBOX_SLOTS - 1] = Str("first message text");
  f->mailbox[0] = Str("second message text");
  f->resume_value = Str("resume value text");
  f->pending_exception = Str("pending exception text");
  f->frame_count = 1;
  f->frames[0].function = NewFunction("Callee", 0, nullptr);
  f->frames[0].locals[0] = Str("a live local text");
  f->frames[0].locals[1] = NilValue();
  // The live count of 2 also covers a nil local, so the release loop has to cope with a slot that
  // holds no cell.
  f->frames[0].live_locals = 2;
  f->top_handler = 0;
  // Handler storage is made on demand, so this has to succeed before the first handler can be
  // written.
  ASSERT_TRUE(EnsureTryHandlers(f));
  f->try_handlers[0].pending = Str("a handler's pending value");

  // Another fiber waits on this one, and this one on a third.
  Fiber waiter = {};
  Fiber awaited = {};
  // Waiting is linked in both directions. Finalising the middle fiber has to clear the pointer
  // held by each neighbour, or they would keep the address of a dead record.
  waiter.awaited_fiber = f;
  f->awaiting_fiber = &waiter;
  awaited.awaiting_fiber = f;
  f->awaited_fiber = &awaited;

  // Copied now because the fiber's record must not be read after the release.
  const uint32_t id = f->id;
  ReleaseValue(fiber);
  EXPECT_EQ(waiter.awaited_fiber, nullptr);
  EXPECT_EQ(awaited.awaiting_fiber, nullptr);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "0:Fiber stck not empty! Found 2 items on fiber " + std::to_string(id) + "'s stack.");
}

TEST_F(CallableValuesTest, AFiberWhoseStackIsStillInstalledIsUninstalled) {
  Value fn = NewFunction("Entry", 0, nullptr);
  Value fiber = NewFiber(fn);
  ReleaseValue(fn);
  Fiber* f = FiberOf(fiber);
  ValueStack saved = g_value_stack;
  Fiber* const running = g_current_fiber;
  g_current_fiber = f;
  // The fiber has no slots yet, so this installs a null stack with capacity 0, and the first push
  // has to allocate.
  g_value_stack = ValueStack{f->value_stack, 0, f->capacity};
  StackPush(NilValue());  // the first push gives the fiber its stack
  StackDrop();
  ASSERT_NE(f->value_stack, nullptr);
  // The push must record the new block both in the fiber and in the installed stack; the release
  // below relies on the two matching.
  ASSERT_EQ(g_value_stack.slots, f->value_stack);
  ReleaseValue(fiber);
  // Were the installed stack left as it was, the next push would write into memory the dead fiber
  // had owned.
  EXPECT_EQ(g_value_stack.slots, nullptr);
  EXPECT_EQ(g_value_stack.capacity, 0u);
  EXPECT_EQ(g_current_fiber, nullptr);
  g_current_fiber = running;
  g_value_stack = saved;
}

// ---- Local slots ------------------------------------------------------------

TEST_F(CallableValuesTest, StoreLocalSlotCountsReferences) {
  CallFrame frame = {};
  Value* slots = frame.locals;
  Value a = Str("first local value");
  StoreLocalSlot(&frame, slots, 3, a);
  // The live count is the highest stored index plus one, here 3 + 1, and so takes in slots 0 to 2,
  // which are still zero words.
  EXPECT_EQ(frame.live_locals, 4u);
  EXPECT_EQ(slots[3], a);

  // Storing what the slot holds drops the duplicate: the count ends one
  // lower than before the call.
  RetainValue(a);
  ASSERT_EQ(AsObject(a)->ref_count, 2u);
  // The store takes over the reference it is given. The slot already had one, so the count goes
  // from 2 to 1 instead of the text being freed while still in use.
  StoreLocalSlot(&frame, slots, 3, a);
  EXPECT_EQ(AsObject(a)->ref_count, 1u);
  EXPECT_EQ(slots[3], a);

  // A lower slot leaves the live count alone.
  Value b = Str("second local value");
  StoreLocalSlot(&frame, slots, 1, b);
  EXPECT_EQ(frame.live_locals, 4u);

  // Another value replaces and releases the old one.
  const uint32_t live = heap_->live_count;
  StoreLocalSlot(&frame, slots, 3, MakeInt(7));
  // The old text had one reference left and goes; the int that replaces it is immediate and adds
  // no cell.
  EXPECT_EQ(heap_->live_count, live - 1);
  EXPECT_EQ(slots[3], MakeInt(7));
  // A bare CallFrame has no finaliser, so the text in slot 1 is released by hand. Slot 3 holds an
  // immediate.
  ReleaseValue(slots[1]);
}

// ---- Events -----------------------------------------------------------------

TEST_F(CallableValuesTest, FirstFreeEventAndWaitMasks) {
  const uint64_t saved_armed = *g_armed_events;
  const uint64_t saved_waited = *g_waited_events;
  struct Case {
    uint64_t armed;
    uint32_t first_free;
  };
  // The result is the lowest clear bit: 0x5 has bits 0 and 2 set, so event 1 is free. With all 64
  // bits set there is no free event and the answer is 255.
  const Case cases[] = {
      {0, 0}, {0x3, 2}, {0x5, 1}, {~uint64_t(0) >> 1, 63}, {~uint64_t(0), 255},
  };
  for (const Case& k : cases) {
    *g_armed_events = k.armed;
    EXPECT_EQ(FirstFreeEvent(), k.first_free) << std::hex << k.armed;
  }
  *g_waited_events = 0x1;
  AddWaitMask(0x30);
  AddWaitMask(0x1);
  // Masks are or-ed in: 0x1 with 0x30 gives 0x31, and adding 0x1 again changes nothing.
  EXPECT_EQ(*g_waited_events, 0x31u);
  *g_armed_events = saved_armed;
  *g_waited_events = saved_waited;
}

// ---- Built-in records and bound methods --------------------------------------

TEST_F(CallableValuesTest, BuiltinRecordsAndCallableFlags) {
  Value b = MakeBuiltin(Noop, 2, 1);
  const BuiltinDef* d = BuiltinOf(b);
  EXPECT_EQ(d->type, TYPE_BUILTIN);
  EXPECT_EQ(d->required, 2u);
  EXPECT_EQ(d->optional, 1u);
  EXPECT_EQ(d->implementation, &Noop);
  ASSERT_EQ(d->signature, &kDefaultBuiltinSignature);
  EXPECT_EQ(d->signature->result, TYPE_ANY);
  for (uint32_t mask : d->signature->args) EXPECT_EQ(mask, 0u);
  EXPECT_EQ(d->ref_count, 1u);
  EXPECT_FALSE(d->flags & HEAP_STATIC);

  Value fn = NewFunction("f", 0, nullptr);
  FunctionOf(fn)->flags = FN_ASYNC | FN_STATIC;
  static const TypeSignature static_signature = {TYPE_INT, {TYPE_INT}, SIG_STATIC};
  // A built-in definition is itself the heap object: its leading fields are read as a cell header,
  // which is why a static table entry can be turned into a value by a cast.
  BuiltinDef table_entry = {HEAP_STATIC, 0, TYPE_BUILTIN, 1, 0, 0, Noop, &static_signature};
  BuiltinDef unsigned_entry = {HEAP_STATIC, 0, TYPE_BUILTIN, 0, 0, 0, Noop, nullptr};
  struct Case {
    const char* what;
    Value v;
    uint32_t flags;
  };
  const Case cases[] = {
      {"run-time built-in", b, SIG_METHOD},
      {"static table entry", ObjectValue(reinterpret_cast<HeapObject*>(&table_entry)), SIG_STATIC},
      {"no signature", ObjectValue(reinterpret_cast<HeapObject*>(&unsigned_entry)), 0},
      {"script function", fn, FN_ASYNC | FN_STATIC},
      {"int", MakeInt(1), 0},
      {"zero word", 0, 0},
  };
  // Built-ins answer with the flags of their signature, or 0 without one; script functions answer
  // with their own flags, and other values give 0.
  for (const Case& k : cases) EXPECT_EQ(CallableFlags(k.v), k.flags) << k.what;
  ReleaseValue(fn);
  ReleaseValue(b);
}

TEST_F(CallableValuesTest, ABoundMethodHoldsBothHalves) {
  Value receiver = Str("the receiver text");
  Value callable = MakeBuiltin(Noop, 0, 0);
  Value bound = MakeBoundMethod(receiver, callable);
  ASSERT_TRUE(IsHeapOfType(bound, TYPE_BOUND_METHOD));
  EXPECT_TRUE(IsCallable(bound));
  EXPECT_EQ(BoundMethodOf(bound)->receiver, receiver);
  EXPECT_EQ(BoundMethodOf(bound)->callable, callable);
  // Binding retains the receiver, so the test's reference and the bound method's are separate.
  // After the two releases below, the bound method is the only owner of both halves.
  EXPECT_EQ(AsObject(receiver)->ref_count, 2u);
  ReleaseValue(receiver);
  ReleaseValue(callable);
  ReleaseValue(bound);  // both halves go with it
}

// ---- Modules ----------------------------------------------------------------

ModuleRecord* NewRecord(const char* name) {
  // Zeroed memory leaves every field not set here null, and that is how the deferred case ends up
  // without an environment.
  ModuleRecord* m = static_cast<ModuleRecord*>(AllocZeroed(sizeof(ModuleRecord)));
  m->name = DupString(name);
  m->path = DupString("/lib/deferred.ksc");
  m->exports = MapNew();
  Value key = MakeStringCopy("Exported");
  // The map takes over the key and the text, so neither is released here.
  MapSet(m->exports, key, ValueKey(key), MakeStringCopy("exported value text"), 1);
  return m;
}

TEST_F(CallableValuesTest, FinalisingAModuleReleasesItsExports) {
  // Loaded: the environment owns the export map and frees it.
  ModuleRecord* loaded = NewRecord("loaded");
  loaded->environment = NewEnvironment();
  // The record and the environment now point at one map. Finalising the module must free it once,
  // through the environment, and not again through the record.
  loaded->environment->exports = loaded->exports;
  loaded->loaded = 1;
  Value module = MakeModule(loaded);
  ASSERT_TRUE(IsModule(module));
  ReleaseValue(module);

  // Deferred: no environment; the map goes with the record.
  Value deferred = MakeModule(NewRecord("deferred"));
  ReleaseValue(deferred);
}

// ---- Streams and FFI functions ----------------------------------------------

bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST_F(CallableValuesTest, AStreamClosesItsDescriptorWhenFinalised) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Value stream = MakeStream(fds[0], STREAM_PIPE);
  EXPECT_EQ(StreamDescriptor(AsObject(stream)), fds[0]);
  EXPECT_EQ(StreamKindOf(AsObject(stream)), STREAM_PIPE);
  ReleaseValue(stream);
  EXPECT_FALSE(DescriptorOpen(fds[0]));

  // A TLS stream's descriptor is a handle id, never a descriptor to close.
  Value tls = MakeStream(fds[1], STREAM_TLS);
  ReleaseValue(tls);
  // The write end is a real open descriptor passed off as a TLS handle, so a finaliser that closed
  // it regardless of kind would be caught here.
  EXPECT_TRUE(DescriptorOpen(fds[1]));
  close(fds[1]);

  // A closed stream has nothing left to close.
  ReleaseValue(MakeStream(-1, STREAM_FILE));
}

TEST_F(CallableValuesTest, AnFfiFunctionFreesItsDescriptor) {
  FfiFunctionDescriptor* d = static_cast<FfiFunctionDescriptor*>(AllocZeroed(sizeof(FfiFunctionDescriptor)));
  d->symbol_name = DupString("plugin_add");
  d->param_count = 255;
  HeapObject* o = AllocObject();
  o->type = TYPE_FFI_FUNCTION;
  o->aux = 0;
  // The cell is put together by hand, and the descriptor with its copied name belongs to it from
  // here on.
  o->payload = reinterpret_cast<uint64_t>(d);
  ReleaseValue(ObjectValue(o));  // the sanitizer build reports a leak otherwise
}

// ---- Plug-in guard ----------------------------------------------------------

TEST_F(CallableValuesTest, TheFfiGuardJumpsBackOnlyWhenSet) {
  FfiErrorJump();  // no guard: returns
  std::jmp_buf guard;
  // Volatile because it changes after setjmp; a plain local changed between setjmp and the jump
  // has no defined value afterwards. The pointer below is volatile for the same reason.
  volatile int jumps = 0;
  std::jmp_buf* volatile previous = nullptr;
  // The first return is 0 and runs the guarded part; the jump comes back here with a non-zero
  // result and takes the other branch.
  if (setjmp(guard) == 0) {
    previous = SwapFfiJumpBuffer(&guard);
    FfiErrorJump();
    ADD_FAILURE() << "FfiErrorJump returned with a guard set";
  } else {
    jumps = jumps + 1;
  }
  EXPECT_EQ(jumps, 1);
  EXPECT_EQ(previous, nullptr);
  // Jumping doesn't clear the guard, so it is still installed. It must be removed before this
  // function returns, since a jump into a finished frame is undefined.
  EXPECT_EQ(SwapFfiJumpBuffer(nullptr), &guard);
  SetFfiJumpBuffer(previous);
  EXPECT_EQ(*g_ffi_jump_buffer, nullptr);
}

}  // namespace
}  // namespace kestro
