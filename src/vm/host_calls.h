// Calls from native code into script code that are not plain nested calls
// on the running fiber: running a whole program (top level, then its entry
// function on the main fiber, until no work is left), host calls on the
// cached call fiber with a context's permissions and limits, running a
// loaded chunk's top level in a context's namespace, and starting a
// callback on its own detached fiber. The nested calls on the running
// fiber (CallFromStack and its guarded forms) live in vm/call.h.
//
// VM thread only.
#pragma once

#include <cstdint>

#include "core/fiber.h"
#include "core/value.h"
#include "vm/callback_identity.h"

struct KestroContext;

namespace kestro {

struct Chunk;
struct Environment;

inline constexpr int32_t MAX_HOST_CALL_ARGS = 16;

// What a host call saves of the state it interrupts, and of the call fiber.
struct CallFiberSave {
  Fiber* current_fiber;
  Value current_fiber_value;
  Environment* current_namespace;
  Value* stack_slots;
  uint32_t stack_capacity;
  uint32_t stack_depth;
  PermissionBlock permission;
  KestroContext* owner;
  LimitsBlock limits;
  uint32_t quantum;
  uint8_t flags;
  uint8_t state;
  uint32_t frame_count;
  uint32_t entry_depth;
  int32_t handler_index;
};

// Runs the program's top level, then the function constant whose name has
// entry_hash on the main fiber until no work is left. The VM exit code
// (Main's result as an int, or an unhandled exception's status); -1 when
// the chunk has no such function; -2 for a null chunk or a failed link; -3
// when the top level raised.
int RunProgram(Chunk* chunk, uint64_t entry_hash);

// Calls fn with the arguments (borrowed) on the call fiber, not sliced. 0
// with *result set (a new reference; released when result is null); -1 no
// VM or no call fiber; -2 not callable; -3 more than MAX_HOST_CALL_ARGS
// arguments or null arguments with argc > 0; -4 an exception escaped (in
// *exception, or released); -5 the call gave no result.
int HostCall(Value fn, const Value* args, int32_t argc, Value* result, Value* exception,
             const PermissionBlock* permission, KestroContext* context, const LimitsBlock* limits);

// Brackets one call on the call fiber (made on first use): saves what it
// interrupts, installs the permissions (or the VM's), the context as owner
// and the limits (or the VM's, capped at the VM's), and makes it the running
// fiber. Null when the call fiber cannot be made.
Fiber* AcquireCallFiber(CallFiberSave* save, const PermissionBlock* permission, KestroContext* context,
                        const LimitsBlock* limits);
// Unwinds the call fiber to where the bracket began and restores everything
// AcquireCallFiber changed.
void ReleaseCallFiber(CallFiberSave* save);

// Runs a loaded chunk's top level in the namespace on the call fiber,
// resuming it until it ends. 0; -2 no chunk, no namespace, no VM, failed
// link or no call fiber; -3 an exception ended it (printed); -4 it did not
// run to its end.
int RunChunkInContext(Chunk* chunk, Environment* ns, const PermissionBlock* permission, KestroContext* context,
                      const LimitsBlock* limits);

// Starts fn (a script function) on a new detached fiber with as many of
// the two arguments as it has parameters, and queues it. arg1 is borrowed,
// arg2 handed over; for any other callee only arg2 is released. With an
// identity the fiber runs as that registrant instead of as whoever runs now.
void SpawnHandlerFiber(Value fn, Value arg1, Value arg2, const CallbackIdentity* identity = nullptr);

// A fiber the host drives directly: neither registered nor ever queued,
// state running, the VM's permission and limits blocks, its frames and a
// stack of the VM's stack slots, with the given id. Nil (error pending)
// when it cannot be made.
Value NewHostFiber(uint32_t id);
// Fills a frame that runs a chunk's top level in the namespace: ip 0, no
// live locals, no function, owner class or name.
void PlaceTopLevelFrame(CallFrame* frame, Chunk* chunk, Environment* ns);

}  // namespace kestro
