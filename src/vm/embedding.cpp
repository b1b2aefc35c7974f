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

// The analyser switches of the interface's loaders: warning 2000
// ("unused-symbol") off; an entry point only for whole programs.
AnalysisOptions LoaderOptions(bool entry_point) {
  AnalysisOptions options = DefaultAnalysisOptions();
  options.require_entry = entry_point ? 1 : 0;
  options.disabled_warnings |= 1u;
  return options;
}

inline bool VmReady() { return GlobalEnvironment != nullptr && g_current_vm != nullptr; }

// A path whose extension (from its last '.') is exactly ".ksc".
bool IsPackagePath(const char* path) {
  const char* dot = std::strrchr(path, '.');
  return dot && std::strcmp(dot, ".ksc") == 0;
}

void FreeContext(KestroContext* context) {
  KillContextWork(context, context->ns);
  ReleaseEnvironment(context->ns);
  std::free(context);
}

bool UnlinkContext(KestroContext* context) {
  for (KestroContext** link = &g_context_list; *link; link = &(*link)->next) {
    if (*link == context) {
      *link = context->next;
      return true;
    }
  }
  return false;
}

// Runs a compiled top level in the context and frees the chunk.
int RunLoadedChunk(KestroContext* context, Chunk* chunk) {
  if (!chunk) return KESTRO_ELOAD;
  context->interrupt = 0;
  g_host_entry_depth++;
  const int rc = RunChunkInContext(chunk, context->ns, &context->permission, context, &context->limits);
  g_host_entry_depth--;
  FreeChunk(chunk);
  switch (rc) {
    case 0: return KESTRO_OK;
    case -3: return KESTRO_EEXCEPTION;
    case -4: return KESTRO_EINCOMPLETE;
    default: return KESTRO_ELOAD;
  }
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

// The shared body of KestroCall and KestroCallValue.
int CallBody(KestroContext* context, Value fn, const Value* args, int argc, Value* result, char* err,
             size_t err_size) {
  Value copied[MAX_HOST_CALL_ARGS];
  for (int i = 0; i < argc; i++) copied[i] = args[i];
  Value out = VALUE_NONE;
  Value exception = VALUE_NONE;
  g_host_entry_depth++;
  int rc = HostCall(fn, argc > 0 ? copied : nullptr, argc, &out, &exception, &context->permission, context,
                    &context->limits);
  g_host_entry_depth--;
  if (rc == 0 && result) *result = out;
  else ReleaseValue(out);
  if (exception) {
    FormatCallError(exception, err, err_size);
    ReleaseValue(exception);
  }
  if (rc == -4 && context->interrupt) rc = KESTRO_EINTERRUPTED;
  return rc;
}

// The first checks of both call forms.
int PrepareCall(KestroContext* context, const Value* args, int argc, Value* result, char* err, size_t err_size) {
  if (err && err_size) err[0] = '\0';
  if (result) *result = NilValue();
  if (!context || argc < 0 || argc > MAX_HOST_CALL_ARGS || (!args && argc > 0)) return KESTRO_EINVAL;
  context->interrupt = 0;
  return KESTRO_OK;
}

}  // namespace

bool IsLiveContext(const KestroContext* context) {
  for (const KestroContext* c = g_context_list; c; c = c->next)
    if (c == context) return true;
  return false;
}

void DestroyAllContexts() {
  while (KestroContext* c = g_context_list) {
    g_context_list = c->next;
    FreeContext(c);
  }
}

}  // namespace kestro

using namespace kestro;

extern "C" {

int KestroInitVM(const KestroConfig* config) {
  if (g_host_entry_depth > 0) return KESTRO_ERUNNING;
  HostMode = true;
  if (VmInstance* old = g_current_vm) {
    DestroyAllContexts();
    ShutdownVm(0);
    FreeVmContext(old);
  }
  VmInstance* vm = CreateVmContext();
  if (!vm) return KESTRO_ELIMIT;
  SelectVmContext(vm);
  if (InitVmEx(config) != 0) {
    FreeVmContext(vm);
    return KESTRO_ELIMIT;
  }
  return KESTRO_OK;
}

int KestroShutdownVM(int exit_code) {
  if (g_host_entry_depth > 0) return KESTRO_ERUNNING;
  VmInstance* vm = g_current_vm;
  if (!vm) return KESTRO_OK;
  DestroyAllContexts();
  ShutdownVm(exit_code);
  FreeVmContext(vm);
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
  if (!c->ns) {
    std::free(c);
    return KESTRO_ELIMIT;
  }
  c->permission.disabled_modules = vm->permission.disabled_modules | options->disabled_modules;
  c->permission.permissions = (vm->permission.permissions | options->grant_permissions) & ~options->revoke_permissions;
  c->permission.companion = vm->permission.companion;
  c->limits.stack_limit = options->stack_slots ? options->stack_slots : vm->limits.stack_limit;
  c->limits.frame_limit = static_cast<uint16_t>(options->max_frames ? options->max_frames : vm->limits.frame_limit);
  c->limits.companion = vm->limits.companion;
  c->limits.quantum_setting = options->quantum ? static_cast<uint32_t>(options->quantum) : vm->limits.quantum_setting;
  c->next = g_context_list;
  g_context_list = c;
  *out = c;
  return KESTRO_OK;
}

int KestroDestroyContext(KestroContext* context) {
  // Only a live context is touched: a stale handle (destroyed, or of an
  // earlier VM) would otherwise be freed twice.
  if (!context || !IsLiveContext(context)) return KESTRO_EINVAL;
  if (g_host_entry_depth > 0 && g_current_fiber && g_current_fiber->owner == context) return KESTRO_ERUNNING;
  UnlinkContext(context);
  FreeContext(context);
  return KESTRO_OK;
}

int KestroLoadSource(KestroContext* context, const char* path) {
  if (!context || !path) return KESTRO_EINVAL;
  if (!VmReady()) return KESTRO_ENOVM;
  int32_t hashbang = 0;
  char* text = ReadSourceFile(path, &hashbang);
  if (!text) return KESTRO_ELOAD;
  const AnalysisOptions options = LoaderOptions(false);
  g_analysis_environment = context->ns;
  Chunk* chunk = CompileSource(text, path, hashbang, &options);
  g_analysis_environment = nullptr;
  std::free(text);
  return RunLoadedChunk(context, chunk);
}

int KestroLoadSourceText(KestroContext* context, const char* text, const char* name) {
  if (!context || !text) return KESTRO_EINVAL;
  if (!VmReady()) return KESTRO_ENOVM;
  const AnalysisOptions options = LoaderOptions(false);
  g_analysis_environment = context->ns;
  Chunk* chunk = CompileSource(text, name ? name : "<host>", 0, &options);
  g_analysis_environment = nullptr;
  return RunLoadedChunk(context, chunk);
}

int KestroLoadBytecode(KestroContext* context, const char* path) {
  if (!context || !path) return KESTRO_EINVAL;
  if (!VmReady()) return KESTRO_ENOVM;
  BytecodeHeader header;
  return RunLoadedChunk(context, LoadBytecodeFile(path, &header));
}

int KestroRunFile(const char* path) {
  if (!path) return KESTRO_ELOAD;
  if (!VmReady()) return KESTRO_ENOVM;
  if (g_host_entry_depth > 0) return KESTRO_ERUNNING;
  // The chunk's functions name their source by this copy, which lives as
  // long as the VM.
  char* name = DupString(path);
  if (!name) return KESTRO_ELOAD;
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
  g_host_entry_depth++;
  const int rc = RunProgram(chunk, HashName("Main"));
  g_host_entry_depth--;
  // A run that reported an unhandled exception has failed, whatever Main's
  // result said.
  if (rc >= 0 && g_unhandled_exit_status != 0) return g_unhandled_exit_status;
  return rc;
}

int KestroPump(KestroContext* context, int maximum) {
  if (!g_vm_initialised || !VmReady()) return 0;
  DeliverSignals();
  PollIoOnce(0);
  FireDueTimers();
  const uint32_t ready = ReadyQueueCount();
  if (ready < 1) return 0;
  int run = 0;
  g_host_entry_depth++;
  if (!context) {
    const uint32_t limit = maximum < 1 ? ready : (static_cast<uint32_t>(maximum) < ready ? maximum : ready);
    while (static_cast<uint32_t>(run) < limit) {
      const Value fiber = DequeueRunnable();
      if (!fiber) break;
      RunFiberSlice(fiber, MonotonicMillis());
      run++;
    }
  } else {
    for (uint32_t taken = 0; taken < ready; taken++) {
      if (maximum >= 1 && run >= maximum) break;
      const Value fiber = DequeueRunnable();
      if (!fiber) break;
      const Fiber* f = FiberOf(fiber);
      if (f && f->owner == context) {
        RunFiberSlice(fiber, MonotonicMillis());
        run++;
      } else {
        EnqueueFiber(fiber);
        ReleaseValue(fiber);
      }
    }
  }
  g_host_entry_depth--;
  return run;
}

void KestroRunToCompletion(void) {
  if (!g_vm_initialised || !VmReady()) return;
  g_host_entry_depth++;
  RunToCompletion();
  g_host_entry_depth--;
}

int KestroHasWork(KestroContext* context) {
  if (!VmReady()) return 0;
  if (!context) return HasWork() ? 1 : 0;
  return ContextHasWork(context, context->ns) ? 1 : 0;
}

void KestroInterrupt(KestroContext* context) {
  if (!context) return;
  context->interrupt = 1;
  if (g_host_entry_depth > 0 && g_current_fiber && g_current_fiber->owner == context)
    g_current_fiber->flags |= HOST_INTERRUPT;
}

int KestroHasFunction(KestroContext* context, const char* name) {
  if (!context || !name) return 0;
  return HostCallable(LookupLocalVariable(context->ns, HashName(name))) ? 1 : 0;
}

KestroValue KestroGetFunction(KestroContext* context, const char* name) {
  if (!context || !name) return NilValue();
  const Value fn = LookupLocalVariable(context->ns, HashName(name));
  if (!HostCallable(fn)) return NilValue();
  RetainValue(fn);
  return fn;
}

int KestroCall(KestroContext* context, const char* name, const KestroValue* args, int argc, KestroValue* result,
               char* err, size_t err_size) {
  if (!name) {
    if (err && err_size) err[0] = '\0';
    if (result) *result = NilValue();
    return KESTRO_EINVAL;
  }
  const int rc = PrepareCall(context, args, argc, result, err, err_size);
  if (rc != KESTRO_OK) return rc;
  const Value fn = LookupLocalVariable(context->ns, HashName(name));
  if (!HostCallable(fn)) return KESTRO_ENOTFOUND;
  return CallBody(context, fn, args, argc, result, err, err_size);
}

int KestroCallValue(KestroContext* context, KestroValue fn, const KestroValue* args, int argc, KestroValue* result,
                    char* err, size_t err_size) {
  const int rc = PrepareCall(context, args, argc, result, err, err_size);
  if (rc != KESTRO_OK) return rc;
  if (!HostCallable(fn)) return KESTRO_ENOTCALLABLE;
  return CallBody(context, fn, args, argc, result, err, err_size);
}

}  // extern "C"
