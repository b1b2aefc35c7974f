// The virtual machine instance: the per-VM block tying the heap, the I/O
// state and the scheduler state together, the checking and applying of a
// host's KestroConfig, start-up (InitVmEx), the selection of the current
// VM, the run of a program's top level on its own fiber, the host-interrupt
// check made before interpreter passes, and the ordered tear-down.
//
// At most one VM exists per process. VM thread only.
#pragma once

#include <cstdint>

#include "core/fiber.h"
#include "core/options.h"
#include "core/value.h"
#include "kestro.h"
#include "vm/embedding.h"

namespace kestro {

struct Chunk;
struct HeapState;
struct IoState;
struct PropertyMap;
struct SchedulerState;
struct TimerState;
struct EventState;
struct SignalState;

inline constexpr uint32_t VM_TIMER_SLOTS = 64;
inline constexpr uint32_t VM_EVENT_SLOTS = 64;
inline constexpr uint32_t VM_SIGNAL_SLOTS = 32;
inline constexpr uint16_t DEFAULT_FIBER_CAPACITY = 256;
inline constexpr uint16_t DEFAULT_FRAME_LIMIT = 64;
inline constexpr uint32_t MAX_STACK_SLOTS = 65535;
inline constexpr uint32_t MIN_STACK_SLOTS = 64;
// The permission word of a new VM: local imports allowed.
inline constexpr uint32_t DEFAULT_PERMISSIONS = 4;
// Switch values of a KestroConfig.
inline constexpr uint32_t CONFIG_ON = 1;
inline constexpr uint32_t CONFIG_OFF = 0xFFFFFFFFu;

struct VmInstance {
  PropertyMap* module_cache;
  Value current_fiber_value;
  int64_t start_time;
  const char* library_path;   // borrowed from the host's configuration
  Value top_fiber_value;
  Value main_fiber_value;
  uint32_t exit_code;
  Chunk* program;
  HeapState* heap;
  IoState* io;
  SchedulerState* scheduler;
  TimerState* timers;
  EventState* events;
  SignalState* signals;
  VmOptionBlock options;
  // The VM's permission and limits blocks: fibers made while no fiber runs
  // and contexts start from these. Each VM starts from the defaults.
  PermissionBlock permission;
  LimitsBlock limits;
  // The configured sizes.
  uint32_t stack_slots;
  uint16_t fifo_slots;
  uint16_t fiber_capacity;
  uint16_t frame_limit;
  uint32_t worker_count;
  bool signal_handlers_installed;
  char* program_name;  // a copy of the running program's path, or null
};

// The current VM, or null.
extern VmInstance* g_current_vm;

// A new zeroed instance with its option defaults, heap state, I/O state and
// scheduler state; null when any of them cannot be allocated.
VmInstance* CreateVmContext();
// Makes the instance current (heap, scheduler, options, I/O state and the
// VM blocks fibers inherit); null deselects.
void SelectVmContext(VmInstance* vm);
// Deselects the instance when current and frees its blocks. Shutdown must
// have run first.
void FreeVmContext(VmInstance* vm);

// Checks a configuration: 0 when acceptable, else logs the one refusal line
// and returns -1. Changes nothing.
int CheckVmConfig(const KestroConfig* config);
// Validates and applies the configuration (null: every default) to the
// current instance and builds its run-time state. 0, or -1 on a refused
// record (nothing changed).
int InitVmEx(const KestroConfig* config);

// Runs a program's top level on a new top-level fiber: 0; -2 no chunk or
// linking failed; -3 the top level ended with an exception (reported).
int RunMainChunk(Chunk* chunk);

// Turns a pending host interrupt of the fiber (its own flag, or its owner
// context's) into a pending Interrupted (27) exception. The common case, no
// interrupt, is the inline test.
void InjectHostInterrupt(Fiber* fiber);
inline void CheckHostInterrupt(Fiber* fiber) {
  if (!fiber || (fiber->flags & ERROR_INJECTED)) return;
  if (!(fiber->flags & HOST_INTERRUPT) && !(fiber->owner && fiber->owner->interrupt)) return;
  InjectHostInterrupt(fiber);
}

// ---- Run-time fields of the current VM --------------------------------------------
// Read and written by the scheduler; without a current VM (unit tests that
// run fibers directly) they live in process-wide slots.
extern Value g_loose_current_fiber;
extern Value g_loose_main_fiber;
// Where the fiber value whose slice runs is kept (the VM's field, or the
// process-wide slot without a VM).
inline Value* CurrentFiberSlot() {
  return g_current_vm ? &g_current_vm->current_fiber_value : &g_loose_current_fiber;
}
// The fiber value whose slice runs (borrowed; 0 when none).
inline Value CurrentFiberValue() { return *CurrentFiberSlot(); }
inline void SetCurrentFiberValue(Value fiber) { *CurrentFiberSlot() = fiber; }
// The fiber running Main: the VM keeps one reference; setting releases the
// previous one and takes over the caller's.
inline Value MainFiberValue() { return g_current_vm ? g_current_vm->main_fiber_value : g_loose_main_fiber; }
void SetMainFiberValue(Value fiber);
// The script's exit code.
uint32_t VmExitCode();
void SetVmExitCode(uint32_t code);
// Records the chunk as the running program.
void SetVmProgram(Chunk* chunk);

// Tears the current VM's run-time state down; nothing when it is not
// initialised (or while a tear-down is already in progress).
void ShutdownVm(int32_t exit_code);

}  // namespace kestro
