// The identity a script callback runs as: the permission block, owner
// context and limits of whoever registered it (a timer target, a signal
// handler, a file-watch callback). The callback later starts on a fresh
// fiber between slices, when no fiber runs and NewFiber would hand it the
// VM defaults; the recorded identity is given to that fiber instead, so a
// callback never runs with more (or other) rights than its registrant had.
#pragma once

#include "core/fiber.h"

namespace kestro {

struct CallbackIdentity {
  PermissionBlock permission;
  KestroContext* owner;
  LimitsBlock limits;
};

// The running fiber's identity, or the VM defaults when no fiber runs.
CallbackIdentity CaptureCallbackIdentity();
// Gives a fiber that has not run yet the recorded identity (its quantum
// follows the recorded quantum setting).
void ApplyCallbackIdentity(Fiber* fiber, const CallbackIdentity& identity);

}  // namespace kestro
