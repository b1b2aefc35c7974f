// The debugger's services that the runtime calls.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct CallFrame;

// Stops in post-mortem mode on the innermost frame of the fiber that is
// ending with an exception (the value, or the zero word when there is
// none); returns when the user continues.
void DebuggerPostMortem(CallFrame* frame, Value exception);

// Set while a debugger wants to see every line: each LINE instruction then
// saves its position and calls DebugCheckLine, which may hold the VM thread
// until the debugger resumes it.
extern uint32_t debug_hooks_active;
void DebugCheckLine(CallFrame* frame);

// Run by the BREAKPOINT instruction once its position is saved.
void HandleBreakpointInstruction(CallFrame* frame, uint16_t id);

}  // namespace kestro
