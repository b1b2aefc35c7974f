// Method invocation: calling a resolved member by the kind of its value,
// the generic member call of any receiver, the functions that strings,
// chars, arrays, fibers, streams and plain objects borrow from built-in
// modules, the inline-cache refills, the this- and super-forms' member
// lookups and the frame reuse of a tail method call.
#include "vm/ops_invoke.h"

#include "compiler/opcodes.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/log.h"
#include "core/namespace.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "vm/builtins.h"
#include "vm/call.h"
#include "vm/host_sandbox.h"

namespace kestro {

namespace {

constexpr int32_t kMaxArgs = MAX_CALL_ARGUMENTS + 2;
constexpr int32_t kObjectModule = 0;
constexpr uint16_t kEmptySlot = 0xFFFF;

inline bool Pending() { return g_current_fiber && (g_current_fiber->flags & EXCEPTION_PENDING); }

inline uint64_t NameHashOf(Value name) {
  if (IsString(name)) return StringHashOf(AsObject(name));
  return ValueKey(name);
}

inline const char* NameText(Value name) { return IsString(name) ? StringText(AsObject(name)) : "?"; }

// The TypeMask of a value for the receiver table and the messages:
// immediates by tag, every array kind as the array bit, heap values by type.
inline uint32_t KindMask(Value v) { return v ? ValueKind(v) : TYPE_NIL; }

inline bool ModuleDisabled(int32_t module) {
  const Fiber* f = g_current_fiber;
  return f && module >= 0 && module < 64 && ((f->permission.disabled_modules >> module) & 1);
}

inline Value ClassOfInstanceValue(Value instance) {
  Value c = ClassById(InstanceClassId(AsObject(instance)));
  return IsClass(c) ? c : 0;
}

// Moves the top argc values of the stack into out[0..argc-1], the deepest
// first, without touching their counts.
inline void TakeArguments(Value* out, int32_t argc) {
  const uint32_t n = static_cast<uint32_t>(argc);
  if (g_value_stack.count < n) {
    StackPopArguments(out, argc);
    return;
  }
  g_value_stack.count -= n;
  const Value* from = g_value_stack.slots + g_value_stack.count;
  for (uint32_t i = 0; i < n; i++) out[i] = from[i];
}

// Runs a built-in on args[0..n-1] (taken over), the arguments from
// args[skip] on checked (a receiver in front of them is not): the slots its
// optional parameters would fill read as the zero word, a non-null result
// is pushed and the arguments are released. A failed check pushes nil.
void RunBuiltin(Value fn, Value* args, int32_t n, int32_t skip) {
  const BuiltinDef* b = BuiltinOf(fn);
  if (BuiltinRecordDenied(b) || !BuiltinArgumentsFit(b, args + skip, n - skip)) {
    if (!CheckArguments(fn, args + skip, n - skip)) {
      for (int32_t i = 0; i < skip; i++) ReleaseValue(args[i]);
      StackPushOwned(NilValue());
      return;
    }
  }
  const int32_t most = BuiltinMostArguments(b) + skip;
  for (int32_t i = n; i < most && i < kMaxArgs; i++) args[i] = 0;
  const Value result = b->implementation(args, n);
  if (result) StackPushOwned(result);
  for (int32_t i = 0; i < n; i++) ReleaseValue(args[i]);
}

// A module function called as a method: the receiver is argument 0 and
// counts in the arity the function declares.
void CallBorrowedBuiltin(Value r, Value fn, int32_t argc) {
  Value args[kMaxArgs];
  args[0] = r;
  TakeArguments(args + 1, argc);
  RunBuiltin(fn, args, argc + 1, 0);
}

// A receiver-module function called as a method, unless the module is
// disabled for the running fiber (error 25, the arguments dropped).
void CallReceiverModuleMethod(Value r, Value fn, int32_t argc, int32_t module) {
  if (ModuleDisabled(module)) {
    StackDropArguments(argc);
    ReleaseValue(r);
    RaiseError(ERR_MODULE_DENIED);
    return;
  }
  CallBorrowedBuiltin(r, fn, argc);
}

// The receiver's row of the module table, or null.
const ReceiverModuleRow* RowFor(uint32_t mask) {
  for (const ReceiverModuleRow& row : ReceiverModuleTable)
    if (row.receiver_mask & mask) return &row;
  return nullptr;
}

// The receiver-module row of a kind (ValueKind) for the cached calls; null
// for kinds without one and for plain objects, whose own members come
// first.
inline const ReceiverModuleRow* CachedRowFor(uint32_t kind) {
  for (int32_t i = 0; i < RECEIVER_MODULE_ROWS - 1; i++)
    if (ReceiverModuleTable[i].receiver_mask == kind) return &ReceiverModuleTable[i];
  return nullptr;
}

// The function entry at index of a row's module, or null.
inline const BuiltinEntry* ModuleFunctionAt(const ReceiverModuleRow* row, uint64_t index) {
  const BuiltinModule* m = BuiltinModuleTable[row->module];
  if (!m || index >= m->count) return nullptr;
  const BuiltinEntry* entry = &m->entries[index];
  return entry->function.type == TYPE_BUILTIN ? entry : nullptr;
}

// The entry index of a module function by name hash when it may serve the
// row (its first parameter accepts the row's kind), or -1. A cache filled
// with the index relies on this test, and on the argument check that every
// call makes of the receiver, afterwards.
int32_t ModuleMethodIndex(const ReceiverModuleRow* row, uint64_t hash) {
  const int32_t index = FindBuiltinByHash(row->module, hash);
  if (index < 0) return -1;
  const BuiltinEntry* entry = ModuleFunctionAt(row, static_cast<uint64_t>(index));
  if (!entry) return -1;
  if (row->first_parameter) {
    const TypeSignature* s = entry->function.signature;
    const uint32_t first = s ? s->args[0] & ~TYPE_NULLABLE : 0;
    if (first && !(first & row->first_parameter)) return -1;
  }
  return index;
}

// The function of ModuleMethodIndex, or the zero word.
Value ModuleMethod(const ReceiverModuleRow* row, uint64_t hash) {
  const int32_t index = ModuleMethodIndex(row, hash);
  return index < 0 ? 0 : BuiltinEntryValue(&BuiltinModuleTable[row->module]->entries[index]);
}

}  // namespace

const ReceiverModuleRow ReceiverModuleTable[RECEIVER_MODULE_ROWS] = {
    {TYPE_STRING, 7, 0},                  // String
    {TYPE_CHAR, 30, 0},                   // Char
    {TYPE_ARRAY, 2, TYPE_ARRAY},          // Array
    {TYPE_FIBER, 19, TYPE_FIBER},         // Fiber
    {TYPE_STREAM, 8, TYPE_STREAM},        // Stream
    {TYPE_OBJECT, kObjectModule, TYPE_OBJECT},  // Object
};

// ---- Calling a resolved member ----------------------------------------------

void InvokeScriptMethod(Value r, Value m, int32_t argc) {
  FunctionObject* f = FunctionOf(m);
  if (IsClass(r) && (f->flags & FN_USES_THIS)) {
    StackDropArguments(argc);
    ReleaseValue(r);
    RaiseError(ERR_CLASS_NON_STATIC_CALL);
    return;
  }
  if (f->flags & FN_ASYNC) {
    CallAsyncFunction(r, m, argc);
    return;
  }
  if (f->native_entry && f->param_count == argc && g_value_stack.count >= static_cast<uint32_t>(argc) &&
      ArgumentsMatchSignature(f, &g_value_stack.slots[g_value_stack.count - argc], static_cast<uint32_t>(argc))) {
    Value result = CallCompiled(f, static_cast<uint32_t>(argc), r);
    ReleaseValue(r);
    if (Pending()) {
      ReleaseValue(result);
      return;
    }
    if (result) StackPushOwned(result);
    return;
  }
  if (!(f->flags & FN_USES_THIS)) {
    // A method that never reads this runs in a plain frame.
    ReleaseValue(r);
    StackPush(m);
    CallValueGeneric(argc);
    return;
  }
  RetainValue(m);
  InvokeMethodFrame(r, m, argc);
}

void CallBuiltinMethod(Value r, Value m, int32_t argc) {
  Value args[kMaxArgs];
  const int32_t first = (CallableFlags(m) & SIG_METHOD) ? 1 : 0;
  if (first) {
    args[0] = r;
  } else {
    ReleaseValue(r);
  }
  TakeArguments(args + first, argc);
  // The receiver is not among the checked arguments.
  RunBuiltin(m, args, argc + first, first);
}

void CallMemberValue(Value r, Value m, int32_t argc, Value name) {
  // The member may belong to r alone: keep it alive while r goes.
  RetainValue(m);
  Value callee = m;
  if (IsFunction(callee) && FunctionOf(callee)->patch) callee = FunctionOf(callee)->patch;
  const uint32_t type = IsHeapValue(callee) ? AsObject(callee)->type : 0;
  switch (type) {
    case TYPE_FUNCTION:
      InvokeScriptMethod(r, callee, argc);
      break;
    case TYPE_BUILTIN:
      CallBuiltinMethod(r, callee, argc);
      break;
    case TYPE_FFI_FUNCTION:
      ReleaseValue(r);
      CallFfiFunction(callee, argc);
      break;
    case TYPE_BOUND_METHOD:
      // The bound receiver replaces r.
      ReleaseValue(r);
      if (!BoundMethodOf(callee)->callable) {
        StackDropArguments(argc);
        RaiseException(ERR_RUNTIME, "Bound method without callable");
        break;
      }
      StackPush(callee);
      CallValueGeneric(argc);
      break;
    default:
      LogError("Attempt to call non-function property '%s' of type %s\n", NameText(name),
               TypeMaskName(KindMask(callee)));
      StackDropArguments(argc);
      ReleaseValue(r);
      StackPushOwned(NilValue());
      break;
  }
  ReleaseValue(m);
}

// ---- The generic path ----------------------------------------------------------

Value ReceiverBuiltinMethod(Value r, uint64_t hash, int32_t* module) {
  if (r == 0) return 0;
  const ReceiverModuleRow* row = RowFor(KindMask(r));
  if (!row) return 0;
  if (module) *module = row->module;
  return ModuleMethod(row, hash);
}

void InvokeMember(Value r, Value name, int32_t argc) {
  const uint64_t hash = NameHashOf(name);
  if (IsObjectLike(r)) {
    Value m = MemberGet(r, hash);
    if (m) {
      CallMemberValue(r, m, argc, name);
      return;
    }
    if (IsObject(r)) {
      Value fn = ModuleMethod(&ReceiverModuleTable[RECEIVER_MODULE_ROWS - 1], hash);
      if (fn && (CallableFlags(fn) & SIG_METHOD)) {
        CallReceiverModuleMethod(r, fn, argc, kObjectModule);
        return;
      }
    }
  } else if (IsModule(r)) {
    const ModuleRecord* record = reinterpret_cast<const ModuleRecord*>(AsObject(r)->payload);
    if (!record || !record->exports) {
      StackDropArguments(argc);
      ReleaseValue(r);
      RaiseError(ERR_RUNTIME);
      return;
    }
    Value m = MapGet(record->exports, hash);
    if (m) {
      CallMemberValue(r, m, argc, name);
      return;
    }
  } else {
    int32_t module = -1;
    Value fn = ReceiverBuiltinMethod(r, hash, &module);
    if (fn) {
      CallReceiverModuleMethod(r, fn, argc, module);
      return;
    }
  }
  StackDropArguments(argc);
  ReleaseValue(r);
  StackPushOwned(NilValue());
}

// ---- Caches and the layout forms ------------------------------------------------

InvokeSiteEntry g_invoke_sites[INVOKE_SITE_ENTRIES];

bool InvokeReceiverModuleCached(Value r, uint32_t kind, uint32_t index, int32_t argc) {
  const ReceiverModuleRow* row = CachedRowFor(kind);
  const BuiltinEntry* entry = row ? ModuleFunctionAt(row, index) : nullptr;
  if (!entry) return false;
  CallReceiverModuleMethod(r, BuiltinEntryValue(entry), argc, row->module);
  return true;
}

void InvokeMemberCachingReceiverModule(Value r, Value name, int32_t argc, uint8_t* cache) {
  const ReceiverModuleRow* row = r ? CachedRowFor(ValueKind(r)) : nullptr;
  const int32_t index = row ? ModuleMethodIndex(row, NameHashOf(name)) : -1;
  if (index < 0) {
    InvokeMember(r, name, argc);
    return;
  }
  cache[0] = INVOKE_CACHE_RECEIVER_MODULE;
  WriteU32At(cache + 1, row->receiver_mask);
  WriteU16At(cache + 5, static_cast<uint16_t>(index));
  CallReceiverModuleMethod(r, BuiltinEntryValue(&BuiltinModuleTable[row->module]->entries[index]), argc, row->module);
}

Value ClassLayoutValueSlow(Value class_value, uint32_t slot) {
  ClassObject* c = ClassOf(class_value);
  ClassFinalizeLayout(class_value);
  if (!c->layout_ready || slot >= c->layout_count) return 0;
  return c->layout[slot].value;
}

void InvokeMemberFillingCache(Value r, Value name, int32_t argc, uint8_t* cache, bool class_members_only) {
  const uint64_t hash = NameHashOf(name);
  const bool instance = IsInstance(r);
  Value cls = instance ? ClassOfInstanceValue(r) : (IsClass(r) ? r : 0);
  if (!cls) {
    InvokeMemberCachingReceiverModule(r, name, argc, cache);
    return;
  }
  ClassMember* e = ClassMemberFind(cls, hash);
  if (e && e->kind != MEMBER_FIELD) {
    const ClassObject* c = ClassOf(cls);
    cache[0] = INVOKE_CACHE_CLASS_MEMBER;
    WriteU32At(cache + 1, c->class_id);
    WriteU16At(cache + 5, static_cast<uint16_t>(e - c->layout));
    CallMemberValue(r, e->value, argc, name);
    return;
  }
  if (e && instance && !class_members_only) {
    // The field slot moves with the layout: the chunk's note puts the cache
    // back to empty once the layout epoch moves.
    if (!NoteFieldModeSite(cache - 4)) {
      CallMemberValue(r, InstanceFieldGetByIndex(r, e->slot), argc, name);
      return;
    }
    cache[0] = INVOKE_CACHE_FIELD;
    WriteU32At(cache + 1, ClassOf(cls)->class_id);
    WriteU16At(cache + 5, e->slot);
    CallMemberValue(r, InstanceFieldGetByIndex(r, e->slot), argc, name);
    return;
  }
  InvokeMember(r, name, argc);
}

Value InstanceInvokeLookup(Value instance, uint64_t hash, uint8_t* slot_operand) {
  Value cls = ClassOfInstanceValue(instance);
  if (!cls) return 0;
  const uint16_t slot = ReadU16At(slot_operand);
  if (slot != kEmptySlot) {
    ClassObject* c = ClassOf(cls);
    if (!c->layout_ready) ClassFinalizeLayout(cls);
    // The site may see instances of unrelated classes: the slot is used
    // only while it still holds this name.
    if (c->layout_ready && slot < c->layout_count && c->layout[slot].name_hash == hash &&
        c->layout[slot].kind != MEMBER_FIELD)
      return c->layout[slot].value;
  }
  ClassMember* e = ClassMemberFind(cls, hash);
  if (e && e->kind == MEMBER_METHOD) {
    WriteU16At(slot_operand, static_cast<uint16_t>(e - ClassOf(cls)->layout));
    return e->value;
  }
  return MemberGet(instance, hash);
}

Value InstanceInvokeResolve(Value instance, Value name, uint8_t* insn) {
  const HeapObject* o = AsObject(instance);
  Value m = InstanceInvokeCached(o, name, insn + 4);
  if (!m) {
    m = InstanceInvokeLookup(instance, NameHashOf(name), insn + 4);
    // Only a member the layout holds under the name is noted (a field's
    // value is not).
    if (!m || InstanceInvokeCached(o, name, insn + 4) != m) return m;
  }
  NoteInvokeSite(o, name, m, insn);
  return m;
}

Value InstanceMemberAtSlot(Value instance, Value name, uint32_t slot, const uint8_t* insn) {
  const HeapObject* o = AsObject(instance);
  const Value cls = LiveClassById(InstanceClassId(o));
  const Value m = cls ? ClassLayoutValueNamed(cls, slot, ReadyNameHash(name)) : 0;
  if (m) NoteInvokeSite(o, name, m, insn);
  return m;
}

Value ResolveThisMember(Value self, Value owner_class, uint64_t hash, uint8_t* insn, uint8_t slot_form) {
  Value cls = ClassOfInstanceValue(self);
  if (!cls) return 0;
  ClassMember* e = ClassMemberFind(cls, hash);
  if (!e || e->kind == MEMBER_FIELD) return 0;
  const Value member = e->value;
  if (e->kind == MEMBER_METHOD && IsClass(owner_class)) {
    const uint32_t index = static_cast<uint32_t>(e - ClassOf(cls)->layout);
    // Subclass layouts start with their parent's: the owner's entry at the
    // same index names the same member, so the index serves every
    // instance the method runs on.
    const ClassMember* owned = ClassLayoutEntryAt(owner_class, static_cast<int32_t>(index));
    if (owned && owned->name_hash == hash) {
      RewriteSlotSite(insn, slot_form, index);
    }
  }
  return member;
}

Value ThisSlotMember(Value self, uint32_t slot) {
  Value cls = IsInstance(self) ? ClassOfInstanceValue(self) : 0;
  Value m = cls ? ClassLayoutValue(cls, slot) : 0;
  if (!m) RaiseError(ERR_RUNTIME);
  return m;
}

namespace {
Value ParentClassOf(Value owner_class) {
  if (!IsClass(owner_class)) return 0;
  ClassBindSuperclass(owner_class);
  Value parent = ClassOf(owner_class)->parent;
  return IsClass(parent) ? parent : 0;
}
}  // namespace

Value ResolveSuperMember(Value owner_class, uint64_t hash, uint8_t* insn) {
  Value parent = ParentClassOf(owner_class);
  ClassMember* e = parent ? ClassMemberFind(parent, hash) : nullptr;
  if (!e || !e->value) {
    RaiseException(ERR_RUNTIME, "super: method not found on base class");
    return 0;
  }
  RewriteSlotSite(insn, OP_SUPER_INVOKE_SLOT, static_cast<uint32_t>(e - ClassOf(parent)->layout));
  return e->value;
}

Value SuperSlotMember(Value owner_class, uint32_t slot) {
  Value parent = ParentClassOf(owner_class);
  Value m = parent ? ClassLayoutValue(parent, slot) : 0;
  if (!m) RaiseError(ERR_RUNTIME);
  return m;
}

// ---- Tail calls ---------------------------------------------------------------------

bool TailReusesFrame(Value self, Value m) {
  if (!IsFunction(m) || IsClass(self)) return false;
  const FunctionObject* f = FunctionOf(m);
  return !f->patch && (f->flags & (FN_USES_THIS | FN_ASYNC)) == FN_USES_THIS;
}

bool TailInvokeMethodInFrame(CallFrame* frame, Value method, int32_t argc) {
  FunctionObject* f = FunctionOf(method);
  if (!ArityFits(f, argc)) {
    StackDropArguments(argc);
    RaiseArityError(f, argc);
    return false;
  }
  Value args[kMaxArgs] = {};
  StackPopArguments(args, argc);
  const Value old_function = frame->function;
  const bool borrowed = frame->borrows_function != 0;
  if (method != old_function) {
    RetainValue(method);
    frame->function = method;
    frame->borrows_function = 0;
    frame->not_constructor = 0;
  }
  frame->chunk = f->chunk;
  frame->ip = 0;
  frame->function_name = nullptr;
  frame->namespace_env = f->globals ? f->globals : GlobalEnvironment;
  // The overriding method's own class, for its super calls.
  frame->owner_class = f->owner_class;
  g_current_namespace = frame->namespace_env;
  // Each slot gets its new value before its old one is released, so a
  // destructor that runs meanwhile finds the frame consistent.
  const uint32_t old_live = frame->live_locals;
  const uint32_t params = f->param_count;
  const uint32_t new_live = params + 2;
  const uint32_t span = old_live > new_live ? old_live : new_live;
  Value* locals = frame->locals;
  frame->live_locals = static_cast<uint8_t>(span);
  for (uint32_t i = 1; i < span; i++) {
    Value old = i < old_live ? locals[i] : 0;
    Value now = 0;
    if (i <= static_cast<uint32_t>(argc)) {
      now = args[i - 1];
    } else if (i <= params) {
      now = NilValue();
    } else if (i == params + 1) {
      RetainValue(method);
      now = method;
    }
    locals[i] = now;
    ReleaseValue(old);
  }
  frame->live_locals = static_cast<uint8_t>(new_live);
  if (method != old_function && !borrowed) ReleaseValue(old_function);
  if (f->flags & FN_TYPED_PARAMS) CheckArguments(method, locals + 1, argc);
  return true;
}

// ---- CALL_WITH_THIS ----------------------------------------------------------------

void CallWithThis(int32_t argc) {
  if (g_value_stack.count < static_cast<uint32_t>(argc) + 2) {
    RaiseError(ERR_STACK);
    return;
  }
  Value callee = StackPop();
  Value* slots = g_value_stack.slots;
  const uint32_t at = g_value_stack.count - static_cast<uint32_t>(argc) - 1;
  Value receiver = slots[at];
  for (uint32_t i = at; i + 1 < g_value_stack.count; i++) slots[i] = slots[i + 1];
  g_value_stack.count--;
  if (!IsFunction(callee)) {
    StackDropArguments(argc);
    ReleaseValue(receiver);
    ReleaseValue(callee);
    RaiseError(ERR_TYPE_MISMATCH);
    return;
  }
  InvokeMethodFrame(receiver, callee, argc);
}

}  // namespace kestro
