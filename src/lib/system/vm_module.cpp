// The VM module's entries and table.
#include "lib/system/vm_module.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "compiler/chunk.h"
#include "compiler/compile_driver.h"
#include "compiler/compiler.h"
#include "compiler/module_loader.h"
#include "compiler/validator.h"
#include "core/alloc.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/clock.h"
#include "core/clone.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/heap_maintenance.h"
#include "core/log.h"
#include "core/object.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "frontend/diagnostics.h"
#include "lib/data/string_text.h"
#include "vm/call.h"
#include "vm/embedding.h"
#include "vm/signals.h"
#include "vm/vm_instance.h"

namespace kestro {

// Implements the script-callable entries of the VM module and the tables that publish them. An
// entry receives an argument array and usually reports failure as nil or false; a few raise an
// error instead. Source text is wrapped in a generated function, compiled, validated and linked,
// then handed back or called at once. Reflection turns callables and module tables into plain
// objects, sharing one signature formatter. The entries lean on process-wide state: the current VM
// and fiber, the heap, the diagnostics switch and this counter.
uint32_t g_anonymous_function_counter = 0;

namespace {

// Code longer than this is refused by Compile and Eval.
constexpr uint64_t kMaxCodeBytes = 10240;
// Compile takes at most 16 parameters, Eval at most 16 further arguments.
constexpr uint32_t kMaxParameters = 16;
// Size of the local signature buffers, and also the basis of the length at which
// FormatFunctionSignature stops listing parameters.
constexpr uint64_t kSignatureBytes = 512;
constexpr uint32_t kBuiltinArgCap = SIGNATURE_ARGS;
// How many parameter masks reflection reads for script and FFI callables. Parameters beyond it
// still count in the arity but are not listed.
constexpr uint32_t kFunctionArgCap = 16;

// The signals with script handlers: HUP, INT, TERM, USR1 and USR2.
constexpr uint32_t kHandlableMask =
    (1u << SIGHUP) | (1u << SIGINT) | (1u << SIGTERM) | (1u << SIGUSR1) | (1u << SIGUSR2);

struct SignalNameEntry {
  const char* name;
  int number;
};
// Wider than the set scripts may handle: SIGKILL can be looked up by name here, yet OnSignal
// refuses it. The numbers come from signal.h, so they follow the platform.
constexpr SignalNameEntry kSignalNames[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM},
    {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGKILL", SIGKILL}, {"SIGSTOP", SIGSTOP},
    {"SIGCONT", SIGCONT}, {"SIGPIPE", SIGPIPE}, {"SIGALRM", SIGALRM}, {"SIGCHLD", SIGCHLD},
};

// A string argument's text (NUL-terminated, as every stored string is), or
// null for anything else.
const char* TextOf(Value v) {
  TextArg t;
  return StringBytes(v, &t) ? t.bytes : nullptr;
}

// The running fiber's permissions win over the VM-wide block, which applies only when no fiber is
// running.
const PermissionBlock* RunningPermission() {
  return g_current_fiber ? &g_current_fiber->permission : g_vm_permission;
}

// Takes over the caller's reference to value: callers retain a borrowed value before passing it
// and do not release it afterwards.
void Put(Value object, const char* key, Value value) { MemberSetByValueKey(object, MakeStringCopy(key), value); }

// "arg0,arg1,..." for n parameters into buffer.
void ParameterList(char* buffer, uint64_t size, uint32_t n) {
  // With n == 0 the loop never runs, so this terminator is what makes the list an empty string.
  buffer[0] = '\0';
  // snprintf returns the length it wanted to write, so used can pass size after a cut. The loop
  // condition then stops before size - used could wrap around. For n = 3 the result is
  // "arg0,arg1,arg2".
  uint64_t used = 0;
  for (uint32_t i = 0; i < n && used < size; i++) {
    const int w = std::snprintf(buffer + used, size - used, "%sarg%u", i ? "," : "", i);
    if (w < 0) break;
    used += static_cast<uint64_t>(w);
  }
}

// The analysis options of run-time compiles: no Main required.
AnalysisOptions NestedOptions() {
  AnalysisOptions options = DefaultAnalysisOptions();
  options.require_entry = 0;
  return options;
}

// The code argument of Compile and Eval: a string of at most 10,240 bytes.
const char* CodeArgument(Value v) {
  const char* code = TextOf(v);
  return code && BoundedStrlen(code) <= kMaxCodeBytes ? code : nullptr;
}

// The validated chunk's function named `name` (a new reference), or 0;
// the chunk is freed either way.
Value TakeFunction(Chunk* chunk, const char* name) {
  Value fn = 0;
  if (ValidateAndLinkChunk(chunk)) {
    fn = FindFunctionConstant(chunk, HashName(name));
    // The retain has to come before FreeChunk: the function was found among the chunk's constants,
    // and the caller needs a reference that outlives the chunk.
    RetainValue(fn);
  }
  FreeChunk(chunk);
  return fn;
}

// ---- Compile and Eval ----------------------------------------------------------

Value VmCompile(Value* args, int32_t argc) {
  const char* code = CodeArgument(args[0]);
  if (!code) return NilValue();
  uint32_t n = 0;
  if (argc > 1) {
    // A negative count becomes a huge unsigned number (-1 turns into 4294967295), so the single
    // upper bound below rejects it too.
    n = static_cast<uint32_t>(ValueToInt(args[1]));
    if (n > kMaxParameters) return NilValue();
  }
  char params[256];
  ParameterList(params, sizeof params, n);
  char name[32];
  // The same name goes into the source and into the lookup in TakeFunction. The counter advances
  // even when compilation fails, so successive calls use "__anon__0", "__anon__1" and so on.
  std::snprintf(name, sizeof name, "__anon__%u", g_anonymous_function_counter++);
  // Room for the largest wrapper: 10,240 bytes of code, 85 for sixteen parameter names with
  // commas, at most 18 for the function name, and a few for the syntax around them, about 10,355
  // in all.
  static char source[10752];
  // The newline ends the code's last line, so the closing brace stands on a line of its own.
  std::snprintf(source, sizeof source, "fn %s(%s) { %s\n }", name, params, code);
  const AnalysisOptions options = NestedOptions();
  PrepareNestedCompile();
  Chunk* chunk = CompileSource(source, "<compile>", 0, &options);
  Value fn = chunk ? TakeFunction(chunk, name) : 0;
  FreeOptionalChainJumps();
  return fn ? fn : NilValue();
}

// Compiles the code as an expression, then as statements if that fails, and calls the result with
// the further arguments as arg0, arg1 and so on. Nil covers refused code, a failed compile or
// validation, and a missing fiber, so a caller cannot tell these from code that evaluates to nil.
Value VmEval(Value* args, int32_t argc) {
  const char* code = CodeArgument(args[0]);
  if (!code) return NilValue();
  // The code itself is args[0]; k counts only the arguments passed on to it.
  const uint32_t k = static_cast<uint32_t>(argc - 1);
  if (k > kMaxParameters) return NilValue();
  char params[512];
  ParameterList(params, sizeof params, k);
  // A fixed name is enough, unlike in Compile: the function is looked up in its own chunk and
  // called before that chunk is freed.
  static const char kName[] = "__anon__";
  static char source[10752];
  const AnalysisOptions options = NestedOptions();
  PrepareNestedCompile();
  // First as an expression, quietly: most code given to Eval is one.
  std::snprintf(source, sizeof source, "fn %s(%s) { return %s\n; }", kName, params, code);
  // The earlier setting is saved rather than assumed false, so an Eval inside an already quiet
  // stretch leaves it quiet. It is restored before the second attempt, whose errors are therefore
  // the ones reported.
  const bool quiet = QuietDiagnostics;
  QuietDiagnostics = true;
  Chunk* chunk = CompileSource(source, "<eval>", 0, &options);
  QuietDiagnostics = quiet;
  if (!chunk) {
    // Second attempt, with the code as the function body. Code such as "return arg0;" fits here;
    // its value comes back only through its own return.
    std::snprintf(source, sizeof source, "fn %s(%s) { %s\n }", kName, params, code);
    chunk = CompileSource(source, "<eval>", 0, &options);
  }
  // Runs once after the last attempt, whether or not a chunk came out of it.
  FreeOptionalChainJumps();
  if (!chunk) return NilValue();
  if (!ValidateAndLinkChunk(chunk)) {
    FreeChunk(chunk);
    return NilValue();
  }
  const Value fn = FindFunctionConstant(chunk, HashName(kName));
  Value result = 0;
  // The call goes through the running fiber's stack, so without a fiber nothing is executed and
  // the result is nil.
  if (fn && g_current_fiber) {
    // Arguments go on in order and the function last, on top. The count given to CallFromStack
    // leaves the function out: two extra arguments make three pushes and a count of 2.
    for (uint32_t i = 0; i < k; i++) StackPush(args[1 + i]);
    StackPush(fn);
    result = CallFromStack(static_cast<int32_t>(k));
  }
  // Freed only after the call, because fn was never retained here and the chunk must keep it alive
  // while it runs.
  FreeChunk(chunk);
  return result ? result : NilValue();
}

// ---- Import --------------------------------------------------------------------

Value VmImport(Value* args, int32_t argc) {
  const char* path = TextOf(args[0]);
  if (!path || !ImportPathAllowed(path)) {
    LogError("Invalid module path: %s\n", path ? path : "");
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  // The library index is built on the first import that needs it and reused after that. The path
  // test above comes first, so a refused path never triggers indexing.
  if (!LibraryModulesIndexed()) IndexLibraryModules(g_current_vm ? g_current_vm->library_path : nullptr);
  // The two text arguments default differently: a missing or non-string request becomes an empty
  // string, while a missing or non-string fingerprint is passed on as null.
  const char* request = argc > 1 ? TextOf(args[1]) : nullptr;
  const char* fingerprint = argc > 2 ? TextOf(args[2]) : nullptr;
  return ImportModule(path, request ? request : "", fingerprint);
}

// ---- Process and heap ------------------------------------------------------------

Value VmExit(Value* args, int32_t argc) {
  const int32_t code = argc > 0 ? static_cast<int32_t>(ValueToInt(args[0])) : 0;
  // In host mode the process belongs to the embedding program, so the script gets a runtime
  // exception carrying the exit code instead of ending the process. Otherwise buffered output is
  // flushed before leaving.
  if (!HostMode) {
    std::fflush(stdout);
    ExitVm(code);
  }
  char message[64];
  std::snprintf(message, sizeof message, "script called Vm.Exit(%d)", code);
  RaiseException(ERR_RUNTIME, message);
  return NilValue();
}

Value VmCompactMemory(Value*, int32_t) {
  CompactHeap();
  return NilValue();
}

// The heap counters read 0 while no heap exists.
Value VmPeakAllocations(Value*, int32_t) { return MakeInt(g_heap ? g_heap->peak_live : 0); }
Value VmCurrentAllocations(Value*, int32_t) { return MakeInt(g_heap ? g_heap->live_count : 0); }

// The result object is created before the counters are read, so the figures describe a heap that
// already holds it. Each field is read at its own Put, after the earlier keys were made, so the
// set is not one frozen snapshot.
Value VmMemoryStats(Value*, int32_t) {
  Value o = NewObject();
  if (!IsObject(o)) return NilValue();
  const HeapState* h = g_heap;
  Put(o, "Current", MakeInt(h ? h->live_count : 0));
  Put(o, "Peak", MakeInt(h ? h->peak_live : 0));
  Put(o, "HeapBytes", MakeInt(h ? static_cast<int64_t>(h->allocated_bytes) : 0));
  Put(o, "BlockRegions", MakeInt(h ? h->region_count : 0));
  Put(o, "BlockBytes", MakeInt(h ? static_cast<int64_t>(h->region_bytes) : 0));
  Put(o, "SlabCacheFree", MakeInt(h ? h->ring_capacity : 0));
  return o;
}

// start_time is on the monotonic clock, so the elapsed time is taken there and subtracted from the
// wall clock. With start 1000, monotonic now 5000 and wall clock 90000, the result is 86000.
// Without a current VM it is about the present time. Adjusting the wall clock shifts later
// results.
Value VmGetStartTimeMs(Value*, int32_t) {
  const double start = g_current_vm ? static_cast<double>(g_current_vm->start_time) : MonotonicMillis();
  return MakeInt(static_cast<int64_t>(WallClockMillis() - (MonotonicMillis() - start)));
}

// ---- Signals -----------------------------------------------------------------------

bool Handlable(int64_t n) { return n >= 0 && n <= 31 && ((kHandlableMask >> n) & 1); }

Value VmOnSignal(Value* args, int32_t) {
  // Kept at 64 bits until Handlable has checked the range, so a number such as 4294967298 is
  // refused instead of being narrowed to signal 2.
  const int64_t n = ValueToInt(args[0]);
  if (!Handlable(n) || !IsCallable(args[1])) return MakeBool(false);
  return MakeBool(SetSignalHandler(static_cast<int>(n), args[1]));
}

// Permission depends on the kind of signal. SIGTERM needs an installed script handler, whatever
// the script's permissions; SIGKILL needs the unsafe permission and a process not owned by a host.
// False means the signal was not sent.
Value VmRaiseSignal(Value* args, int32_t) {
  const int64_t n = ValueToInt(args[0]);
  // Also shuts out 0, and keeps n within the range used to index the handler slots below.
  if (n < 1 || n > 31) return MakeBool(false);
  if (Handlable(n)) {
    // Only to a script handler: with none the signal would end the process.
    const SignalState* state = CurrentSignalState();
    if (!SignalHandlersInstalled() || !state || !IsHeapValue(state->handlers[n])) return MakeBool(false);
  } else if (!(RunningPermission()->permissions & PERM_UNSAFE) || HostMode) {
    // Any other signal may end or stop the process: only an unsafe script
    // that owns the process may send it.
    return MakeBool(false);
  }
  return MakeBool(raise(static_cast<int>(n)) == 0);
}

Value VmSignalNumber(Value* args, int32_t) {
  const char* name = TextOf(args[0]);
  if (!name) return NilValue();
  // Longer names are cut to 15 characters, which cannot create a false match because the longest
  // name in the table has 7.
  char full[16];
  // The prefix is optional and case is ignored: "term" becomes "SIGterm" and matches SIGTERM, as
  // does "sigterm".
  if (strncasecmp(name, "SIG", 3) == 0) {
    std::snprintf(full, sizeof full, "%s", name);
  } else {
    std::snprintf(full, sizeof full, "SIG%s", name);
  }
  for (const SignalNameEntry& e : kSignalNames)
    if (strcasecmp(full, e.name) == 0) return MakeInt(e.number);
  return NilValue();
}

Value VmSignalName(Value* args, int32_t) {
  const int64_t n = ValueToInt(args[0]);
  if (n < 1 || n > 31) return NilValue();
  // A valid number missing from the table, such as SIGSEGV, gives nil.
  for (const SignalNameEntry& e : kSignalNames)
    if (e.number == n) return MakeStringCopy(e.name);
  return NilValue();
}

// ---- Patches -----------------------------------------------------------------------

// The parameter count a replacement must match, or -1 when its kind is
// taken without a count check.
int32_t ReplacementParameterCount(Value v) {
  // v must be a heap object, since its type is read without a check; the caller deals with nil
  // beforehand.
  switch (AsObject(v)->type) {
    case TYPE_FFI_FUNCTION:
      return reinterpret_cast<const FfiFunctionDescriptor*>(AsObject(v)->payload)->param_count;
    case TYPE_BUILTIN:
      // Only the required parameters count, so a builtin with two required and one optional can
      // replace a two-parameter function.
      return BuiltinOf(v)->required;
    case TYPE_FUNCTION:
      return FunctionOf(v)->param_count;
    default:
      return -1;
  }
}

// Sets, swaps or clears the patch slot of a script function; a nil replacement clears it. The slot
// owns one reference to its patch. A bad target or a mismatched replacement raises an argument
// error and leaves the slot as it was.
Value VmPatchFunction(Value* args, int32_t) {
  if (!RequirePermission(PERM_UNSAFE)) return NilValue();
  const Value target = args[0];
  const Value replacement = args[1];
  if (!IsFunction(target)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  FunctionObject* f = FunctionOf(target);
  if (IsNil(replacement)) {
    const Value old = f->patch;
    // The slot is emptied before the release, so it never points at a value that may just have
    // been destroyed.
    f->patch = 0;
    ReleaseValue(old);
    return MakeBool(true);
  }
  if (replacement == f->patch) return MakeBool(true);
  const int32_t count = ReplacementParameterCount(replacement);
  // Async and this-using functions can be exchanged only for script functions with the same two
  // flags. Builtin and FFI replacements are checked by parameter count alone.
  constexpr uint32_t kShapeFlags = FN_ASYNC | FN_USES_THIS;
  if ((count >= 0 && count != f->param_count) ||
      (IsFunction(replacement) && (FunctionOf(replacement)->flags & kShapeFlags) != (f->flags & kShapeFlags))) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  // The new reference is taken before the slot changes and the old one dropped after, so the slot
  // always holds a live value.
  RetainValue(replacement);
  const Value old = f->patch;
  f->patch = replacement;
  ReleaseValue(old);
  return MakeBool(true);
}

// ---- Reflection ----------------------------------------------------------------------

Value TypeText(uint32_t mask) {
  char text[64];
  TypeMaskToText(mask, text, sizeof text);
  return MakeStringCopy(text);
}

// Gathers name, arity, masks and flags from whichever descriptor the callable has, then builds the
// object in one common tail. A callable of another kind is still described, with Kind "unknown"
// and no parameters.
Value VmGetFunctionInfo(Value* args, int32_t) {
  Value callable = args[0];
  // A bound method is described as the callable it wraps; the binding itself is not reported.
  if (IsHeapOfType(callable, TYPE_BOUND_METHOD)) callable = BoundMethodOf(callable)->callable;
  const uint32_t type = IsHeapValue(callable) ? AsObject(callable)->type : 0;
  const char* kind = "unknown";
  Value name = NilValue();
  uint32_t arity = 0, optional = 0, result = TYPE_ANY, cap = kFunctionArgCap, flags = 0;
  const uint32_t* masks = nullptr;
  Value owner = NilValue();
  char name_text[256] = "";
  if (type == TYPE_FUNCTION) {
    const FunctionObject* f = FunctionOf(callable);
    kind = "function";
    if (f->name && IsString(f->name)) {
      // The name is borrowed from the function, while Put takes over a reference, so one is added
      // here. Names made with MakeStringCopy are already owned.
      RetainValue(f->name);
      name = f->name;
    }
    arity = f->param_count;
    result = f->return_type;
    masks = f->param_types;
    flags = f->flags & 0xFF;
    if (IsClass(f->owner_class) && ClassOf(f->owner_class)->name) {
      RetainValue(ClassOf(f->owner_class)->name);
      owner = ClassOf(f->owner_class)->name;
    }
  } else if (type == TYPE_BUILTIN) {
    const BuiltinDef* b = BuiltinOf(callable);
    kind = "builtin";
    std::snprintf(name_text, sizeof name_text, "%s", BuiltinDisplayName(b));
    name = MakeStringCopy(name_text);
    arity = b->required;
    // A variadic builtin stores a marker bit rather than a count, so a fixed number of extra
    // parameters is reported for it.
    optional = (b->optional & BUILTIN_VARIADIC) ? BUILTIN_VARIADIC_EXTRA : b->optional;
    cap = kBuiltinArgCap;
    if (b->signature) {
      result = b->signature->result;
      masks = b->signature->args;
      flags = b->signature->method_flags & 0xFF;
    }
  } else if (type == TYPE_FFI_FUNCTION) {
    const FfiFunctionDescriptor* d = reinterpret_cast<const FfiFunctionDescriptor*>(AsObject(callable)->payload);
    kind = "ffi";
    if (d && d->symbol_name) name = MakeStringCopy(d->symbol_name);
    arity = d ? d->param_count : 0;
    result = d ? d->return_type : TYPE_ANY;
    masks = d ? d->param_types : nullptr;
  }
  const bool known = type == TYPE_FUNCTION || type == TYPE_BUILTIN || type == TYPE_FFI_FUNCTION;
  // Limits the listing to the masks that may be read. A script function with 20 parameters reports
  // Arity 20 but lists 16 types.
  const uint32_t shown = known ? (arity + optional < cap ? arity + optional : cap) : 0;
  Value o = NewObject();
  if (!IsObject(o)) {
    // These two references have not been handed to an object yet, so they must be dropped here.
    ReleaseValue(name);
    ReleaseValue(owner);
    return NilValue();
  }
  Value arg_types = NewArray(shown);
  Value arg_names = NewArray(shown);
  for (uint32_t i = 0; i < shown; i++) {
    const uint32_t mask = masks ? masks[i] : TYPE_ANY;
    ArrayAppend(arg_types, MakeInt(mask), 0);
    ArrayAppend(arg_names, TypeText(mask), 0);
  }
  char signature[kSignatureBytes];
  TextArg name_arg;
  // The text belongs to name, so the signature is formatted before Put gives that reference away.
  const char* shown_name = StringBytes(name, &name_arg) ? name_arg.bytes : nullptr;
  FormatFunctionSignature(signature, sizeof signature, shown_name, arity, optional, known ? masks : nullptr, cap,
                          result);
  Put(o, "Kind", MakeStringCopy(kind));
  Put(o, "Name", name);
  Put(o, "Arity", MakeInt(arity));
  Put(o, "Optional", MakeInt(optional));
  Put(o, "ReturnType", MakeInt(result));
  Put(o, "Returns", TypeText(result));
  Put(o, "ArgTypes", arg_types);
  Put(o, "ArgTypeNames", arg_names);
  // Script functions and builtins are read with the same bit positions. FFI functions leave flags
  // at 0, so all three answers are false for them.
  Put(o, "IsStatic", MakeBool(flags & 0x4));
  Put(o, "IsAsync", MakeBool(flags & 0x1));
  Put(o, "IsMethod", MakeBool(flags & 0x2));
  Put(o, "Owner", owner);
  Put(o, "Signature", MakeStringCopy(signature));
  return o;
}

Value VmGetModuleInfo(Value* args, int32_t) {
  const char* name = TextOf(args[0]);
  const int32_t m = name ? FindModuleIndex(name) : -1;
  // A module disabled for the running script gives nil, exactly like an unknown name.
  if (m < 0 || ((RunningPermission()->disabled_modules >> m) & 1)) return NilValue();
  const BuiltinModule* module = BuiltinModuleTable[m];
  Value members = NewArray(0);
  Value constants = NewArray(0);
  for (uint64_t e = 0; e < module->count; e++) {
    const BuiltinEntry* entry = &module->entries[e];
    Value item = NewObject();
    // Stops at the first failed allocation; the items gathered so far are kept.
    if (!IsObject(item)) break;
    if (entry->function.type == TYPE_BUILTIN) {
      const BuiltinDef& b = entry->function;
      char full[256];
      std::snprintf(full, sizeof full, "%s.%s", module->name, module->names[e]);
      const uint32_t optional = (b.optional & BUILTIN_VARIADIC) ? BUILTIN_VARIADIC_EXTRA : b.optional;
      char signature[kSignatureBytes];
      FormatFunctionSignature(signature, sizeof signature, full, b.required, optional,
                              b.signature ? b.signature->args : nullptr, kBuiltinArgCap,
                              b.signature ? b.signature->result : TYPE_ANY);
      Put(item, "Name", MakeStringCopy(module->names[e]));
      Put(item, "Signature", MakeStringCopy(signature));
      ArrayAppend(members, item, 0);
    } else {
      const uint32_t ctype = entry->constant.type;
      Put(item, "Name", MakeStringCopy(module->names[e]));
      // An array constant is reported simply as an array, without the other type bits in its mask.
      Put(item, "Type", TypeText((ctype & TYPE_ARRAY) ? TYPE_ARRAY : ctype));
      // The script receives a clone, so changing it does not alter the module's own constant.
      Put(item, "Value", CloneValue(BuiltinEntryValue(entry)));
      ArrayAppend(constants, item, 0);
    }
  }
  Value o = NewObject();
  if (!IsObject(o)) {
    ReleaseValue(members);
    ReleaseValue(constants);
    return NilValue();
  }
  Put(o, "Module", MakeStringCopy(module->name));
  Put(o, "Members", members);
  Put(o, "Constants", constants);
  return o;
}

// ---- Host ------------------------------------------------------------------------------

Value VmNotifyHost(Value* args, int32_t argc) {
  // Read once into a local, so the pointer tested is the one called. Without a handler the script
  // gets false.
  const KestroNotifyHandler handler = g_notify_handler;
  if (!handler) return MakeBool(false);
  handler(static_cast<int>(ValueToInt(args[0])), argc > 1 ? args[1] : NilValue(), g_notify_user);
  return MakeBool(true);
}

Value VmVersion(Value*, int32_t) { return MakeInt(VM_VERSION); }

constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t B = TYPE_BOOL;
constexpr uint32_t A = TYPE_ANY;
constexpr uint32_t C = TYPE_CALLABLE;
// In these signatures the result mask comes first, then one mask per argument. Argument slots left
// out are zero.
constexpr TypeSignature kM_SSS = {TYPE_MODULE, {S, S, S}, 0};
// The TYPE_ANY slots describe the variadic extras, which would otherwise be zero masks.
constexpr TypeSignature kF_S = {TYPE_FUNCTION, {S, A, A, A, A, A}, 0};
constexpr TypeSignature kA_S = {A, {S, A, A, A, A, A}, 0};
constexpr TypeSignature kN_I = {TYPE_NIL, {I}, 0};
constexpr TypeSignature kN_N = {TYPE_NIL, {}, 0};
constexpr TypeSignature kI_N = {I, {}, 0};
// The handler slot is left unchecked: a handler that is not callable gives
// false, not an argument error.
constexpr TypeSignature kB_IC = {B, {I, 0}, 0};
constexpr TypeSignature kB_FPatch = {B, {TYPE_FUNCTION, TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION}, 0};
constexpr TypeSignature kO_C = {TYPE_OBJECT, {C}, 0};
constexpr TypeSignature kO_S = {TYPE_OBJECT, {S}, 0};
constexpr TypeSignature kO_N = {TYPE_OBJECT, {}, 0};
constexpr TypeSignature kI_S = {I, {S}, 0};
constexpr TypeSignature kS_I = {S, {I}, 0};
constexpr TypeSignature kB_I = {B, {I}, 0};
constexpr TypeSignature kB_IA = {B, {I, A}, 0};

// Entry i is named by kNames[i], and VmGetModuleInfo reads both tables with one index, so an
// insertion or move has to be made in both.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(VmImport, 2, 1, 0, &kM_SSS),                      // 0
    BuiltinFunctionEntry(VmCompile, 1, BUILTIN_VARIADIC, 0, &kF_S),        // 1
    BuiltinFunctionEntry(VmEval, 1, BUILTIN_VARIADIC, 0, &kA_S),           // 2
    BuiltinFunctionEntry(VmExit, 1, 0, 0, &kN_I),                          // 3
    BuiltinFunctionEntry(VmCompactMemory, 0, 0, 0, &kN_N),                 // 4
    BuiltinFunctionEntry(VmPeakAllocations, 0, 0, 0, &kI_N),               // 5
    BuiltinFunctionEntry(VmCurrentAllocations, 0, 0, 0, &kI_N),            // 6
    BuiltinFunctionEntry(VmOnSignal, 2, 0, 0, &kB_IC),                     // 7
    BuiltinFunctionEntry(VmPatchFunction, 2, 0, 0, &kB_FPatch),            // 8
    BuiltinFunctionEntry(VmGetStartTimeMs, 0, 0, 0, &kI_N),                // 9
    BuiltinFunctionEntry(VmGetFunctionInfo, 1, 0, 0, &kO_C),               // 10
    BuiltinFunctionEntry(VmGetModuleInfo, 1, 0, 0, &kO_S),                 // 11
    BuiltinFunctionEntry(VmMemoryStats, 0, 0, 0, &kO_N),                   // 12
    BuiltinFunctionEntry(VmSignalNumber, 1, 0, 0, &kI_S),                  // 13
    BuiltinFunctionEntry(VmSignalName, 1, 0, 0, &kS_I),                    // 14
    BuiltinFunctionEntry(VmRaiseSignal, 1, 0, 0, &kB_I),                   // 15
    BuiltinFunctionEntry(VmNotifyHost, 1, 1, 0, &kB_IA),                   // 16
    BuiltinFunctionEntry(VmVersion, 0, 0, 0, &kI_N),                       // 17
};
constexpr const char* kNames[] = {
    "Import",        "Compile",     "Eval",          "Exit",          "CompactMemory", "PeakAllocations",
    "CurrentAllocations", "OnSignal", "PatchFunction", "GetStartTimeMs", "GetFunctionInfo", "GetModuleInfo",
    "MemoryStats",   "SignalNumber", "SignalName",   "RaiseSignal",   "NotifyHost",    "Version",
};
// These catch a missing entry or name, but not two swapped ones. The count in VmModule is a
// separate literal to keep in step.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 18);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 18);

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool ImportPathAllowed(const char* path) {
  if (!path || !path[0]) return false;
  const unsigned char first = static_cast<unsigned char>(path[0]);
  // Setting bit 0x20 folds ASCII capitals to lower case, so "C:" and "c:" are both caught,
  // including the drive-relative "C:lib".
  if (((first | 0x20) >= 'a' && (first | 0x20) <= 'z') && path[1] == ':') return false;
  if (IsSeparator(path[0])) return false;
  // Refuses ".hidden", a lone "." and "../lib", while "./lib" goes on to the segment check.
  if (path[0] == '.' && !IsSeparator(path[1])) return false;
  for (const char* p = path; *p;) {
    const char* end = p;
    while (*end && !IsSeparator(*end)) end++;
    // Compares whole segments: "a/../b" is refused, "a..b/c" is accepted.
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
    // Steps over one separator, or stays on the terminator to end the loop. Doubled and trailing
    // separators only yield empty segments, which pass.
    p = *end ? end + 1 : end;
  }
  return true;
}

// Builds the text piece by piece, cutting it to fit rather than failing. Name "f", one required
// and one optional parameter, null masks and result any give "fn f(any, any?) - any". A null name
// leaves out the name and its space.
void FormatFunctionSignature(char* buffer, uint64_t size, const char* name, uint32_t required, uint32_t optional,
                             const uint32_t* masks, uint32_t cap, uint32_t result) {
  if (!buffer || size == 0) return;
  uint64_t used = 0;
  auto append = [&](const char* text) {
    const int w = std::snprintf(buffer + used, size - used, "%s", text);
    // Keeps used at size - 1 or less, so the space left never reaches zero or wraps. With size 8,
    // appending "compile" after "fn " would reach 10; used becomes 7 and the buffer holds "fn
    // comp", terminated.
    if (w > 0) used = used + static_cast<uint64_t>(w) < size ? used + static_cast<uint64_t>(w) : size - 1;
  };
  buffer[0] = '\0';
  append("fn");
  if (name) {
    append(" ");
    append(name);
  }
  append("(");
  const uint32_t total = required + optional;
  const uint32_t shown = total < cap ? total : cap;
  char text[64];
  // Stops listing near the end of a 512-byte text. Smaller buffers are protected by the clamp in
  // append, not by this test.
  for (uint32_t i = 0; i < shown && used < kSignatureBytes - 4; i++) {
    if (i) append(", ");
    TypeMaskToText(masks ? masks[i] : TYPE_ANY, text, sizeof text);
    append(text);
    if (i >= required) append("?");
  }
  append(") - ");
  TypeMaskToText(result, text, sizeof text);
  append(text);
}

const BuiltinModule VmModule = {"VM", kEntries, kNames, 18};

}  // namespace kestro
