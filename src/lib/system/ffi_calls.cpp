// The plug-in call protocol, FFI function values called from bytecode, the
// callback table and the dispatcher plug-ins call back through.
//
// A callback that raises jumps back to the guard of the plug-in call in
// progress (FfiErrorJump): no frame between the guard and the dispatcher
// may own anything that needs clean-up, so these functions keep only plain
// locals and release everything before they jump.
#include "lib/system/ffi_calls.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/function.h"
#include "core/callable_values.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/property_map.h"
#include "core/value_stack.h"
#include "lib/system/ffi_values.h"
#include "vm/builtins.h"
#include "vm/call.h"
#include "vm/scheduler.h"

namespace kestro {

namespace {

constexpr int32_t FFI_MAX_CALLBACK_ARGS = 16;
constexpr int32_t FFI_MAX_CALL_RECORDS = MAX_CALL_ARGUMENTS + 2;

thread_local uint32_t t_async_body = 0;

bool PendingError() { return g_current_fiber && (g_current_fiber->flags & EXCEPTION_PENDING); }

// Callback cells: one word holding a script function (one reference).
PropertyMap* g_callbacks = nullptr;

// Calls fn under a new guard; false when a callback raised and jumped back.
bool GuardedPluginCall(FfiPluginFunction fn, FfiValue* records, int32_t argc, FfiValue* result) {
  std::jmp_buf guard;
  std::jmp_buf* previous = SwapFfiJumpBuffer(&guard);
  if (setjmp(guard) != 0) {
    SwapFfiJumpBuffer(previous);
    return false;
  }
  *result = fn(records, argc);
  SwapFfiJumpBuffer(previous);
  return true;
}

Value* CellOf(Value word) { return reinterpret_cast<Value*>(word); }

}  // namespace

Value CallPluginFunction(void* library, FfiPluginFunction fn, const Value* args, int32_t argc) {
  if (argc < 0) argc = 0;
  if (argc > FFI_MAX_CALL_RECORDS) argc = FFI_MAX_CALL_RECORDS;
  FfiValue records[FFI_MAX_CALL_RECORDS];
  FfiLentBuffers lent;
  BeginLent(&lent);
  for (int32_t i = 0; i < argc; i++) ScriptToFfiValue(args[i], &records[i], 1);
  StopRecordingLent();
  void* previous = SetCurrentPlugin(library);
  FfiValue result = {};
  const bool returned = GuardedPluginCall(fn, records, argc, &result);
  RestoreCurrentPlugin(previous);
  Value value = NilValue();
  if (returned) {
    PinBlockArguments(args, argc);
    value = FfiValueToScript(&result);
    ClearPinnedBlocks();
  }
  EndLent(&lent);
  for (int32_t i = 0; i < argc; i++) FreeFfiValue(&records[i]);
  return value;
}

bool ResultMatchesReturnType(Value v, uint32_t mask) {
  if (mask == 0 || mask == TYPE_ANY || IsNil(v)) return true;
  return (ValueKind(v) & mask) != 0;
}

// The call of an FFI function value from bytecode: the arguments on the
// stack, the result pushed.
void CallFfiFunction(Value ffi, int32_t argc) {
  Value args[FFI_MAX_CALL_RECORDS] = {};
  if (argc > FFI_MAX_CALL_RECORDS) argc = FFI_MAX_CALL_RECORDS;
  StackPopArguments(args, argc);
  if (!CheckArguments(ffi, args, argc)) return;
  // Holding a value is no grant: the call needs the permission as every
  // entry of the module does.
  if (!RequirePermission(PERM_UNSAFE | PERM_FFI)) {
    ReleaseValueArray(args, argc);
    StackPushOwned(NilValue());
    return;
  }
  const FfiFunctionDescriptor* d = reinterpret_cast<const FfiFunctionDescriptor*>(AsObject(ffi)->payload);
  Value result = NilValue();
  if (d && d->symbol) {
    result = CallPluginFunction(d->library, reinterpret_cast<FfiPluginFunction>(d->symbol), args, argc);
    if (d->param_count != 255 && !ResultMatchesReturnType(result, d->return_type) && !PendingError()) {
      char declared[256];
      char got[256];
      TypeMaskToText(d->return_type, declared, sizeof declared);
      TypeMaskToText(ValueKind(result), got, sizeof got);
      char message[640];
      std::snprintf(message, sizeof message, "FFI '%s': signature declares return type %s, plugin returned %s",
                    d->symbol_name ? d->symbol_name : "?", declared, got);
      ReleaseValue(result);
      result = NilValue();
      RaiseException(ERR_TYPE_MISMATCH, message);
    }
  }
  ReleaseValueArray(args, argc);
  StackPushOwned(result);
}

// ---- Callbacks -------------------------------------------------------------

uint64_t CallbackKey(void* library, const char* name) { return Xxh64(&library, sizeof library, HashName(name)); }

bool RegisterFfiCallback(void* library, const char* name, Value fn) {
  if (!g_callbacks) {
    g_callbacks = MapNew();
    if (!g_callbacks) return false;
  }
  const uint64_t key = CallbackKey(library, name);
  if (MapEntry* e = MapFindEntry(g_callbacks, key)) {
    Value* old = CellOf(e->value);
    MapRemove(g_callbacks, key, 0);
    ReleaseValue(*old);
    std::free(old);
  }
  Value* cell = static_cast<Value*>(AllocZeroed(sizeof(Value)));
  if (!cell) return false;
  RetainValue(fn);
  *cell = fn;
  MapSet(g_callbacks, 0, key, reinterpret_cast<Value>(cell), 0);
  if (!MapFindEntry(g_callbacks, key)) {
    ReleaseValue(fn);
    std::free(cell);
    return false;
  }
  return true;
}

bool FfiCallbackTableExists() { return g_callbacks != nullptr; }

int RemoveFfiCallback(void* library, const char* name) {
  if (!g_callbacks) return -1;
  const uint64_t key = CallbackKey(library, name);
  MapEntry* e = MapFindEntry(g_callbacks, key);
  if (!e) return 0;
  Value* cell = CellOf(e->value);
  MapRemove(g_callbacks, key, 0);
  ReleaseValue(*cell);
  std::free(cell);
  return 1;
}

void FreeFfiCallbacks() {
  PropertyMap* map = g_callbacks;
  g_callbacks = nullptr;
  if (!map) return;
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(map, &position)) {
    Value* cell = CellOf(e->value);
    e->value = 0;
    ReleaseValue(*cell);
    std::free(cell);
  }
  MapFree(map);
}

void SetFfiAsyncBody(bool on) { t_async_body = on ? 1 : 0; }

FfiValue DispatchFfiCallback(const char* name, FfiValue* args, int32_t argc) {
  FfiValue out = {};
  LogInfo("[FFI] Dispatching callback: %s\n", name ? name : "?");
  if (t_async_body) {
    LogWarning(
        "[FFI] '%s' called back from an Ffi.CallAsync body - only pure functions may run there; the callback was "
        "not dispatched\n",
        name ? name : "?");
    return out;
  }
  void* plugin = CurrentPlugin();
  if (!name || !g_callbacks || !plugin) return out;
  MapEntry* e = MapFindEntry(g_callbacks, CallbackKey(plugin, name));
  if (!e) return out;
  const Value fn = *CellOf(e->value);
  if (!IsFunction(fn)) return out;
  Fiber* fiber = g_current_fiber;
  if (!fiber) return out;
  int32_t n = argc < 0 ? 0 : argc;
  if (n > FFI_MAX_CALLBACK_ARGS) n = FFI_MAX_CALLBACK_ARGS;
  Value values[FFI_MAX_CALLBACK_ARGS];
  for (int32_t i = 0; i < n; i++) values[i] = args ? FfiValueToScript(&args[i]) : NilValue();
  // Records past the sixteenth passed to the runtime as well.
  for (int32_t i = n; args && i < argc; i++) FreeFfiValue(&args[i]);
  RetainValue(fn);  // a callback may remove itself
  const int32_t frames = fiber->frame_count;
  const uint32_t depth = g_value_stack.count;
  const int32_t handler = fiber->top_handler;
  int raised = 0;
  Value result = CallValueProtected(fn, values, n, name, &raised);
  ReleaseValue(fn);
  if (!raised && (fiber->flags & LEAVE)) {
    // The fiber cannot leave while plug-in frames are on the native stack:
    // nothing would come back to them.
    fiber->flags &= static_cast<uint8_t>(~LEAVE);
    fiber->state = FIBER_RUNNING;
    RaiseException(ERR_INVALID_STATE, "a callback cannot suspend its fiber inside a native plug-in call");
    raised = 1;
  }
  if (raised) {
    ReleaseValue(result);
    for (int32_t i = 0; i < n; i++) ReleaseValue(values[i]);
    if (!*g_ffi_jump_buffer) return out;
    // The callback's frames go; the exception stays pending for the caller.
    if (fiber->frame_count > frames || g_value_stack.count > depth) {
      Value exception = fiber->pending_exception;
      fiber->pending_exception = 0;
      UnwindFiberTo(frames, depth, handler);
      fiber->pending_exception = exception;
      fiber->flags |= EXCEPTION_PENDING;
    }
    FfiErrorJump();
    return out;
  }
  ScriptToFfiValue(result, &out, 0);
  ReleaseValue(result);
  for (int32_t i = 0; i < n; i++) ReleaseValue(values[i]);
  return out;
}

}  // namespace kestro
