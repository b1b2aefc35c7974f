// Running a program, host calls on the cached call fiber, running a loaded
// chunk in a context's namespace, and starting callbacks on their own
// detached fibers.
#include "vm/host_calls.h"

#include <cstdlib>

#include "compiler/chunk.h"
#include "compiler/linker.h"
#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/log.h"
#include "core/namespace.h"
#include "core/value_stack.h"
#include "vm/call.h"
#include "vm/events.h"
#include "vm/host_modules.h"
#include "vm/interpreter.h"
#include "vm/io.h"
#include "vm/scheduler.h"
#include "vm/signals.h"
#include "vm/timers.h"
#include "vm/vm_instance.h"

namespace kestro {

namespace {

// Native code enters script code here in one of two ways: on the scheduler's single cached call
// fiber, or on newly made fibers that are queued. A call on the cached fiber is bracketed by
// AcquireCallFiber and ReleaseCallFiber, with the interrupted state kept in a CallFiberSave on the
// caller's stack, so brackets nest and must close in reverse order. In between, HostCall runs a
// value and RunChunkInContext a chunk's top level, and both take a pending exception off the fiber
// before the bracket closes. RunProgram and SpawnHandlerFiber queue their fibers instead.
constexpr uint32_t kUnslicedQuantum = 0x7fffffff;

// A heap value the host may call: callable kind bits, not an array.
bool IsHostCallable(Value fn) {
  // Anything that is not a heap value is refused first, because the next line reads a type word
  // through the object pointer.
  if (!IsHeapValue(fn)) return false;
  const uint32_t type = AsObject(fn)->type;
  return !(type & TYPE_ARRAY) && (type & TYPE_CALLABLE) != 0;
}

// The call fiber of the current scheduler, made on first use.
Value CallFiberValue() {
  SchedulerState* s = CurrentSchedulerState();
  if (!s) return 0;
  // A failed creation is not stored, so the next host call tries again; the fiber id it drew is
  // used up all the same.
  if (!s->call_fiber) {
    Value v = NewHostFiber(g_next_fiber_id++);
    if (!IsFiber(v)) return 0;
    s->call_fiber = v;
  }
  return s->call_fiber;
}

// Runs the call fiber's frames above `floor` until they return, the fiber
// leaves, or an exception is pending.
void ResumeAbove(Fiber* fiber, int32_t floor) {
  // With floor 2 the new frame has index 2 and the count is 3; the loop ends when that frame
  // returns and the count is 2 again. A fiber that starts waiting changes its state and also ends
  // the loop, with its frames still there, which RunChunkInContext reports as -4.
  while (fiber->frame_count > floor && fiber->state == FIBER_RUNNING &&
         !(fiber->flags & (EXCEPTION_PENDING | LEAVE))) {
    // The top frame can differ on each pass, so the current namespace is taken from it again
    // before the interpreter goes on.
    g_current_namespace = FrameAt(fiber, fiber->frame_count - 1)->namespace_env;
    CheckHostInterrupt(fiber);
    RunInterpreter(true);
  }
}

}  // namespace

// Builds the record, its frame store, its value stack and the heap object in that order; a failure
// at any step frees what the earlier steps made, so nothing half built gets out.
Value NewHostFiber(uint32_t id) {
  Fiber* f = static_cast<Fiber*>(AllocZeroed(sizeof(Fiber)));
  if (!f) return NilValue();
  f->id = id;
  f->state = FIBER_RUNNING;
  f->top_handler = -1;
  f->permission = *g_vm_permission;
  f->limits = *g_vm_limits;
  // The VM's quantum setting is dropped from the copied limits, so the fiber has quantum 0 until
  // AcquireCallFiber installs a limits block.
  f->limits.quantum_setting = 0;
  f->quantum = 0;
  f->host_fiber = 1;
  if (!NewFrameStore(f)) {
    std::free(f);
    return NilValue();
  }
  // Slots above the depth are never read: left unzeroed, the pages a
  // shallow call never reaches cost nothing.
  f->value_stack = static_cast<Value*>(AllocUninitialised(sizeof(Value) * uint64_t(f->limits.stack_limit)));
  if (!f->value_stack) {
    FreeFrameStore(f);
    std::free(f);
    return NilValue();
  }
  // The capacity is the real size of the allocation. AcquireCallFiber later lowers or raises the
  // stack limit per call, but never above this.
  f->capacity = f->limits.stack_limit;
  HeapObject* o = AllocObject();
  if (!o) {
    std::free(f->value_stack);
    FreeFrameStore(f);
    std::free(f);
    return NilValue();
  }
  o->type = TYPE_FIBER;
  o->length = 0;
  o->aux = 0;
  o->payload = reinterpret_cast<uint64_t>(f);
  return ObjectValue(o);
}

// Writes only the frame header and takes no reference to the chunk or the namespace, so both must
// outlive the frame. Raising frame_count is left to the caller.
void PlaceTopLevelFrame(CallFrame* frame, Chunk* chunk, Environment* ns) {
  frame->chunk = chunk;
  frame->ip = 0;
  frame->live_locals = 0;
  frame->function = 0;
  frame->owner_class = 0;
  frame->function_name = nullptr;
  frame->line = 0;
  frame->namespace_env = ns;
}

// ---- Running a program ----------------------------------------------------------

int RunProgram(Chunk* chunk, uint64_t entry_hash) {
  if (!chunk) return -2;
  SetVmProgram(chunk);
  // The entry is looked up before the top level runs, so a chunk without it has no side effects.
  Value entry = FindFunctionConstant(chunk, entry_hash);
  if (!entry) return -1;
  const int top = RunMainChunk(chunk);
  if (top != 0) return top;
  // The top level is done (or parked for good): from here on fibers run
  // only in their slices.
  if (g_current_fiber) g_current_fiber->saved_depth = g_value_stack.count;
  g_current_fiber = nullptr;
  SetCurrentFiberValue(0);
  g_value_stack = ValueStack{nullptr, 0, 0};
  // Cleared after the top level and before the main fiber runs, so the value returned at the end
  // comes from the fibers run by RunToCompletion.
  SetVmExitCode(0);
  Value main = NewFiber(entry);
  if (!IsFiber(main)) {
    ReleaseValue(main);
    return -2;
  }
  SetMainFiberValue(main);  // the VM keeps this reference
  if (!EnqueueFiber(main)) return -2;
  RunToCompletion();
  return static_cast<int>(VmExitCode());
}

// ---- The call fiber ---------------------------------------------------------------

Fiber* AcquireCallFiber(CallFiberSave* save, const PermissionBlock* permission, KestroContext* context,
                        const LimitsBlock* limits) {
  Value cv = CallFiberValue();
  Fiber* cf = FiberOf(cv);
  if (!cf) return nullptr;
  // Everything is saved before the first change. The first six fields describe whoever runs now,
  // the rest the call fiber itself; in a nested host call both are the same fiber.
  save->current_fiber = g_current_fiber;
  save->current_fiber_value = CurrentFiberValue();
  save->current_namespace = g_current_namespace;
  save->stack_slots = g_value_stack.slots;
  save->stack_capacity = g_value_stack.capacity;
  save->stack_depth = g_value_stack.count;
  save->permission = cf->permission;
  save->owner = cf->owner;
  save->limits = cf->limits;
  save->quantum = cf->quantum;
  save->flags = cf->flags;
  save->state = static_cast<uint8_t>(cf->state);
  if (cf == g_current_fiber) {
    // A host call from inside a host call: the new frames stack up above
    // the running ones.
    save->frame_count = static_cast<uint32_t>(cf->frame_count);
    // ReleaseCallFiber unwinds to these marks. If the outer call has 3 frames and 10 stack slots
    // in use, the inner one starts at frame index 3 and slot 10, and the unwinding stops there.
    save->entry_depth = g_value_stack.count;
    save->handler_index = cf->top_handler;
  } else {
    // The call fiber is idle, so it starts with no frames, no handler and an empty stack, and
    // unwinding goes all the way down.
    save->frame_count = 0;
    save->entry_depth = 0;
    save->handler_index = -1;
    cf->frame_count = 0;
    cf->top_handler = -1;
    g_value_stack = ValueStack{cf->value_stack, 0, cf->capacity};
  }
  // Cleared so that an exception already pending in an outer call neither stops this one nor is
  // taken for its own result; the saved flags bring it back.
  cf->flags = 0;
  cf->state = FIBER_RUNNING;
  cf->permission = permission ? *permission : *g_vm_permission;
  cf->owner = context;
  cf->limits = limits ? *limits : *g_vm_limits;
  // A limits block can tighten the VM's frame limit but not widen it: with a VM limit of 200, a
  // block asking for 50 gets 50, while 500 or 0 gets 200.
  if (cf->limits.frame_limit > g_vm_limits->frame_limit || cf->limits.frame_limit == 0)
    cf->limits.frame_limit = g_vm_limits->frame_limit;
  if (cf->limits.stack_limit > cf->capacity || cf->limits.stack_limit == 0) cf->limits.stack_limit = cf->capacity;
  cf->quantum = cf->limits.quantum_setting;
  // Record and value are switched together, since FiberById trusts the current value only when it
  // belongs to the running record.
  g_current_fiber = cf;
  SetCurrentFiberValue(cv);
  g_current_namespace = GlobalEnvironment;
  // Lowers the usable stack to the call's limit. In a nested call the slots already in use by the
  // outer call count against it.
  g_value_stack.capacity = cf->limits.stack_limit;
  return cf;
}

// Cleans up first and restores afterwards: the steps in between read the state and flags this call
// left behind, so the saved ones may only be written back once they are done.
void ReleaseCallFiber(CallFiberSave* save) {
  Fiber* cf = FiberOf(CurrentSchedulerState() ? CurrentSchedulerState()->call_fiber : 0);
  if (!cf) return;
  // UnwindFiberTo is given no fiber, so the call fiber must be the current one here, even if
  // something else was left current.
  g_current_fiber = cf;
  UnwindFiberTo(static_cast<int32_t>(save->frame_count), save->entry_depth, save->handler_index);
  // The awaited fiber's back link is cut only while it still names the call fiber, so another
  // fiber's wait on the same target is left alone.
  if (Fiber* t = cf->awaited_fiber) {
    if (t->awaiting_fiber == cf) t->awaiting_fiber = nullptr;
    cf->awaited_fiber = nullptr;
  }
  cf->awaited_events = 0;
  if (cf->state == FIBER_WAIT_IO) FreeFiberIo(cf->id);
  // The call fiber is never queued, so a parked reference is only ever
  // there when something really took one.
  ReleaseValue(TakeParkedReference(cf));
  // The field is emptied before the release, so nothing that runs during the release can find a
  // reference that is already given up.
  Value resume = cf->resume_value;
  cf->resume_value = 0;
  ReleaseValue(resume);
  // When the saved flags have EXCEPTION_PENDING, the value belongs to the outer call and stays,
  // because the flag restored below needs it.
  if (cf->pending_exception && !(save->flags & EXCEPTION_PENDING)) {
    Value pending = cf->pending_exception;
    cf->pending_exception = 0;
    ReleaseValue(pending);
  }
  cf->flags = save->flags;
  cf->state = save->state;
  cf->permission = save->permission;
  cf->owner = save->owner;
  cf->limits = save->limits;
  cf->quantum = save->quantum;
  g_current_fiber = save->current_fiber;
  SetCurrentFiberValue(save->current_fiber_value);
  g_current_namespace = save->current_namespace;
  g_value_stack = ValueStack{save->stack_slots, save->stack_depth, save->stack_capacity};
}

// ---- Host calls ------------------------------------------------------------------------

int HostCall(Value fn, const Value* args, int32_t argc, Value* result, Value* exception,
             const PermissionBlock* permission, KestroContext* context, const LimitsBlock* limits) {
  if (result) *result = 0;
  if (exception) *exception = 0;
  if (!g_vm_initialised || !GlobalEnvironment) return -1;
  if (argc < 0 || argc > MAX_HOST_CALL_ARGS || (!args && argc > 0)) return -3;
  if (!IsHostCallable(fn)) return -2;
  CallFiberSave save;
  Fiber* cf = AcquireCallFiber(&save, permission, context, limits);
  if (!cf) return -1;
  Value r = 0;
  bool done = false;
  if (IsHeapOfType(fn, TYPE_FUNCTION)) {
    FunctionObject* f = FunctionOf(fn);
    // The direct path skips the interpreter, and is taken only for an unpatched, non-async
    // function whose arguments fit its signature; all others go through CallFromStack.
    if (f->native_entry && !f->patch && !(f->flags & FN_ASYNC) &&
        ArgumentsMatchSignature(f, args, static_cast<uint32_t>(argc))) {
      // Slots past argc read as 0: with two arguments, slots 2 to 16 are 0.
      Value call_args[MAX_HOST_CALL_ARGS + 1] = {};
      for (int32_t i = 0; i < argc; i++) call_args[i] = args[i];
      NativeEntryCount++;
      r = reinterpret_cast<NativeEntry>(f->native_entry)(call_args, argc);
      done = true;
    }
  }
  if (!done) {
    for (int32_t i = 0; i < argc; i++) StackPush(args[i]);
    StackPush(fn);
    const uint32_t quantum = cf->quantum;
    // Keeps the call from being cut into slices, as HostCall does not resume it; a call that comes
    // back without a result ends as -5.
    cf->quantum = kUnslicedQuantum;
    r = CallFromStack(argc);
    cf->quantum = quantum;
  }
  int rc = 0;
  // Checked before the result, so a call that both raised and returned something counts as failed
  // and its result is released. Flag and value are taken off together, and the reference passes to
  // the caller or is dropped.
  if (cf->flags & EXCEPTION_PENDING) {
    Value pending = cf->pending_exception;
    cf->pending_exception = 0;
    cf->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
    if (exception) {
      *exception = pending;
    } else {
      ReleaseValue(pending);
    }
    ReleaseValue(r);
    rc = -4;
  } else if (!r) {
    rc = -5;
  } else if (result) {
    *result = r;
  } else {
    ReleaseValue(r);
  }
  ReleaseCallFiber(&save);
  return rc;
}

int RunChunkInContext(Chunk* chunk, Environment* ns, const PermissionBlock* permission, KestroContext* context,
                      const LimitsBlock* limits) {
  if (!chunk || !ns || !g_vm_initialised || !GlobalEnvironment) return -2;
  // Linking comes before the bracket, so a failed link has nothing to undo.
  if (!LinkChunk(chunk)) return -2;
  CallFiberSave save;
  Fiber* cf = AcquireCallFiber(&save, permission, context, limits);
  if (!cf) return -2;
  const int32_t floor = static_cast<int32_t>(save.frame_count);
  // The frame count includes an outer host call's frames, so deep nesting can use up the limit
  // before this chunk starts.
  if (cf->frame_count < static_cast<int32_t>(cf->limits.frame_limit) && ReserveFrame(cf)) {
    PlaceTopLevelFrame(FrameAt(cf, cf->frame_count++), chunk, ns);
    // Unlike HostCall, the quantum stays as the limits set it, and ResumeAbove carries the chunk
    // on whenever the interpreter comes back early.
    ResumeAbove(cf, floor);
  } else if (!(cf->flags & EXCEPTION_PENDING)) {
    RaiseError(ERR_STACK);
  }
  int rc = 0;
  if (cf->flags & EXCEPTION_PENDING) {
    Value pending = cf->pending_exception;
    cf->pending_exception = 0;
    cf->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
    PrintException(pending);
    ReleaseValue(pending);
    rc = -3;
  } else if (cf->frame_count > floor) {
    rc = -4;
  }
  ReleaseCallFiber(&save);
  return rc;
}

// ---- Callbacks on their own fibers ----------------------------------------------------

void SpawnHandlerFiber(Value fn, Value arg1, Value arg2) {
  // arg2 is owned here, so every way out either releases it or moves it into a local.
  if (!IsHeapOfType(fn, TYPE_FUNCTION)) {
    ReleaseValue(arg2);
    return;
  }
  Value fiber_value = NewFiber(fn);
  Fiber* f = FiberOf(fiber_value);
  if (!f || !f->frames) {
    ReleaseValue(fiber_value);
    ReleaseValue(arg2);
    return;
  }
  f->flags |= DETACHED;
  FunctionObject* fo = FunctionOf(fn);
  CallFrame* frame = FrameAt(f, 0);
  frame->chunk = fo->chunk;
  frame->ip = 0;
  frame->function_name = nullptr;
  frame->owner_class = 0;
  frame->line = 0;
  // The frame holds its own reference to the function, apart from the caller's borrowed one.
  RetainValue(fn);
  frame->function = fn;
  // The running frame keeps the current namespace: switching it here would
  // change what the caller's global lookups see.
  frame->namespace_env = fo->globals ? fo->globals : GlobalEnvironment;
  const uint32_t params = fo->param_count;
  // Parameters beyond the two arguments stay nil. With three parameters, locals 0 and 1 get the
  // arguments and local 2 is nil; with one, arg2 is released.
  for (uint32_t i = 0; i < params && i < static_cast<uint32_t>(MAX_LOCALS); i++) frame->locals[i] = NilValue();
  frame->live_locals = static_cast<uint8_t>(params);
  if (params >= 1) {
    RetainValue(arg1);
    frame->locals[0] = arg1 ? arg1 : NilValue();
  }
  if (params >= 2) {
    frame->locals[1] = arg2 ? arg2 : NilValue();
  } else {
    ReleaseValue(arg2);
  }
  // The frame counts only once it is filled in, and before the fiber is queued, so a scheduled
  // fiber has its frame ready to run.
  f->frame_count = 1;
  EnqueueFiber(fiber_value);  // a refusal is logged; the fiber then goes with its last reference
  ReleaseValue(fiber_value);
}

}  // namespace kestro
