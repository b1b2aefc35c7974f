// The Timers built-in module (module 9): one-shot, wall-clock, repeating
// and next-turn timers over the scheduler's 64 timer slots.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule TimersModule;

}  // namespace kestro
