// Slow paths of the iteration and fiber instructions: the FOREACH walk over
// arrays, strings and property maps, the counted-loop range tests, and
// what YIELD and AWAIT do to the fibers involved.
#include "vm/ops_iteration.h"

#include <cstdio>

#include "compiler/opcodes.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/error.h"
#include "core/log.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/value_stack.h"
#include "vm/async_jobs.h"
#include "vm/scheduler.h"
#include "vm/vm_instance.h"

namespace kestro {

namespace {

inline Value OrNil(Value v) { return v ? v : NilValue(); }

// The end of a walk: both loop variables back to nil.
int EndForeach(CallFrame* frame, Value* locals, uint8_t slot1, uint8_t slot2) {
  StoreLocalSlot(frame, locals, slot1, NilValue());
  if (slot2 != FOREACH_NO_SLOT) StoreLocalSlot(frame, locals, slot2, NilValue());
  return 0;
}

}  // namespace

int ForeachStep(CallFrame* frame, Value* locals, uint8_t slot1, uint8_t slot2, uint8_t iterable, uint8_t index) {
  const Value v = locals[iterable];
  const int64_t i = ValueToInt(locals[index]);
  if (IsArray(v) || IsString(v)) {
    const HeapObject* o = AsObject(v);
    // i + 1 without overflow: an index local at INT64_MAX ends the walk.
    if (i < -1 || i >= static_cast<int64_t>(o->length) - 1) return EndForeach(frame, locals, slot1, slot2);
    const uint64_t n = static_cast<uint64_t>(i + 1);
    StoreLocalSlot(frame, locals, index, MakeInt(static_cast<int64_t>(n)));
    Value element;
    if (IsArray(v)) {
      element = ArrayGetElement(v, static_cast<uint32_t>(n));
    } else {
      element = MakeChar(static_cast<uint8_t>(StringText(o)[n]));
    }
    StoreLocalSlot(frame, locals, slot1, OrNil(element));
    if (slot2 != FOREACH_NO_SLOT) StoreLocalSlot(frame, locals, slot2, MakeInt(static_cast<int64_t>(n)));
    return 1;
  }
  if (IsObject(v) || IsException(v)) {
    uint32_t position = i > 0 ? (i > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(i)) : 0;
    MapEntry* e = MapNextEntry(ObjectMapOf(v), &position);
    if (!e) return EndForeach(frame, locals, slot1, slot2);
    const Value value = OrNil(e->value);
    const Value key = OrNil(e->key);
    StoreLocalSlot(frame, locals, index, MakeInt(position));
    RetainValue(value);
    StoreLocalSlot(frame, locals, slot1, value);
    if (slot2 != FOREACH_NO_SLOT) {
      RetainValue(key);
      StoreLocalSlot(frame, locals, slot2, key);
    }
    return 1;
  }
  if (IsInstance(v) || IsClass(v)) return EndForeach(frame, locals, slot1, slot2);
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "foreach expects an array, string or object", v);
  return -1;
}

int IterRangeBegin(Value start, Value end) {
  if (!IsInt(start) || !IsInt(end)) {
    RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "iter range bound is not an int", IsInt(start) ? end : start);
    return -1;
  }
  const int64_t a = ValueToInt(start);
  const int64_t b = ValueToInt(end);
  if (b < a) return 0;
  // b >= a: the difference fits in 64 unsigned bits.
  const uint64_t span = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  if (span > MAX_RANGE_SPAN) {
    RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "iter range too wide to execute", end);
    return -1;
  }
  return 1;
}

bool IterRangeNextBoxed(CallFrame* frame, Value* locals, uint8_t slot, uint8_t end_slot) {
  const int64_t a = ValueToInt(locals[slot]);
  const int64_t b = ValueToInt(locals[end_slot]);
  if (a >= b) return false;
  StoreLocalSlot(frame, locals, slot, MakeInt(a + 1));  // a < b, so a + 1 cannot overflow
  return true;
}

// Native plug-in frames on the native stack below a callback: nothing
// would come back to them, so the fiber must not leave.
static bool RefuseSuspendInPluginCall() {
  if (!*g_ffi_jump_buffer) return false;
  RaiseException(ERR_INVALID_STATE, "cannot yield or await inside a native plug-in call");
  return true;
}

bool RefuseSuspendInDestructor(Fiber* fiber) {
  if (RefuseSuspendInPluginCall()) return true;
  if (!fiber->destructor_depth) return false;
  RaiseException(ERR_INVALID_STATE, "cannot yield or await inside a destructor");
  return true;
}

AwaitOutcome YieldTop(Fiber* fiber) {
  if (RefuseSuspendInDestructor(fiber)) return AWAIT_ERROR;
  Value v = StackPop();
  if (fiber->host_fiber) {
    // The top-level and call fibers run to their end without slices:
    // there is nothing to give the turn to, and the yield gives nil.
    ReleaseValue(v);
    StackPushOwned(NilValue());
    return AWAIT_CONTINUE;
  }
  Fiber* awaiting = fiber->awaiting_fiber;
  if (!(fiber->flags & AWAITED) && !awaiting && fiber == FiberOf(MainFiberValue())) {
    // Nobody can resume the main fiber: it only gives up its slice and
    // stays runnable, and the yield gives nil.
    ReleaseValue(v);
    ReleaseValue(fiber->resume_value);
    fiber->resume_value = NilValue();
    fiber->flags |= LEAVE;
    return AWAIT_LEAVE;
  }
  if (!(fiber->flags & AWAITED) && awaiting) {
    ReleaseValue(awaiting->resume_value);
    awaiting->resume_value = v;
  } else {
    ReleaseValue(v);
  }
  // Whoever resumes this fiber finds a value for the yield expression.
  if (!fiber->resume_value) fiber->resume_value = NilValue();
  fiber->state = FIBER_YIELDED;
  fiber->flags |= LEAVE;
  return AWAIT_LEAVE;
}

AwaitOutcome AwaitTop(Fiber* fiber) {
  if (IsNil(StackPeek())) {
    // The nil an asynchronous entry returned: its job's value is the result.
    if (AwaitAsyncJob(fiber)) return (fiber->flags & LEAVE) ? AWAIT_LEAVE : AWAIT_CONTINUE;
    // Any other nil stays as the result; the fiber only gives up its slice.
    fiber->flags |= LEAVE;
    return AWAIT_LEAVE;
  }
  Value v = StackPop();
  Fiber* target = FiberOf(v);
  if (!target) {
    ReleaseValue(v);
    RaiseError(ERR_INVALID_ARGUMENTS);
    return AWAIT_ERROR;
  }
  if (target->state == FIBER_FINISHED) {
    Value result = target->resume_value;
    target->resume_value = 0;
    StackPushOwned(OrNil(result));
    ReleaseValue(v);
    return AWAIT_CONTINUE;
  }
  if (target == fiber) {
    // It would wait for itself forever.
    ReleaseValue(v);
    RaiseException(ERR_INVALID_ARGUMENTS, "a fiber cannot await itself");
    return AWAIT_ERROR;
  }
  // Nor may it await a fiber that waits, directly or down its own chain of
  // awaits, on this one. Only fibers that are waiting extend a chain, and
  // a fiber waits on one other at most, so the walk is as long as the
  // chain below the target (one step when the target has not run yet).
  for (const Fiber* t = target; t->state == FIBER_WAIT_FIBER && t->awaited_fiber; t = t->awaited_fiber) {
    if (t->awaited_fiber == fiber) {
      const uint32_t id = target->id;
      ReleaseValue(v);
      char text[96];
      std::snprintf(text, sizeof text, "await cycle: fiber %u is already waiting on this fiber", id);
      RaiseException(ERR_INVALID_ARGUMENTS, text);
      return AWAIT_ERROR;
    }
  }
  if (!MayAwaitFiber(fiber, target)) {
    // Another fiber awaits it already: taking its place would orphan it.
    char text[96];
    std::snprintf(text, sizeof text, "fiber %u is already awaited by fiber %u", target->id,
                  target->awaiting_fiber->id);
    ReleaseValue(v);
    RaiseException(ERR_INVALID_ARGUMENTS, text);
    return AWAIT_ERROR;
  }
  fiber->awaited_fiber = target;
  ReleaseValue(fiber->resume_value);
  fiber->resume_value = 0;
  fiber->state = FIBER_WAIT_FIBER;
  target->awaiting_fiber = fiber;
  target->flags |= AWAITED;
  if (!EnqueueFiber(v)) {
    fiber->awaited_fiber = nullptr;
    fiber->state = FIBER_RUNNING;
    if (target->awaiting_fiber == fiber) target->awaiting_fiber = nullptr;
    ReleaseValue(v);
    RaiseError(ERR_OUT_OF_FIBERS);
    return AWAIT_ERROR;
  }
  ReleaseValue(v);
  fiber->flags |= LEAVE;
  return AWAIT_LEAVE;
}

}  // namespace kestro
