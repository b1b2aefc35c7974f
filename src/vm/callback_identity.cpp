// Recording and applying the identity of a callback's registrant.
#include "vm/callback_identity.h"

#include <cstdlib>

#include "core/alloc.h"
#include "core/callable_values.h"

namespace kestro {

CallbackIdentity CaptureCallbackIdentity() {
  if (const Fiber* running = g_current_fiber) return {running->permission, running->owner, running->limits};
  CallbackIdentity identity{*g_vm_permission, nullptr, *g_vm_limits};
  identity.limits.quantum_setting = 0;
  return identity;
}

void ApplyCallbackIdentity(Fiber* fiber, const CallbackIdentity& identity) {
  if (!fiber) return;
  fiber->permission = identity.permission;
  fiber->owner = identity.owner;
  fiber->limits = identity.limits;
  fiber->quantum = identity.limits.quantum_setting;
  // NewFiber sized the (still empty) value stack by the defaults.
  if (fiber->frame_count == 0 && fiber->saved_depth == 0 && fiber->capacity != identity.limits.stack_limit) {
    Value* stack = static_cast<Value*>(AllocArray(sizeof(Value), identity.limits.stack_limit));
    if (stack) {
      std::free(fiber->value_stack);
      fiber->value_stack = stack;
      fiber->capacity = identity.limits.stack_limit;
    }
  }
}

}  // namespace kestro
