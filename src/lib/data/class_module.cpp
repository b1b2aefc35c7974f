// The Class module's table of 20 entries in bytecode order and its
// entries. An argument of the wrong kind (direct callbacks pass any kind)
// is read as nil; refusals give nil, false or an empty array as each entry
// says. New, Instantiate and Define release what they made when they fail
// midway.
#include "lib/data/class_module.h"

#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/clone.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/function.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "lib/data/stack_call.h"
#include "vm/call.h"
#include "core/namespace.h"

namespace kestro {

namespace {

inline Value Retained(Value v) {
  RetainValue(v);
  return v;
}

// The class of v: v itself for a class, an instance's class (the zero word
// when it is gone), the zero word for anything else.
Value ClassOfValue(Value v) {
  if (IsClass(v)) return v;
  if (!IsInstance(v)) return 0;
  const Value c = ClassById(InstanceClassId(AsObject(v)));
  return IsClass(c) ? c : 0;
}

// The superclass, bound first; the zero word when there is none.
Value SuperclassOf(Value c) {
  ClassBindSuperclass(c);
  const Value parent = ClassOf(c)->parent;
  return IsClass(parent) ? parent : 0;
}

inline uint64_t NameHashOf(Value name) { return StringHashOf(AsObject(name)); }

// Method kinds by the callable's flags.
inline bool IsReceiverMethod(uint32_t flags) { return (flags & SIG_METHOD) && !(flags & SIG_STATIC); }
inline bool IsStaticMethod(uint32_t flags) { return (flags & SIG_STATIC) != 0; }
inline bool IsScriptOrBuiltin(Value v) { return IsFunction(v) || IsHeapOfType(v, TYPE_BUILTIN); }

// The class stored under a name among the globals of the running code
// (its namespace and the ones enclosing it); the zero word when none.
Value ClassNamed(Value name) {
  if (!IsString(name)) return 0;
  const Value found = LookupVariable(g_current_namespace, NameHashOf(name));
  return IsClass(found) ? found : 0;
}

// ---- Kinds, names and bases ---------------------------------------------------------

Value ClassInstanceOf(Value* args, int32_t) {
  const Value c = ClassOfValue(args[0]);
  if (!IsInstance(args[0]) || !c || !IsClass(args[1])) return VALUE_FALSE;
  return MakeBool(c == args[1] || IsSubclassOf(SuperclassOf(c), args[1]));
}

Value ClassSubclassOf(Value* args, int32_t) {
  const Value c = args[0];
  if (!IsClass(c) || !IsClass(args[1])) return VALUE_FALSE;
  return MakeBool(c == args[1] || IsSubclassOf(SuperclassOf(c), args[1]));
}

Value ClassGetBase(Value* args, int32_t) {
  if (IsInstance(args[0])) {
    const Value c = ClassOfValue(args[0]);
    return c ? Retained(c) : NilValue();
  }
  if (!IsClass(args[0])) return NilValue();
  const Value parent = SuperclassOf(args[0]);
  return parent ? Retained(parent) : NilValue();
}

Value ClassGetName(Value* args, int32_t) {
  const Value c = ClassOfValue(args[0]);
  return c && IsString(ClassOf(c)->name) ? Retained(ClassOf(c)->name) : NilValue();
}

Value ClassIsInstance(Value* args, int32_t) { return MakeBool(IsInstance(args[0])); }
Value ClassIsClass(Value* args, int32_t) { return MakeBool(IsClass(args[0])); }

Value ClassOfEntry(Value* args, int32_t) {
  const Value c = ClassOfValue(args[0]);
  return c ? Retained(c) : NilValue();
}

// ---- Member listings ----------------------------------------------------------------

// Appends a member's key string; false when the array refused it.
bool AppendKey(Value array, const ClassMember& m) {
  if (!IsString(m.key)) return true;
  ArrayAppend(array, m.key, 1);
  return !HasPendingError();
}

// The key strings of the declared methods that are receiver methods
// (`statics` false) or static methods (true).
Value DeclaredMethods(Value c, bool statics) {
  if (!IsClass(c)) return NilValue();
  const ClassObject* k = ClassOf(c);
  Value array = NewArray(0);
  for (uint32_t i = 0; i < k->member_count && IsArray(array); i++) {
    const ClassMember& m = k->members[i];
    if (m.kind != MEMBER_METHOD) continue;
    const uint32_t flags = CallableFlags(m.value);
    if (!(statics ? IsStaticMethod(flags) : IsReceiverMethod(flags))) continue;
    if (!AppendKey(array, m)) {
      ReleaseValue(array);
      array = NilValue();
    }
  }
  return array;
}

Value ClassInstanceMethods(Value* args, int32_t) { return DeclaredMethods(args[0], false); }
Value ClassStaticMethods(Value* args, int32_t) { return DeclaredMethods(args[0], true); }

// The key strings of the layout members of one kind, in layout order.
Value LayoutKeys(Value c, uint8_t kind) {
  ClassFinalizeLayout(c);
  const ClassObject* k = ClassOf(c);
  Value array = NewArray(0);
  for (uint32_t i = 0; i < k->layout_count && IsArray(array); i++) {
    if (k->layout[i].kind != kind) continue;
    if (!AppendKey(array, k->layout[i])) {
      ReleaseValue(array);
      array = NilValue();
    }
  }
  return array;
}

Value ClassAllMethods(Value* args, int32_t) {
  const Value c = ClassOfValue(args[0]);
  return c ? LayoutKeys(c, MEMBER_METHOD) : NilValue();
}

Value ClassFields(Value* args, int32_t) {
  if (!IsInstance(args[0])) return NilValue();
  const Value c = ClassOfValue(args[0]);
  return c ? LayoutKeys(c, MEMBER_FIELD) : NewArray(0);
}

// ---- Fields ----------------------------------------------------------------------------

// The layout field of that name of an instance's class, or null.
const ClassMember* FieldNamed(Value instance, Value name) {
  if (!IsInstance(instance) || !IsString(name)) return nullptr;
  const Value c = ClassOfValue(instance);
  const ClassMember* m = c ? ClassMemberFind(c, NameHashOf(name)) : nullptr;
  return m && m->kind == MEMBER_FIELD ? m : nullptr;
}

Value ClassGetField(Value* args, int32_t) {
  const ClassMember* m = FieldNamed(args[0], args[1]);
  return m ? Retained(InstanceFieldGetByIndex(args[0], m->slot)) : NilValue();
}

Value ClassSetField(Value* args, int32_t) {
  const Value instance = args[0];
  if (!IsInstance(instance) || (AsObject(instance)->flags & HEAP_FROZEN)) return VALUE_FALSE;
  const ClassMember* m = FieldNamed(instance, args[1]);
  // A field the class gained after the instance was made has no slot here.
  if (!m || !InstanceCells(AsObject(instance)) || m->slot >= InstanceFieldCount(AsObject(instance)))
    return VALUE_FALSE;
  const Value value = args[2] ? args[2] : NilValue();
  RetainValue(value);
  InstanceFieldSetByIndex(instance, m->slot, UnshareValue(value));
  return VALUE_TRUE;
}

// ---- Methods ---------------------------------------------------------------------------

// The method GetMethod gives, borrowed, with *bind set for a receiver
// method reached from an instance; the zero word when there is none.
Value MethodOf(Value v, Value name, bool* bind) {
  *bind = false;
  const Value c = ClassOfValue(v);
  if (!c || !IsString(name)) return 0;
  Value m;
  if (IsInstance(v)) {
    m = MemberGet(v, NameHashOf(name));
  } else {
    const ClassMember* e = ClassMemberFind(c, NameHashOf(name));
    m = e ? e->value : 0;
  }
  if (!IsScriptOrBuiltin(m)) return 0;
  const uint32_t flags = CallableFlags(m);
  if (IsInstance(v)) {
    if (IsStaticMethod(flags)) return 0;
    *bind = IsReceiverMethod(flags);
    return m;
  }
  return IsReceiverMethod(flags) ? 0 : m;
}

Value ClassHasMethod(Value* args, int32_t) {
  const Value c = ClassOfValue(args[0]);
  if (!c || !IsString(args[1])) return VALUE_FALSE;
  const ClassMember* m = ClassMemberFind(c, NameHashOf(args[1]));
  return MakeBool(m && m->kind == MEMBER_METHOD);
}

Value ClassGetMethod(Value* args, int32_t) {
  bool bind;
  const Value m = MethodOf(args[0], args[1], &bind);
  if (!m) return NilValue();
  return bind ? MakeBoundMethod(args[0], m) : Retained(m);
}

// Calls a receiver method through a bound method made for the call, any
// other callable directly; the result, or the zero word after an
// exception.
Value CallMethod(Value receiver, Value method, bool bind, const Value* args, int32_t argc) {
  if (!bind) return CallThroughStack(method, args, argc);
  const Value bound = MakeBoundMethod(receiver, method);
  if (!IsHeapOfType(bound, TYPE_BOUND_METHOD)) return 0;
  const Value result = CallThroughStack(bound, args, argc);
  ReleaseValue(bound);
  return result;
}

Value ClassInvoke(Value* args, int32_t argc) {
  bool bind;
  const Value m = MethodOf(args[0], args[1], &bind);
  if (!m) return NilValue();
  const Value result = CallMethod(args[0], m, bind, args + 2, argc - 2);
  return result ? result : NilValue();
}

// ---- Instances and run-time classes ---------------------------------------------------

// A new instance of the class with its field defaults copied; nil (what
// was made released) when a copy failed.
Value MakeInstance(Value c) {
  Value instance = NewInstance(c);
  if (HasPendingError()) {
    ReleaseValue(instance);
    return NilValue();
  }
  return instance;
}

Value ClassInstantiate(Value* args, int32_t) {
  const Value c = ClassNamed(args[0]);
  return c ? MakeInstance(c) : NilValue();
}

Value ClassNew(Value* args, int32_t argc) {
  const Value c = IsClass(args[0]) ? args[0] : ClassNamed(args[0]);
  if (!c) return NilValue();
  ClassBindSuperclass(c);
  Value instance = MakeInstance(c);
  if (!IsInstance(instance)) return instance;
  const Value constructor = ClassOf(c)->constructor;
  if (!IsScriptOrBuiltin(constructor)) return instance;
  const int32_t n = argc - 1;
  if (IsFunction(constructor) && !ArityFits(FunctionOf(constructor), n)) {
    ReleaseValue(instance);
    RaiseArityError(FunctionOf(constructor), n);
    return NilValue();
  }
  const Value result = CallMethod(instance, constructor, true, args + 1, n);
  if (!result) {
    ReleaseValue(instance);
    return NilValue();
  }
  ReleaseValue(result);
  return instance;
}

Value ClassDefine(Value* args, int32_t) {
  const Value name = args[0], fields = args[1];
  if (!IsString(name) || !IsObject(fields)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  PropertyMap* map = reinterpret_cast<PropertyMap*>(AsObject(fields)->payload);
  if (MapCount(map) > MAX_CLASS_FIELDS) {
    RaiseException(ERR_INVALID_ARGUMENTS, "Class.Define: at most 255 fields");
    return NilValue();
  }
  Value c = NewClass();
  if (!IsClass(c)) return c;
  ClassOf(c)->name = Retained(name);
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(map, &position)) {
    if (!IsString(e->key) || e->value == 0) continue;
    const Value key = Retained(e->key);
    const Value value = CloneValue(e->value);
    if (HasPendingError()) {
      ReleaseValue(value);
      ReleaseValue(key);
      break;
    }
    ClassMemberSet(c, e->hash, MEMBER_FIELD, value, key);
    if (HasPendingError()) break;
  }
  if (HasPendingError()) {
    ReleaseValue(c);
    return NilValue();
  }
  return c;
}

// ---- The table ----------------------------------------------------------------------

constexpr uint32_t ANY = TYPE_ANY;
constexpr uint32_t C = TYPE_CLASS;
constexpr uint32_t INST = TYPE_INSTANCE;
constexpr uint32_t CI = TYPE_CLASS | TYPE_INSTANCE;
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t A = TYPE_ARRAY;
constexpr uint32_t B = TYPE_BOOL;

constexpr TypeSignature kB_IC = {B, {INST, C}, 0};
constexpr TypeSignature kB_CC = {B, {C, C}, 0};
constexpr TypeSignature kC_CI = {C, {CI}, 0};
constexpr TypeSignature kS_CI = {S, {CI}, 0};
constexpr TypeSignature kB_X = {B, {ANY}, 0};
constexpr TypeSignature kA_C = {A, {C}, 0};
constexpr TypeSignature kX_CIS = {ANY, {CI, S}, 0};
constexpr TypeSignature kI_S = {INST, {S}, 0};
constexpr TypeSignature kA_I = {A, {INST}, 0};
constexpr TypeSignature kA_CI = {A, {CI}, 0};
constexpr TypeSignature kX_IS = {ANY, {INST, S}, 0};
constexpr TypeSignature kB_ISX = {B, {INST, S, ANY}, 0};
constexpr TypeSignature kB_CIS = {B, {CI, S}, 0};
constexpr TypeSignature kI_SC = {INST, {S | C}, 0};
constexpr TypeSignature kC_SO = {C, {S, TYPE_OBJECT}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
constexpr uint32_t FX = BUILTIN_JIT_EFFECTS;
constexpr uint8_t VARIADIC = BUILTIN_VARIADIC;

constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(ClassInstanceOf, 2, 0, FX, &kB_IC),        // 0
    BuiltinFunctionEntry(ClassSubclassOf, 2, 0, FX, &kB_CC),        // 1
    BuiltinFunctionEntry(ClassGetBase, 1, 0, 0, &kC_CI),            // 2
    BuiltinFunctionEntry(ClassGetName, 1, 0, 0, &kS_CI),            // 3
    BuiltinFunctionEntry(ClassIsInstance, 1, 0, PURE, &kB_X),       // 4
    BuiltinFunctionEntry(ClassIsClass, 1, 0, PURE, &kB_X),          // 5
    BuiltinFunctionEntry(ClassInstanceMethods, 1, 0, 0, &kA_C),     // 6
    BuiltinFunctionEntry(ClassStaticMethods, 1, 0, 0, &kA_C),       // 7
    BuiltinFunctionEntry(ClassInvoke, 2, VARIADIC, 0, &kX_CIS),     // 8
    BuiltinFunctionEntry(ClassInstantiate, 1, 0, 0, &kI_S),         // 9
    BuiltinFunctionEntry(ClassFields, 1, 0, 0, &kA_I),              // 10
    BuiltinFunctionEntry(ClassGetName, 1, 0, 0, &kS_CI),            // 11 Name
    BuiltinFunctionEntry(ClassOfEntry, 1, 0, 0, &kC_CI),            // 12
    BuiltinFunctionEntry(ClassAllMethods, 1, 0, 0, &kA_CI),         // 13
    BuiltinFunctionEntry(ClassGetField, 2, 0, 0, &kX_IS),           // 14
    BuiltinFunctionEntry(ClassSetField, 3, 0, 0, &kB_ISX),          // 15
    BuiltinFunctionEntry(ClassHasMethod, 2, 0, 0, &kB_CIS),         // 16
    BuiltinFunctionEntry(ClassGetMethod, 2, 0, 0, &kX_CIS),         // 17
    BuiltinFunctionEntry(ClassNew, 1, VARIADIC, 0, &kI_SC),         // 18
    BuiltinFunctionEntry(ClassDefine, 2, 0, 0, &kC_SO),             // 19
};

constexpr const char* kNames[] = {
    "InstanceOf", "SubclassOf", "GetBase",  "GetName",  "IsInstance", "IsClass",  "InstanceMethods",
    "StaticMethods", "Invoke",  "Instantiate", "Fields", "Name",      "Of",       "AllMethods",
    "GetField",   "SetField",   "HasMethod", "GetMethod", "New",      "Define",
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 20);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 20);

}  // namespace

bool IsSubclassOf(Value c, Value target) {
  for (int32_t step = 0; step < SUBCLASS_WALK_STEPS; step++) {
    if (!IsClass(c)) return false;
    if (c == target) return true;
    c = SuperclassOf(c);
  }
  return false;
}

const BuiltinModule ClassModule = {"Class", kEntries, kNames, 20};

}  // namespace kestro
