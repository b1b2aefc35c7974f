// The interpreter loop: computed-goto dispatch over the opcode table, the
// slice budget, the leave path with exception unwinding, the call and
// return instructions, constants, locals, globals and closures, and the
// try/catch/finally/throw instructions. The operator, indexing, member,
// invocation and iteration/fiber groups are kept in vm/ops_*.inc files that
// are included inside the dispatch loop; their out-of-line helpers are
// declared in the matching vm/ops_*.h headers.
//
// The loop keeps the instruction pointer, the frame, its locals and its
// constants in locals of RunInterpreter; every exit point writes the
// instruction offset back into the frame. Frames live in the fiber's frame
// store, whose blocks never move: the frame and locals pointers stay valid
// across nested runs that push more frames. The operand stack is the running
// fiber's g_value_stack.
#include "vm/interpreter.h"

#include <cstdio>
#include <cstring>

#include "compiler/chunk.h"
#include "compiler/disassembler.h"
#include "compiler/opcodes.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/clone.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/log.h"
#include "core/namespace.h"
#include "core/object.h"
#include "core/options.h"
#include "core/print.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "debug/debugger.h"
#include "lib/data/array_module.h"
#include "vm/builtins.h"
#include "vm/call.h"
#include "vm/host_modules.h"
#include "vm/ops_index.h"
#include "vm/ops_invoke.h"
#include "vm/ops_iteration.h"
#include "vm/ops_members.h"
#include "vm/ops_operators.h"
#include "vm/scheduler.h"
#include "vm/vm_instance.h"

namespace kestro {

// The globals the handlers read, declared hidden as they are defined: the
// loop reaches them directly instead of through the global offset table.
extern uint32_t debug_hooks_active __attribute__((visibility("hidden")));
extern VmOptionBlock* g_vm_options __attribute__((visibility("hidden")));
extern Fiber* g_current_fiber __attribute__((visibility("hidden")));
extern Environment* g_current_namespace __attribute__((visibility("hidden")));

uint64_t NativeEntryCount = 0;

namespace {

constexpr uint8_t kLeaveMask = EXCEPTION_PENDING | LEAVE | HOST_INTERRUPT;

// The LINE entry of the dispatch table and the two handlers it can hold:
// the plain one, and the one that also calls the line hook, which the entry
// holds while debug hooks are on. Set by the first run.
void** g_line_entry = nullptr;
void* const* g_line_handlers = nullptr;
// The debug_hooks_active word the LINE entry was last checked against by a
// run's start (all ones before the first run): a start that finds the word
// unchanged has nothing to check.
uint64_t g_line_checked_hooks = ~uint64_t(0);
constexpr int32_t kMaxTailArgs = MAX_CALL_ARGUMENTS + 1;

// NameKey for a constant other than a string with its hash known.
[[gnu::noinline]] uint64_t NameKeyOther(Value c) {
  if (IsString(c)) return StringHashOf(AsObject(c));
  return ValueKey(c);
}

// The key of a global name constant: a string's NameHash, else ValueKey.
// A string whose hash is known, the compiler's every name, is the straight
// path.
[[gnu::always_inline]] inline uint64_t NameKey(Value c) {
  if (IsHeapValue(c)) [[likely]] {
    const HeapObject* o = AsObject(c);
    // One branch for both tests.
    const bool known = (o->type == TYPE_STRING) & !(o->flags & HEAP_HASH_PENDING);
    if (__builtin_expect(known, 1)) return o->aux;
  }
  return NameKeyOther(c);
}

inline Environment* CurrentNamespace() { return g_current_namespace ? g_current_namespace : GlobalEnvironment; }

// The value (borrowed) of a global in the running namespace or its
// ancestors; nil when absent. The running namespace is set while frames
// run: its own buckets are probed first, inline.
[[gnu::always_inline]] inline Value LookupGlobal(uint64_t key) {
  if (Environment* const env = g_current_namespace) [[likely]] {
    if (const EnvironmentEntry* e = FindEnvironmentEntry(env, key)) [[likely]] return e->value;
    return LookupOuterVariable(env, key);
  }
  return LookupVariable(GlobalEnvironment, key);
}

// A plain script function takes the direct call paths.
inline bool IsPlainFunction(Value v) {
  if (!IsHeapOfType(v, TYPE_FUNCTION)) return false;
  const FunctionObject* f = FunctionOf(v);
  return !f->patch && !(f->flags & (FN_ASYNC | FN_USES_THIS));
}

// The class chain of an instance reaches the built-in Exception class
// within eight classes.
bool IsExceptionInstance(Value v) {
  if (!IsInstance(v)) return false;
  Value cls = ClassById(InstanceClassId(AsObject(v)));
  const Value exception_class = ExceptionClass();
  for (int i = 0; i < 8 && IsClass(cls); i++) {
    if (cls == exception_class) return true;
    ClassBindSuperclass(cls);
    cls = ClassOf(cls)->parent;
  }
  return false;
}

// INC_LOCAL / DEC_LOCAL on one slot; false (error raised) for a value that
// is not an int or float.
bool StepLocal(Value* slot, int64_t delta) {
  Value v = *slot;
  if (IsSmallInt(v)) {
    *slot = MakeInt(SmallIntOf(v) + delta);
    return true;
  }
  if (IsHeapValue(v)) {
    HeapObject* o = AsObject(v);
    if (o->type == TYPE_INT) {
      int64_t n = static_cast<int64_t>(static_cast<uint64_t>(BoxedIntOf(o)) + static_cast<uint64_t>(delta));
      if (o->ref_count == 1 && !(o->flags & HEAP_STATIC) && !FitsSmallInt(n)) {
        o->aux = static_cast<uint64_t>(n);
        return true;
      }
      *slot = MakeInt(n);
      ReleaseValue(v);
      return true;
    }
    if (o->type == TYPE_FLOAT) {
      double d = FloatOf(o) + static_cast<double>(delta);
      if (o->ref_count == 1 && !(o->flags & HEAP_STATIC)) {
        SetFloatOf(o, d);
        return true;
      }
      *slot = MakeFloat(d);
      ReleaseValue(v);
      return true;
    }
  }
  RaiseErrorWithValue(ERR_INVALID_ARGUMENTS,
                      delta > 0 ? "Cannot increment non-numeric value" : "Cannot decrement non-numeric value", v);
  return false;
}

// Array.Append of the two values on top of the stack, when its common case
// (ArrayAppendInPlace) holds: the value's reference passes to the array, and
// the array's stays as the result, or is dropped with `drop` (the call is
// a statement: the POP after it has nothing left to do). False: nothing
// done, the call takes the general path. Kept out of line: inlined, its
// paths cost the whole loop the register that holds the instruction
// pointer.
[[gnu::noinline]] bool AppendFromStack(bool drop) {
  ValueStack& s = g_value_stack;
  const uint32_t count = s.count;
  const Value* const top = &s.slots[count - 1];
  const Value array = top[-1];
  if ((array & 3) != 0 || array == 0 || !ArrayAppendInPlace(AsObject(array), top[0])) return false;
  if (!drop) {
    s.count = count - 1;
    return true;
  }
  s.count = count - 2;
  // Not static (ArrayAppendInPlace refuses those): only the count to test.
  HeapObject* const o = AsObject(array);
  if (o->ref_count > 1) [[likely]] {
    o->ref_count--;
  } else {
    ReleaseValue(array);
  }
  return true;
}

// The argument words past a call's count that its record never reads. The
// sanitizer builds fill them with the address of no cell, so that an
// implementation reading one anyway fails loudly there.
[[gnu::always_inline]] inline void PoisonUnusedArguments([[maybe_unused]] Value* words,
                                                         [[maybe_unused]] int32_t n) {
#if defined(KESTRO_POISON_UNUSED_ARGUMENTS)
  for (int32_t i = 0; i < n; i++) words[i] = 0xDEAD0000u;
#endif
}

// What a built-in or host call did with its result: pushed it (or gave
// none), dropped it for the POP after the call, or kept a bool that
// decides the JUMP_IF_FALSE / JUMP_IF_TRUE after the call.
enum CallResultUse : uint32_t { CALL_RESULT_PUSHED, CALL_RESULT_DROPPED, CALL_RESULT_FALSE, CALL_RESULT_TRUE };

// Calls a built-in or host record with N arguments on the stack and pushes
// a non-null result. Inlined in each count's handler, so the copies and
// releases are straight-line code. `next` is the instruction after the
// call. When it is a POP (the call is a statement) a result is released
// instead, after the arguments as the POP would; when it is a conditional
// jump a bool result is not pushed: the handler takes the jump. Either
// only when the call does not leave the fiber (the result stays pushed for
// the next instruction then).
// `disabled` is the fiber's disabled-module mask, read once by the handler.
// `kHost`: a host record, whose implementation must give a value (the
// built-ins of the module tables may give none).
template <int32_t N, bool kHost>
[[gnu::always_inline]] inline CallResultUse CallRecordOf(Fiber* fiber, const BuiltinDef* record, uint8_t next,
                                                         uint64_t disabled) {
  const bool drop = next == OP_POP;
  if (!kHost && N == 2 && record->implementation == ArrayAppendEntry && !disabled && AppendFromStack(drop)) {
    return drop ? CALL_RESULT_DROPPED : CALL_RESULT_PUSHED;
  }
  const bool test = next == OP_JUMP_IF_FALSE || next == OP_JUMP_IF_TRUE;
  // A copy: the implementation may push and move the stack. The words past
  // N are zero for implementations that look at an absent optional one; a
  // record without optional parameters reads none past its required ones
  // (which the count test holds N to), so its words are left as they are.
  Value args[8];
  // The validator proved the N operands are on the stack.
  g_value_stack.count -= static_cast<uint32_t>(N);
  const Value* operands = &g_value_stack.slots[g_value_stack.count];
  for (int32_t i = 0; i < N; i++) args[i] = operands[i];
  if (record->optional) {
    for (int32_t i = N; i < 8; i++) args[i] = 0;
  } else {
    PoisonUnusedArguments(args + N, 8 - N);
  }
  Value result = 0;
  // Any disabled module sends the call through the full check.
  if (((!disabled && BuiltinArgumentsFitOf<N>(record, args)) ||
       CheckArguments(ObjectValue(reinterpret_cast<const HeapObject*>(record)), args, N)) &&
      !(fiber->flags & EXCEPTION_PENDING)) [[likely]] {
    result = record->implementation(args, N);
    if (!result) {
      if (kHost && !(fiber->flags & EXCEPTION_PENDING)) CheckHostResult(record);
    } else if (!drop && !(test && IsBool(result))) {
      StackPushOwned(result);
      result = 0;
    }
  }
  // An implementation may have taken an argument over (its word zeroed).
  for (int32_t i = 0; i < N; i++) ReleaseValue(args[i]);
  // Left: a result to drop, or a bool for the jump.
  if (!result) return CALL_RESULT_PUSHED;
  if (fiber->flags & kLeaveMask) [[unlikely]] {
    StackPushOwned(result);
    return CALL_RESULT_PUSHED;
  }
  if (!drop) return result == VALUE_TRUE ? CALL_RESULT_TRUE : CALL_RESULT_FALSE;
  ReleaseValue(result);
  return CALL_RESULT_DROPPED;
}

// The entry of a built-in call operand, or null when the module table does
// not hold it.
inline const BuiltinEntry* BuiltinEntryAt(uint8_t module, uint8_t entry) {
  if (module >= BUILTIN_MODULE_COUNT) return nullptr;
  const BuiltinModule* m = BuiltinModuleTable[module];
  if (!m || entry >= m->count) return nullptr;
  return &m->entries[entry];
}

// The function record of a built-in call's operands, or null when the
// module table holds none there (no entry, or a constant).
[[gnu::always_inline]] inline const BuiltinDef* BuiltinFunctionAt(uint8_t module, uint8_t entry) {
  if (module >= BUILTIN_MODULE_COUNT) return nullptr;
  // Every slot of the table holds a module (one not built yet has no
  // entries).
  const BuiltinModule* m = BuiltinModuleTable[static_cast<uint32_t>(module)];
  if (entry >= m->count) return nullptr;
  const BuiltinDef* record = &m->entries[static_cast<uint32_t>(entry)].function;
  return record->type == TYPE_BUILTIN ? record : nullptr;
}

// The disabled-module test of the built-in call instructions.
inline bool ModuleDenied(const Fiber* fiber, uint8_t module) {
  return module < 64 && (fiber->permission.disabled_modules >> module) & 1;
}

// Releases locals[from..to) (zeroing each slot before its value goes, so a
// destructor finds the frame consistent). Out of line: the returns that
// call it keep their registers for the common case of immediates only.
[[gnu::noinline]] void ReleaseLocalsFrom(Value* locals, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; i++) {
    const Value v = locals[i];
    locals[i] = 0;
    ReleaseValue(v);
  }
}

// Pushes the frame of a plain script call: the function value's reference
// passes to the frame, the arguments move from the top of the value stack
// into its first locals and missing parameters become nil. The caller has
// checked the arity, the frame limit and the frame capacity.
// `top` is the caller's frame, the innermost one.
__attribute__((always_inline)) inline CallFrame* PlaceScriptFrame(Fiber* fiber, CallFrame* top, Value callee,
                                                                  FunctionObject* f, int32_t argc) {
  const int32_t index = fiber->frame_count++;
  CallFrame* nf = FrameAbove(fiber, top, index);
  nf->chunk = f->chunk;
  StartFrameAtEntry(nf, f->chunk);
  nf->owner_class = 0;
  nf->live_locals = f->param_count;
  nf->borrows_function = 0;
  nf->not_constructor = !(f->flags & FN_CONSTRUCTOR);
  nf->function = callee;
  nf->namespace_env = f->globals ? f->globals : GlobalEnvironment;
  Value* to = nf->locals;
  const int32_t params = f->param_count;
  MoveArguments(to, argc);
  if (argc != params) [[unlikely]] {
    for (int32_t i = argc; i < params; i++) to[i] = NilValue();
  }
  return nf;
}

}  // namespace

void PropagateFiberException(Fiber* fiber) {
  if (!fiber) return;
  Fiber* awaiting = fiber->awaiting_fiber;
  if (awaiting && awaiting->state == FIBER_WAIT_FIBER && (fiber->flags & EXCEPTION_PENDING)) {
    ReleaseValue(awaiting->pending_exception);
    awaiting->pending_exception = fiber->pending_exception;
    fiber->pending_exception = 0;
    awaiting->flags |= EXCEPTION_PENDING;
    fiber->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
    fiber->awaiting_fiber = nullptr;
    Fiber* saved = g_current_fiber;
    g_current_fiber = fiber;
    UnwindFiberTo(0, 0, -1);
    g_current_fiber = saved;
    fiber->state = FIBER_FINISHED;
    return;
  }
  if (fiber->flags & ERROR_INJECTED) {
    ReleaseValue(fiber->pending_exception);
    fiber->pending_exception = 0;
    fiber->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
    Fiber* saved = g_current_fiber;
    g_current_fiber = fiber;
    UnwindFiberTo(0, 0, -1);
    g_current_fiber = saved;
    fiber->state = FIBER_FINISHED;
    fiber->flags &= static_cast<uint8_t>(~ERROR_INJECTED);
    return;
  }
  Fiber* saved = g_current_fiber;
  g_current_fiber = fiber;
  ReportUnhandledException();
  g_current_fiber = saved;
}

void SetDebugHooksActive(uint32_t on) {
  debug_hooks_active = on;
  if (void** const entry = __atomic_load_n(&g_line_entry, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(entry, __atomic_load_n(&g_line_handlers, __ATOMIC_RELAXED)[on != 0], __ATOMIC_RELAXED);
    __atomic_store_n(&g_line_checked_hooks, on, __ATOMIC_RELAXED);
  }
}

void RunInterpreter(bool nested) {
  Fiber* const fiber = g_current_fiber;
  if (!fiber || fiber->frame_count <= 0 || !fiber->frames) return;
  const int32_t entry_frames = fiber->frame_count;
  // A return that leaves more frames than this continues in the caller's
  // frame: otherwise the fiber finishes, or a nested run gives its result
  // back to the native caller.
  const int32_t return_floor = nested ? entry_frames : 1;

  // Loop state, held in locals between instructions.
  CallFrame* frame = FrameAt(fiber, fiber->frame_count - 1);
  const uint8_t* code;
  const uint8_t* ip;
  Value* locals;
  Value* constants;
  int32_t budget;
  // Call state shared by the call instructions.
  Value callee = 0;
  int32_t argc = 0;
  bool check_types = false;
  bool callee_on_stack = true;
  bool return_leave_check = false;  // RETURN_L tests the leave flags in the caller
  // The value a TRUE or FALSE hands to the SET_ARR_LL right after it.
  Value carried = 0;

#define KESTRO_LABEL_ADDRESS(name, ...) &&op_##name,
  static void* kDispatchTable[OPCODE_COUNT] = {KESTRO_OPCODES(KESTRO_LABEL_ADDRESS)};
#undef KESTRO_LABEL_ADDRESS
  static void* const kLineHandlers[2] = {&&op_LINE, &&op_LINE_HOOKED};
  // Hooks switched by a plain write of debug_hooks_active take effect here.
  if (const uint32_t hooks = debug_hooks_active;
      __builtin_expect(hooks != __atomic_load_n(&g_line_checked_hooks, __ATOMIC_RELAXED), 0)) {
    if (!__atomic_load_n(&g_line_entry, __ATOMIC_ACQUIRE)) {
      __atomic_store_n(&g_line_handlers, &kLineHandlers[0], __ATOMIC_RELAXED);
      __atomic_store_n(&g_line_entry, &kDispatchTable[OP_LINE], __ATOMIC_RELEASE);
    }
    if (__atomic_load_n(&kDispatchTable[OP_LINE], __ATOMIC_RELAXED) != kLineHandlers[hooks != 0])
      SetDebugHooksActive(hooks);
    __atomic_store_n(&g_line_checked_hooks, hooks, __ATOMIC_RELAXED);
  }

  // The stack test and the loop state share the innermost frame's fields.
  // StackLimit() for the running fiber, whose record is at hand.
  {
    const ValueStack& vs = g_value_stack;
    const uint32_t limit = fiber->value_stack == vs.slots && fiber->limits.stack_limit > vs.capacity
                               ? fiber->limits.stack_limit
                               : vs.capacity;
    if (vs.count + frame->chunk->max_stack > limit) {
      RaiseError(ERR_STACK);
      return;
    }
  }
  budget = fiber->quantum ? static_cast<int32_t>(fiber->quantum > 0x7fffffffu ? 0x7fffffffu : fiber->quantum)
                          : static_cast<int32_t>(DEFAULT_SLICE_BUDGET);

#define LOAD_FRAME() LOAD_FRAME_FROM(FrameAt(fiber, fiber->frame_count - 1))
// Loads the loop state of the innermost frame, at `top`.
#define LOAD_FRAME_FROM(top)                            \
  do {                                                  \
    frame = (top);                                      \
    code = frame->chunk->code;                          \
    ip = code + frame->ip;                              \
    locals = frame->locals;                             \
    constants = frame->chunk->constants;                \
    g_current_namespace = frame->namespace_env;         \
  } while (0)
#define SAVE_IP() (frame->ip = static_cast<uint32_t>(ip - frame->chunk->code))
#define DISPATCH() goto* kDispatchTable[*ip]
#define LEAVE_CHECK()                       \
  do {                                      \
    if (fiber->flags & kLeaveMask) {        \
      SAVE_IP();                            \
      goto leave;                           \
    }                                       \
  } while (0)
// Raise and leave; the ip saved is that of the next instruction.
#define RAISE(code_)      \
  do {                    \
    SAVE_IP();            \
    RaiseError(code_);    \
    goto leave;           \
  } while (0)
#define RAISE_TEXT(code_, text_)      \
  do {                                \
    SAVE_IP();                        \
    RaiseException(code_, text_);     \
    goto leave;                       \
  } while (0)
#define SPEND_BUDGET()                \
  do {                                \
    if (--budget <= 0) {              \
      SAVE_IP();                      \
      return;                         \
    }                                 \
  } while (0)
#define CONST_AT(p) (constants[ReadU16At(p)])
// The jump of a compare-and-jump on two small-int words, read with ip
// past the instruction: fall through when `a_ cmp_ b_` holds, else jump
// forward by offset_; a code above 5 always jumps. The words compare as
// their ints do. < and <=, the loops' tests, branch straight from their
// own test and dispatch on their own, laid out for the loop going on: a
// select would make the ip wait for the local's load.
#define LOOP_EXIT(cond_) __builtin_expect_with_probability((cond_), 0, 0.999)
#define INT_CMP_JUMP(a_, b_, cmp_, offset_)                                    \
  do {                                                                         \
    const int64_t x_ = static_cast<int64_t>(a_);                               \
    const int64_t y_ = static_cast<int64_t>(b_);                               \
    if ((cmp_) == CMP_LT) [[likely]] {                                         \
      if (LOOP_EXIT(x_ >= y_)) ip += (offset_);                                \
      DISPATCH();                                                              \
    }                                                                          \
    if ((cmp_) == CMP_LE) [[likely]] {                                         \
      if (LOOP_EXIT(x_ > y_)) ip += (offset_);                                 \
      DISPATCH();                                                              \
    }                                                                          \
    if (!((cmp_) <= CMP_GE && IntRelation(x_, y_, (cmp_)))) ip += (offset_);   \
    DISPATCH();                                                                \
  } while (0)
// The LOOP at ip, right after a step that left the small-int word `word_`
// in local `slot_` (`i++`, `k += i`): jumps back and pays as LOOP does; a
// loop head that compares that local with a constant or a small-int local
// runs here on word_, without reloading it.
#define LOOP_AFTER_STEP(slot_, word_)                                                  \
  do {                                                                                 \
    ip = ip + 3 - ReadU16At(ip + 1);                                                   \
    LEAVE_CHECK();                                                                     \
    SPEND_BUDGET();                                                                    \
    if (*ip != OP_CMP_JUMP_LC32 || ip[1] != (slot_)) [[unlikely]] {                    \
      if (*ip == OP_CMP_JUMP_LC && ip[1] == (slot_)) {                                 \
        const uint32_t cmp_ = ip[2];                                                   \
        const Value c_ = (static_cast<uint64_t>(int64_t{static_cast<int8_t>(ip[3])}) << 2) | 1; \
        const uint32_t offset_ = ReadU16At(ip + 4);                                    \
        ip += 6;                                                                       \
        INT_CMP_JUMP((word_), c_, cmp_, offset_);                                      \
      }                                                                                \
      if (*ip == OP_CMP_JUMP_LL && ip[1] == (slot_)) {                                 \
        if (const Value b_ = locals[ip[2]]; IsSmallInt(b_)) {                          \
          const uint32_t cmp_ = ip[3];                                                 \
          const uint32_t offset_ = ReadU16At(ip + 4);                                  \
          ip += 6;                                                                     \
          INT_CMP_JUMP((word_), b_, cmp_, offset_);                                    \
        }                                                                              \
      }                                                                                \
      goto loop_head;                                                                  \
    }                                                                                  \
    const uint32_t cmp_ = ip[2];                                                       \
    const Value c_ = (static_cast<uint64_t>(int64_t{ReadI32At(ip + 3)}) << 2) | 1;     \
    const uint32_t offset_ = ReadU16At(ip + 7);                                        \
    ip += 9;                                                                           \
    INT_CMP_JUMP((word_), c_, cmp_, offset_);                                          \
  } while (0)

  LOAD_FRAME_FROM(frame);
  if (fiber->flags & EXCEPTION_PENDING) goto leave;
  DISPATCH();

  // ---- Constants and immediates ---------------------------------------------
op_NOP:
  ip += 1;
  DISPATCH();
op_CONSTANT: {
  Value c = CONST_AT(ip + 1);
  ip += 3;
  if (IsString(c) && !(AsObject(c)->flags & HEAP_STATIC)) {
    StackPushOwned(CloneValue(c));
  } else {
    StackPush(c);
  }
  DISPATCH();
}
op_NIL:
  ip += 1;
  StackPushOwned(NilValue());
  DISPATCH();
  // A bool stored into an array item next (`flags[i] = true`) goes to the
  // store directly, past the stack: an item of a plain array in range
  // takes it here; any other store takes SET_ARR_LL's general path, with
  // the bool in `carried`.
#define BOOL_INTO_SET_ARR_LL(word_)                                                        \
  do {                                                                                     \
    const Value c_ = locals[ip[1]];                                                        \
    const Value k_ = locals[ip[2]];                                                        \
    if (IsSmallInt(k_) && (c_ & 3) == 0 && c_ != 0) [[likely]] {                           \
      HeapObject* const o_ = AsObject(c_);                                                 \
      const uint64_t i_ = static_cast<uint64_t>(SmallIntOf(k_));                           \
      if (o_->type == TYPE_ARRAY && !(o_->flags & HEAP_FROZEN) && i_ < o_->length) [[likely]] { \
        Value* const item_ = &ArrayValues(o_)[i_];                                         \
        const Value old_ = *item_;                                                         \
        *item_ = (word_);                                                                  \
        ip += 3;                                                                           \
        /* usually a bool over a bool: nothing to release */                               \
        if ((old_ & 3) == 0 && old_ != 0) [[unlikely]] ReleaseValue(old_);                 \
        DISPATCH();                                                                        \
      }                                                                                    \
    }                                                                                      \
    carried = (word_);                                                                     \
    goto set_arr_ll_value;                                                                 \
  } while (0)
op_TRUE:
  ip += 1;
  if (*ip == OP_SET_ARR_LL) BOOL_INTO_SET_ARR_LL(VALUE_TRUE);
  StackPushOwned(VALUE_TRUE);
  DISPATCH();
op_FALSE:
  ip += 1;
  if (*ip == OP_SET_ARR_LL) BOOL_INTO_SET_ARR_LL(VALUE_FALSE);
  StackPushOwned(VALUE_FALSE);
  DISPATCH();
#undef BOOL_INTO_SET_ARR_LL
op_ONE:
  ip += 1;
  StackPushOwned(MakeInt(1));
  DISPATCH();
op_NEG_ONE:
  ip += 1;
  StackPushOwned(MakeInt(-1));
  DISPATCH();
op_IMM8: {
  int64_t v = static_cast<int8_t>(ip[1]);
  ip += 2;
  StackPushOwned(MakeInt(v));
  DISPATCH();
}
op_IMM16: {
  int64_t v = static_cast<int16_t>(ReadU16At(ip + 1));
  ip += 3;
  StackPushOwned(MakeInt(v));
  DISPATCH();
}
op_IMM32: {
  int64_t v = ReadI32At(ip + 1);
  ip += 5;
  StackPushOwned(MakeInt(v));
  DISPATCH();
}
op_IMM_CHAR: {
  uint32_t cp = ReadU32At(ip + 1);
  ip += 5;
  StackPushOwned(MakeChar(cp));
  DISPATCH();
}

  // ---- Stack -------------------------------------------------------------------
op_POP:
  ip += 1;
  StackDrop();
  DISPATCH();
op_DUP: {
  // DUP then GET_PROPERTY of a field the site knows (a compound field
  // update): push the field at once, as the pair would leave it. A float
  // field whose whole update is float arithmetic runs it in doubles
  // (FloatFieldUpdate), the instance then dropped from the stack.
  if (ip[1] == OP_GET_PROPERTY && g_value_stack.count != 0) {
    const Value top = g_value_stack.slots[g_value_stack.count - 1];
    if (IsHeapValue(top) && AsObject(top)->type == TYPE_INSTANCE) {
      const Value name = CONST_AT(ip + 2);
      if (Value* cell = CachedFieldSlot(AsObject(top), name, ip + 1)) {
        const Value v = *cell;
        if (!IsHeapValue(v)) {
          ip += 4;
          StackPush(v ? v : NilValue());
          DISPATCH();
        }
        const uint32_t type = AsObject(v)->type;
        if (type == TYPE_FLOAT) {
          if (const uint8_t* after = FloatFieldUpdate(AsObject(top), cell, name, locals, constants, ip + 4)) {
            ip = after;
            g_value_stack.count--;
            if (!DropSharedReference(AsObject(top))) {
              SAVE_IP();
              ReleaseValue(top);
            }
            LEAVE_CHECK();
            DISPATCH();
          }
        }
        // A callable field may need binding: the pair decides.
        if (!(type & TYPE_CALLABLE)) {
          ip += 4;
          StackPush(v);
          DISPATCH();
        }
      }
    }
  }
  ip += 1;
  StackPush(StackPeek());
  DISPATCH();
}

  // ---- Locals ------------------------------------------------------------------
op_GET_LOCAL:
  if (ip[2] == OP_DUP) goto get_local_dup;
  StackPush(locals[ip[1]]);
  ip += 2;
  DISPATCH();
get_local_dup: {
  // GET_LOCAL DUP GET_PROPERTY opening a compound float field update that
  // FloatFieldUpdate runs whole: the instance is never pushed.
  const Value o = locals[ip[1]];
  if (ip[3] == OP_GET_PROPERTY && IsHeapValue(o) && AsObject(o)->type == TYPE_INSTANCE) {
    const Value name = CONST_AT(ip + 4);
    if (Value* cell = CachedFieldSlot(AsObject(o), name, ip + 3);
        cell && IsHeapValue(*cell) && AsObject(*cell)->type == TYPE_FLOAT) {
      if (const uint8_t* after = FloatFieldUpdateInline(AsObject(o), cell, name, locals, constants, ip + 6)) {
        ip = after;
        LEAVE_CHECK();
        DISPATCH();
      }
    }
  }
  StackPush(o);
  ip += 2;
  DISPATCH();
}
op_GET_LOCAL0:
op_GET_LOCAL1:
op_GET_LOCAL2:
op_GET_LOCAL3:
  StackPush(locals[*ip - OP_GET_LOCAL0]);
  ip += 1;
  DISPATCH();
op_SET_LOCAL: {
  uint8_t s = ip[1];
  ip += 2;
  StoreLocalSlot(frame, locals, s, UnshareValue(StackPop()));
  DISPATCH();
}
op_SET_LOCAL0:
op_SET_LOCAL1:
op_SET_LOCAL2:
op_SET_LOCAL3: {
  uint8_t s = static_cast<uint8_t>(*ip - OP_SET_LOCAL0);
  ip += 1;
  StoreLocalSlot(frame, locals, s, UnshareValue(StackPop()));
  DISPATCH();
}
op_NIL_LOCAL: {
  // The run of them that ends a loop body goes in one dispatch.
  do {
    const uint8_t s = ip[1];
    ip += 2;
    const Value old = locals[s];
    locals[s] = 0;
    if (IsHeapValue(old)) ReleaseLocalCell(AsObject(old));
  } while (*ip == OP_NIL_LOCAL);
  DISPATCH();
}
  // INC_LOCAL / DEC_LOCAL: the immediate-int case inline, the rest in
  // StepLocal.
#define STEP_LOCAL(delta_)                                      \
  do {                                                          \
    const uint8_t s = ip[1];                                    \
    ip += 2;                                                    \
    const Value v = locals[s];                                  \
    if (IsSmallInt(v)) {                                        \
      /* on the word: a result with its top two bits alike */   \
      const Value t = v + static_cast<uint64_t>((delta_) * 4);  \
      if (static_cast<int64_t>(t ^ (t << 1)) >= 0) {            \
        locals[s] = t;                                          \
        DISPATCH();                                             \
      }                                                         \
    }                                                           \
    if (!StepLocal(&locals[s], (delta_))) {                     \
      SAVE_IP();                                                \
      goto leave;                                               \
    }                                                           \
    DISPATCH();                                                 \
  } while (0)
op_INC_LOCAL: {
  // The step of a counting loop is usually followed by its LOOP.
  // One more on the word keeps the tag; the top of the small ints boxes.
  const uint8_t s = ip[1];
  const Value v = locals[s];
  const Value t = v + 4;
  if (!IsSmallInt(v) || ip[2] != OP_LOOP || static_cast<int64_t>(t) >= (int64_t(1) << 62)) [[unlikely]]
    goto inc_local;
  locals[s] = t;
  ip += 2;
  LOOP_AFTER_STEP(s, t);
}
inc_local:
  STEP_LOCAL(1);
op_DEC_LOCAL:
  STEP_LOCAL(-1);
#undef STEP_LOCAL

  // ---- Globals -------------------------------------------------------------------
op_DEFINE_GLOBAL: {
  Value name = CONST_AT(ip + 1);
  ip += 3;
  Value v = UnshareValue(StackPop());
  Environment* ns = CurrentNamespace();
  uint64_t key = NameKey(name);
  if (LookupLocalVariable(ns, key)) {
    LogWarning("Global '%s' already defined. Rebound.\n", IsString(name) ? StringText(AsObject(name)) : "?");
  } else if (ns && ns->parent) {
    Value outer = LookupVariable(ns->parent, key);
    if (outer && !IsNil(outer))
      LogWarning("Global '%s' shadows an outer definition.\n", IsString(name) ? StringText(AsObject(name)) : "?");
  }
  DefineVariable(ns, key, v);
  LEAVE_CHECK();
  DISPATCH();
}
op_GET_GLOBAL: {
  Value name = CONST_AT(ip + 1);
  ip += 3;
  const Value v = LookupGlobal(NameKey(name));
  // A plain object whose property the next instruction reads, or stores
  // from a local, at a warm object site: both run here, without the
  // object's push, retain and release. A load of the same name and a read
  // after it (`o.x = o.x + ...`) take the value found here.
  if (IsHeapValue(v) && AsObject(v)->type == TYPE_OBJECT) [[unlikely]] {
    const uint8_t* at = ip;
    if (*at == OP_GET_GLOBAL && at[3] == OP_GET_PROPERTY && ReadU16At(at + 1) == ReadU16At(at - 2)) at += 3;
    if (*at == OP_GET_PROPERTY) {
      if (const Value p = CachedObjectRead(AsObject(v), CONST_AT(at + 1), at)) {
        if (at != ip) StackPush(v);
        ip = at + 3;
        StackPush(p);
        DISPATCH();
      }
    } else if (uint32_t{*ip} - OP_GET_LOCAL0 <= uint32_t{OP_GET_LOCAL3 - OP_GET_LOCAL0} &&
               ip[1] == OP_SET_PROPERTY && !(AsObject(v)->flags & HEAP_FROZEN)) {
      const Value x = locals[*ip - OP_GET_LOCAL0];
      MapEntry* const e = x ? CachedObjectEntry(AsObject(v), CONST_AT(ip + 2), ip + 1) : nullptr;
      if (e) {
        ip += 4;
        RetainValue(x);
        if (const Value old = StoreObjectEntry(e, x)) {
          SAVE_IP();
          ReleaseValue(old);
          LEAVE_CHECK();
        }
        DISPATCH();
      }
    }
  }
  StackPush(v);
  DISPATCH();
}
op_SET_GLOBAL: {
  Value name = CONST_AT(ip + 1);
  ip += 3;
  Value v = StackPop();
  if (IsHeapValue(v) && (AsObject(v)->flags & HEAP_FROZEN)) {
    ReleaseValue(v);
    RAISE(ERR_CONST_ASSIGN);
  }
  AssignVariable(CurrentNamespace(), NameKey(name), UnshareValue(v));
  DISPATCH();
}
op_EXPORT: {
  Value alias = CONST_AT(ip + 1);
  Value name = CONST_AT(ip + 3);
  ip += 9;
  if (!IsString(alias) || !IsString(name)) RAISE(ERR_RUNTIME);
  Environment* ns = CurrentNamespace();
  Value v = LookupLocalVariable(ns, NameKey(name));
  if (!v) RAISE(ERR_RUNTIME);
  SetModuleExport(ns, CloneValue(alias), v);
  LEAVE_CHECK();
  DISPATCH();
}

  // ---- Functions and closures ------------------------------------------------------
op_FN: {
  Value c = CONST_AT(ip + 1);
  ip += 3;
  if (!IsFunction(c)) RAISE(ERR_RUNTIME);
  SetFunctionGlobals(FunctionOf(c), CurrentNamespace());
  StackPush(c);
  DISPATCH();
}
op_FN_CAPTURE: {
  Value c = CONST_AT(ip + 1);
  const uint8_t n = ip[3];
  const uint8_t* capture = ip + 4;
  ip += 4 + 3 * n;
  if (!IsFunction(c)) RAISE(ERR_RUNTIME);
  Value copy = CopyFunction(c);
  if (!IsFunction(copy)) {
    ReleaseValue(copy);
    SAVE_IP();
    goto leave;
  }
  Environment* env = NewChildEnvironment(CurrentNamespace());
  if (!env) {
    ReleaseValue(copy);
    SAVE_IP();
    goto leave;
  }
  for (uint8_t i = 0; i < n; i++, capture += 3) {
    Value captured = locals[capture[2]];
    if (!captured) captured = NilValue();
    RetainValue(captured);
    DefineVariable(env, NameKey(constants[ReadU16At(capture)]), captured);
  }
  env->captured = 1;
  FunctionObject* f = FunctionOf(copy);
  f->globals = env;
  f->flags |= FN_CLOSURE;
  StackPushOwned(copy);
  LEAVE_CHECK();
  DISPATCH();
}

  // ---- Checks and marks ---------------------------------------------------------------
op_MAKE_CONST: {
  ip += 1;
  Value v = StackPeek();
  // Static cells (nil, the static strings) are shared by every script:
  // marking them would make every later store of them a const violation.
  if (IsHeapValue(v) && !(AsObject(v)->flags & HEAP_STATIC)) AsObject(v)->flags |= HEAP_FROZEN;
  DISPATCH();
}
op_GUARD: {
  ip += 1;
  if (IsNil(StackPeek())) {
    StackDrop();
    RAISE(ERR_GUARD_CHECK);
  }
  DISPATCH();
}

  // ---- Debug information ---------------------------------------------------------------
  // LINE: the dispatch table holds the plain handler while no debug hooks
  // are on, the hooked one while they are (SetDebugHooksActive switches
  // it, so the next LINE run already sees the change).
op_LINE:
  frame->line = ReadU16At(ip + 1);
  ip += 3;
  DISPATCH();
op_LINE_HOOKED:
  frame->line = ReadU16At(ip + 1);
  ip += 3;
  if (debug_hooks_active != 0) {
    SAVE_IP();
    DebugCheckLine(frame);
  }
  DISPATCH();
op_FUNCNAME: {
  Value c = CONST_AT(ip + 1);
  ip += 3;
  frame->function_name = IsString(c) ? StringText(AsObject(c)) : ValueToCString(c);
  if (g_vm_options->word & VM_OPTION_DETAIL) std::printf("[Debug] Entering function: %s\n", frame->function_name);
  DISPATCH();
}
op_FILENAME: {
  Value c = CONST_AT(ip + 1);
  ip += 3;
  if (IsString(c)) {
    frame->chunk->name = StringText(AsObject(c));
    if (g_vm_options->word & VM_OPTION_DETAIL) std::printf("[Debug] Current file: %s\n", frame->chunk->name);
  }
  DISPATCH();
}
op_BREAKPOINT: {
  const int32_t at = static_cast<int32_t>(ip - code);
  const uint16_t id = ReadU16At(ip + 1);
  ip += 3;
  SAVE_IP();
  if (g_vm_options->word & VM_OPTION_VERBOSE) DisassembleWindow(frame->chunk, at, 64);
  HandleBreakpointInstruction(frame, id);
  DISPATCH();
}

  // ---- Jumps (the budget of backward jumps) ---------------------------------------------
op_JUMP:
  ip += 3 + ReadU16At(ip + 1);
  DISPATCH();
op_LOOP:
  ip = ip + 3 - ReadU16At(ip + 1);
  LEAVE_CHECK();
  SPEND_BUDGET();
loop_head:
  // A loop's head is usually its compare-and-jump: entered directly.
  if (*ip == OP_CMP_JUMP_LC32) goto op_CMP_JUMP_LC32;
  if (*ip == OP_CMP_JUMP_LL) goto op_CMP_JUMP_LL;
  if (*ip == OP_CMP_JUMP_LC) goto op_CMP_JUMP_LC;
  DISPATCH();

  // ---- Calls -------------------------------------------------------------------------------
op_CALL:
  argc = ip[1];
  ip += 2;
  SAVE_IP();
  if (g_value_stack.count < static_cast<uint32_t>(argc) + 1) RAISE(ERR_STACK);
  callee = g_value_stack.slots[g_value_stack.count - 1];
  if (!callee) RAISE(ERR_TYPE_MISMATCH);
  if (!IsPlainFunction(callee)) goto call_generic;
  check_types = true;
  callee_on_stack = true;
  goto call_plain;
op_CALL_TYPED:
  argc = ip[1];
  ip += 2;
  SAVE_IP();
  callee = g_value_stack.slots[g_value_stack.count - 1];
  if (!IsPlainFunction(callee)) goto call_generic;
  check_types = false;
  callee_on_stack = true;
  goto call_plain;
op_CALL_GLOBAL: {
  Value name = CONST_AT(ip + 1);
  argc = ip[3];
  ip += 4;
  SAVE_IP();
  // The validator proved the name constant a string.
  callee = LookupGlobal(StringHashOf(AsObject(name)));
  if (!callee) callee = NilValue();
  if (!IsPlainFunction(callee)) {
    StackPush(callee);
    goto call_generic;
  }
  check_types = true;
  callee_on_stack = false;
  goto call_plain;
}

call_plain: {
  // A plain script function: callee (on the stack or borrowed), argc.
  FunctionObject* f = FunctionOf(callee);
  Value* args = &g_value_stack.slots[g_value_stack.count - (callee_on_stack ? 1 : 0) - argc];
  if (f->native_entry && ArgumentsMatchSignature(f, args, static_cast<uint32_t>(argc))) {
    if (callee_on_stack) g_value_stack.count--;
    Value result = CallCompiled(f, static_cast<uint32_t>(argc), 0);
    if (callee_on_stack) ReleaseValue(callee);
    if (fiber->flags & EXCEPTION_PENDING) {
      ReleaseValue(result);
      goto leave;
    }
    if (result) StackPushOwned(result);
    LEAVE_CHECK();
    DISPATCH();
  }
  if (argc != f->param_count && !ArityFits(f, argc)) {
    SAVE_IP();
    RaiseArityError(f, argc);
    goto leave;
  }
  if (fiber->frame_count >= static_cast<int32_t>(fiber->limits.frame_limit)) RAISE(ERR_STACK);
  if (fiber->frame_count >= fiber->frame_capacity && !GrowFrames(fiber)) goto leave;
  if (callee_on_stack) {
    g_value_stack.count--;
  } else {
    RetainValue(callee);
  }
  CallFrame* nf = PlaceScriptFrame(fiber, frame, callee, f, argc);
  // One small int for a parameter that takes ints, the common typed call,
  // fits without the general test.
  if (check_types && (f->flags & FN_TYPED_PARAMS) &&
      !(argc == 1 && IsSmallInt(nf->locals[0]) && (f->param_types[0] & TYPE_INT)) &&
      !TypedArgumentsFit(f, nf->locals, argc))
    CheckArguments(callee, nf->locals, argc);
  LOAD_FRAME_FROM(nf);
  LEAVE_CHECK();
  SPEND_BUDGET();
  DISPATCH();
}

call_generic: {
  const int32_t frames_before = fiber->frame_count;
  CallValueGeneric(argc);
  LOAD_FRAME();
  LEAVE_CHECK();
  if (fiber->frame_count > frames_before) SPEND_BUDGET();
  DISPATCH();
}

op_CALL_SELF: {
  const int32_t n = ip[1];
  ip += 2;
  SAVE_IP();
  // A frame's function is a heap value or null; a self call's frame runs a
  // function that an earlier self call found callable.
  const Value fn = frame->function;
  if (frame->borrows_function != FRAME_SELF_CALL && (!fn || AsObject(fn)->type != TYPE_FUNCTION)) [[unlikely]]
    RAISE(ERR_RUNTIME);
  FunctionObject* f = FunctionOf(fn);
  const int32_t index = fiber->frame_count;
  // The cold paths read the count again from the instruction (ip[-1]), so
  // that n need not be kept across their calls.
  if (index >= static_cast<int32_t>(fiber->limits.frame_limit)) [[unlikely]] RAISE(ERR_STACK);
  if (index >= fiber->frame_capacity && !GrowFrames(fiber)) [[unlikely]] goto leave;
  // A count equal to the parameter count fits and leaves no parameter to
  // fill: one compare for the common call.
  const uint32_t params = f->param_count;
  const bool all_given = static_cast<uint32_t>(n) == params;
  if (__builtin_expect(!all_given, 0) && !ArityFits(f, n)) {
    RaiseArityError(f, ip[-1]);
    goto leave;
  }
  if (f->patch || (f->flags & (FN_ASYNC | FN_USES_THIS))) [[unlikely]] {
    RetainValue(fn);
    StackPushOwned(fn);
    argc = ip[-1];
    goto call_generic;
  }
  // The running function again. The frame below holds the function for as
  // long as the new frame lives, which borrows it; it runs the same chunk
  // (a function keeps its chunk for life, and this frame was pushed for
  // it), so code and constants stay loaded and its namespace, already the
  // current one, is the new frame's too.
  CallFrame* nf = FrameAbove(fiber, frame, index);
  fiber->frame_count = index + 1;
  Chunk* const chunk = f->chunk;
  nf->chunk = chunk;
  uint32_t start;
  if (__builtin_expect(chunk != frame->chunk, 0)) {
    start = StartFrameAtEntry(nf, chunk);
    code = chunk->code;
    constants = chunk->constants;
    nf->namespace_env = f->globals ? f->globals : GlobalEnvironment;
    g_current_namespace = nf->namespace_env;
    nf->borrows_function = FRAME_BORROWED;
  } else {
    // The caller's frame started in this chunk: it has been scanned, or its
    // entry offset is still 0 and the frame starts at the top.
    start = StartFrameAtScannedEntry(nf, chunk);
    nf->namespace_env = frame->namespace_env;
    nf->borrows_function = FRAME_SELF_CALL;
  }
  nf->owner_class = 0;
  nf->live_locals = static_cast<uint8_t>(params);
  nf->not_constructor = 1;  // a self call's frame is never a constructor's
  nf->function = fn;
  Value* const to = nf->locals;
  MoveArguments(to, n);
  if (__builtin_expect(!all_given, 0)) {
    for (uint32_t i = static_cast<uint32_t>(n); i < params; i++) to[i] = NilValue();
  }
  frame = nf;
  ip = code + start;
  locals = to;
  LEAVE_CHECK();
  SPEND_BUDGET();
  DISPATCH();
}

op_TAIL_SELF: {
  argc = ip[1];
  ip += 2;
  SAVE_IP();
  if (!IsFunction(frame->function)) RAISE(ERR_RUNTIME);
  FunctionObject* f = FunctionOf(frame->function);
  if (!ArityFits(f, argc)) {
    SAVE_IP();
    RaiseArityError(f, argc);
    goto leave;
  }
  Value args[kMaxTailArgs];
  for (int32_t i = argc - 1; i >= 0; i--) args[i] = StackPop();
  // The frame ends up holding the new arguments, the missing parameters
  // nil and nothing above them. Each slot gets its new value before its
  // old one is released, so a destructor that runs meanwhile finds the
  // frame consistent.
  const uint32_t old_live = frame->live_locals;
  const uint32_t params = f->param_count;
  const uint32_t span = old_live > params ? old_live : params;
  frame->live_locals = static_cast<uint8_t>(span);
  for (uint32_t i = 0; i < span; i++) {
    Value old = i < old_live ? locals[i] : 0;
    locals[i] = i < static_cast<uint32_t>(argc) ? args[i] : (i < params ? NilValue() : 0);
    ReleaseValue(old);
  }
  frame->live_locals = static_cast<uint8_t>(params);
  ip = code;
  frame->ip = 0;
  LEAVE_CHECK();
  SPEND_BUDGET();
  DISPATCH();
}

op_TAIL_CALL: {
  argc = ip[1];
  ip += 2;
  SAVE_IP();
  callee = g_value_stack.slots[g_value_stack.count - 1];
  if (!IsPlainFunction(callee)) goto tail_generic;
  FunctionObject* f = FunctionOf(callee);
  Value* on_stack = &g_value_stack.slots[g_value_stack.count - 1 - argc];
  if (f->native_entry && ArgumentsMatchSignature(f, on_stack, static_cast<uint32_t>(argc))) {
    g_value_stack.count--;
    Value result = CallCompiled(f, static_cast<uint32_t>(argc), 0);
    ReleaseValue(callee);
    if (fiber->flags & EXCEPTION_PENDING) {
      ReleaseValue(result);
      goto leave;
    }
    StackPushOwned(result ? result : NilValue());
    return_leave_check = false;
    goto do_return;
  }
  if (!ArityFits(f, argc)) {
    SAVE_IP();
    RaiseArityError(f, argc);
    goto leave;
  }
  g_value_stack.count--;  // the callee's reference moves into the frame
  Value args[kMaxTailArgs];
  for (int32_t i = argc - 1; i >= 0; i--) args[i] = StackPop();
  ReleaseFrameLocals(frame);
  const Value old_function = frame->borrows_function ? 0 : frame->function;
  frame->borrows_function = 0;
  frame->not_constructor = !(f->flags & FN_CONSTRUCTOR);
  frame->function = callee;
  frame->chunk = f->chunk;
  frame->ip = 0;
  frame->owner_class = 0;
  frame->function_name = nullptr;
  frame->namespace_env = f->globals ? f->globals : GlobalEnvironment;
  for (int32_t i = 0; i < argc; i++) frame->locals[i] = args[i];
  for (int32_t i = argc; i < f->param_count; i++) frame->locals[i] = NilValue();
  frame->live_locals = f->param_count;
  ReleaseValue(old_function);
  if ((f->flags & FN_TYPED_PARAMS) && !TypedArgumentsFit(f, frame->locals, argc))
    CheckArguments(callee, frame->locals, argc);
  LOAD_FRAME();
  LEAVE_CHECK();
  SPEND_BUDGET();
  DISPATCH();
}

tail_generic: {
  const int32_t frames_before = fiber->frame_count;
  CallValueGeneric(argc);
  if (fiber->frame_count > frames_before) {
    while (fiber->frame_count > frames_before && !(fiber->flags & (EXCEPTION_PENDING | LEAVE))) {
      CheckHostInterrupt(fiber);
      RunInterpreter(true);
    }
  }
  LOAD_FRAME();
  if (fiber->flags & (EXCEPTION_PENDING | LEAVE | HOST_INTERRUPT)) goto leave;
  return_leave_check = false;
  goto do_return;
}

  // ---- Built-in and host calls ------------------------------------------------------
op_PUSH_BUILTIN: {
  const uint8_t module = ip[1];
  const uint8_t entry = ip[2];
  ip += 3;
  if (ModuleDenied(fiber, module)) RAISE(ERR_MODULE_DENIED);
  const BuiltinEntry* record = BuiltinEntryAt(module, entry);
  if (!record) RAISE(ERR_ILLEGAL_INSTRUCTION);
  StackPushOwned(BuiltinEntryValue(record));
  LEAVE_CHECK();
  DISPATCH();
}
// The instruction after a call whose result CallRecordOf used: the
// statement's POP has nothing left to drop; a conditional jump takes the
// bool the call gave.
#define CALL_RESULT_NEXT(use_)                                                  \
  do {                                                                          \
    if ((use_) == CALL_RESULT_DROPPED) {                                        \
      ip += 1;                                                                  \
      DISPATCH();                                                               \
    }                                                                           \
    const bool jump_ = ((use_) == CALL_RESULT_TRUE) == (*ip == OP_JUMP_IF_TRUE); \
    const uint32_t offset_ = ReadU16At(ip + 1);                                 \
    ip += 3;                                                                    \
    if (jump_) ip += offset_;                                                   \
    DISPATCH();                                                                 \
  } while (0)
// One handler per count: CALLn_BUILTIN module entry. CallRecordOf tries
// Array.Append's common case first (AppendFromStack).
#define OP_CALL_BUILTIN_N(n_)                                                   \
  op_CALL##n_##_BUILTIN: {                                                      \
    const uint8_t module = ip[1];                                               \
    const uint8_t entry = ip[2];                                                \
    ip += 3;                                                                    \
    SAVE_IP();                                                                  \
    const uint64_t disabled = fiber->permission.disabled_modules;               \
    if (disabled && ModuleDenied(fiber, module)) RAISE(ERR_MODULE_DENIED);      \
    const BuiltinDef* record = BuiltinFunctionAt(module, entry);                \
    if (!record) RAISE(ERR_ILLEGAL_INSTRUCTION);                                \
    if (const CallResultUse use_ = CallRecordOf<n_, false>(fiber, record, *ip, disabled)) { \
      CALL_RESULT_NEXT(use_);                                                   \
    }                                                                           \
    LEAVE_CHECK();                                                              \
    DISPATCH();                                                                 \
  }
op_CALL0_BUILTIN: {
  const uint8_t module = ip[1];
  const uint8_t entry = ip[2];
  ip += 3;
  SAVE_IP();
  if (fiber->permission.disabled_modules && ModuleDenied(fiber, module)) RAISE(ERR_MODULE_DENIED);
  const BuiltinDef* record = BuiltinFunctionAt(module, entry);
  if (!record) RAISE(ERR_ILLEGAL_INSTRUCTION);
  if (record->required != 0) RAISE(ERR_INVALID_ARGUMENTS);
  Value result = record->implementation(nullptr, 0);
  if (result) StackPushOwned(result);
  LEAVE_CHECK();
  DISPATCH();
}
OP_CALL_BUILTIN_N(1)
OP_CALL_BUILTIN_N(2)
OP_CALL_BUILTIN_N(3)
OP_CALL_BUILTIN_N(4)
OP_CALL_BUILTIN_N(5)
#undef OP_CALL_BUILTIN_N
op_PUSH_HOST: {
  const BuiltinDef* record = reinterpret_cast<const BuiltinDef*>(ReadU64At(ip + 1));
  ip += 9;
  StackPushOwned(ObjectValue(reinterpret_cast<const HeapObject*>(record)));
  LEAVE_CHECK();
  DISPATCH();
}
// One handler per count: CALLn_HOST record-address.
#define OP_CALL_HOST_N(n_)                                                                          \
  op_CALL##n_##_HOST: {                                                                             \
    const BuiltinDef* record = reinterpret_cast<const BuiltinDef*>(ReadU64At(ip + 1));             \
    ip += 9;                                                                                        \
    SAVE_IP();                                                                                      \
    if (const CallResultUse use_ = CallRecordOf<n_, true>(fiber, record, *ip, fiber->permission.disabled_modules)) { \
      CALL_RESULT_NEXT(use_);                                                                       \
    }                                                                                               \
    LEAVE_CHECK();                                                                                  \
    DISPATCH();                                                                                     \
  }
op_CALL0_HOST: {
  const BuiltinDef* record = reinterpret_cast<const BuiltinDef*>(ReadU64At(ip + 1));
  ip += 9;
  SAVE_IP();
  Value result = record->implementation(nullptr, 0);
  if (result) StackPushOwned(result);
  else if (!(fiber->flags & EXCEPTION_PENDING)) CheckHostResult(record);
  LEAVE_CHECK();
  DISPATCH();
}
OP_CALL_HOST_N(1)
OP_CALL_HOST_N(2)
OP_CALL_HOST_N(3)
OP_CALL_HOST_N(4)
OP_CALL_HOST_N(5)
#undef OP_CALL_HOST_N
#undef CALL_RESULT_NEXT

  // ---- Returns ----------------------------------------------------------------------------
// Releases the returning frame's live locals and sets their count to 0:
// immediates and values that stay referenced inline, from the first value
// whose last reference goes on out of line, with the returning frame's ip
// saved first since a destructor may look at it. No call in the common
// case, so the returns keep their registers.
#define DROP_FRAME_LOCALS()                                                                    \
  do {                                                                                         \
    const uint32_t live_ = frame->live_locals < MAX_LOCALS ? frame->live_locals : MAX_LOCALS;  \
    uint32_t i_ = 0;                                                                           \
    for (; i_ < live_; i_++) {                                                                 \
      if (const Value v_ = locals[i_]; IsHeapValue(v_)) {                                      \
        HeapObject* const o_ = AsObject(v_);                                                   \
        if (!(o_->flags & HEAP_STATIC)) {                                                      \
          if (o_->ref_count <= 1) break;                                                       \
          o_->ref_count--;                                                                     \
        }                                                                                      \
      }                                                                                        \
      locals[i_] = 0;                                                                          \
    }                                                                                          \
    if (i_ < live_) [[unlikely]] {                                                             \
      SAVE_IP();                                                                               \
      ReleaseLocalsFrom(locals, i_, live_);                                                    \
    }                                                                                          \
    frame->live_locals = 0;                                                                    \
  } while (0)
// The caller's ADD right after the call, of the result and a small int
// below it, run from the return: the sum replaces both, as ADD would leave
// it. Anything else (another instruction, another kind, an overflow) is
// left to the caller's instruction.
#define RETURN_INTO_NEXT_ADD()                                                       \
  do {                                                                               \
    if (*ip == OP_ADD) {                                                             \
      Value* const top_ = g_value_stack.slots + g_value_stack.count;                 \
      const Value a_ = top_[-2];                                                     \
      const Value b_ = top_[-1];                                                     \
      if (Value t_; IsSmallInt(a_) && IsSmallInt(b_) && OPS_WORD_ADD_SUB(ARITH_ADD, a_, b_, t_)) { \
        top_[-2] = t_;                                                               \
        g_value_stack.count--;                                                       \
        ip += 1;                                                                     \
      }                                                                              \
    }                                                                                \
  } while (0)
// After a method's return: the caller's POP of the result right after the
// call, or its ARITH_L adding a small-int result into a small-int local
// (`acc += o.M()`), run from the return; anything else (another operator,
// kind or an overflow) is left to the caller's instruction.
#define RETURN_INTO_NEXT_POP()                                                         \
  do {                                                                                 \
    if (*ip == OP_POP) {                                                               \
      ip += 1;                                                                         \
      StackDrop();                                                                     \
    } else if (*ip == OP_ARITH_L && ip[2] == ARITH_ADD) {                              \
      const Value a_ = locals[ip[1]];                                                  \
      const Value b_ = g_value_stack.slots[g_value_stack.count - 1];                   \
      if (Value t_; IsSmallInt(a_) && IsSmallInt(b_) && OPS_WORD_ADD_SUB(ARITH_ADD, a_, b_, t_)) { \
        locals[ip[1]] = t_;                                                            \
        g_value_stack.count--;                                                         \
        ip += 3;                                                                       \
      }                                                                                \
    }                                                                                  \
  } while (0)
// A self call's frame returning into its caller, with no try handler of
// its own: the function is borrowed and no constructor, and the caller runs
// the same chunk in the same namespace (already the current one), so only
// the locals go. A plain method's frame (FRAME_METHOD_CALL: no
// constructor's, holding its function) returns the same way, with its
// function dropped and the caller's chunk state and namespace reloaded.
// `check_` is the leave check RETURN_L makes in the caller.
#define RETURN_FROM_FRAME_IF(kind_test_, self_, check_, next_)                                            \
  do {                                                                                                    \
    const int32_t count_ = fiber->frame_count;                                                            \
    if ((kind_test_) && count_ > return_floor &&                                                          \
        (fiber->top_handler < 0 || fiber->try_handlers[fiber->top_handler].frame_count != count_))        \
        [[likely]] {                                                                                      \
      /* A method frame holds its function twice, as the frame's and in */                              \
      /* its last local: while more references remain both go at once. */                                \
      /* Anything else (the local overwritten, more locals, the last */                                  \
      /* references) the general drops release. */                                                       \
      bool function_held_ = !(self_);                                                                     \
      if (!(self_)) {                                                                                     \
        /* The push retained it: a heap function. */                                                      \
        const Value fn_ = frame->function;                                                                \
        HeapObject* const o_ = AsObject(fn_);                                                             \
        const uint32_t live_ = frame->live_locals;                                                        \
        if (__builtin_expect(live_ - 1u < static_cast<uint32_t>(MAX_LOCALS) && locals[live_ - 1] == fn_ && \
                                 !(o_->flags & HEAP_STATIC) && o_->ref_count > 2,                          \
                             1)) {                                                                        \
          o_->ref_count -= 2;                                                                             \
          locals[live_ - 1] = 0;                                                                          \
          frame->live_locals = static_cast<uint8_t>(live_ - 1);                                           \
          function_held_ = false;                                                                         \
        }                                                                                                 \
      }                                                                                                   \
      DROP_FRAME_LOCALS();                                                                                \
      if (function_held_) [[unlikely]] {                                                                  \
        const Value fn_ = frame->function;                                                                \
        if (HeapObject* const o_ = AsObject(fn_); !(o_->flags & HEAP_STATIC)) {                           \
          if (o_->ref_count <= 1) {                                                                       \
            SAVE_IP();                                                                                    \
            ReleaseValue(fn_);                                                                            \
          } else {                                                                                        \
            o_->ref_count--;                                                                              \
          }                                                                                               \
        }                                                                                                 \
      }                                                                                                   \
      frame->function = 0;                                                                                \
      frame->borrows_function = 0;                                                                        \
      frame->not_constructor = 0;                                                                         \
      fiber->frame_count = count_ - 1;                                                                    \
      frame = FrameBelow(fiber, frame, count_ - 1);                                                       \
      if (!(self_)) {                                                                                     \
        const Chunk* const chunk_ = frame->chunk;                                                         \
        code = chunk_->code;                                                                              \
        constants = chunk_->constants;                                                                    \
        g_current_namespace = frame->namespace_env;                                                       \
      }                                                                                                   \
      ip = code + frame->ip;                                                                              \
      locals = frame->locals;                                                                             \
      check_;                                                                                             \
      SPEND_BUDGET();                                                                                     \
      next_;                                                                                              \
      DISPATCH();                                                                                         \
    }                                                                                                     \
  } while (0)
#define RETURN_FROM_SELF_FRAME(check_)                                                              \
  do {                                                                                              \
    RETURN_FROM_FRAME_IF(frame->borrows_function == FRAME_SELF_CALL, true, check_, RETURN_INTO_NEXT_ADD()); \
    RETURN_FROM_FRAME_IF(frame->not_constructor == FRAME_METHOD_CALL, false, check_, RETURN_INTO_NEXT_POP()); \
  } while (0)
op_RETURN:
  ip += 1;
  RETURN_FROM_SELF_FRAME((void)0);
  SAVE_IP();
  return_leave_check = false;
  goto do_return;
op_RETURN_NIL:
  ip += 1;
  SAVE_IP();
  StackPushOwned(NilValue());
  RETURN_FROM_SELF_FRAME((void)0);
  return_leave_check = false;
  goto do_return;
op_RETURN_L: {
  const uint8_t s = ip[1];
  ip += 2;
  Value v = locals[s];
  locals[s] = 0;
  if (!v) v = NilValue();
  // The push of StackPushOwned, with the ip saved before a full stack
  // raises.
  if (ValueStack& st = g_value_stack; st.count < st.capacity) [[likely]] {
    st.slots[st.count++] = v;
  } else {
    SAVE_IP();
    StackPushOwnedFull(v);
  }
  RETURN_FROM_SELF_FRAME(LEAVE_CHECK());
  SAVE_IP();
  return_leave_check = true;
  goto do_return;
}
#undef RETURN_FROM_SELF_FRAME
#undef RETURN_FROM_FRAME_IF
#undef RETURN_INTO_NEXT_ADD
#undef RETURN_INTO_NEXT_POP
op_RETURN_NONE: {
  ip += 1;
  SAVE_IP();
  ClearFrame(frame);
  while (fiber->top_handler >= 0 && fiber->try_handlers[fiber->top_handler].frame_count == fiber->frame_count) {
    TryHandler* h = &fiber->try_handlers[fiber->top_handler--];
    Value pending = h->pending;
    h->pending = 0;
    ReleaseValue(pending);
  }
  fiber->frame_count--;
  if (fiber->frame_count > 0) {
    g_current_namespace = FrameAt(fiber, fiber->frame_count - 1)->namespace_env;
  } else {
    g_current_namespace = GlobalEnvironment;
    if (!nested || entry_frames <= 0) {
      fiber->flags |= LEAVE;
      fiber->state = FIBER_FINISHED;
      Value entry = fiber->entry_function;
      fiber->entry_function = 0;
      ReleaseValue(entry);
    }
  }
  return;
}

do_return: {
  // The result is on top of the stack; frame is the returning frame.
  int32_t count = fiber->frame_count;
  if (count == 0) RAISE(ERR_RUNTIME);
  // A frame whose push knew its function is none skips the test.
  if (!frame->not_constructor) {
    const Value returning = frame->function;
    if (IsHeapValue(returning) && AsObject(returning)->type == TYPE_FUNCTION &&
        (FunctionOf(returning)->flags & FN_CONSTRUCTOR) && locals[0]) {
      StackDrop();
      StackPushOwned(locals[0]);
      locals[0] = 0;
    }
  }
  DROP_FRAME_LOCALS();
  DropFrameFunction(frame);
  while (fiber->top_handler >= 0 && fiber->try_handlers[fiber->top_handler].frame_count == count) {
    TryHandler* h = &fiber->try_handlers[fiber->top_handler--];
    Value pending = h->pending;
    h->pending = 0;
    ReleaseValue(pending);
  }
  fiber->frame_count = --count;
  // One compare for both ends: a nested run's entry frame returned, or the
  // fiber's last frame did (return_floor is 1 outside nested runs).
  if (count < return_floor) [[unlikely]] {
    if (nested) {
      g_current_namespace = count > 0 ? FrameAt(fiber, count - 1)->namespace_env : GlobalEnvironment;
      return;
    }
    fiber->flags |= LEAVE;
    fiber->state = FIBER_FINISHED;
    g_current_namespace = GlobalEnvironment;
    Value entry = fiber->entry_function;
    fiber->entry_function = 0;
    ReleaseValue(entry);
    if (Fiber* awaiting = fiber->awaiting_fiber) {
      Value result = StackPop();
      ReleaseValue(awaiting->resume_value);
      awaiting->resume_value = result;
    }
    return;
  }
  // The caller's frame: right below the returned one unless that one
  // started a block. A return into the same chunk (recursion) keeps code
  // and constants.
  {
    CallFrame* caller = FrameBelow(fiber, frame, count);
    if (const Chunk* chunk = caller->chunk; chunk != frame->chunk) {
      code = chunk->code;
      constants = chunk->constants;
    }
    frame = caller;
    ip = code + caller->ip;
    locals = caller->locals;
    g_current_namespace = caller->namespace_env;
  }
  if (return_leave_check) LEAVE_CHECK();
  SPEND_BUDGET();
  DISPATCH();
}

#undef DROP_FRAME_LOCALS

  // ---- Try, catch, finally and throw ------------------------------------------------------
op_TRY_BEGIN: {
  const uint16_t catch_target = ReadU16At(ip + 1);
  const uint8_t slot = ip[3];
  const uint16_t finally_target = ReadU16At(ip + 4);
  ip += 6;
  if (fiber->top_handler + 1 >= MAX_TRY_HANDLERS) RAISE(ERR_RUNTIME);
  if (!fiber->try_handlers && !EnsureTryHandlers(fiber)) {
    SAVE_IP();
    goto leave;
  }
  TryHandler* h = &fiber->try_handlers[++fiber->top_handler];
  h->catch_target = catch_target;
  h->finally_target = finally_target;
  h->frame_count = fiber->frame_count;
  h->stack_depth = g_value_stack.count;
  h->catch_slot = slot;
  h->live_locals = frame->live_locals;
  h->state = 0;
  h->completion = 0;
  h->levels = 0;
  h->target = 0;
  h->pending = 0;
  DISPATCH();
}
op_TRY_END: {
  ip += 1;
  if (fiber->top_handler >= 0) {
    const TryHandler* h = &fiber->try_handlers[fiber->top_handler];
    if (h->frame_count == fiber->frame_count) ip = code + h->finally_target;
  }
  DISPATCH();
}
op_CATCH_BEGIN: {
  ip += 1;
  if (fiber->top_handler < 0) RAISE(ERR_RUNTIME);
  const uint8_t slot = fiber->try_handlers[fiber->top_handler].catch_slot;
  StoreLocalSlot(frame, locals, slot, StackPop());
  DISPATCH();
}
op_CATCH_END: {
  ip += 1;
  if (fiber->top_handler < 0) RAISE(ERR_RUNTIME);
  ip = code + fiber->try_handlers[fiber->top_handler].finally_target;
  DISPATCH();
}
op_FINALLY_BEGIN:
  ip += 1;
  if (fiber->top_handler < 0) RAISE(ERR_RUNTIME);
  fiber->try_handlers[fiber->top_handler].state = 2;
  DISPATCH();
op_FINALLY_END: {
  ip += 1;
  if (fiber->top_handler < 0) DISPATCH();
  TryHandler* h = &fiber->try_handlers[fiber->top_handler];
  const uint8_t completion = h->completion;
  const uint8_t levels = h->levels;
  const int32_t target = h->target;
  Value pending = h->pending;
  h->pending = 0;
  if (h->frame_count == fiber->frame_count) {
    Value caught = locals[h->catch_slot];
    locals[h->catch_slot] = NilValue();
    ReleaseValue(caught);
  }
  fiber->top_handler--;
  switch (completion) {
    case 0:
      ReleaseValue(pending);
      DISPATCH();
    case 1:
      ReleaseValue(fiber->pending_exception);
      fiber->pending_exception = pending;
      fiber->flags |= EXCEPTION_PENDING;
      SAVE_IP();
      goto leave;
    default:
      break;
  }
  if (levels > 0 && fiber->top_handler >= 0) {
    TryHandler* next = &fiber->try_handlers[fiber->top_handler];
    next->completion = completion;
    ReleaseValue(next->pending);
    next->pending = pending;
    next->target = target;
    next->levels = static_cast<uint8_t>(levels - 1);
    ip = code + next->finally_target;
    DISPATCH();
  }
  if (completion == 2) {
    SAVE_IP();
    StackPushOwned(pending ? pending : NilValue());
    return_leave_check = false;
    goto do_return;
  }
  ReleaseValue(pending);
  ip = code + target;
  DISPATCH();
}
op_TRY_LEAVE: {
  const uint8_t kind = ip[1];
  const uint8_t levels = ip[2];
  const uint16_t target = ReadU16At(ip + 3);
  ip += 5;
  if (fiber->top_handler < 0) DISPATCH();
  TryHandler* h = &fiber->try_handlers[fiber->top_handler];
  // The jump passes the finally blocks of the innermost `levels` handlers
  // of this frame; when one of them is running its finally body already,
  // the jump would leave that body (its finally block would run again from
  // the top when the completion is handed on).
  const int32_t passed = levels > 0 ? levels : 1;
  for (int32_t i = 0; i < passed && fiber->top_handler - i >= 0; i++) {
    const TryHandler* p = &fiber->try_handlers[fiber->top_handler - i];
    if (i > 0 && p->frame_count != fiber->frame_count) break;
    if (p->state == 2) {
      if (kind == TRY_LEAVE_RETURN) StackDrop();
      RAISE_TEXT(ERR_RUNTIME, "control may not leave a finally body");
    }
  }
  h->completion = static_cast<uint8_t>(kind + 2);
  h->target = target;
  h->levels = levels > 0 ? static_cast<uint8_t>(levels - 1) : 0;
  Value pending = kind == TRY_LEAVE_RETURN ? StackPop() : 0;
  ReleaseValue(h->pending);
  h->pending = pending;
  ip = code + h->finally_target;
  DISPATCH();
}
op_THROW: {
  ip += 1;
  Value v = StackPop();
  if (!IsExceptionInstance(v)) {
    ReleaseValue(v);
    RAISE_TEXT(ERR_TYPE_MISMATCH, "throw requires an Exception (or subclass) instance");
  }
  ReleaseValue(fiber->pending_exception);
  fiber->pending_exception = v;
  fiber->flags |= EXCEPTION_PENDING;
  SAVE_IP();
  goto leave;
}

  // ---- Instruction groups kept in their own files ----------------------------------
#include "vm/ops_index.inc"
#include "vm/ops_invoke.inc"
#include "vm/ops_iteration.inc"
#include "vm/ops_members.inc"
#include "vm/ops_operators.inc"

  // ---- The leave path ------------------------------------------------------------------------
  // Reached with the ip saved in the frame.
leave:
  if (!(fiber->flags & EXCEPTION_PENDING)) {
    if (!(fiber->flags & HOST_INTERRUPT)) return;  // LEAVE
    fiber->flags &= static_cast<uint8_t>(~HOST_INTERRUPT);
    InjectFiberError(fiber, ERR_INTERRUPTED);
  }
  for (;;) {
    if (fiber->top_handler < 0) return;
    TryHandler* h = &fiber->try_handlers[fiber->top_handler];
    if (nested && h->frame_count < entry_frames) return;
    if (h->state == 2) {
      // Raised inside this handler's finally body: what it carried is
      // dropped and the search goes on outward.
      Value carried = h->pending;
      h->pending = 0;
      ReleaseValue(carried);
      if (h->frame_count == fiber->frame_count) {
        Value* slot = &FrameAt(fiber, h->frame_count - 1)->locals[h->catch_slot];
        Value caught = *slot;
        *slot = NilValue();
        ReleaseValue(caught);
      }
      fiber->top_handler--;
      continue;
    }
    while (g_value_stack.count > h->stack_depth) StackDrop();
    while (fiber->frame_count > h->frame_count) {
      ClearFrame(FrameAt(fiber, fiber->frame_count - 1));
      fiber->frame_count--;
    }
    LOAD_FRAME();
    for (int32_t i = static_cast<int32_t>(frame->live_locals) - 1; i >= static_cast<int32_t>(h->live_locals); i--) {
      Value v = locals[i];
      locals[i] = NilValue();
      ReleaseValue(v);
    }
    if (h->state == 0 && !(fiber->flags & ERROR_INJECTED)) {
      h->state = 1;
      Value exception = fiber->pending_exception;
      fiber->pending_exception = 0;
      fiber->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
      StackPushOwned(exception ? exception : NilValue());
      ip = code + h->catch_target;
    } else {
      h->state = 2;
      h->completion = 1;
      h->levels = 0;
      ReleaseValue(h->pending);
      h->pending = fiber->pending_exception;
      fiber->pending_exception = 0;
      fiber->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
      ip = code + h->finally_target;
    }
    DISPATCH();
  }

#undef LOAD_FRAME
#undef LOAD_FRAME_FROM
#undef SAVE_IP
#undef DISPATCH
#undef LEAVE_CHECK
#undef RAISE
#undef RAISE_TEXT
#undef SPEND_BUDGET
#undef CONST_AT
#undef LOOP_EXIT
#undef INT_CMP_JUMP
#undef LOOP_AFTER_STEP
}

}  // namespace kestro
