// The value stack of the running fiber: its slots, count and capacity in
// one process-wide record that the scheduler switches with the fiber.
// Slot i is the i-th value from the bottom; the top is slot count - 1.
// Push retains the value, StackPushOwned takes the caller's reference, pop
// hands the stack's reference to the caller, peeks are borrowed. A push on
// a full stack, or a pop or peek on an empty one, raises StackError (12).
// VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

inline constexpr uint32_t DEFAULT_STACK_SLOTS = 4096;

struct ValueStack {
  Value* slots;
  uint32_t count;
  uint32_t capacity;
};

// The stack installed for the running fiber.
extern ValueStack g_value_stack;

// Raise StackError; the result is nil where a value is due.
Value StackFault();
// The full-stack path of StackPushOwned: raises and releases the value.
void StackPushOwnedFull(Value v);

// Retains v and pushes it; a full stack raises and retains nothing.
[[gnu::always_inline]] inline void StackPush(Value v) {
  ValueStack& s = g_value_stack;
  if (s.count >= s.capacity) {
    StackFault();
    return;
  }
  RetainValue(v);
  s.slots[s.count++] = v;
}

// Pushes v with the caller's reference. A full stack raises and drops that
// reference, so ownership passes in every case.
[[gnu::always_inline]] inline void StackPushOwned(Value v) {
  ValueStack& s = g_value_stack;
  if (s.count >= s.capacity) {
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
