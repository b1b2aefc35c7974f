// The call paths for script values: the generic call by callee kind, frame
// pushes for functions and methods, async starts, argument checks, the
// compiled-entry test, the FFI call and the nested calls native code makes.
#include <csetjmp>
#include <cstdio>

#include "compiler/chunk.h"
#include "compiler/opcodes.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/log.h"
#include "core/namespace.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "vm/call.h"
#include "vm/events.h"
#include "vm/host_modules.h"
#include "vm/host_sandbox.h"
#include "vm/interpreter.h"
#include "vm/io.h"
#include "vm/scheduler.h"
#include "vm/signals.h"
#include "vm/timers.h"
#include "vm/vm_instance.h"

namespace kestro {

namespace {

// Arguments of one call plus a receiver and the extra word of a compiled
// entry.
constexpr int32_t kMaxArgs = MAX_CALL_ARGUMENTS + 2;
// CallNested stores this in the fiber's quantum for the length of one nested call. It is the
// largest value that is still positive as a signed 32-bit integer.
constexpr uint32_t kLiftedQuantum = 0x7fffffff;

// Can be null when no fiber runs. CallFromStack, CallNested, CallFunctionFast and GuardedCall test
// for that before they touch the fiber.
inline Fiber* Running() { return g_current_fiber; }

inline bool Pending(const Fiber* f) { return f && (f->flags & EXCEPTION_PENDING); }

inline Environment* NamespaceOf(const FunctionObject* f) { return f->globals ? f->globals : GlobalEnvironment; }

// The TypeMask of one argument for the signature tests: immediates by tag,
// the null word as nil, heap values by their type word.
inline uint32_t ArgumentMask(Value v) {
  // The low two bits are the tag. Tag 0 covers both heap pointers and the null word, so zero has
  // to be ruled out below before AsObject is followed.
  switch (v & 3) {
    case 1: return TYPE_INT;
    case 2: return TYPE_BOOL;
    case 3: return TYPE_CHAR;
    default: break;
  }
  if (v == 0) return TYPE_NIL;
  return AsObject(v)->type;
}

// Logs and raises an arity error of a script function and returns false;
// true when argc lies between its required and parameter counts.
bool ScriptArityOk(const FunctionObject* f, int32_t argc) {
  if (ArityFits(f, argc)) return true;
  RaiseArityError(f, argc);
  return false;
}

// A fiber without a frame array counts as full, so callers raise ERR_STACK instead of indexing a
// null array.
bool FrameLimitReached(const Fiber* fiber) {
  return !fiber->frames || fiber->frame_count >= static_cast<int32_t>(fiber->limits.frame_limit);
}

// A built-in record called with the argc arguments on the stack.
void CallBuiltinFromStack(Value callee, int32_t argc) {
  Value args[kMaxArgs] = {};
  StackPopArguments(args, argc);
  // The implementation runs only when the arguments pass and no exception is already pending. A
  // zero result with nothing pending is handed to CheckHostResult, since nothing was pushed for
  // the caller.
  if (CheckArguments(callee, args, argc) && !Pending(Running())) {
    Value result = BuiltinOf(callee)->implementation(args, argc);
    if (result) StackPushOwned(result);
    else if (!Pending(Running())) CheckHostResult(BuiltinOf(callee));
  }
  ReleaseValueArray(args, argc);
}

// Runs compiled code with the argc arguments on the stack and pushes the
// result (no frame, no budget).
void EnterCompiled(FunctionObject* f, int32_t argc, Value extra) {
  // CallCompiled has already popped the arguments. When an exception is pending or the result is
  // zero, nothing is pushed, so the stack ends argc slots lower than it was.
  Value result = CallCompiled(f, static_cast<uint32_t>(argc), extra);
  if (Pending(Running())) {
    ReleaseValue(result);
    return;
  }
  if (result) StackPushOwned(result);
}

// Gives the arguments in place, first one lowest, without popping them: with 10 values on the
// stack and argc 3 it points at slot 7. The pointer holds only until the stack changes.
inline const Value* ArgumentsOnStack(int32_t argc) { return &g_value_stack.slots[g_value_stack.count - argc]; }

// The bound method stays the caller's, so callable and receiver are borrowed from it. Each path
// that hands one of them on, or releases it with the arguments, must retain it first.
void CallBoundMethod(Value bound, int32_t argc) {
  BoundMethod* bm = BoundMethodOf(bound);
  Value callable = bm->callable;
  Value receiver = bm->receiver;
  if (!callable) {
    StackDropArguments(argc);
    RaiseException(ERR_RUNTIME, "Bound method without callable");
    return;
  }
  if (!IsFunction(callable)) {
    if (!IsHeapOfType(callable, TYPE_BUILTIN)) {
      StackDropArguments(argc);
      RaiseErrorWithValue(ERR_RUNTIME, "Call to non-callable value", callable);
      return;
    }
    // Slot 0 is kept for the receiver. CallValueGeneric lets argc reach MAX_CALL_ARGUMENTS + 1, so
    // argc + 1 values just fill the MAX_CALL_ARGUMENTS + 2 slots.
    Value args[kMaxArgs] = {};
    RetainValue(receiver);
    args[0] = receiver;
    StackPopArguments(args + 1, argc);
    // The check starts after the receiver, so a record's required count and argument types
    // describe the script's arguments only, while the implementation gets argc + 1 values.
    if (CheckArguments(callable, args + 1, argc) && !Pending(Running())) {
      Value result = BuiltinOf(callable)->implementation(args, argc + 1);
      if (result) StackPushOwned(result);
    }
    ReleaseValueArray(args, argc + 1);
    return;
  }
  FunctionObject* f = FunctionOf(callable);
  // A constructor is recognised by the hash of its name and is kept off the compiled path: it
  // always gets a method frame.
  bool is_constructor = IsString(f->name) && StringHashOf(AsObject(f->name)) == CONSTRUCTOR_HASH;
  if (!is_constructor && f->native_entry && f->param_count == argc &&
      ArgumentsMatchSignature(f, ArgumentsOnStack(argc), static_cast<uint32_t>(argc))) {
    // The receiver travels as the extra word, which CallCompiled does not release, so no retain is
    // needed here, unlike the frame path below.
    EnterCompiled(f, argc, receiver);
    return;
  }
  // InvokeMethodFrame takes over one reference to each, on failure as well, while the bound method
  // keeps its own two.
  RetainValue(receiver);
  RetainValue(callable);
  InvokeMethodFrame(receiver, callable, argc);
}

}  // namespace

// ---- Argument checks --------------------------------------------------------

void RaiseArityError(const FunctionObject* f, int32_t argc) {
  // Called after ArityFits has failed, so an argc that is not below the required count must be
  // above the parameter count.
  if (argc < f->required_count) LogInfo("Function expects at least %d arguments, got %d\n", f->required_count, argc);
  else LogInfo("Function expects at most %d arguments, got %d\n", f->param_count, argc);
  RaiseError(ERR_INVALID_ARGUMENTS);
}

// Results may live in one of four static buffers used in turn, so a caller must use or copy the
// text before later calls come round to it. Each call takes a buffer, even one that returns a
// literal, and an array mask takes two through its recursion. The two names in one CheckArguments
// message therefore need at most four.
const char* TypeMaskName(uint32_t mask) {
  static char buffers[4][256];
  static uint32_t next = 0;
  char* out = buffers[next];
  next = (next + 1) & 3;
  struct Named {
    uint32_t bit;
    const char* name;
  };
  static const Named kSingle[] = {
      {TYPE_NIL, "nil"},          {TYPE_CHAR, "char"},       {TYPE_FLOAT, "float"},
      {TYPE_INT, "int"},          {TYPE_STRING, "string"},   {TYPE_OBJECT, "object"},
      {TYPE_BOOL, "bool"},        {TYPE_BLOCK, "block"},     {TYPE_FUNCTION, "function"},
      {TYPE_BUILTIN, "builtin_function"}, {TYPE_FIBER, "fiber"}, {TYPE_FFI_FUNCTION, "ffi_function"},
      {TYPE_CLASS, "class"},      {TYPE_INSTANCE, "instance"}, {TYPE_STREAM, "stream"},
  };
  // The order of this table is the order of the names in a union's text. Arrays are listed here
  // but not in the table above, because a plain array mask returns before that one is searched.
  static const Named kJoined[] = {
      {TYPE_INT, "int"},           {TYPE_FLOAT, "float"},     {TYPE_STRING, "string"},
      {TYPE_ARRAY, "array"},       {TYPE_OBJECT, "object"},   {TYPE_BOOL, "bool"},
      {TYPE_NIL, "nil"},           {TYPE_CLASS, "class"},     {TYPE_FUNCTION, "function"},
      {TYPE_BLOCK, "block"},       {TYPE_INSTANCE, "instance"}, {TYPE_CHAR, "char"},
      {TYPE_BUILTIN, "builtin_function"}, {TYPE_FFI_FUNCTION, "ffi_function"}, {TYPE_FIBER, "fiber"},
      {TYPE_STREAM, "stream"},
  };
  // These exact masks are tested before the tables, or a union such as TYPE_CALLABLE would be
  // spelled out member by member.
  if (mask == TYPE_ANY) return "any";
  if (mask == TYPE_NUMBER) return "number";
  if (mask == TYPE_ARRAY) return "array";
  if (mask == TYPE_CALLABLE) return "fn";
  // The other low 16 bits of an array mask name its item types: TYPE_ARRAY | TYPE_INT gives
  // "[int]". The array bit is removed for the inner call, so the recursion goes one level deep.
  if ((mask & TYPE_ARRAY) && (mask & 0xFFFF & ~TYPE_ARRAY)) {
    std::snprintf(out, 256, "[%s]", TypeMaskName(mask & 0xFFFF & ~TYPE_ARRAY));
    return out;
  }
  for (const Named& n : kSingle)
    if (mask == n.bit) return n.name;
  size_t used = 0;
  out[0] = '\0';
  for (const Named& n : kJoined) {
    if (!(mask & n.bit)) continue;
    // For TYPE_INT | TYPE_STRING the first round writes "int" and used becomes 3. The second adds
    // " | string", nine characters, and used becomes 12.
    int w = std::snprintf(out + used, 256 - used, "%s%s", used ? " | " : "", n.name);
    if (w < 0) break;
    used += static_cast<size_t>(w);
    // snprintf returns the length it wanted, not what fitted, so used can pass the buffer's end.
    // Stopping here keeps 256 - used from wrapping round; the text is cut but still terminated.
    if (used >= 255) {
      used = 255;
      break;
    }
  }
  return used ? out : "unknown";
}

// The switch reduces each callee kind to a count range and a list of type masks, and one shared
// pass then tests the arguments. On failure the arguments are released and an error is raised, so
// the caller must not use them again. Callees of other kinds pass untested.
bool CheckArguments(Value callee, Value* args, int32_t argc) {
  if (!IsHeapValue(callee)) return true;
  int32_t required = 0;
  int32_t most = 0;
  const uint32_t* types = nullptr;
  int32_t typed = 0;
  switch (AsObject(callee)->type) {
    case TYPE_FUNCTION: {
      const FunctionObject* f = FunctionOf(callee);
      required = f->required_count;
      most = f->required_count + f->optional_count;
      types = f->param_types;
      typed = most < MAX_CALL_ARGUMENTS ? most : MAX_CALL_ARGUMENTS;
      break;
    }
    case TYPE_FFI_FUNCTION: {
      const FfiFunctionDescriptor* d = reinterpret_cast<const FfiFunctionDescriptor*>(AsObject(callee)->payload);
      // A missing descriptor or a count of 255 turns all checks off. Otherwise the count must
      // match exactly, because required and most are the same.
      if (!d || d->param_count == 255) return true;
      required = most = d->param_count;
      types = d->param_types;
      typed = most < 16 ? most : 16;
      break;
    }
    case TYPE_BUILTIN: {
      const BuiltinDef* b = BuiltinOf(callee);
      // A denied record is refused before its counts are looked at, so the script gets
      // ERR_MODULE_DENIED even when its arguments are wrong too.
      if (BuiltinRecordDenied(b)) {
        ReleaseValueArray(args, argc);
        RaiseError(ERR_MODULE_DENIED);
        return false;
      }
      bool variadic = (b->optional & BUILTIN_VARIADIC) != 0;
      required = b->required;
      // A record with required 1 and optional 2 takes 1 to 3 arguments. A variadic one with
      // required 1 takes up to 65, and its types are not tested.
      most = required + (variadic ? 64 : b->optional);
      types = b->signature ? b->signature->args : nullptr;
      typed = variadic || !types ? 0 : (most < 6 ? most : 6);
      break;
    }
    default:
      return true;
  }
  if (argc < required) {
    LogError("Function expects at least %d arguments, got %d\n", required, argc);
    goto fail;
  }
  if (argc > most) {
    LogInfo("Function expects at most %d arguments, got %d\n", most, argc);
    goto fail;
  }
  // A zero word is not the script's nil, which has a nonzero value of its own. This covers all
  // argc arguments, also those with no declared type.
  for (int32_t i = 0; i < argc; i++) {
    if (args[i] == 0) {
      LogError("Argument %d is NULL (malformed bytecode / stack imbalance)\n", i + 1);
      goto fail;
    }
  }
  // A mask of 0 accepts anything and nil passes for every declared type, nullable or not.
  // Otherwise one shared bit is enough: an int passes for TYPE_INT | TYPE_FLOAT.
  for (int32_t i = 0; i < argc && i < typed; i++) {
    uint32_t want = types[i] & ~TYPE_NULLABLE;
    if (want == 0) continue;
    Value v = args[i];
    if (IsNil(v)) continue;
    uint32_t got = ArgumentMask(v);
    if (!(got & want)) {
      LogInfo("Argument %d: expected %s, got %s\n", i + 1, TypeMaskName(want), TypeMaskName(got));
      goto fail;
    }
  }
  return true;
fail:
  ReleaseValueArray(args, argc);
  RaiseError(ERR_INVALID_ARGUMENTS);
  return false;
}

// Decides whether the compiled entry may be used, and is much stricter than CheckArguments. The
// masks must be equal, so an int given to a TYPE_INT | TYPE_FLOAT parameter fails here. False is
// no error: the callers go on to the interpreted path.
bool ArgumentsMatchSignature(const FunctionObject* f, const Value* args, uint32_t argc) {
  if (argc != f->param_count) return false;
  for (uint32_t i = 0; i < argc; i++) {
    uint32_t declared = f->param_types[i];
    uint32_t m = declared & ~TYPE_NULLABLE;
    Value v = args[i];
    uint32_t got = ArgumentMask(v);
    if (got != m) return false;
    // An object on the heap can carry the same type bit as an immediate. Only the immediate form
    // of a char, int or bool matches.
    if ((m == TYPE_CHAR || m == TYPE_INT || m == TYPE_BOOL) && IsHeapValue(v)) return false;
    // An array of ints or floats must also carry the flag for that item kind; its type word alone
    // is not enough.
    if ((m & 0xFFFF) == (TYPE_ARRAY | TYPE_INT) && !(AsObject(v)->flags & HEAP_INT_ITEMS)) return false;
    if ((m & 0xFFFF) == (TYPE_ARRAY | TYPE_FLOAT) && !(AsObject(v)->flags & HEAP_FLOAT_ITEMS)) return false;
  }
  if (f->param_classes) {
    for (uint32_t i = 0; i < argc; i++) {
      Value want = f->param_classes[i];
      if (!want) continue;
      Value v = args[i];
      // The instance's own class must be the declared one. No parent class is tried, so an
      // instance of a subclass takes the interpreted path.
      if (!IsInstance(v) || ClassById(InstanceClassId(AsObject(v))) != want) return false;
    }
  }
  return true;
}

// ---- Frames -----------------------------------------------------------------

Value CallCompiled(FunctionObject* f, uint32_t argc, Value extra) {
  Value args[kMaxArgs] = {};
  // Keeps args[argc] inside the array: at the limit the extra word lands in slot
  // MAX_CALL_ARGUMENTS + 1, the last one.
  if (argc > static_cast<uint32_t>(MAX_CALL_ARGUMENTS) + 1) argc = MAX_CALL_ARGUMENTS + 1;
  StackPopArguments(args, static_cast<int32_t>(argc));
  args[argc] = extra;
  NativeEntryCount++;
  Value result = reinterpret_cast<NativeEntry>(f->native_entry)(args, static_cast<int32_t>(argc));
  // Releases the popped arguments but not the extra word after them, which stays the caller's.
  ReleaseValueArray(args, static_cast<int32_t>(argc));
  return result;
}

// Reads the line, function name and file name instructions at the head of the code and records
// what they say, with the offset just past them. With one OP_FUNCNAME and one OP_LINE in front,
// entry_offset becomes 6. The chunk is marked as scanned first, so that also holds when no entry
// is found.
void ScanChunkEntry(Chunk* chunk) {
  chunk->entry_scanned = 1;
  uint32_t at = 0;
  uint32_t line = 0;
  const char* name = nullptr;
  const char* file = nullptr;
  // Each of these instructions is an opcode and a 16-bit operand, so three bytes must remain
  // before one is read.
  while (at + 3 <= chunk->code_length) {
    const uint8_t op = chunk->code[at];
    if (op == OP_LINE) {
      line = ReadU16At(chunk->code + at + 1);
    } else if (op == OP_FUNCNAME || op == OP_FILENAME) {
      const uint16_t k = ReadU16At(chunk->code + at + 1);
      // A bad constant index or a constant that is not a string ends the run in front of this
      // instruction, which is then not skipped.
      if (k >= chunk->const_count || !IsString(chunk->constants[k])) break;
      const char* text = StringText(AsObject(chunk->constants[k]));
      if (op == OP_FUNCNAME) name = text;
      else file = text;
    } else {
      break;
    }
    at += 3;
  }
  // A run that reaches the end of the code is left to the instructions.
  if (at == 0 || at + 1 > chunk->code_length) return;
  if (file) chunk->name = file;
  chunk->entry_offset = at;
  chunk->entry_line = line;
  chunk->entry_name = name;
}

// With borrowed set, the caller keeps its reference and the frame retains its own. Otherwise the
// caller's reference passes to the frame, or is released on failure. A failure before the frame is
// pushed leaves frame_count unchanged, which is how CallValueGeneric notices it.
void PushCallFrame(Value fn, int32_t argc, bool borrowed, bool check) {
  Fiber* fiber = Running();
  FunctionObject* f = FunctionOf(fn);
  if (!ScriptArityOk(f, argc)) {
    StackDropArguments(argc);
    if (!borrowed) ReleaseValue(fn);
    return;
  }
  if (!ReserveFrame(fiber)) {
    StackDropArguments(argc);
    if (!borrowed) ReleaseValue(fn);
    return;
  }
  if (borrowed) RetainValue(fn);
  CallFrame* frame = FrameAt(fiber, fiber->frame_count++);
  frame->chunk = f->chunk;
  StartFrameAtEntry(frame, f->chunk);
  frame->owner_class = 0;
  frame->function = fn;
  frame->borrows_function = 0;
  frame->namespace_env = NamespaceOf(f);
  frame->live_locals = f->param_count;
  g_current_namespace = frame->namespace_env;
  Value* locals = frame->locals;
  // The values move from the stack into the frame, which owns them from here on. Parameters not
  // passed become nil: with param_count 3 and argc 1, locals 1 and 2 are filled.
  StackPopArguments(locals, argc);
  for (int32_t i = argc; i < f->param_count; i++) locals[i] = NilValue();
  // The frame is already in place, so a failure needs no cleanup here: the raised error is left
  // pending on the fiber.
  if (check && (f->flags & FN_TYPED_PARAMS)) CheckArguments(fn, locals, argc);
}

// Takes over one reference to the receiver and one to the method. Each early return must therefore
// drop the argc arguments and release both.
void InvokeMethodFrame(Value receiver, Value method, int32_t argc) {
  Fiber* fiber = Running();
  FunctionObject* f = FunctionOf(method);
  if (FrameLimitReached(fiber)) {
    StackDropArguments(argc);
    ReleaseValue(receiver);
    ReleaseValue(method);
    RaiseError(ERR_STACK);
    return;
  }
  if (!ScriptArityOk(f, argc)) {
    StackDropArguments(argc);
    ReleaseValue(receiver);
    ReleaseValue(method);
    return;
  }
  if (!ReserveFrame(fiber)) {
    StackDropArguments(argc);
    ReleaseValue(receiver);
    ReleaseValue(method);
    return;
  }
  CallFrame* frame = FrameAt(fiber, fiber->frame_count++);
  FillMethodFrame(frame, receiver, method, f, argc);
  ReleaseValue(method);  // the frame holds its own two references
  g_current_namespace = frame->namespace_env;
  // With a receiver, local 0 is taken and the arguments start at local 1.
  if (f->flags & FN_TYPED_PARAMS) CheckArguments(method, frame->locals + (receiver ? 1 : 0), argc);
}

// Builds the first frame of a new fiber from the arguments and pushes the fiber as the call's
// result; the body does not run here. The receiver's reference is taken over, while fn stays the
// caller's.
void CallAsyncFunction(Value receiver, Value fn, int32_t argc) {
  FunctionObject* f = FunctionOf(fn);
  if (!ScriptArityOk(f, argc)) {
    StackDropArguments(argc);
    ReleaseValue(receiver);
    return;
  }
  Value fiber_value = NewFiber(fn);
  Fiber* nf = IsFiber(fiber_value) ? FiberOf(fiber_value) : nullptr;
  if (!nf || !nf->frames || nf->limits.frame_limit == 0) {
    StackDropArguments(argc);
    ReleaseValue(receiver);
    if (!nf) {
      ReleaseValue(fiber_value);
    } else {
      ReleaseValue(fiber_value);
      RaiseError(ERR_STACK);
    }
    return;
  }
  CallFrame* frame = FrameAt(nf, 0);
  nf->frame_count = 1;
  frame->chunk = f->chunk;
  // Starts at the first byte instead of going through StartFrameAtEntry, so the leading name and
  // line instructions are still ahead of this frame.
  frame->ip = 0;
  frame->function_name = nullptr;
  frame->line = 0;
  frame->owner_class = 0;
  RetainValue(fn);
  frame->function = fn;
  // The new fiber's namespace becomes current only when it runs: the
  // caller's frame goes on with its own.
  frame->namespace_env = NamespaceOf(f);
  Value* locals = frame->locals;
  int32_t first = 0;
  // A class as receiver, or a static function, gets no receiver local: the reference is dropped
  // and the arguments start at local 0.
  if (receiver && !IsClass(receiver) && !(f->flags & FN_STATIC)) {
    locals[0] = receiver;
    frame->owner_class = f->owner_class;
    StackPopArguments(locals + 1, argc);
    for (int32_t i = argc + 1; i <= f->param_count; i++) locals[i] = NilValue();
    RetainValue(fn);
    // The function sits after the last parameter, with its own reference. With param_count 2 and
    // argc 1 the locals are receiver, argument, nil and function, and live_locals is 4.
    locals[f->param_count + 1] = fn;
    frame->live_locals = static_cast<uint8_t>(f->param_count + 2);
    first = 1;
  } else {
    ReleaseValue(receiver);
    StackPopArguments(locals, argc);
    for (int32_t i = argc; i < f->param_count; i++) locals[i] = NilValue();
    frame->live_locals = f->param_count;
  }
  if (!CheckArguments(fn, locals + first, argc)) {
    // The fiber is not started; its frame goes with it.
    ReleaseValue(fiber_value);
    return;
  }
  StackPushOwned(fiber_value);
}

// ---- The generic call ---------------------------------------------------------

void CallValueGeneric(int32_t argc) {
  Fiber* fiber = Running();
  // The callee lies above its arguments. The popped reference is held until the end of the call,
  // so the branches of the switch only borrow it.
  Value callee = StackPop();
  if (argc < 0 || argc > MAX_CALL_ARGUMENTS + 1 || g_value_stack.count < static_cast<uint32_t>(argc)) {
    StackDropArguments(argc);
    ReleaseValue(callee);
    RaiseError(ERR_INVALID_ARGUMENTS);
    return;
  }
  if (IsFunction(callee) && FunctionOf(callee)->patch) {
    Value patch = FunctionOf(callee)->patch;
    // Retained before the callee is released, because the callee may hold the last reference to
    // its patch. Only one step is followed: a patch of the patch is not looked up.
    RetainValue(patch);
    ReleaseValue(callee);
    callee = patch;
  }
  if (!IsCallable(callee)) {
    StackDropArguments(argc);
    RaiseErrorWithValue(ERR_RUNTIME, "Call to non-callable value", callee);
    ReleaseValue(callee);
    return;
  }
  switch (AsObject(callee)->type) {
    case TYPE_BUILTIN:
      CallBuiltinFromStack(callee, argc);
      break;
    case TYPE_FFI_FUNCTION:
      CallFfiFunction(callee, argc);
      break;
    case TYPE_BOUND_METHOD:
      CallBoundMethod(callee, argc);
      break;
    default: {
      FunctionObject* f = FunctionOf(callee);
      // Tested before the compiled entry, so an async function gets a fiber even when it has one.
      if (f->flags & FN_ASYNC) {
        CallAsyncFunction(0, callee, argc);
        break;
      }
      // Needs no frame, so it comes before the frame limit test and still works on a fiber whose
      // frames are used up.
      if (f->native_entry && f->param_count == argc &&
          ArgumentsMatchSignature(f, ArgumentsOnStack(argc), static_cast<uint32_t>(argc))) {
        EnterCompiled(f, argc, 0);
        break;
      }
      if (FrameLimitReached(fiber)) {
        StackDropArguments(argc);
        RaiseError(ERR_STACK);
        break;
      }
      if (!ScriptArityOk(f, argc)) {
        StackDropArguments(argc);
        break;
      }
      const int32_t before = fiber->frame_count;
      PushCallFrame(callee, argc, true, false);
      if (fiber->frame_count == before) break;  // no room: the push raised
      CallFrame* frame = FrameAt(fiber, fiber->frame_count - 1);
      // The push was told not to check, because the check here runs whether or not the function
      // has FN_TYPED_PARAMS.
      CheckArguments(callee, frame->locals, argc);
      break;
    }
  }
  ReleaseValue(callee);
}

// ---- Nested calls from native code --------------------------------------------

Value CallFromStack(int32_t argc) {
  Fiber* fiber = Running();
  if (!fiber) {
    // Drops the callee too, which the caller pushed on top of the arguments.
    StackDropArguments(argc + 1);
    return 0;
  }
  const int32_t frames = fiber->frame_count;
  const uint32_t depth = g_value_stack.count;
  CallValueGeneric(argc);
  // A built-in or compiled callee is finished by now and skips the loop. A script function has
  // added a frame, and the interpreter is entered again until that frame is gone, an exception is
  // pending or the fiber is to leave.
  while (fiber->frame_count > frames && !(fiber->flags & (EXCEPTION_PENDING | LEAVE))) {
    CheckHostInterrupt(fiber);
    RunInterpreter(true);
  }
  // Zero tells the caller that no result was taken. Whatever the call left on the stack stays
  // there; GuardedCall unwinds it to the depth it noted.
  if (fiber->flags & (EXCEPTION_PENDING | LEAVE)) return 0;
  // The height below callee and arguments: with depth 10 and argc 2 it is 7, so a count of 8 means
  // one result. A count still at 7 means nothing was returned, which gives nil.
  const uint32_t base = depth > static_cast<uint32_t>(argc) ? depth - static_cast<uint32_t>(argc) - 1 : 0;
  if (g_value_stack.count <= base) return NilValue();
  return StackPop();
}

Value CallNested(int32_t argc) {
  Fiber* fiber = Running();
  if (!fiber) return CallFromStack(argc);
  const uint32_t quantum = fiber->quantum;
  fiber->quantum = kLiftedQuantum;
  Value result = CallFromStack(argc);
  // Reached after a failed call as well, since CallFromStack reports an exception by returning
  // zero.
  fiber->quantum = quantum;
  return result;
}

Value CallFunctionFast(Value fn, const Value* args, int32_t argc) {
  if (IsFunction(fn)) {
    FunctionObject* f = FunctionOf(fn);
    // A patched function must not take this path: its own compiled code would run instead of the
    // patch, which CallValueGeneric puts in its place.
    if (!f->patch && f->native_entry && f->param_count == argc && argc <= MAX_CALL_ARGUMENTS &&
        ArgumentsMatchSignature(f, args, static_cast<uint32_t>(argc))) {
      Value call_args[kMaxArgs] = {};
      // The words are copied without a retain and not released afterwards, so the caller's
      // references must last through the call.
      for (int32_t i = 0; i < argc; i++) call_args[i] = args[i];
      NativeEntryCount++;
      Value result = reinterpret_cast<NativeEntry>(f->native_entry)(call_args, argc);
      // A zero result becomes nil even when the compiled code raised, so a caller has to look at
      // the fiber's pending flag to learn of an error.
      return result ? result : NilValue();
    }
  }
  Fiber* fiber = Running();
  if (!fiber) return NilValue();
  for (int32_t i = 0; i < argc; i++) StackPush(args[i]);
  StackPush(fn);
  Value result = CallNested(argc);
  return result ? result : NilValue();
}

void SwallowCallbackError(int32_t frame_count, uint32_t depth, int32_t handler_index, const char* label) {
  if (label) {
    LogWarning("[boundary] '%s' callback raised (swallowed)\n", label);
  } else {
    LogWarning("[boundary] callback raised exception (swallowed)\n");
  }
  Fiber* fiber = Running();
  if (!fiber) return;
  if (fiber->flags & EXCEPTION_PENDING) {
    Value exception = fiber->pending_exception;
    // The exception is taken out of the fiber first, so its one reference is released here and the
    // fiber keeps no pointer to it.
    fiber->pending_exception = 0;
    PrintException(exception);
    ReleaseValue(exception);
  }
  UnwindFiberTo(frame_count, depth, handler_index);
  fiber->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
}

namespace {

// A built-in record, or a bound method over one, called straight from the
// argument array: the same checks, call and releases as the generic call
// through the stack, without needing stack room. False for other callees.
bool CallRecordDirect(Value fn, const Value* args, int32_t argc, Value* result) {
  Value callable = fn;
  Value receiver = 0;
  if (IsHeapOfType(fn, TYPE_BOUND_METHOD)) {
    receiver = BoundMethodOf(fn)->receiver;
    callable = BoundMethodOf(fn)->callable;
  }
  // With a receiver, at most MAX_CALL_ARGUMENTS + 1 values are stored, which fits the array.
  if (!IsHeapOfType(callable, TYPE_BUILTIN) || argc < 0 || argc > MAX_CALL_ARGUMENTS) return false;
  Value call_args[kMaxArgs] = {};
  int32_t n = 0;
  if (receiver) {
    RetainValue(receiver);
    call_args[n++] = receiver;
  }
  const int32_t first = n;
  for (int32_t i = 0; i < argc; i++) {
    RetainValue(args[i]);
    call_args[n++] = args[i];
  }
  if (CheckArguments(callable, call_args + first, argc) && !Pending(Running()))
    *result = BuiltinOf(callable)->implementation(call_args, n);
  ReleaseValueArray(call_args, n);
  // CheckHostResult may raise, so the pending flag is read again on the next line before nil is
  // put in place of a missing result.
  if (*result == 0 && !Pending(Running())) CheckHostResult(BuiltinOf(callable));
  if (*result == 0 && !Pending(Running())) *result = NilValue();
  return true;
}

// The shared body of the two guarded calls. protect: leave the exception
// pending while a plug-in call is in progress.
Value GuardedCall(Value fn, const Value* args, int32_t argc, const char* label, int* raised, bool protect) {
  // Cleared before the first return, so the caller can read it whichever way the call ends.
  if (raised) *raised = 0;
  Fiber* fiber = Running();
  if (!fiber) return NilValue();
  // Noted before the arguments are pushed, so unwinding to this depth removes them and the callee
  // as well.
  const uint32_t depth = g_value_stack.count;
  const int32_t frames = fiber->frame_count;
  const int32_t handler = fiber->top_handler;
  Value result = 0;
  if (!CallRecordDirect(fn, args, argc, &result)) {
    for (int32_t i = 0; i < argc; i++) StackPush(args[i]);
    StackPush(fn);
    result = CallFromStack(argc);
  }
  if (!(fiber->flags & EXCEPTION_PENDING)) return result ? result : NilValue();
  ReleaseValue(result);
  if (raised) *raised = 1;
  // Leaves before any unwinding: the exception, the frames and the stack stay as they are for the
  // plug-in call in progress, and the caller learns of it through raised.
  if (protect && *g_ffi_jump_buffer) return NilValue();
  if (fiber->flags & ERROR_INJECTED) {
    // A cancel or host interrupt is not the callback's to swallow: the
    // fiber's frames above the boundary go, the error stays pending and
    // ends the fiber through its finally blocks.
    Value exception = fiber->pending_exception;
    // Moved out for the unwind and put back after it. The reference is neither retained nor
    // released on the way.
    fiber->pending_exception = 0;
    UnwindFiberTo(frames, depth, handler);
    fiber->pending_exception = exception;
    fiber->flags |= EXCEPTION_PENDING;
    return NilValue();
  }
  SwallowCallbackError(frames, depth, handler, label);
  return NilValue();
}

}  // namespace

// The caller must look at raised: a nil result can also be a normal one, and the exception may
// still be pending.
Value CallValueProtected(Value fn, const Value* args, int32_t argc, const char* label, int* raised) {
  return GuardedCall(fn, args, argc, label, raised, true);
}

// Does not report whether the callback raised; a failure and a nil result look the same to the
// caller.
Value CallValueCatching(Value fn, const Value* args, int32_t argc, const char* label) {
  return GuardedCall(fn, args, argc, label, nullptr, false);
}

}  // namespace kestro
