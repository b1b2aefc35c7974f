// VM creation, configuration and shutdown: the VmInstance block, its
// selection as the current VM, the KestroConfig checks, start-up in a fixed
// order, the top-level run of a program, the host-interrupt check, the
// ordered tear-down and the exit path that ends the process.
#include "vm/vm_instance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/chunk.h"
#include "compiler/linker.h"
#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/clock.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber_frames.h"
#include "core/heap.h"
#include "core/heap_maintenance.h"
#include "core/log.h"
#include "core/namespace.h"
#include "core/property_map.h"
#include "core/tracked_files.h"
#include "core/value_stack.h"
#include "lib/data/builtin_class.h"
#include "lib/system/file_watch_module.h"
#include "vm/embedding.h"
#include "vm/events.h"
#include "vm/host_calls.h"
#include "vm/host_modules.h"
#include "vm/interpreter.h"
#include "vm/io.h"
#include "vm/io_pool.h"
#include "vm/scheduler.h"
#include "vm/signals.h"
#include "vm/timers.h"
#include "vm/vm_hooks.h"

namespace kestro {

// Builds, configures, runs and tears down the process's VM. CreateVmContext allocates the instance
// with its state blocks, SelectVmContext points the process-wide globals at them, and InitVmEx
// then applies a configuration to the selected instance. RunMainChunk runs a program's top level
// on a fiber that the VM keeps afterwards. ShutdownVm releases the run-time state while the
// instance is still selected, and FreeVmContext frees the blocks last. Much of the code works
// through g_current_vm and the globals, so the order create, select, initialise, run, shut down,
// free matters.
VmInstance* g_current_vm = nullptr;

namespace {

// The process-wide blocks in force while no VM is selected.
VmOptionBlock* const kNoVmOptions = g_vm_options;
PermissionBlock* const kNoVmPermission = g_vm_permission;
LimitsBlock* const kNoVmLimits = g_vm_limits;

bool g_shutting_down = false;

inline bool SwitchValid(uint32_t s) { return s == 0 || s == CONFIG_ON || s == CONFIG_OFF; }
// Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0, while 48 & 47 is
// 32. Zero needs its own test because it would pass the second one.
inline bool OnePowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A setting of 0 matches neither branch, so the bit keeps its default.
void ApplySwitch(uint16_t* word, uint32_t setting, uint16_t bit) {
  if (setting == CONFIG_ON) *word = static_cast<uint16_t>(*word | bit);
  else if (setting == CONFIG_OFF) *word = static_cast<uint16_t>(*word & ~bit);
}

}  // namespace

VmInstance* CreateVmContext() {
  VmInstance* vm = static_cast<VmInstance*>(std::calloc(1, sizeof(VmInstance)));
  if (!vm) return nullptr;
  InitOptionDefaults(&vm->options);
  vm->permission = {0, DEFAULT_PERMISSIONS, 0};
  vm->limits = {DEFAULT_STACK_SLOTS, DEFAULT_FRAME_LIMIT, 0, 0};
  vm->stack_slots = DEFAULT_STACK_SLOTS;
  vm->fifo_slots = DEFAULT_RING_CAPACITY;
  vm->fiber_capacity = DEFAULT_FIBER_CAPACITY;
  vm->frame_limit = DEFAULT_FRAME_LIMIT;
  vm->heap = CreateHeapState();
  vm->io = NewIoState();
  vm->scheduler = NewSchedulerState();
  vm->timers = NewTimerState();
  vm->events = NewEventState();
  vm->signals = NewSignalState();
  // The instance was zeroed, so blocks that failed to allocate are null and FreeVmContext skips
  // them.
  if (!vm->heap || !vm->io || !vm->scheduler || !vm->timers || !vm->events || !vm->signals) {
    FreeVmContext(vm);
    return nullptr;
  }
  return vm;
}

void SelectVmContext(VmInstance* vm) {
  g_current_vm = vm;
  if (vm) {
    // Class ids and cached field positions belong to one heap.
    if (g_heap != vm->heap) MoveLayoutEpoch();
    g_heap = vm->heap;
    g_vm_options = &vm->options;
    g_vm_permission = &vm->permission;
    g_vm_limits = &vm->limits;
    SetCurrentSchedulerState(vm->scheduler);
    SetCurrentIoState(vm->io);
    SetCurrentTimerState(vm->timers);
    SetCurrentEventState(vm->events);  // also the armed-event word fibers read
    SetCurrentSignalState(vm->signals);
    return;
  }
  g_heap = nullptr;
  g_vm_options = kNoVmOptions;
  g_vm_permission = kNoVmPermission;
  g_vm_limits = kNoVmLimits;
  SetCurrentSchedulerState(nullptr);
  SetCurrentIoState(nullptr);
  SetCurrentTimerState(nullptr);
  SetCurrentEventState(nullptr);
  SetCurrentSignalState(nullptr);
}

void FreeVmContext(VmInstance* vm) {
  if (!vm) return;
  // Deselecting first keeps the globals from pointing into memory that is about to be freed.
  if (g_current_vm == vm) SelectVmContext(nullptr);
  if (vm->scheduler) FreeSchedulerState(vm->scheduler);
  if (vm->io) FreeIoState(vm->io);
  if (vm->timers) FreeTimerState(vm->timers);
  if (vm->events) FreeEventState(vm->events);
  if (vm->signals) FreeSignalState(vm->signals);
  // The heap state goes after the blocks that can hold values. The library path is not freed here,
  // since it is borrowed from the host.
  if (vm->heap) FreeHeapState(vm->heap);
  std::free(vm->program_name);
  std::free(vm);
}

// A size of 0 means the default and passes the range tests. For example, a fifo_slots of 64 is
// accepted, 48 is refused as no power of two, and 4 is refused as too small.
int CheckVmConfig(const KestroConfig* c) {
  const uint32_t switches[] = {c->signal_handlers, c->io_pool, c->jit,     c->optimize, c->debug_names,
                               c->plugin_pins,     c->require_signed, c->verbose, c->color};
  bool ok = (c->stack_slots == 0 || (c->stack_slots >= MIN_STACK_SLOTS && c->stack_slots <= MAX_STACK_SLOTS)) &&
            (c->fifo_slots == 0 || (c->fifo_slots >= 8 && c->fifo_slots <= 1024 && OnePowerOfTwo(c->fifo_slots))) &&
            (c->max_fibers == 0 || (c->max_fibers >= 2 && c->max_fibers <= 1024 && OnePowerOfTwo(c->max_fibers))) &&
            (c->max_frames == 0 || (c->max_frames >= 8 && c->max_frames <= 1024)) && c->io_threads <= MAX_IO_WORKERS;
  for (uint32_t s : switches) ok = ok && SwitchValid(s);
  if (ok) return 0;
  LogError("InitVmEx: VM limit out of range or not a power of two.\n");
  return -1;
}

int InitVmEx(const KestroConfig* config) {
  VmInstance* vm = g_current_vm;
  if (!config) config = &kestroConfigDefaults;
  // Nothing has been written yet, so a refused configuration leaves the instance as it was.
  if (!vm || CheckVmConfig(config) != 0) return -1;

  uint16_t* word = &vm->options.word;
  ApplySwitch(word, config->jit, VM_OPTION_JIT);
  ApplySwitch(word, config->optimize, VM_OPTION_OPTIMIZE);
  ApplySwitch(word, config->debug_names, VM_OPTION_DEBUG_NAMES);
  ApplySwitch(word, config->plugin_pins, VM_OPTION_CHECK_PLUGIN_PINS);
  ApplySwitch(word, config->require_signed, VM_OPTION_REQUIRE_SIGNED);
  ApplySwitch(word, config->verbose, VM_OPTION_VERBOSE);
  // Unlike the switches above, a setting of 0 turns colour on here rather than keeping the earlier
  // value.
  ColorOutput = config->color != CONFIG_OFF;

  // Revoking wins over granting. From the default 4, granting 3 and revoking 4 gives (4 | 3) & ~4
  // = 3.
  vm->permission.permissions = (vm->permission.permissions | config->grant_permissions) & ~config->revoke_permissions;
  vm->permission.disabled_modules = config->disabled_modules;

  if (config->stack_slots) vm->stack_slots = config->stack_slots;
  if (config->fifo_slots) vm->fifo_slots = config->fifo_slots;
  if (config->max_slabs) vm->heap->slab_limit = config->max_slabs;
  if (config->max_fibers) vm->fiber_capacity = config->max_fibers;
  if (config->max_frames) vm->frame_limit = config->max_frames;
  vm->worker_count = config->io_threads;
  // Only the pointer is stored, so the host's string must outlive its use by the VM.
  if (config->library_path) vm->library_path = config->library_path;
  // Built after the sizes above are settled, so that the limits carry the configured values and
  // not the defaults.
  vm->limits = {vm->stack_slots, vm->frame_limit, 0, 0};
  vm->heap->reserve_frame_limit = vm->frame_limit;

  LogInfo("Initializing VM...\n");
  // The I/O slots come zeroed from CreateVmContext: resetting them here would
  // only fault in the state's pages.
  if (config->io_pool != CONFIG_OFF) ArmIoPool(static_cast<int>(vm->worker_count));
  GlobalEnvironment = NewEnvironment();
  g_current_namespace = GlobalEnvironment;
  vm->start_time = static_cast<int64_t>(MonotonicMillis());
  ConfigureHeapRing(vm->heap, vm->fifo_slots);
  ConfigureReadyQueue(vm->fiber_capacity);
  vm->module_cache = MapNew();
  InitExceptionClass();
  if (config->signal_handlers != CONFIG_OFF) {
    InstallSignalHandlers();
    // Remembered so that ShutdownVm restores the signal actions only when they were installed
    // here.
    vm->signal_handlers_installed = true;
  }
  // Set once the run-time state is built; until then ShutdownVm does nothing.
  g_vm_initialised = true;

  LogInfo(" Stack:  %d slots\n", static_cast<int>(vm->stack_slots));
  LogInfo(" Fifo:   %d slots\n", static_cast<int>(vm->fifo_slots));
  LogInfo(" Slabs:  %d blocks (maximum allowed)\n", static_cast<int>(vm->heap->slab_limit));
  LogInfo(" Fibers: %d\n", static_cast<int>(vm->fiber_capacity));
  LogInfo(" Timers: %d\n", static_cast<int>(VM_TIMER_SLOTS));
  LogInfo(" Events: %d\n", static_cast<int>(VM_EVENT_SLOTS));
  LogInfo(" Library-path: %s\n", vm->library_path ? vm->library_path : "(none)");
  if (vm->options.word & VM_OPTION_DETAIL) {
    std::printf(" Size of Object  %zu bytes\n", sizeof(HeapObject));
    std::printf(" Size of FIFO    %zu bytes\n", static_cast<size_t>(vm->fifo_slots) * 8);
    std::printf(" Size of Stack   %zu bytes\n", static_cast<size_t>(vm->stack_slots) * 8);
    std::printf(" Size of Fiber   %zu kbytes\n", static_cast<size_t>(1));
    std::printf(" Max slabs size: %zu kbytes ...\n", static_cast<size_t>(vm->heap->slab_limit) * 128);
  }
  return 0;
}

// The run-time fields' homes when no VM is selected.
Value g_loose_current_fiber = 0;
Value g_loose_main_fiber = 0;

namespace {
Value g_loose_top_fiber = 0;
uint32_t g_loose_exit_code = 0;
}  // namespace

// The result 0 means no exception was pending when the loop stopped. It does not prove that the
// top level finished: a fiber that has left the running state, for example by parking, also ends
// the loop and gives 0.
int RunMainChunk(Chunk* chunk) {
  VmInstance* vm = g_current_vm;
  if (!chunk) return -2;
  // Recorded before linking, so with a current VM even a chunk that fails to link is freed by
  // ShutdownVm.
  SetVmProgram(chunk);
  if (!LinkChunk(chunk)) return -2;

  // The top-level fiber: id 0, neither registered nor ever queued.
  const Value fiber = NewHostFiber(0);
  Fiber* f = FiberOf(fiber);
  if (!f) return -2;
  PlaceTopLevelFrame(FrameAt(f, 0), chunk, GlobalEnvironment);
  f->frame_count = 1;

  Value* top_slot = vm ? &vm->top_fiber_value : &g_loose_top_fiber;
  const Value previous = *top_slot;
  *top_slot = fiber;
  SetCurrentFiberValue(fiber);
  g_current_fiber = f;
  // The global stack becomes a view of this fiber's own slots, starting empty.
  g_value_stack = ValueStack{f->value_stack, 0, f->capacity};
  g_current_namespace = GlobalEnvironment;
  // The earlier top-level fiber is released only after the slot, the current fiber and the value
  // stack have stopped referring to it.
  ReleaseValue(previous);

  RegisterCarriedDependencies();
  do {
    // An interpreter pass can end with another frame on top, so the namespace is taken again from
    // the top frame before the next pass.
    if (CallFrame* top = TopFrame(f); top && top->namespace_env) g_current_namespace = top->namespace_env;
    CheckHostInterrupt(f);
    RunInterpreter(false);
  } while (f->frame_count >= 1 && f->state == FIBER_RUNNING && !(f->flags & (EXCEPTION_PENDING | LEAVE)));

  int result = 0;
  if (f->flags & EXCEPTION_PENDING) {
    ReportUnhandledException();
    result = -3;
  } else {
    JitLoadChunk(chunk);
  }
  // With a VM the fiber stays referenced in top_fiber_value until the next run or ShutdownVm.
  if (!vm) {
    // Without a VM nothing keeps the top-level fiber past its run.
    UnwindCurrentFiber();
    // UnwindCurrentFiber works through g_current_fiber and g_value_stack, so both are cleared only
    // after it has run.
    g_current_fiber = nullptr;
    SetCurrentFiberValue(0);
    g_value_stack = ValueStack{nullptr, 0, 0};
    g_loose_top_fiber = 0;
    ReleaseValue(fiber);
  }
  return result;
}

void SetMainFiberValue(Value fiber) {
  Value* slot = g_current_vm ? &g_current_vm->main_fiber_value : &g_loose_main_fiber;
  const Value old = *slot;
  *slot = fiber;
  // The old value is released after the slot holds the new one, so code reached by the release
  // never finds a stale fiber there.
  ReleaseValue(old);
}

uint32_t VmExitCode() { return g_current_vm ? g_current_vm->exit_code : g_loose_exit_code; }

void SetVmExitCode(uint32_t code) {
  if (g_current_vm) g_current_vm->exit_code = code;
  else g_loose_exit_code = code;
}

// Without a VM only the global is set, and ShutdownVm will not free the chunk.
void SetVmProgram(Chunk* chunk) {
  if (g_current_vm) g_current_vm->program = chunk;
  g_program_chunk = chunk;
}

void InjectHostInterrupt(Fiber* fiber) {
  // Clears the fiber's own flag so that one request raises one error. An interrupt set on the
  // owner context is not cleared here.
  fiber->flags &= static_cast<uint8_t>(~HOST_INTERRUPT);
  InjectFiberError(fiber, ERR_INTERRUPTED);
}

// Releases things in dependency order: holders of values go first, the heap near the end. Pointers
// are generally cleared before what they refer to is released, so code reached by a release finds
// null and not a dying object.
void ShutdownVm(int32_t exit_code) {
  VmInstance* vm = g_current_vm;
  // The g_shutting_down test makes a nested call return at once if a release below leads back
  // here.
  if (!g_vm_initialised || !vm || g_shutting_down) return;
  g_shutting_down = true;

  SendDebugExitEvents(exit_code);

  // The fibers' records go with their values: nothing may run on them.
  g_current_fiber = nullptr;
  const Value top = vm->top_fiber_value;
  const Value main = vm->main_fiber_value;
  vm->top_fiber_value = 0;
  vm->main_fiber_value = 0;
  // This field only borrows its fiber, so it is zeroed without a release.
  vm->current_fiber_value = 0;
  ReleaseValue(top);
  ReleaseValue(main);
  ReleaseCachedCallFiber();

  // The pool is stopped before the I/O state it serves is shut down.
  StopIoPool();
  ShutdownIo();
  PrintJitStatistics();
  // Timers, file watches and events give up their callbacks while the program chunk and the heap
  // still exist.
  FreeTimers();
  CloseAllFileWatches();
  for (uint32_t i = 0; i < VM_EVENT_SLOTS; i++) ResetEvent(i);

  FreeReadyQueue();

  Chunk* program = vm->program;
  vm->program = nullptr;
  g_program_chunk = nullptr;
  FreeChunk(program);

  if (PropertyMap* cache = vm->module_cache) {
    vm->module_cache = nullptr;
    uint32_t position = 0;
    while (MapEntry* e = MapNextEntry(cache, &position)) {
      const Value v = e->value;
      // The entry is emptied before its value is released, so a lookup during the release cannot
      // return it and MapFree finds no value left.
      e->value = 0;
      ReleaseValue(v);
    }
    MapFree(cache);
  }
  FreeCarriedDependencies();

  Environment* root = GlobalEnvironment;
  GlobalEnvironment = nullptr;
  g_current_namespace = nullptr;
  ReleaseEnvironment(root);

  // Plug-in callbacks are released here, which has to happen before the heap is freed.
  UnloadNativePlugins();
  FreeHostModules();

  if (vm->signal_handlers_installed) {
    // The previous signal actions return before the script handlers are released below.
    RestoreSignalHandlers();
    vm->signal_handlers_installed = false;
  }
  if (SignalState* signals = vm->signals) {
    for (Value& handler : signals->handlers) {
      const Value old = handler;
      handler = 0;
      ReleaseValue(old);
    }
  }

  // Values must not be released after this point, because their memory goes with the heap.
  ReportAndFreeHeap();
  ResetBuiltinClasses();  // their records belonged to the heap just freed
  CloseLeakedFiles();

  g_current_fiber = nullptr;
  // The stack view may still point at the slots of the released top-level fiber.
  g_value_stack = ValueStack{nullptr, 0, 0};
  g_vm_initialised = false;
  g_shutting_down = false;
}

// Flushing after the tear-down also covers what the tear-down prints. If no VM is initialised,
// ShutdownVm returns at once and the process still ends. POSIX passes only the low 8 bits to the
// parent, so -3 is seen as 253.
void ExitVm(int32_t code) {
  ShutdownVm(code);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace kestro
