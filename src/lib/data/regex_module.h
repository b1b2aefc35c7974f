// The Regex built-in module (module 18): matching, capturing, splitting and
// rewriting strings with the runtime's regular-expression engine.
#pragma once

#include "vm/builtins.h"

namespace kestro {

// The module record: 7 functions in bytecode order.
extern const BuiltinModule RegexModule;

}  // namespace kestro
