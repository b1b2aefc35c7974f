// Out-of-line helpers of the iteration and fiber instructions
// (vm/ops_iteration.inc): one step of a FOREACH walk, the range tests of
// ITER_BEGIN and the boxed path of ITER_NEXT, and the fiber side of YIELD
// and AWAIT. Errors are raised on the running fiber.
#pragma once

#include <cstdint>

#include "core/fiber.h"
#include "core/value.h"

namespace kestro {

// Ranges whose end - start exceeds this are refused.
inline constexpr uint64_t MAX_RANGE_SPAN = (uint64_t(1) << 60);

// Advances a FOREACH loop: 1 when the next element (and key or index) was
// bound, 0 at the end (both slots set to nil), -1 with the error raised.
int ForeachStep(CallFrame* frame, Value* locals, uint8_t slot1, uint8_t slot2, uint8_t iterable, uint8_t index);

// The head test of a counted loop over start..end (inclusive): 1 run the
// body, 0 the range is empty, -1 with the error raised (a bound that is not
// an int, or a range too wide to execute). end - start is computed without
// overflow for any pair of 64-bit bounds.
int IterRangeBegin(Value start, Value end);

// The tail of a counted loop when a bound is boxed: true when the loop goes
// on (slot advanced by one), false when it is done.
bool IterRangeNextBoxed(CallFrame* frame, Value* locals, uint8_t slot, uint8_t end_slot);

enum AwaitOutcome : uint8_t {
  AWAIT_CONTINUE,  // the result is on the stack; go on with the next instruction
  AWAIT_LEAVE,     // LEAVE set: the fiber gives up its slice
  AWAIT_ERROR,     // an error was raised
};

// True, with InvalidState (7) raised, while a destructor runs on the fiber:
// a release cannot wait for a later slice to finish.
bool RefuseSuspendInDestructor(Fiber* fiber);

// YIELD: hands the value on top of the stack to a fiber that resumed this
// one (or drops it), and leaves the fiber yielded with LEAVE set. A fiber
// nobody can resume does not park: the main fiber only gives up its slice
// (AWAIT_LEAVE, still running), the top-level and call fibers go straight
// on with nil as the result (AWAIT_CONTINUE).
AwaitOutcome YieldTop(Fiber* fiber);

// AWAIT of the value on top of the stack.
AwaitOutcome AwaitTop(Fiber* fiber);

}  // namespace kestro
