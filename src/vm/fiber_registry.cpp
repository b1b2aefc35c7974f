// The fiber registry of the current scheduler: fiber id (as the key hash)
// to fiber value. Entries are not counted references; a fiber enters it
// when it is made and leaves it when its record is finalised.
#include "vm/fiber_registry.h"

#include "core/fiber.h"
#include "core/property_map.h"
#include "vm/events.h"
#include "vm/io.h"
#include "vm/scheduler.h"
#include "vm/signals.h"
#include "vm/timers.h"
#include "vm/vm_instance.h"

namespace kestro {

PropertyMap* FiberRegistry() {
  SchedulerState* s = CurrentSchedulerState();
  return s ? s->registry : nullptr;
}

void RegisterFiber(Value fiber) {
  PropertyMap* map = FiberRegistry();
  Fiber* f = FiberOf(fiber);
  if (!map || !f) return;
  MapSet(map, MakeInt(f->id), f->id, fiber, 0);
}

void UnregisterFiber(Value fiber) {
  PropertyMap* map = FiberRegistry();
  Fiber* f = FiberOf(fiber);
  if (!map || !f) return;
  MapEntry* e = MapFindEntry(map, f->id);
  if (!e || e->value != fiber) return;
  // A fiber that goes while it waits on events leaves their waiter counts.
  EndEventWait(f);
  MapRemove(map, f->id, 0);
}

Value FiberById(uint32_t id) {
  Value current = CurrentFiberValue();
  const Fiber* running = g_current_fiber;
  if (running && current && FiberOf(current) == running && running->id == id) {
    if (running->state == FIBER_FINISHED) return NilValue();
    RetainValue(current);
    return current;
  }
  Value v = MapGet(FiberRegistry(), id);
  const Fiber* f = FiberOf(v);
  if (!f || f->state == FIBER_FINISHED) return NilValue();
  RetainValue(v);
  return v;
}

}  // namespace kestro
