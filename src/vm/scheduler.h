// The scheduler's fiber services that the rest of the runtime calls. For
// now: unwinding the running fiber's frames, stack and try handlers.
#pragma once

#include <cstdint>

namespace kestro {

// Unwinds the running fiber: drops value-stack entries until the depth is
// at most stack_depth (stored as the fiber's saved depth); releases and
// clears the live locals and the function value of every frame from the
// top down to index frame_count, which becomes the frame count; releases
// the pending values of the try handlers from the top down to above
// handler_index, which becomes the top handler. Nothing without a fiber.
void UnwindFiberTo(int32_t frame_count, uint32_t stack_depth, int32_t handler_index);
// UnwindFiberTo(0, 0, -1): the running fiber completely.
void UnwindCurrentFiber();

}  // namespace kestro
