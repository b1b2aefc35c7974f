// The Event built-in module (module 23): the VM's 64 event slots handed
// out, signalled with a payload, and waited for one at a time or as a set.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule EventModule;

}  // namespace kestro
