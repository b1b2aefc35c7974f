// The fiber registry: the scheduler's map from fiber id to fiber value.
// Entries are not counted references; a fiber leaves it when finalised.
#pragma once

#include "core/value.h"

namespace kestro {

// Enters the fiber value under its id.
void RegisterFiber(Value fiber);
// Removes the entry of the fiber's id when it is this very value.
void UnregisterFiber(Value fiber);

}  // namespace kestro
