// The Fiber record (a cooperative thread of script code), its call frames
// and try handlers, and the process-wide pointer to the running fiber.
// Raising, logging and stack traces read these records; the interpreter and
// the scheduler own what happens to them.
#pragma once

#include <cstdint>

#include "core/value.h"

struct KestroContext;

namespace kestro {

struct Chunk;
struct Environment;

inline constexpr int MAX_LOCALS = 128;
inline constexpr int MAX_TRY_HANDLERS = 24;
inline constexpr int FIBER_MAILBOX_SLOTS = 64;
inline constexpr uint32_t DEFAULT_SLICE_BUDGET = 10000;

// FiberFlags.
inline constexpr uint8_t EXCEPTION_PENDING = 0x1;
inline constexpr uint8_t LEAVE = 0x2;
inline constexpr uint8_t DETACHED = 0x4;
inline constexpr uint8_t QUEUED = 0x8;
inline constexpr uint8_t AWAITED = 0x10;
inline constexpr uint8_t WAIT_ALL = 0x20;
inline constexpr uint8_t ERROR_INJECTED = 0x40;
inline constexpr uint8_t HOST_INTERRUPT = 0x80;

enum FiberState : uint32_t {
  FIBER_NEW = 0,
  FIBER_RUNNING = 1,
  FIBER_SUSPENDED = 2,
  FIBER_FINISHED = 3,
  FIBER_WAIT_IO = 4,
  FIBER_YIELDED = 5,
  FIBER_WAIT_FIBER = 6,
};

// CallFrame::borrows_function values.
inline constexpr uint8_t FRAME_BORROWED = 1;
inline constexpr uint8_t FRAME_SELF_CALL = 2;

// One activation of a chunk inside a fiber. The fields a push writes come
// first, together, and the local slots last.
struct CallFrame {
  Chunk* chunk;
  uint32_t ip;
  uint8_t live_locals;
  // Not 0 while the frame is a self call's: `function` is borrowed from the
  // frame below (which runs the same function and outlives this one), and
  // no reference of it is released when the frame goes. FRAME_SELF_CALL
  // when the frame also runs the chunk of the frame below in its
  // namespace, so that its return only has to drop its locals;
  // FRAME_BORROWED otherwise. 0 for a frame that holds its function.
  uint8_t borrows_function;
  // 1 when the push knew the frame's function is no constructor, so that
  // its return need not look; 0 (unknown) otherwise. Cleared with the
  // function when the frame goes.
  uint8_t not_constructor;
  uint32_t line;
  Value owner_class;
  Value function;
  Environment* namespace_env;
  const char* function_name;
  Value locals[MAX_LOCALS];
};

struct TryHandler {
  int32_t catch_target;
  int32_t finally_target;
  int32_t frame_count;
  uint32_t stack_depth;
  uint8_t catch_slot;
  uint8_t live_locals;
  uint8_t state;
  uint8_t completion;
  uint8_t levels;
  int32_t target;
  Value pending;
};

// The permission block: shared layout of the VM, each context and each fiber.
struct PermissionBlock {
  uint64_t disabled_modules;
  uint32_t permissions;
  uint32_t companion;
};

// The limits block, laid out like the permission block for the same reason.
struct LimitsBlock {
  uint32_t stack_limit;
  uint16_t frame_limit;
  uint16_t companion;
  uint32_t quantum_setting;
};

struct Fiber {
  uint32_t id;
  uint32_t quantum;
  CallFrame* frames;
  int32_t frame_count;
  int32_t frame_capacity;
  Value* mailbox;
  uint16_t mailbox_head;
  uint16_t mailbox_count;
  Value entry_function;
  TryHandler* try_handlers;  // MAX_TRY_HANDLERS records, allocated by the first try; null before
  int32_t top_handler;
  Value pending_exception;
  uint8_t flags;
  uint32_t state;
  double deadline;
  uint64_t awaited_events;
  Fiber* awaited_fiber;
  Fiber* awaiting_fiber;
  Value resume_value;
  uint8_t async_status;
  Value* value_stack;
  uint32_t capacity;
  uint32_t saved_depth;
  PermissionBlock permission;
  KestroContext* owner;
  LimitsBlock limits;
  // The reference the scheduler keeps while the fiber is parked in wait-io
  // (the value it dequeued), handed to whoever wakes or ends the parked
  // fiber; 0 while no such reference was taken.
  Value parked;
  // Set on fibers the host drives directly (the top-level fiber, the call
  // fiber): never put on the ready queue, whatever wakes them.
  uint8_t host_fiber;
  // Background jobs of asynchronous entries (vm/async_jobs.h): the start
  // number of the latest job, the job an await may still claim (0: none),
  // the job a parked await waits for (0: none), and the value of a claimed
  // job that finished before its await (0: none; owned).
  uint32_t async_sequence;
  uint32_t async_open;
  uint32_t async_wanted;
  Value async_early;
  // Destructors running on this fiber (nested releases count each): while
  // it is not 0 the fiber must not suspend, since nothing would come back
  // to finish the release that called them.
  uint16_t destructor_depth;
};

// The fiber whose slice is running, or null.
extern Fiber* g_current_fiber;

}  // namespace kestro
