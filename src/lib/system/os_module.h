// The Os built-in module (module 16): running programs (through the shell,
// with argument vectors, in the background with pipes, in place of the
// process), waiting for and signalling children, and the environment,
// identity, working directory, script arguments and platform facts.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule OsModule;

}  // namespace kestro
