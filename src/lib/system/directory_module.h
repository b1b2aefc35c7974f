// The Directory built-in module (module 14): thirteen functions that list,
// create, remove, copy, move and glob directories. They run on the VM
// thread and block it while they walk the file system; failures give
// false, nil or an empty array, never an error.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule DirectoryModule;

}  // namespace kestro
