// Calls of script callables from the Object and Class built-ins through the
// value stack: the arguments and then the callee pushed, the call run
// nested on the running fiber.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

// fn(args...) with the arguments borrowed. The result is a new reference
// (nil when the call left nothing), or the zero word when an exception is
// pending, the fiber left the call, or no fiber runs.
Value CallThroughStack(Value fn, const Value* args, int32_t argc);

}  // namespace kestro
