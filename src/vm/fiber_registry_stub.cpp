// Stand-in for the scheduler's fiber registry: until the scheduler exists
// no registry is kept, so registering and unregistering do nothing. The
// scheduler replaces this file.
#include "vm/fiber_registry.h"

namespace kestro {

void RegisterFiber(Value) {}

void UnregisterFiber(Value) {}

}  // namespace kestro
