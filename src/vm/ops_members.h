// Out-of-line helpers of the property, field and construction instructions (vm/ops_members.inc):
// the slow paths the dispatch loop calls. Names are string constants
// (borrowed); members are found by their name hash. A value handed to a
// store is taken over, also when the store is refused.
#pragma once

#include <cstdint>

#include "core/fiber.h"
#include "core/value.h"
#include "vm/ops_index.h"

namespace kestro {

// GET_PROPERTY's read of o (borrowed): pushes the member (a method that
// uses this bound to o), a module's export, or nil.
void PushProperty(Value o, Value name);

// SET_PROPERTY's store of v into o (borrowed): refuses non-objects,
// frozen objects and undeclared instance fields.
void StoreProperty(Value o, Value name, Value v);

// OBJ_ARITH_L: member of o = member op src (src borrowed), with the same
// checks as StoreProperty.
void ObjectArith(Value o, Value name, int32_t op, Value src);

// The new value of member op= operand (a new reference), or the zero word
// when a string member took the operand in place. After an error the
// result is nil and the error pending.
Value MemberArithResult(Value current, Value operand, int32_t op);

// GET_THIS_PROP on this (not null, not nil): pushes the member; a field
// rewrites the instruction at insn to GET_THIS_SLOT, a constant to
// GET_THIS_CONST. The this-forms below rewrite only when owner_class (the
// running method's class) has the member at the same place.
void PushThisProperty(Value self, Value name, Value owner_class, uint8_t* insn);

// SET_THIS_PROP: an instance stores into its declared field (rewriting
// insn to SET_THIS_SLOT); other this values into their property map.
void StoreThisProperty(Value self, Value name, Value v, Value owner_class, uint8_t* insn);

// THIS_ARITH_L / THIS_ARITH_C: this's member op= operand (borrowed); an
// instance field rewrites insn to slot_form.
void ThisArith(Value self, Value name, int32_t op, Value operand, Value owner_class, uint8_t* insn,
               uint8_t slot_form);

// The slot forms of THIS_ARITH: field slot op= operand. RuntimeError (6)
// when this is not an instance or the slot is out of range.
void ThisSlotArith(Value self, uint32_t slot, int32_t op, Value operand);

// The container a this-array form indexes: the named member of this
// (borrowed, nil when absent); an instance field rewrites insn to
// slot_form. The zero word with the error raised for a this that has no
// members.
Value ThisArrayMember(Value self, Value name, Value owner_class, uint8_t* insn, uint8_t slot_form);

// BUILD_OBJECT with n key/value pairs on the stack, first pair deepest.
void BuildObject(uint32_t n);

// BUILD_ARRAY with count items on the stack, first item on top.
void BuildArray(uint32_t count, uint32_t hint);

// NEW: pops the class, makes the instance and runs its constructor (a
// script constructor leaves its frame). Arguments given to a class
// without a constructor are dropped.
void NewFromStack(int32_t argc);

// Calls a built-in with the receiver (borrowed) as argument 0 and the
// argc arguments from the stack; the arguments are checked against the
// built-in's declared ones (the receiver not among them). Its result
// (a new reference, or the zero word) is returned.
Value CallBuiltinWithReceiver(Value fn, Value receiver, int32_t argc);

// SUPER: pushes the parent's constructor bound to this; NullPtr (0) when
// anything it needs is missing.
void PushSuper(Value self, Value owner_class);

}  // namespace kestro
