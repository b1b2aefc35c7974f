// A fiber's call frames, allocated on demand in blocks that never move: the
// first block of FIRST_FRAME_BLOCK frames comes with the fiber, block k
// holds FIRST_FRAME_BLOCK << k frames and is added when a push needs it,
// never beyond the fiber's frame limit. Fiber::frames points at the first
// block inside its FrameStore; frame i is found by index arithmetic, so a
// CallFrame* stays valid while frames above it are pushed and popped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/fiber.h"

namespace kestro {

// CallFrame::not_constructor of a method frame pushed by FillMethodFrame for
// a method that is no constructor: the frame holds its function (and the
// method local), so that a return drops the locals and the function and
// reloads the caller's state with nothing else to test. Any nonzero value
// still reads "no constructor".
inline constexpr uint8_t FRAME_METHOD_CALL = 2;

// One frame comes with a fiber: most fibers wait in their entry function.
inline constexpr int32_t FIRST_FRAME_BLOCK = 1;
// Enough blocks for the largest frame limit: 2^16 - 1 >= 65535.
inline constexpr int FRAME_BLOCK_COUNT = 16;

struct FrameStore {
  CallFrame* blocks[FRAME_BLOCK_COUNT];  // blocks[0] is `first`; null past the last block
  int32_t block_count;
  CallFrame first[FIRST_FRAME_BLOCK];
};

inline FrameStore* FrameStoreOf(const Fiber* f) {
  return reinterpret_cast<FrameStore*>(reinterpret_cast<char*>(f->frames) - offsetof(FrameStore, first));
}

// Frame i (0 <= i < frame_capacity) of the fiber. Inlined whole: the
// interpreter reaches it on every call and return.
[[gnu::always_inline]] inline CallFrame* FrameAt(const Fiber* f, int32_t i) {
  if (i < FIRST_FRAME_BLOCK) return f->frames + i;
  const uint32_t q = static_cast<uint32_t>(i) / FIRST_FRAME_BLOCK + 1;
  const int k = 31 - __builtin_clz(q);  // q >= 2
  return FrameStoreOf(f)->blocks[k] + (i + FIRST_FRAME_BLOCK - (FIRST_FRAME_BLOCK << k));
}

// Frame i starts a block (block starts are FIRST_FRAME_BLOCK * (2^k - 1)):
// otherwise frame i - 1 lies right below it in the same block.
inline bool FrameStartsBlock(int32_t i) {
  static_assert((FIRST_FRAME_BLOCK & (FIRST_FRAME_BLOCK - 1)) == 0);
  const uint32_t n = static_cast<uint32_t>(i) + FIRST_FRAME_BLOCK;
  return (n & (n - 1)) == 0;
}

// The frame a push at index i fills, given `top`, frame i - 1 (any value
// when i is 0): the next in top's block, or the first of block k when i
// starts it (i / FIRST_FRAME_BLOCK + 1 is then 2^k). The block must exist.
[[gnu::always_inline]] inline CallFrame* FrameAbove(const Fiber* f, CallFrame* top, int32_t i) {
  if (!FrameStartsBlock(i)) [[likely]] return top + 1;
  const uint32_t n = static_cast<uint32_t>(i) / FIRST_FRAME_BLOCK + 1;
  return FrameStoreOf(f)->blocks[__builtin_ctz(n)];
}

// Frame i - 1 (i > 0), given `frame`, frame i: the one below in its block,
// or the last of block k - 1 when frame i starts block k.
[[gnu::always_inline]] inline CallFrame* FrameBelow(const Fiber* f, CallFrame* frame, int32_t i) {
  if (!FrameStartsBlock(i)) [[likely]] return frame - 1;
  // The commonest block start: a call from the fiber's first frame.
  if (i == FIRST_FRAME_BLOCK) return f->frames + (FIRST_FRAME_BLOCK - 1);
  const int k = __builtin_ctz(static_cast<uint32_t>(i) / FIRST_FRAME_BLOCK + 1) - 1;
  return FrameStoreOf(f)->blocks[k] + ((FIRST_FRAME_BLOCK << k) - 1);
}

// The innermost frame, or null when the fiber has none.
inline CallFrame* TopFrame(const Fiber* f) {
  return f && f->frames && f->frame_count > 0 ? FrameAt(f, f->frame_count - 1) : nullptr;
}

// Gives the fiber its try-handler records (zeroed) unless it has them;
// false, with OutOfMemory raised, when they cannot be allocated.
bool EnsureTryHandlers(Fiber* f);

// Gives the fiber its frame store with the first block, frame_capacity
// min(FIRST_FRAME_BLOCK, frame limit). A frame limit of 0 raises
// RuntimeError and leaves frames null; an allocation failure raises
// OutOfMemory. False on either.
bool NewFrameStore(Fiber* f);

// Adds the next block, cut at the frame limit. False, with nothing
// changed, when it cannot: the stack error (12) raised when the capacity is
// already the limit or the last block was cut at a frame limit since
// raised, OutOfMemory raised by the allocator when the system refuses.
bool GrowFrames(Fiber* f);

// Room for one more frame: true when frame_count < frame_capacity, after
// growing if needed; false with the error raised. Until the pushes fill
// the capacity the compare is its whole cost.
inline bool ReserveFrame(Fiber* f) { return f->frame_count < f->frame_capacity || GrowFrames(f); }

// Frees the blocks and the store (frames must hold no references any more).
void FreeFrameStore(Fiber* f);


// Releases a frame's live locals (zeroing the slots) and sets the count to
// 0; a count above MAX_LOCALS is read as MAX_LOCALS.
inline void ReleaseFrameLocals(CallFrame* frame) {
  Value* locals = frame->locals;
  const uint32_t n = frame->live_locals < MAX_LOCALS ? frame->live_locals : MAX_LOCALS;
  for (uint32_t i = 0; i < n; i++) {
    Value v = locals[i];
    locals[i] = 0;
    ReleaseValue(v);
  }
  frame->live_locals = 0;
}

// Drops the frame's function: released unless the frame borrows it.
inline void DropFrameFunction(CallFrame* frame) {
  const Value fn = frame->function;
  const bool borrowed = frame->borrows_function != 0;
  frame->function = 0;
  frame->borrows_function = 0;
  frame->not_constructor = 0;
  if (!borrowed) ReleaseValue(fn);
}

// Pops a frame's references: its live locals, then its function.
inline void ClearFrame(CallFrame* frame) {
  ReleaseFrameLocals(frame);
  DropFrameFunction(frame);
}
}  // namespace kestro
