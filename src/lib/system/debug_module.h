// The Debug built-in module (module 11): assertions with a readable report
// that end the program (or raise under a host), printing aids for the value
// stack, the heap's slabs and cells, one value and the current position,
// and the heap's one-shot watch address for raw memory accesses.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule DebugModule;

}  // namespace kestro
