// The exported embedding interface, life cycle and code: the two default
// records, VM start and shutdown, the script arguments and notify handler,
// contexts, loading and running source, the pump, and calls into script
// functions with their error texts. Values have their own file.
#include "vm/embedding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/chunk.h"
#include "compiler/compile_driver.h"
#include "compiler/package_reader.h"
#include "core/alloc.h"
#include "core/class.h"
#include "core/clock.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/string.h"
#include "lib/system/file_watch_module.h"
#include "vm/host_modules.h"
#include "vm/host_calls.h"
#include "vm/events.h"
#include "vm/io.h"
#include "vm/io_pool.h"
#include "vm/signals.h"
#include "vm/timers.h"
#include "vm/scheduler.h"
#include "vm/vm_instance.h"

extern "C" {
const KestroConfig kestroConfigDefaults = {};
const KestroOptions kestroOptionsDefaults = {};
}

namespace kestro {

KestroContext* g_context_list = nullptr;
int32_t g_script_argc = 0;
char** g_script_argv = nullptr;
KestroNotifyHandler g_notify_handler = nullptr;
void* g_notify_user = nullptr;
int32_t g_host_entry_depth = 0;

namespace {

// ---- The context table --------------------------------------------------------
// A handle is (stamp << 24) | (slot index + 1). Stamps come from one
// process-wide counter and are never reissued, so a slot's next context has
// a different handle from its last one; a free slot has stamp 0.
constexpr uint32_t kSlotBits = 24;
constexpr uint32_t kMaxSlots = (1u << kSlotBits) - 1;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
static_assert(sizeof(uintptr_t) == 8, "handles pack a 40-bit stamp beside the slot index");

struct ContextSlot {
  KestroContext* record;  // null when free
  uint64_t stamp;         // of the context in it; 0 when free
  uint32_t next_free;     // the free list, when free
};

ContextSlot* g_slots = nullptr;
uint32_t g_slot_count = 0;
uint32_t g_slot_capacity = 0;
uint32_t g_free_slot = kNoSlot;
uint64_t g_next_stamp = 1;

// Takes a slot for the record and sets its handle; false when the table is
// full or cannot grow.
bool TakeSlot(KestroContext* record) {
  uint32_t index = g_free_slot;
  if (index != kNoSlot) {
    g_free_slot = g_slots[index].next_free;
  } else {
    if (g_slot_count == g_slot_capacity) {
      if (g_slot_capacity >= kMaxSlots) return false;
      uint32_t grown = g_slot_capacity ? g_slot_capacity * 2 : 16;
      if (grown > kMaxSlots) grown = kMaxSlots;
      auto* bigger = static_cast<ContextSlot*>(std::realloc(g_slots, sizeof(ContextSlot) * grown));
      if (!bigger) return false;
      g_slots = bigger;
      g_slot_capacity = grown;
    }
    index = g_slot_count++;
  }
  const uint64_t stamp = g_next_stamp++;
  g_slots[index] = ContextSlot{record, stamp, kNoSlot};
  record->handle = reinterpret_cast<KestroContext*>(static_cast<uintptr_t>((stamp << kSlotBits) | (index + 1)));
  return true;
}

// The slot index of a handle whose slot holds it, or kNoSlot.
uint32_t SlotOfHandle(const KestroContext* handle) {
  const uintptr_t word = reinterpret_cast<uintptr_t>(handle);
  const uint32_t low = static_cast<uint32_t>(word & kMaxSlots);
  if (low == 0 || low > g_slot_count) return kNoSlot;
  const uint32_t index = low - 1;
  const ContextSlot& slot = g_slots[index];
  return slot.record && slot.stamp == (word >> kSlotBits) ? index : kNoSlot;
}

// Frees the record's slot: its handle never resolves again.
void DropSlot(KestroContext* record) {
  const uint32_t index = SlotOfHandle(record->handle);
  if (index == kNoSlot) return;
  g_slots[index] = ContextSlot{nullptr, 0, g_free_slot};
  g_free_slot = index;
}

void FreeSlotTable() {
  std::free(g_slots);
  g_slots = nullptr;
  g_slot_count = g_slot_capacity = 0;
  g_free_slot = kNoSlot;
}

// ---- Re-entrancy ----------------------------------------------------------------
// Each entry of the interface that runs library code leaves a mark for as
// long as it runs: the owner of the fiber it interrupted (a host function
// called from script code re-entering the interface) and the context it
// runs in. A context named by a mark, or owning the running fiber, has
// live frames somewhere below: it is busy.
struct EntryMark {
  EntryMark* prev;
  KestroContext* suspended_owner;
  KestroContext* context;
};

EntryMark* g_entry_marks = nullptr;
// Set while KestroInitVM, KestroShutdownVM or KestroDestroyContext runs:
// none of the three may start again from a callback they make.
bool g_in_lifecycle = false;

void EnterInterface(EntryMark* mark, KestroContext* context) {
  mark->prev = g_entry_marks;
  mark->suspended_owner = g_host_entry_depth > 0 && g_current_fiber ? g_current_fiber->owner : nullptr;
  mark->context = context;
  if (context) context->busy++;
  g_entry_marks = mark;
  g_host_entry_depth++;
}

void LeaveInterface(EntryMark* mark) {
  g_host_entry_depth--;
  g_entry_marks = mark->prev;
  if (mark->context) mark->context->busy--;
}

bool ContextBusy(const KestroContext* context) {
  if (context->busy) return true;
  if (g_host_entry_depth > 0 && g_current_fiber && g_current_fiber->owner == context) return true;
  for (const EntryMark* m = g_entry_marks; m; m = m->prev)
    if (m->suspended_owner == context) return true;
  return false;
}

// ---- Context records ------------------------------------------------------------

void LinkContext(KestroContext* context) {
  context->prev = nullptr;
  context->next = g_context_list;
  if (g_context_list) g_context_list->prev = context;
  g_context_list = context;
}

void UnlinkContext(KestroContext* context) {
  if (context->prev) context->prev->next = context->next;
  else if (g_context_list == context) g_context_list = context->next;
  if (context->next) context->next->prev = context->prev;
  context->next = context->prev = nullptr;
}

void ReleaseContextNamespace(Environment* ns) {
  // Function values made in the namespace hold it too (they may outlive the
  // context); its variables go now, which also ends the cycles between the
  // namespace and the functions it holds.
  ClearEnvironment(ns);
  ReleaseEnvironment(ns);
}

// Finishes the context's work and frees it; its handle is already stale,
// so callbacks made on the way (destructors, log lines) cannot reach it.
void FreeContext(KestroContext* context) {
  DropSlot(context);
  KillContextWork(context, context->ns);
  ReleaseContextNamespace(context->ns);
  std::free(context);
}

// The analyser switches of the interface's loaders: warning 2000
// ("unused-symbol") off; an entry point only for whole programs.
AnalysisOptions LoaderOptions(bool entry_point) {
  AnalysisOptions options = DefaultAnalysisOptions();
  options.require_entry = entry_point ? 1 : 0;
  options.disabled_warnings |= 1u;
  return options;
}


// A path whose extension (from its last '.') is exactly ".ksc".
bool IsPackagePath(const char* path) {
  const char* dot = std::strrchr(path, '.');
  return dot && std::strcmp(dot, ".ksc") == 0;
}


inline bool VmReady() { return GlobalEnvironment != nullptr && g_current_vm != nullptr && !g_in_lifecycle; }

// Runs a compiled top level in the context and frees the chunk.
int RunLoadedChunk(KestroContext* context, Chunk* chunk) {
  if (!chunk) return KESTRO_ELOAD;
  context->interrupt = 0;
  const int rc = RunChunkInContext(chunk, context->ns, &context->permission, context, &context->limits);
  FreeChunk(chunk);
  switch (rc) {
    case 0: return KESTRO_OK;
    case -3: return KESTRO_EEXCEPTION;
    case -4: return KESTRO_EINCOMPLETE;
    default: return KESTRO_ELOAD;
  }
}

// Compiles source text for the context (the analyser sees its namespace)
// and runs it.
int CompileAndRun(KestroContext* context, const char* text, const char* name, int32_t hashbang) {
  const AnalysisOptions options = LoaderOptions(false);
  g_analysis_environment = context->ns;
  Chunk* chunk = CompileSource(text, name, hashbang, &options);
  g_analysis_environment = nullptr;
  return RunLoadedChunk(context, chunk);
}

// A heap value whose type has a bit of the callable union and not the
// array bit.
inline bool HostCallable(Value v) {
  if (!IsHeapValue(v)) return false;
  const uint32_t t = AsObject(v)->type;
  return (t & TYPE_CALLABLE) != 0 && (t & TYPE_ARRAY) == 0;
}

// "CODE: text" of an exception into the buffer.
void FormatCallError(Value exception, char* err, size_t err_size) {
  if (!err || err_size == 0 || !exception) return;
  int64_t code = 0;
  const char* text = "";
  if (IsObjectLike(exception)) {
    ExceptionCodeOf(exception, &code);
    const Value error = MemberGet(exception, HashName("Error"));
    if (IsString(error)) text = StringText(AsObject(error));
  }
  std::snprintf(err, err_size, "%lld: %s", static_cast<long long>(code), text);
}

// A call's arguments, taken before the result slot is cleared: the slot may
// be one of them.
struct CallArguments {
  Value words[MAX_HOST_CALL_ARGS];
};

// The first steps of both call forms: the arguments are copied, then the
// error buffer and the result slot cleared and the arguments checked. The
// live context, or null with *rc set.
KestroContext* PrepareCall(KestroContext* handle, const Value* args, int argc, Value* result, char* err,
                           size_t err_size, bool name_ok, CallArguments* copied, int* rc) {
  const bool counted = argc >= 0 && argc <= MAX_HOST_CALL_ARGS && (args || argc == 0);
  if (counted)
    for (int i = 0; i < argc; i++) copied->words[i] = args[i];
  if (err && err_size) err[0] = '\0';
  if (result) *result = NilValue();
  KestroContext* context = ContextOfHandle(handle);
  if (!context || !counted || !name_ok) {
    *rc = KESTRO_EINVAL;
    return nullptr;
  }
  context->interrupt = 0;
  *rc = KESTRO_OK;
  return context;
}

// The shared body of KestroCall and KestroCallValue.
int CallBody(KestroContext* context, Value fn, const CallArguments* args, int argc, Value* result, char* err,
             size_t err_size) {
  Value out = VALUE_NONE;
  Value exception = VALUE_NONE;
  EntryMark mark;
  EnterInterface(&mark, context);
  int rc = HostCall(fn, argc > 0 ? args->words : nullptr, argc, &out, &exception, &context->permission, context,
                    &context->limits);
  LeaveInterface(&mark);
  if (rc == 0 && result) *result = out;
  else ReleaseValue(out);
  if (exception) {
    FormatCallError(exception, err, err_size);
    ReleaseValue(exception);
  }
  if (rc == -4 && context->interrupt) rc = KESTRO_EINTERRUPTED;
  return rc;
}

}  // namespace

bool InterfaceLifecycleRunning() { return g_in_lifecycle; }

KestroContext* ContextOfHandle(KestroContext* handle) {
  const uint32_t index = SlotOfHandle(handle);
  return index == kNoSlot ? nullptr : g_slots[index].record;
}

void DestroyAllContexts() {
  // Every handle goes stale first: a callback made while one context is
  // torn down finds none of them.
  for (KestroContext* c = g_context_list; c; c = c->next) DropSlot(c);
  while (KestroContext* c = g_context_list) {
    UnlinkContext(c);
    FreeContext(c);
  }
  FreeSlotTable();
}

}  // namespace kestro

using namespace kestro;

extern "C" {

int KestroInitVM(const KestroConfig* config) {
  if (g_host_entry_depth > 0 || g_in_lifecycle) return KESTRO_ERUNNING;
  g_in_lifecycle = true;
  HostMode = true;
  int rc = KESTRO_OK;
  if (VmInstance* old = g_current_vm) {
    DestroyAllContexts();
    ShutdownVm(0);
    FreeVmContext(old);
  }
  VmInstance* vm = CreateVmContext();
  if (!vm) {
    rc = KESTRO_ELIMIT;
  } else {
    SelectVmContext(vm);
    if (InitVmEx(config) != 0) {
      FreeVmContext(vm);
      rc = KESTRO_ELIMIT;
    }
  }
  g_in_lifecycle = false;
  return rc;
}

int KestroShutdownVM(int exit_code) {
  if (g_host_entry_depth > 0 || g_in_lifecycle) return KESTRO_ERUNNING;
  VmInstance* vm = g_current_vm;
  if (!vm) return KESTRO_OK;
  g_in_lifecycle = true;
  DestroyAllContexts();
  ShutdownVm(exit_code);
  FreeVmContext(vm);
  g_in_lifecycle = false;
  return KESTRO_OK;
}

void KestroSetNotifyHandler(KestroNotifyHandler handler, void* user) {
  g_notify_handler = handler;
  g_notify_user = handler ? user : nullptr;
}

void KestroSetArgs(int argc, char** argv) {
  g_script_argv = argv;
  g_script_argc = !argv || argc < 0 ? 0 : (argc > MAX_SCRIPT_ARGS ? MAX_SCRIPT_ARGS : argc);
}

int KestroCreateContext(const KestroOptions* options, KestroContext** out) {
  if (!out) return KESTRO_EINVAL;
  *out = nullptr;
  if (g_in_lifecycle) return KESTRO_ERUNNING;
  if (!VmReady()) return KESTRO_ENOVM;
  if (!options) options = &kestroOptionsDefaults;
  const VmInstance* vm = g_current_vm;
  if (options->stack_slots != 0 && (options->stack_slots < 65 || options->stack_slots > vm->limits.stack_limit))
    return KESTRO_ELIMIT;
  if (options->max_frames != 0 && (options->max_frames < 8 || options->max_frames > vm->limits.frame_limit))
    return KESTRO_ELIMIT;
  if (options->quantum < 0) return KESTRO_ELIMIT;
  KestroContext* c = static_cast<KestroContext*>(std::calloc(1, sizeof(KestroContext)));
  if (!c) return KESTRO_ELIMIT;
  c->ns = NewChildEnvironment(GlobalEnvironment);
  if (!c->ns || !TakeSlot(c)) {
    ReleaseEnvironment(c->ns);
    std::free(c);
    return KESTRO_ELIMIT;
  }
  c->ns->counted = 1;
  c->permission.disabled_modules = vm->permission.disabled_modules | options->disabled_modules;
  c->permission.permissions = (vm->permission.permissions | options->grant_permissions) & ~options->revoke_permissions;
  c->permission.companion = vm->permission.companion;
  c->limits.stack_limit = options->stack_slots ? options->stack_slots : vm->limits.stack_limit;
  c->limits.frame_limit = static_cast<uint16_t>(options->max_frames ? options->max_frames : vm->limits.frame_limit);
  c->limits.companion = vm->limits.companion;
  c->limits.quantum_setting = options->quantum ? static_cast<uint32_t>(options->quantum) : vm->limits.quantum_setting;
  LinkContext(c);
  *out = c->handle;
  return KESTRO_OK;
}

int KestroDestroyContext(KestroContext* handle) {
  // Only a live handle is acted on: a stale one (destroyed, of an earlier
  // VM, or its memory reused) would otherwise free a context twice.
  KestroContext* context = ContextOfHandle(handle);
  if (!context) return KESTRO_EINVAL;
  if (g_in_lifecycle || ContextBusy(context)) return KESTRO_ERUNNING;
  g_in_lifecycle = true;
  EntryMark mark;
  EnterInterface(&mark, nullptr);
  UnlinkContext(context);
  FreeContext(context);
  LeaveInterface(&mark);
  g_in_lifecycle = false;
  return KESTRO_OK;
}

int KestroLoadSource(KestroContext* handle, const char* path) {
  KestroContext* context = ContextOfHandle(handle);
  if (!context || !path) return KESTRO_EINVAL;
  if (!VmReady()) return KESTRO_ENOVM;
  EntryMark mark;
  EnterInterface(&mark, context);
  int32_t hashbang = 0;
  int rc = KESTRO_ELOAD;
  if (char* text = ReadSourceFile(path, &hashbang)) {
    rc = CompileAndRun(context, text, path, hashbang);
    std::free(text);
  }
  LeaveInterface(&mark);
  return rc;
}

int KestroLoadSourceText(KestroContext* handle, const char* text, const char* name) {
  KestroContext* context = ContextOfHandle(handle);
  if (!context || !text) return KESTRO_EINVAL;
  if (!VmReady()) return KESTRO_ENOVM;
  EntryMark mark;
  EnterInterface(&mark, context);
  const int rc = CompileAndRun(context, text, name ? name : "<host>", 0);
  LeaveInterface(&mark);
  return rc;
}

int KestroLoadBytecode(KestroContext* handle, const char* path) {
  KestroContext* context = ContextOfHandle(handle);
  if (!context || !path) return KESTRO_EINVAL;
  if (!VmReady()) return KESTRO_ENOVM;
  EntryMark mark;
  EnterInterface(&mark, context);
  BytecodeHeader header;
  const int rc = RunLoadedChunk(context, LoadBytecodeFile(path, &header));
  LeaveInterface(&mark);
  return rc;
}

int KestroRunFile(const char* path) {
  if (!path) return KESTRO_ELOAD;
  if (!VmReady()) return KESTRO_ENOVM;
  if (g_host_entry_depth > 0) return KESTRO_ERUNNING;
  // The chunk's functions name their source by this copy, which lives as
  // long as the VM.
  char* name = DupString(path);
  if (!name) return KESTRO_ELOAD;
  EntryMark mark;
  EnterInterface(&mark, nullptr);
  Chunk* chunk = nullptr;
  if (IsPackagePath(path)) {
    BytecodeHeader header;
    chunk = LoadBytecodeFile(path, &header);
  } else {
    int32_t hashbang = 0;
    char* text = ReadSourceFile(path, &hashbang);
    if (text) {
      const AnalysisOptions options = LoaderOptions(true);
      chunk = CompileSource(text, name, hashbang, &options);
      std::free(text);
    }
  }
  if (!chunk) {
    LeaveInterface(&mark);
    std::free(name);
    return KESTRO_ELOAD;
  }
  VmInstance* vm = g_current_vm;
  if (vm->program) {
    FreeChunk(vm->program);
    vm->program = nullptr;
  }
  std::free(vm->program_name);
  vm->program_name = name;
  vm->program = chunk;
  g_program_chunk = chunk;
  g_unhandled_exit_status = 0;
  const int rc = RunProgram(chunk, HashName("Main"));
  LeaveInterface(&mark);
  // A run that reported an unhandled exception has failed, whatever Main's
  // result said.
  if (rc >= 0 && g_unhandled_exit_status != 0) return g_unhandled_exit_status;
  return rc;
}

int KestroPump(KestroContext* handle, int maximum) {
  if (!g_vm_initialised || !VmReady()) return 0;
  KestroContext* context = nullptr;
  if (handle && !(context = ContextOfHandle(handle))) return 0;
  EntryMark mark;
  EnterInterface(&mark, nullptr);
  DeliverSignals();
  PollFileWatches();
  PollIoOnce(0);
  FireDueTimers();
  const uint32_t ready = ReadyQueueCount();
  int run = 0;
  if (ready >= 1 && !context) {
    const uint32_t limit = maximum < 1 ? ready : (static_cast<uint32_t>(maximum) < ready ? maximum : ready);
    while (static_cast<uint32_t>(run) < limit) {
      const Value fiber = DequeueRunnable();
      if (!fiber) break;
      RunFiberSlice(fiber, MonotonicMillis());
      run++;
    }
  } else if (ready >= 1) {
    for (uint32_t taken = 0; taken < ready; taken++) {
      if (maximum >= 1 && run >= maximum) break;
      const Value fiber = DequeueRunnable();
      if (!fiber) break;
      const Fiber* f = FiberOf(fiber);
      if (f && f->owner == context) {
        RunFiberSlice(fiber, MonotonicMillis());
        run++;
        // A slice may have destroyed the context from a host function of
        // another context's fiber; its later fibers are gone with it.
        if (!ContextOfHandle(handle)) break;
      } else {
        EnqueueFiber(fiber);
        ReleaseValue(fiber);
      }
    }
  }
  LeaveInterface(&mark);
  return run;
}

void KestroRunToCompletion(void) {
  if (!g_vm_initialised || !VmReady()) return;
  EntryMark mark;
  EnterInterface(&mark, nullptr);
  RunToCompletion();
  LeaveInterface(&mark);
}

int KestroHasWork(KestroContext* handle) {
  if (!VmReady()) return 0;
  if (!handle) return HasWork() ? 1 : 0;
  KestroContext* context = ContextOfHandle(handle);
  return context && ContextHasWork(context, context->ns) ? 1 : 0;
}

void KestroInterrupt(KestroContext* handle) {
  KestroContext* context = ContextOfHandle(handle);
  if (!context) return;
  context->interrupt = 1;
  if (g_host_entry_depth > 0 && g_current_fiber && g_current_fiber->owner == context)
    g_current_fiber->flags |= HOST_INTERRUPT;
}

int KestroHasFunction(KestroContext* handle, const char* name) {
  KestroContext* context = ContextOfHandle(handle);
  if (!context || !name) return 0;
  return HostCallable(LookupLocalVariable(context->ns, HashName(name))) ? 1 : 0;
}

KestroValue KestroGetFunction(KestroContext* handle, const char* name) {
  KestroContext* context = ContextOfHandle(handle);
  if (!context || !name) return NilValue();
  const Value fn = LookupLocalVariable(context->ns, HashName(name));
  if (!HostCallable(fn)) return NilValue();
  RetainValue(fn);
  return fn;
}

int KestroCall(KestroContext* handle, const char* name, const KestroValue* args, int argc, KestroValue* result,
               char* err, size_t err_size) {
  CallArguments copied;
  int rc = KESTRO_OK;
  KestroContext* context = PrepareCall(handle, args, argc, result, err, err_size, name != nullptr, &copied, &rc);
  if (!context) return rc;
  const Value fn = LookupLocalVariable(context->ns, HashName(name));
  if (!HostCallable(fn)) return KESTRO_ENOTFOUND;
  return CallBody(context, fn, &copied, argc, result, err, err_size);
}

int KestroCallValue(KestroContext* handle, KestroValue fn, const KestroValue* args, int argc, KestroValue* result,
                    char* err, size_t err_size) {
  CallArguments copied;
  int rc = KESTRO_OK;
  KestroContext* context = PrepareCall(handle, args, argc, result, err, err_size, true, &copied, &rc);
  if (!context) return rc;
  if (!HostCallable(fn)) return KESTRO_ENOTCALLABLE;
  return CallBody(context, fn, &copied, argc, result, err, err_size);
}

}  // extern "C"
