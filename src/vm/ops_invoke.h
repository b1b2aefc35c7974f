// Out-of-line helpers of the method invocation instructions (vm/ops_invoke.inc):
// the slow paths the dispatch loop calls. Arguments are on the value stack
// below the receiver's place, first argument deepest; the receiver itself
// is handed over as a reference.
#pragma once

#include <cstdint>

#include "core/class.h"
#include "core/fiber.h"
#include "core/heap.h"
#include "core/value.h"

namespace kestro {

// The built-in modules whose functions serve as methods of one receiver
// kind, and the kind the function's first parameter must accept (0: any).
struct ReceiverModuleRow {
  uint32_t receiver_mask;
  int32_t module;
  uint32_t first_parameter;
};
inline constexpr int32_t RECEIVER_MODULE_ROWS = 6;
extern const ReceiverModuleRow ReceiverModuleTable[RECEIVER_MODULE_ROWS];

// INVOKE_MEMBER's cache modes beside 0 (empty), 1 (a class member at a
// layout index) and 2 (an instance field): 3 names a function that the
// receiver's kind borrows from its built-in module, the guard holding the
// kind (ValueKind: arrays of every element kind as the array bit) and the
// slot the function's entry index in that module.
inline constexpr uint8_t INVOKE_CACHE_CLASS_MEMBER = 1;
inline constexpr uint8_t INVOKE_CACHE_FIELD = 2;
inline constexpr uint8_t INVOKE_CACHE_RECEIVER_MODULE = 3;

// The warm mode-3 call: the receiver r (taken over) is of kind `kind`, and
// entry `index` of that kind's module is called as a method with the argc
// arguments on the stack. False, with nothing taken or done, when the entry
// is no longer a function (the caller looks the name up again).
bool InvokeReceiverModuleCached(Value r, uint32_t kind, uint32_t index, int32_t argc);

// The miss path of a site whose receiver is not an instance or class: a
// function that the receiver's kind borrows from its module fills the
// cache words at `cache` (mode, guard after it, slot after that) with
// mode 3 and is called; anything else goes to InvokeMember.
void InvokeMemberCachingReceiverModule(Value r, Value name, int32_t argc, uint8_t* cache);

// Calls the resolved member m (borrowed) with receiver r (taken over) and
// the argc arguments on the stack: patches, script methods, built-ins, FFI
// functions and bound methods each by their rule; anything else logs
// "Attempt to call non-function property" with the name, drops the
// arguments and pushes nil. A script method may leave a new frame.
void CallMemberValue(Value r, Value m, int32_t argc, Value name);

// A script function m (borrowed) called as a method of r (taken over).
void InvokeScriptMethod(Value r, Value m, int32_t argc);

// A built-in m (borrowed) called as a member of r (taken over): arity on
// argc, the receiver prepended when the signature marks a method.
void CallBuiltinMethod(Value r, Value m, int32_t argc);

// The generic member call of any receiver (taken over) by name: object
// members, module exports, then the functions the receiver's kind borrows
// from a built-in module. Not found: the arguments dropped, nil pushed.
void InvokeMember(Value r, Value name, int32_t argc);

// The built-in module function that serves as method `hash` of r, or the
// zero word; *module is its module index. Null receivers find nothing.
Value ReceiverBuiltinMethod(Value r, uint64_t hash, int32_t* module);

// INVOKE_MEMBER's and INVOKE_GLOBAL_CACHED's miss path for an instance or
// class receiver: looks the name up, refills the cache words at `cache`
// (mode, guard after it, slot after that) and calls; other receivers go to
// InvokeMemberCachingReceiverModule. class_members_only: only methods and
// constants fill the cache (mode 1).
void InvokeMemberFillingCache(Value r, Value name, int32_t argc, uint8_t* cache, bool class_members_only);

// The layout entry `slot` of a class (finalising the layout when needed),
// or the zero word when out of range. The ready-layout case is inline: it
// is the warm path of the cached invocations.
Value ClassLayoutValueSlow(Value class_value, uint32_t slot);
inline Value ClassLayoutValue(Value class_value, uint32_t slot) {
  const ClassObject* c = ClassOf(class_value);
  if (c->layout_ready && slot < c->layout_count) return c->layout[slot].value;
  return ClassLayoutValueSlow(class_value, slot);
}

// The cached forms' member check: entry `slot` of a class layout when it
// still carries the name of that hash (a layout rebuilt after a member was
// added to the class or an ancestor may have moved it), else the zero word.
inline Value ClassLayoutValueNamed(Value class_value, uint32_t slot, uint64_t hash) {
  const ClassObject* c = ClassOf(class_value);
  if (!c->layout_ready || slot >= c->layout_count) {
    if (!ClassLayoutValueSlow(class_value, slot)) return 0;
  }
  const ClassMember& e = c->layout[slot];
  return hash && e.name_hash == hash ? e.value : 0;
}

// The name hash of a string constant, or the zero word while its hash is
// still pending (the caller's general path computes it).
inline uint64_t ReadyNameHash(Value name) {
  const HeapObject* o = AsObject(name);
  return o->type == TYPE_STRING && !(o->flags & HEAP_HASH_PENDING) ? o->aux : 0;
}

// INVOKE_INSTANCE's warm path: the method at the cached layout slot of the
// instance's class when it still carries the name; else the zero word.
__attribute__((always_inline)) inline Value InstanceInvokeCached(const HeapObject* o, Value name,
                                                                 const uint8_t* slot_operand) {
  const uint32_t slot = static_cast<uint32_t>(slot_operand[0]) | (static_cast<uint32_t>(slot_operand[1]) << 8);
  const uint32_t id = InstanceClassId(o);
  const HeapState* h = g_heap;
  if (id >= h->class_count) return 0;
  const Value cls = h->class_table[id];
  if (!IsClass(cls)) return 0;
  const ClassObject* c = ClassOf(cls);
  if (!c->layout_ready || slot >= c->layout_count) return 0;
  const ClassMember& e = c->layout[slot];
  const uint64_t hash = ReadyNameHash(name);
  return hash && e.name_hash == hash && e.kind != MEMBER_FIELD ? e.value : 0;
}

// INVOKE_INSTANCE's lookup for an instance: the cached layout slot when
// it still names this member, else the layout (a method refills the
// cache), else the instance's member of that name; the zero word when
// absent. The value is borrowed.
Value InstanceInvokeLookup(Value instance, uint64_t hash, uint8_t* slot_operand);

// The method a this-invocation on an instance calls: the member of that
// name in the instance's class when it is a method or constant; a method
// found at the same index in the layout of owner_class rewrites the
// instruction at insn to slot_form with that index. Borrowed; the zero
// word for a field or an absent name.
Value ResolveThisMember(Value self, Value owner_class, uint64_t hash, uint8_t* insn, uint8_t slot_form);

// The slot forms' member: entry slot of self's class layout. Raises
// RuntimeError (6) and gives the zero word when self is not an instance
// or the slot lies beyond the layout.
Value ThisSlotMember(Value self, uint32_t slot);

// SUPER_INVOKE's member: the name in the parent of the frame's owner
// class; rewrites insn to SUPER_INVOKE_SLOT. Not found: RuntimeError (6)
// "super: method not found on base class" and the zero word.
Value ResolveSuperMember(Value owner_class, uint64_t hash, uint8_t* insn);
// SUPER_INVOKE_SLOT's member: entry slot of the parent's layout; a missing
// owner or parent, or a slot out of range, raises RuntimeError (6).
Value SuperSlotMember(Value owner_class, uint32_t slot);

// True when a tail call of m (a member value) may reuse the current frame.
bool TailReusesFrame(Value self, Value m);

// Reuses the frame for a method with this (local 0) unchanged: arity
// test, the arguments popped into locals 1..argc, the missing parameters
// nil, the method value in local param_count + 1. False with the error
// raised (and the arguments dropped) when the arity does not fit.
bool TailInvokeMethodInFrame(CallFrame* frame, Value method, int32_t argc);

// CALL_WITH_THIS: the callee on top, the receiver below the argc
// arguments; raises StackError (12) or TypeMismatch (22).
void CallWithThis(int32_t argc);

}  // namespace kestro
