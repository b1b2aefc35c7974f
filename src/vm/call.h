// Calls from native code into script values, as the core's release path
// (destructors) and callback boundaries use them.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

// Calls fn nested on the current fiber with the arguments (each retained
// for the call) and returns its result as a new reference. Without a
// current fiber it calls nothing and gives nil. An exception the call
// raises is reported with the warning "[boundary] '%s' callback raised
// (swallowed)\n" naming the label, dropped, and gives nil.
Value CallValueCatching(Value fn, const Value* args, int32_t argc, const char* label);

}  // namespace kestro
