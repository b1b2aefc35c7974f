// The Collections built-in module (module 21): eight constructors of
// ready-made containers, each an instance of a built-in class (Stack,
// Queue, HashMap, PriorityQueue, MaxPriorityQueue, LinkedList, Set,
// OrderedMap).
#pragma once

#include "vm/builtins.h"

namespace kestro {

// The module record: 8 functions in bytecode order.
extern const BuiltinModule CollectionsModule;

}  // namespace kestro
