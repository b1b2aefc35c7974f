// The installed value stack, its growth and failure paths and the stack
// dump.
#include "core/value_stack.h"

#include <cstdio>

#include "core/alloc.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/print.h"

namespace kestro {

ValueStack g_value_stack = {nullptr, 0, 0};

Value StackFault() {
  RaiseError(ERR_STACK);
  return NilValue();
}

bool GrowValueStack() {
  ValueStack& s = g_value_stack;
  Fiber* const f = g_current_fiber;
  // The running fiber's record is the stack's owner: it must hold the new
  // slots too, since the scheduler installs the stack from there.
  if (!f || f->value_stack != s.slots || s.capacity >= f->limits.stack_limit) {
    RaiseError(ERR_STACK);
    return false;
  }
  const uint32_t limit = f->limits.stack_limit;
  uint64_t wanted = s.capacity < FIRST_STACK_SLOTS ? FIRST_STACK_SLOTS : uint64_t(s.capacity) * 2;
  if (wanted > limit) wanted = limit;
  if (wanted > f->capacity) {
    // Slots above the depth are never read: left as they come, the pages a
    // shallow fiber never reaches cost no memory.
    Value* slots = f->value_stack;
    if (!ResizeAccounted(&slots, sizeof(Value) * wanted)) return false;
    f->value_stack = slots;
    f->capacity = static_cast<uint32_t>(wanted);
  }
  s.slots = f->value_stack;
  s.capacity = static_cast<uint32_t>(wanted);
  return true;
}

void StackPushFull(Value v) {
  if (!GrowValueStack()) return;
  RetainValue(v);
  ValueStack& s = g_value_stack;
  s.slots[s.count++] = v;
}

void StackPushOwnedFull(Value v) {
  if (!GrowValueStack()) {
    ReleaseValue(v);
    return;
  }
  ValueStack& s = g_value_stack;
  s.slots[s.count++] = v;
}

void StackDump() {
  const ValueStack& s = g_value_stack;
  for (uint32_t i = s.count; i-- > 0;) {
    Value v = s.slots[i];
    std::printf(" %p  [%d] Value=", reinterpret_cast<void*>(v), static_cast<int>(i));
    PrintValue(v);
    std::fputc('\n', stdout);
  }
}

}  // namespace kestro
