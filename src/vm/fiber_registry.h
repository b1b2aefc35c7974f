// The fiber registry: the scheduler's map from fiber id to fiber value.
// Entries are not counted references; a fiber leaves it when finalised.
#pragma once

#include <cstdint>

#include "core/layer_services.h"
#include "core/value.h"

namespace kestro {

struct PropertyMap;

// RegisterFiber and UnregisterFiber: core/layer_services.h.
// The fiber value with that id (a new reference): the running fiber first,
// then the registry; nil when there is none or it has finished.
Value FiberById(uint32_t id);
// The registry map of the current scheduler (null when none).
PropertyMap* FiberRegistry();

}  // namespace kestro
