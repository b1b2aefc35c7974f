// The Char built-in module (module 30): twenty pure functions that
// classify, convert and measure single characters through the
// locale-independent tables of char_classes.h.
#pragma once

#include "vm/builtins.h"

namespace kestro {

// The module record: 20 functions, no constants, in bytecode order.
extern const BuiltinModule CharModule;

}  // namespace kestro
