// Unwinding the running fiber to a frame count, stack depth and try
// handler: what a caught exception, a finished fiber and an unhandled
// exception leave behind.
#include <cstdint>

#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/value_stack.h"
#include "vm/scheduler.h"

namespace kestro {

void UnwindFiberTo(int32_t frame_count, uint32_t stack_depth, int32_t handler_index) {
  Fiber* fiber = g_current_fiber;
  if (!fiber) return;
  ValueStack& stack = g_value_stack;
  while (stack.count > stack_depth) {
    Value v = stack.slots[--stack.count];
    stack.slots[stack.count] = 0;
    ReleaseValue(v);
  }
  fiber->saved_depth = stack.count;

  if (frame_count < 0) frame_count = 0;
  if (fiber->frames) {
    for (int32_t i = fiber->frame_count - 1; i >= frame_count; i--) {
      ClearFrame(FrameAt(fiber, i));
    }
  }
  if (fiber->frame_count > frame_count) fiber->frame_count = frame_count;

  if (handler_index < -1) handler_index = -1;
  int32_t top = fiber->top_handler < MAX_TRY_HANDLERS ? fiber->top_handler : MAX_TRY_HANDLERS - 1;
  for (int32_t h = top; fiber->try_handlers && h > handler_index; h--) {
    Value pending = fiber->try_handlers[h].pending;
    fiber->try_handlers[h].pending = 0;
    ReleaseValue(pending);
  }
  fiber->top_handler = handler_index;
}

void UnwindCurrentFiber() {
  if (g_current_fiber) UnwindFiberTo(0, 0, -1);
}

}  // namespace kestro
