// Recording and applying the identity of a callback's registrant.
#include "vm/callback_identity.h"

#include <cstdlib>

#include "core/callable_values.h"
#include "core/value_stack.h"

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
  // The value stack grows up to the limit just set. One already larger
  // (only a fiber that ran has one) goes while it is empty and not
  // installed, and comes back within the limit with the next push.
  if (fiber->value_stack && fiber->capacity > identity.limits.stack_limit && fiber->frame_count == 0 &&
      fiber->saved_depth == 0 && g_value_stack.slots != fiber->value_stack) {
    std::free(fiber->value_stack);
    fiber->value_stack = nullptr;
    fiber->capacity = 0;
  }
}

}  // namespace kestro
