// The Fiber (module 19) and Scheduler (module 20) built-in modules:
// creating, starting, awaiting, sleeping, cancelling and inspecting fibers,
// their mailboxes and quanta; and a look at and a feed into the ready
// queue. The Event module (23) is in event_module.h.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule FiberModule;
extern const BuiltinModule SchedulerModule;

}  // namespace kestro
