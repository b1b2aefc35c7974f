// Routines the member instructions call that the indexing group provides:
// the generic element read and write.
#pragma once

#include "core/value.h"

namespace kestro {

// Pushes the element of container at key; the operands stay the caller's.
void IndexGet(Value container, Value key);
// Stores value at key of container; takes over the references of key and
// value (the container stays the caller's).
void IndexSet(Value container, Value key, Value value);

}  // namespace kestro
