// Stand-ins for the scheduler's ready queue, registry map and handler
// fibers, until the scheduler provides them: a 256-entry ring with the
// queue's reference rules, a map that only holds what callers put in it,
// and handler fibers built on frame 0 and queued. The scheduler replaces
// this file.
#include <cstdio>

#include "core/callable_values.h"
#include "core/environment.h"
#include "core/function.h"
#include "core/log.h"
#include "core/property_map.h"
#include "vm/fiber.h"
#include "vm/namespace.h"
#include "vm/pending_timers_io.h"

namespace kestro {
namespace {

constexpr uint32_t kStandInCapacity = 256;
Value g_ring[kStandInCapacity];
uint32_t g_head = 0;
uint32_t g_tail = 0;
uint32_t g_count = 0;
PropertyMap* g_registry = nullptr;

}  // namespace

int EnqueueFiber(Value fiber) {
  if (!IsFiber(fiber)) return 1;
  Fiber* f = FiberOf(fiber);
  if (!f || (f->flags & QUEUED)) return 1;
  if (f->state == FIBER_WAIT_IO && f->resume_value == 0) return 1;
  if (g_count == kStandInCapacity) {
    LogWarning("Ready queue full (%d fibers); fiber %u not queued\n", static_cast<int>(kStandInCapacity), f->id);
    return 0;
  }
  RetainValue(fiber);
  f->flags |= QUEUED;
  g_ring[g_tail] = fiber;
  g_tail = (g_tail + 1) & (kStandInCapacity - 1);
  g_count++;
  return 1;
}

Value DequeueRunnable() {
  if (g_count == 0) return 0;
  Value v = g_ring[g_head];
  g_ring[g_head] = 0;
  g_head = (g_head + 1) & (kStandInCapacity - 1);
  g_count--;
  if (Fiber* f = FiberOf(v)) f->flags &= ~QUEUED;
  return v;
}

bool HasReadyFibers() { return g_count != 0; }

PropertyMap* FiberRegistry() {
  if (!g_registry) g_registry = MapNew();
  return g_registry;
}

Value FiberById(uint32_t id) {
  Value v = g_registry ? MapGet(g_registry, id) : 0;
  if (!IsFiber(v) || !FiberOf(v) || FiberOf(v)->state == FIBER_FINISHED) return NilValue();
  RetainValue(v);
  return v;
}

void SpawnHandlerFiber(Value fn, Value arg1, Value arg2) {
  if (!IsFunction(fn)) {
    ReleaseValue(arg2);
    return;
  }
  Value fiber = NewFiber(fn);
  Fiber* f = FiberOf(fiber);
  if (!IsFiber(fiber) || !f) {
    ReleaseValue(arg2);
    return;
  }
  f->flags |= DETACHED;
  FunctionObject* fo = FunctionOf(fn);
  CallFrame* frame = &f->frames[0];
  frame->chunk = fo->chunk;
  frame->ip = 0;
  frame->live_locals = fo->param_count;
  RetainValue(fn);
  frame->function = fn;
  frame->namespace_env = fo->globals ? fo->globals : GlobalEnvironment;
  for (uint32_t i = 0; i < fo->param_count; i++) frame->locals[i] = NilValue();
  if (fo->param_count >= 1) {
    RetainValue(arg1);
    frame->locals[0] = arg1;
  }
  if (fo->param_count >= 2) {
    frame->locals[1] = arg2;
  } else {
    ReleaseValue(arg2);
  }
  f->frame_count = 1;
  EnqueueFiber(fiber);
  ReleaseValue(fiber);
}

}  // namespace kestro
