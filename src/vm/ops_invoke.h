// Out-of-line helpers of the method invocation instructions (vm/ops_invoke.inc):
// the slow paths the dispatch loop calls. Arguments are on the value stack
// below the receiver's place, first argument deepest; the receiver itself
// is handed over as a reference.
#pragma once

#include <cstdint>

#include "core/class.h"
#include "core/fiber.h"
#include "core/value.h"
#include "vm/member_caches.h"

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

// INVOKE_INSTANCE's lookup for an instance: the cached layout slot when
// it still names this member, else the layout (a method refills the
// cache), else the instance's member of that name; the zero word when
// absent. The value is borrowed.
Value InstanceInvokeLookup(Value instance, uint64_t hash, uint8_t* slot_operand);

// INVOKE_INSTANCE off its site table's entry, for an instance: the member
// at the cached layout slot when it still carries the name, else
// InstanceInvokeLookup's; a member of the ready layout is noted in the
// site table for insn. Borrowed; the zero word when absent.
Value InstanceInvokeResolve(Value instance, Value name, uint8_t* insn);

// INVOKE_MEMBER's class-member mode off its site table's entry, for an
// instance whose class id is the guard: entry `slot` of the class layout
// when it still carries the name (noted in the site table for insn), else
// the zero word. Borrowed.
Value InstanceMemberAtSlot(Value instance, Value name, uint32_t slot, const uint8_t* insn);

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
