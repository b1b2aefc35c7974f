// The value stack of the running fiber: its slots, count and capacity in
// one process-wide record that the scheduler switches with the fiber.
// Slot i is the i-th value from the bottom; the top is slot count - 1.
// Push retains the value, StackPushOwned takes the caller's reference, pop
// hands the stack's reference to the caller, peeks are borrowed.
//
// A fiber's stack is allocated by its first push, FIRST_STACK_SLOTS slots,
// and doubles (moving) whenever a push finds it full, up to the fiber's
// stack limit; a push at the limit, or a pop or peek on an empty stack,
// raises StackError (12). Since a push may move the slots, no pointer into
// them may be kept across anything that can push (a nested call, a
// release that runs a destructor): keep an index instead. VM thread only.
#pragma once

#include <cstdint>

#include "core/fiber.h"
#include "core/value.h"

namespace kestro {

inline constexpr uint32_t DEFAULT_STACK_SLOTS = 4096;
// The first allocation of a fiber's stack. Sanitizer builds start at 4
// slots so that the moving growth runs all the time under their checks.
#if defined(KESTRO_SMALL_FIRST_STACK)
inline constexpr uint32_t FIRST_STACK_SLOTS = 4;
#else
inline constexpr uint32_t FIRST_STACK_SLOTS = 64;
#endif

struct ValueStack {
  Value* slots;
  uint32_t count;
  uint32_t capacity;
};

// The stack installed for the running fiber. Hidden like every runtime
// symbol, and declared so: code of the library reaches it directly rather
// than through the global offset table.
extern ValueStack g_value_stack __attribute__((visibility("hidden")));

// Raise StackError; the result is nil where a value is due.
Value StackFault();
// The full-stack paths of the pushes: grow the stack and push, or at the
// limit raise (StackPush retains nothing, StackPushOwned releases v).
void StackPushFull(Value v);
void StackPushOwnedFull(Value v);
// Makes room for one more slot on the installed stack: true when it grew.
// Only the running fiber's own stack grows, up to its stack limit; at the
// limit (or for a stack that is not the running fiber's) it raises
// StackError, when memory runs out OutOfMemory, and gives false.
bool GrowValueStack();
// The most values the installed stack may hold: the running fiber's stack
// limit when the stack is its own, else the stack's capacity.
inline uint32_t StackLimit() {
  const ValueStack& s = g_value_stack;
  const Fiber* const f = g_current_fiber;
  if (f && f->value_stack == s.slots && f->limits.stack_limit > s.capacity) return f->limits.stack_limit;
  return s.capacity;
}
// The pushes left before the installed stack reaches its limit.
inline uint32_t StackRoom() {
  const uint32_t limit = StackLimit();
  return limit > g_value_stack.count ? limit - g_value_stack.count : 0;
}

// Retains v and pushes it; a full stack grows, at the limit it raises and
// retains nothing.
[[gnu::always_inline]] inline void StackPush(Value v) {
  ValueStack& s = g_value_stack;
  if (s.count >= s.capacity) [[unlikely]] {
    StackPushFull(v);
    return;
  }
  RetainValue(v);
  s.slots[s.count++] = v;
}

// Pushes v with the caller's reference. A full stack grows; at the limit
// it raises and drops that reference, so ownership passes in every case.
[[gnu::always_inline]] inline void StackPushOwned(Value v) {
  ValueStack& s = g_value_stack;
  if (s.count >= s.capacity) [[unlikely]] {
    StackPushOwnedFull(v);
    return;
  }
  s.slots[s.count++] = v;
}

// Removes the top and hands its reference over; nil when empty.
[[gnu::always_inline]] inline Value StackPop() {
  ValueStack& s = g_value_stack;
  if (s.count == 0) return StackFault();
  return s.slots[--s.count];
}

// Removes the top and releases it.
[[gnu::always_inline]] inline void StackDrop() {
  ValueStack& s = g_value_stack;
  if (s.count == 0) {
    StackFault();
    return;
  }
  ReleaseValue(s.slots[--s.count]);
}

// Drops (releasing) up to n values from the top; stops at an empty stack.
inline void StackDropArguments(int32_t n) {
  for (int32_t i = 0; i < n && g_value_stack.count > 0; i++) StackDrop();
}

// Pops n values into out[0..n-1], the deepest first (call order).
inline void StackPopArguments(Value* out, int32_t n) {
  for (int32_t i = n - 1; i >= 0; i--) out[i] = StackPop();
}

// The top value, borrowed; nil when empty.
[[gnu::always_inline]] inline Value StackPeek() {
  const ValueStack& s = g_value_stack;
  if (s.count == 0) return StackFault();
  return s.slots[s.count - 1];
}

// The value d places below the top (0 is the top), borrowed; nil when
// d >= count.
inline Value StackPeekAt(uint32_t d) {
  const ValueStack& s = g_value_stack;
  if (d >= s.count) return StackFault();
  return s.slots[s.count - 1 - d];
}

// Prints the stack from the top down on the standard output, one line per
// slot: " %p  [%d] Value=" with the value word and slot index, then the value.
void StackDump();

}  // namespace kestro
