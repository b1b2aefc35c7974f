// The debugger's services that the runtime calls.
#pragma once

#include <cstdint>

#include "core/layer_services.h"
#include "core/value.h"

namespace kestro {

struct CallFrame;

// DebuggerPostMortem: core/layer_services.h.

// Set while a debugger wants to see every line: each LINE instruction then
// saves its position and calls DebugCheckLine, which may hold the VM thread
// until the debugger resumes it. Switched through SetDebugHooksActive, which
// also switches the interpreter's LINE handler at once (a plain write takes
// effect from the next run of the interpreter on).
extern uint32_t debug_hooks_active;
void SetDebugHooksActive(uint32_t on);
void DebugCheckLine(CallFrame* frame);

// Run by the BREAKPOINT instruction once its position is saved.
void HandleBreakpointInstruction(CallFrame* frame, uint16_t id);

}  // namespace kestro
