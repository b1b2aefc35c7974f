// The debugger's services that the runtime calls.
#pragma once

#include "core/value.h"

namespace kestro {

struct CallFrame;

// Stops in post-mortem mode on the innermost frame of the fiber that is
// ending with an exception (the value, or the zero word when there is
// none); returns when the user continues.
void DebuggerPostMortem(CallFrame* frame, Value exception);

}  // namespace kestro
