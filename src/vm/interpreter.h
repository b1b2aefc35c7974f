// The bytecode interpreter: the dispatch loop over the current fiber's top
// frame, its entry contract and slice budget, the leave path that unwinds
// exceptions to the nearest try handler, the call and return instructions,
// the constant, local, global and closure instructions, the try/catch/
// finally/throw instructions, and the hand-off of an exception that ended a
// slice. VM thread only.
#pragma once

#include <cstdint>

#include "core/fiber.h"

namespace kestro {

// Calls into compiled code made by the interpreter and the call paths.
extern uint64_t NativeEntryCount;

// Runs the current fiber's top frame until the slice budget is spent, the
// fiber leaves (yield, await, finish), an exception finds no handler in
// reach, or -- nested -- the frame it was entered for returns. Results stay
// on the fiber: a returned value on the value stack, an uncaught exception
// as EXCEPTION_PENDING, a finished fiber in its state.
void RunInterpreter(bool nested);

// After a slice that ended with EXCEPTION_PENDING: hands the exception to a
// fiber that awaits this one, ends an injected (cancelled or interrupted)
// fiber silently, or reports the exception as unhandled.
void PropagateFiberException(Fiber* fiber);


}  // namespace kestro
