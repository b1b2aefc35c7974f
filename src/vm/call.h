// Calls of script values of every callable kind: the generic call of the
// callee on top of the value stack, the frame pushes for script functions
// and methods, the argument checks and the test that lets a call enter
// compiled code, and the nested calls that native code (built-ins, host
// calls, destructors, callback boundaries) makes into scripts.
//
// Arity is always tested before any argument is placed in a frame. Errors
// are raised as pending exceptions on the running fiber; nothing unwinds
// the native stack except the guard around a call into a native plug-in.
// VM thread only.
#pragma once

#include <cstdint>

#include "compiler/chunk.h"
#include "core/builtin_record.h"
#include "core/environment.h"
#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/layer_services.h"
#include "core/options.h"
#include "core/value.h"
#include "core/value_stack.h"
#include "debug/debugger.h"

namespace kestro {

struct FunctionObject;

// Calls the callee on top of the value stack with the argc arguments below
// it (first argument deepest). A built-in, FFI or compiled call leaves its
// result pushed; a script function leaves a new frame for the interpreter.
// The reference taken by popping the callee is released at the end.
void CallValueGeneric(int32_t argc);

// For built-ins that call script callbacks: the compiled entry when the
// arguments match its signature (the arguments stay the caller's), else a
// nested call with the slice lifted. The result is a new reference (nil
// when the call gave nothing); after an exception it is to be ignored.
Value CallFunctionFast(Value fn, const Value* args, int32_t argc);

// True when argc equals the parameter count and every argument matches its
// parameter type exactly (the condition for entering compiled code).
bool ArgumentsMatchSignature(const FunctionObject* f, const Value* args, uint32_t argc);

// CallFromStack with the running fiber's slice quantum lifted meanwhile.
Value CallNested(int32_t argc);

// Pops argc arguments (first argument first), stores extra after them,
// calls the compiled entry, releases the arguments; the entry's result.
Value CallCompiled(FunctionObject* f, uint32_t argc, Value extra);

// Pushes a frame for a script function with the argc arguments popped into
// its first locals and the missing parameters nil; retains fn unless
// borrowed; runs CheckArguments when check is set and the function has
// typed parameters. Tests arity first (raising InvalidArguments and placing
// nothing); the caller has tested the frame limit.
void PushCallFrame(Value fn, int32_t argc, bool borrowed, bool check);

// Pushes a method frame: receiver in local 0, arguments in 1..argc, the
// missing parameters nil, the method value (the reference the caller hands
// over, as is the receiver's) in local param_count + 1.
void InvokeMethodFrame(Value receiver, Value method, int32_t argc);

// Whether argc lies between a script function's required and parameter
// counts.
inline bool ArityFits(const FunctionObject* f, int32_t argc) {
  return argc >= f->required_count && argc <= f->param_count;
}
// For a count that does not fit: logs "Function expects at least (at most)
// %d arguments, got %d" and raises InvalidArguments (3).
void RaiseArityError(const FunctionObject* f, int32_t argc);

// Arity and type test of an argument array against the callee. On failure
// logs, releases and zeroes the array, raises InvalidArguments (3) and
// returns false.
bool CheckArguments(Value callee, Value* args, int32_t argc);

// The common case of CheckArguments for a script function whose arity has
// been checked: true when every typed argument already fits its declared
// type (immediates by their tag, heap values by their type bit), so that
// CheckArguments would pass. False only means "let CheckArguments decide".
inline bool TypedArgumentsFit(const FunctionObject* f, const Value* args, int32_t argc) {
  const int32_t n = argc < MAX_CALL_ARGUMENTS ? argc : MAX_CALL_ARGUMENTS;
  for (int32_t i = 0; i < n; i++) {
    const uint32_t want = f->param_types[i] & ~TYPE_NULLABLE;
    if (want == 0) continue;
    const Value v = args[i];
    uint32_t got;
    switch (v & 3) {
      case 1: got = TYPE_INT; break;
      case 2: got = TYPE_BOOL; break;
      case 3: got = TYPE_CHAR; break;
      default:
        if (v == 0) return false;
        got = AsObject(v)->type;
        if (got == TYPE_NIL) continue;
        break;
    }
    if (!(got & want)) return false;
  }
  return true;
}

// The type text used in argument messages, in one of four rotating
// 256-byte buffers.
const char* TypeMaskName(uint32_t mask);

// The call of an FFI function value with argc arguments on the stack: the
// argument check against its descriptor, the permission test, the plug-in
// call and the check of a declared return type; the result is pushed
// (lib/system/ffi_calls.cpp).
void CallFfiFunction(Value ffi, int32_t argc);

// Starts a call of an async script function: a new fiber whose first frame
// holds the arguments (and the receiver, for a method), pushed as the
// call's result; nothing of it runs yet.
void CallAsyncFunction(Value receiver, Value fn, int32_t argc);

// A nested, synchronous call on the running fiber of the callee on top of
// the stack with argc arguments below it. The result (a new reference),
// nil when the call left nothing, or null when an exception is pending or
// the fiber left the call.
Value CallFromStack(int32_t argc);

// Runs fn nested with the arguments (each retained). An exception sets
// *raised; it stays pending while a native plug-in call is in progress,
// and is otherwise swallowed with a warning. The result, or nil.
Value CallValueProtected(Value fn, const Value* args, int32_t argc, const char* label, int* raised);

// CallValueCatching: core/layer_services.h.

// Logs the boundary warning, prints and drops the pending exception and
// unwinds the fiber back to the given frame count, depth and handler.
void SwallowCallbackError(int32_t frame_count, uint32_t depth, int32_t handler_index, const char* label);

// ---- Built-in argument checks ------------------------------------------------------
// The kind test of the built-in argument checks: immediates by tag, heap
// values by their type word.
[[gnu::always_inline]] inline uint32_t ArgumentKind(Value v) {
  switch (v & 3) {
    case 1: return TYPE_INT;
    case 2: return TYPE_BOOL;
    case 3: return TYPE_CHAR;
    default: return AsObject(v)->type;
  }
}

// The most arguments a built-in takes (the receiver included when it is
// argument 0).
inline int32_t BuiltinMostArguments(const BuiltinDef* b) {
  return b->required + ((b->optional & BUILTIN_VARIADIC) ? static_cast<int32_t>(BUILTIN_VARIADIC_EXTRA) : b->optional);
}

// The common case of CheckArguments for a built-in: the count fits, no
// argument is the null word and each typed one has a kind its parameter
// accepts. False only means "let CheckArguments decide" (and say why).
[[gnu::always_inline]] inline bool BuiltinArgumentsFit(const BuiltinDef* b, const Value* args, int32_t n) {
  if (n < b->required || n > BuiltinMostArguments(b)) return false;
  const TypeSignature* s = (b->optional & BUILTIN_VARIADIC) ? nullptr : b->signature;
  for (int32_t i = 0; i < n; i++) {
    const Value v = args[i];
    if (!v) return false;
    if (!s || i >= SIGNATURE_ARGS) continue;
    const uint32_t want = s->args[i] & ~TYPE_NULLABLE;
    if (want && !(ArgumentKind(v) & want) && !IsNil(v)) return false;
  }
  return true;
}

// ArgumentKind of an immediate without a branch: byte `tag` holds the kind
// of the immediates with that tag (1 int, 2 bool, 3 char).
inline constexpr uint32_t kImmediateKinds = (TYPE_INT << 8) | (TYPE_BOOL << 16) | (TYPE_CHAR << 24);
static_assert(TYPE_INT < 0x100 && TYPE_BOOL < 0x100 && TYPE_CHAR < 0x100);

// BuiltinArgumentsFit for a call of N arguments, from the record's fit
// word: the count by one bit, and only the arguments with a kind test read
// the signature. Nil passes every kind test (its kind is TYPE_NIL).
template <int32_t N>
[[gnu::always_inline]] inline bool BuiltinArgumentsFitOf(const BuiltinDef* b, const Value* args) {
  static_assert(N < BUILTIN_FIT_COUNTS && N <= SIGNATURE_ARGS);
  const uint32_t fit = b->fit;
  if (!(fit & BUILTIN_FIT_KNOWN)) return BuiltinArgumentsFit(b, args, N);
  if (!(fit & (1u << N))) return false;
  for (int32_t i = 0; i < N; i++) {
    const Value v = args[i];
    if (!v) return false;
    if (fit & (static_cast<uint32_t>(BUILTIN_FIT_TYPED) << i)) {
      const uint32_t want = b->signature->args[i] & ~TYPE_NULLABLE;
      const uint32_t tag = static_cast<uint32_t>(v & 3);
      const uint32_t kind = tag ? (kImmediateKinds >> (tag * 8)) & 0xFF : AsObject(v)->type;
      if (!(kind & (want | TYPE_NIL))) return false;
    }
  }
  return true;
}

// ---- Frame entry ---------------------------------------------------------------
// A chunk's opening run of FILENAME, FUNCNAME and LINE instructions (with
// string constants) only names the chunk, the frame's function and its
// line. ScanChunkEntry notes, once per chunk, where the run ends and what it
// leaves (naming the chunk then: every later run would write the same
// name); a frame started without debug hooks or detail output begins past
// it, as if it had run.
void ScanChunkEntry(Chunk* chunk);
// StartFrameAtScannedEntry starts the frame without the scan, for a chunk a
// running frame started in, and gives the offset it starts at. A chunk
// without an opening run, or not scanned yet, has entry offset 0, no entry
// name and entry line 0: its frame starts at the top either way.
// StartFrameAtEntry scans first when needed.
[[gnu::always_inline]] inline uint32_t StartFrameAtScannedEntry(CallFrame* frame, const Chunk* chunk) {
  if (!(debug_hooks_active | (g_vm_options->word & VM_OPTION_DETAIL))) [[likely]] {
    const uint32_t at = chunk->entry_offset;
    frame->ip = at;
    frame->function_name = chunk->entry_name;
    frame->line = chunk->entry_line;
    return at;
  }
  frame->ip = 0;
  frame->function_name = nullptr;
  frame->line = 0;
  return 0;
}
[[gnu::always_inline]] inline uint32_t StartFrameAtEntry(CallFrame* frame, Chunk* chunk) {
  if (__builtin_expect(!chunk->entry_scanned, 0)) ScanChunkEntry(chunk);
  return StartFrameAtScannedEntry(frame, chunk);
}

// ---- Frame pushes -------------------------------------------------------------
// Moves the argc arguments on top of the value stack (first deepest) into
// to[0..argc-1]; their references pass over. One argument, the common
// case, needs no loop.
[[gnu::always_inline]] inline void MoveArguments(Value* to, int32_t argc) {
  const uint32_t depth = g_value_stack.count - static_cast<uint32_t>(argc);
  const Value* from = g_value_stack.slots + depth;
  g_value_stack.count = depth;
  if (argc == 1) [[likely]] {
    to[0] = from[0];
  } else {
    for (int32_t i = 0; i < argc; i++) to[i] = from[i];
  }
}

// ---- Method frames -------------------------------------------------------------
// The frame of script method f (the value `method`) called on receiver with
// the argc arguments on top of the value stack: receiver in local 0 (its
// reference passes to the frame), the arguments in 1..argc, the missing
// parameters nil, the method in local param_count + 1 and as the frame's
// function (two references, taken here). The caller has tested the arity
// and that the frame fits; it makes the frame's namespace current and runs
// the argument check of a typed method.
[[gnu::always_inline]] inline void FillMethodFrame(CallFrame* frame, Value receiver, Value method, FunctionObject* f,
                                                   int32_t argc) {
  Chunk* chunk = f->chunk;
  // Everything read from the function before the frame's byte stores,
  // which may alias it.
  const uint32_t flags = f->flags;
  const int32_t params = f->param_count;
  Environment* const globals = f->globals;
  const Value owner = f->owner_class;
  frame->chunk = chunk;
  StartFrameAtEntry(frame, chunk);
  if (IsHeapValue(method) && !(AsObject(method)->flags & HEAP_STATIC)) AsObject(method)->ref_count += 2;
  frame->function = method;
  frame->borrows_function = 0;
  frame->not_constructor = (flags & FN_CONSTRUCTOR) ? 0 : FRAME_METHOD_CALL;
  frame->namespace_env = globals ? globals : GlobalEnvironment;
  frame->owner_class = owner;
  Value* locals = frame->locals;
  const int32_t first = receiver ? 1 : 0;
  locals[0] = receiver;
  MoveArguments(locals + first, argc);
  for (int32_t i = first + argc; i <= params; i++) locals[i] = NilValue();
  locals[params + 1] = method;
  frame->live_locals = static_cast<uint8_t>(params + 2);
}

// The warm member call's test: m is a script method that reads this, with
// no patch, no async start and no compiled entry, its arity fits argc and
// one more frame fits under the fiber's limit and capacity. Anything else
// takes the general member call.
[[gnu::always_inline]] inline FunctionObject* DirectMethodOf(const Fiber* fiber, Value m, int32_t argc) {
  if (!IsHeapValue(m) || AsObject(m)->type != TYPE_FUNCTION) return nullptr;
  FunctionObject* f = FunctionOf(m);
  if (f->patch || f->native_entry || (f->flags & (FN_ASYNC | FN_USES_THIS)) != FN_USES_THIS) return nullptr;
  const int32_t count = fiber->frame_count;
  if ((argc != f->param_count && !ArityFits(f, argc)) || count >= fiber->frame_capacity ||
      count >= static_cast<int32_t>(fiber->limits.frame_limit)) {
    return nullptr;
  }
  return f;
}

}  // namespace kestro
