// Out-of-line helpers of the property, field and construction instructions (vm/ops_members.inc):
// the slow paths the dispatch loop calls. Names are string constants
// (borrowed); members are found by their name hash. A value handed to a
// store is taken over, also when the store is refused.
#pragma once

#include <cstdint>

#include "compiler/opcodes.h"
#include "core/class.h"
#include "core/fiber.h"
#include "core/operators.h"
#include "core/value.h"
#include "vm/member_caches.h"
#include "vm/ops_index.h"
#include "vm/ops_operators.h"

namespace kestro {

// GET_LOCAL_PROP off the cache: PushProperty, and a declared field of an
// instance fills the site's entry.
void PushLocalProperty(Value o, Value name, const uint8_t* site);

// ---- Compound float field updates ---------------------------------------------------
// `o.f op= a * b.g * c` as DUP GET_PROPERTY f ... SET_PROPERTY f compiles
// it, the field a float and the right side a chain of float operands
// (locals, float fields read at warm sites) joined left to right by ADD ..
// DIV: computed in doubles in the instructions' order, without pushes or
// cells, and stored into the field (into its own cell when only the field
// holds it). `at` is the instruction after the GET_PROPERTY, `name` its
// name and `cell` the field's cell, which holds a float cell. Gives the
// instruction after the SET_PROPERTY; null, with nothing done, for
// anything else (another instruction or shape, a value that is not a
// float, a zero divisor, a store site that does not serve, a frozen
// instance).
const uint8_t* FloatFieldUpdate(HeapObject* o, Value* cell, Value name, const Value* locals, const Value* constants,
                                const uint8_t* at);

// The float operand at p (a float local, or a float field read at a warm
// site) into *out, p moved past it; false for anything else.
[[gnu::always_inline]] inline bool FloatOperandAt(const uint8_t** at, const Value* locals, const Value* constants,
                                                  double* out) {
  const uint8_t* p = *at;
  const uint32_t op = *p;
  Value v;
  if (op == OP_GET_LOCAL) {
    v = locals[p[1]];
    p += 2;
  } else if (op == OP_GET_LOCAL_PROP) {
    const Value b = locals[p[1]];
    if (!IsHeapValue(b) || AsObject(b)->type != TYPE_INSTANCE ||
        !CachedFieldWord(AsObject(b), constants[ReadU16At(p + 2)], p, &v))
      return false;
    p += 4;
  } else if (op - OP_GET_LOCAL0 <= uint32_t{OP_GET_LOCAL3 - OP_GET_LOCAL0}) {
    v = locals[op - OP_GET_LOCAL0];
    p += 1;
  } else {
    return false;
  }
  *at = p;
  return FloatCellValue(v, out);
}

// FloatFieldUpdate inline, for the handler that runs most of them
// (GET_LOCAL DUP GET_PROPERTY).
[[gnu::always_inline]] inline const uint8_t* FloatFieldUpdateInline(HeapObject* o, Value* cell, Value name, const Value* locals,
                                                                    const Value* constants, const uint8_t* at) {
  // The update's operand, left to right: a first operand, then operand and
  // operator pairs (`a * b.g * c` as the instructions build it); the
  // operator that follows an operand combines the field with the total.
  const uint8_t* p = at;
  double total;
  if (!FloatOperandAt(&p, locals, constants, &total)) return nullptr;
  uint32_t op;
  while ((op = uint32_t{*p} - OP_ADD) > uint32_t{OP_DIV - OP_ADD}) {
    double x;
    if (!FloatOperandAt(&p, locals, constants, &x)) return nullptr;
    if (const uint32_t next = uint32_t{*p} - OP_ADD; next > uint32_t{OP_DIV - OP_ADD} || !DoubleArith(total, x, next, &total))
      return nullptr;
    p += 1;
  }
  const Value u = *cell;
  double r;
  if (p[1] != OP_SET_PROPERTY || !DoubleArith(FloatOf(AsObject(u)), total, op, &r)) return nullptr;
  p += 1;
  // The store of the same name goes into the cell the read came from (the
  // read's site proved the field there); another name through its site.
  if (const Value store_name = constants[ReadU16At(p + 1)]; store_name != name || (o->flags & HEAP_FROZEN)) {
    if (CachedFieldCell(o, store_name, p) != cell) return nullptr;
  }
  HeapObject* c = AsObject(u);
  if (c->ref_count == 1 && !(c->flags & (HEAP_FROZEN | HEAP_STATIC))) {
    SetFloatOf(c, r);
  } else {
    // Another name shares the cell: the field gets a cell of its own.
    *cell = MakeFloat(r);
    ReleaseCellFast(c);
  }
  return p + 3;
}

// ---- Field arithmetic -------------------------------------------------------------
// The common cases of a field update `field op= operand` that need neither
// a call nor an allocation: small ints whose result stays a small int (the
// operators BinaryOp handles inline for them), and a float field the
// instance alone holds combined with a float or small int (updated in
// place). True when done; false leaves everything to the general path.
__attribute__((always_inline)) inline bool FieldArithFast(Value* field, uint32_t op, Value operand) {
  const Value current = *field;
  // Both tags 01 at once.
  if ((((current ^ 1) | (operand ^ 1)) & 3) == 0) {
    if (op == ARITH_ADD) {
      // On the tagged words: the sum of two small ints cannot leave 64 bits,
      // and it is a small int while it lies in [-2^62, 2^62).
      const Value sum = current + operand - 1;
      if ((sum + (uint64_t(1) << 62)) >> 63) return false;
      *field = sum;
      return true;
    }
    const int64_t x = SmallIntOf(current);
    const int64_t y = SmallIntOf(operand);
    int64_t r;
    switch (op) {
      case ARITH_ADD: r = x + y; break;
      case ARITH_SUB: r = x - y; break;
      case ARITH_MUL: r = static_cast<int64_t>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y)); break;
      case ARITH_DIV:
        if (y == 0) return false;
        r = x / y;
        break;
      case ARITH_MOD:
        if (y == 0) return false;
        r = x % y;
        break;
      case ARITH_AND: r = x & y; break;
      case ARITH_OR: r = x | y; break;
      case ARITH_XOR: r = x ^ y; break;
      default: return false;
    }
    if (!FitsSmallInt(r)) return false;
    *field = MakeInt(r);
    return true;
  }
  if (!IsHeapValue(current)) return false;
  HeapObject* c = AsObject(current);
  if (c->type != TYPE_FLOAT || c->ref_count != 1 || (c->flags & (HEAP_FROZEN | HEAP_STATIC))) return false;
  double y;
  if (IsSmallInt(operand)) {
    y = static_cast<double>(SmallIntOf(operand));
  } else if (IsHeapValue(operand) && AsObject(operand)->type == TYPE_FLOAT) {
    y = FloatOf(AsObject(operand));
  } else {
    return false;
  }
  const double x = FloatOf(c);
  switch (op) {
    case ARITH_ADD: SetFloatOf(c, x + y); return true;
    case ARITH_SUB: SetFloatOf(c, x - y); return true;
    case ARITH_MUL: SetFloatOf(c, x * y); return true;
    case ARITH_DIV:
      if (y == 0.0) return false;
      SetFloatOf(c, x / y);
      return true;
    default: return false;
  }
}

// The field of THIS_ARITH_SLOT's fast path: slot of self when self is an
// unfrozen instance that has it, else null (the general path decides).
inline Value* UnfrozenFieldSlot(Value self, uint32_t slot) {
  if (!IsHeapValue(self)) return nullptr;
  HeapObject* o = AsObject(self);
  if (o->type != TYPE_INSTANCE || (o->flags & HEAP_FROZEN) || slot >= InstanceFieldCount(o)) return nullptr;
  return reinterpret_cast<Value*>(&InstanceCells(o)[slot].aux);
}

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
