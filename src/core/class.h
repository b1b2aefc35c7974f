// Classes and instances.
//
// A class value (TYPE_CLASS) points at a ClassObject: the members the class
// declares, in declaration order, and a flattened layout built on first
// need: the inherited entries first (a copy of the parent's layout), then
// the class's new entries, fields numbered by slot. Declared members own
// one reference on their value and key; layout entries are plain copies
// and own nothing, so every change of a declared member throws away the
// layout of the class and of every class that inherits from it.
//
// An instance (TYPE_INSTANCE) keeps its class id in the low half of `aux`,
// its field count (fixed at creation) in the byte above it, and its fields
// in a CellRun in `payload`: field i is the `aux` word of cell i (one
// reference each). The instance holds one reference on its class, which is
// found through the heap's class table by id.
//
// Member get and set work on plain objects, exceptions, classes and
// instances alike. Every setter takes over the references it is handed,
// also when it cannot store them (they are released then). VM thread only.
#pragma once

#include <cstdint>

#include "core/heap.h"
#include "core/value.h"

namespace kestro {

inline constexpr uint32_t MAX_CLASS_FIELDS = 255;

enum MemberKind : uint8_t {
  MEMBER_FIELD = 0,
  MEMBER_METHOD = 1,
  MEMBER_CONSTANT = 2,
};

// Name hashes of the well-known members "Constructor" and "Destructor".
inline constexpr uint64_t CONSTRUCTOR_HASH = 0x9A9C0E93AC390B36ull;
inline constexpr uint64_t DESTRUCTOR_HASH = 0xB162A24A23751617ull;

struct ClassMember {
  uint64_t name_hash;
  Value value;   // method function, constant value or field default
  Value key;     // the member's name as a string, or null
  uint16_t slot; // field index (fields only)
  uint8_t kind;  // MemberKind
};
static_assert(sizeof(ClassMember) == 32);

struct ClassObject {
  Value name;            // string, one reference
  uint64_t parent_hash;  // name hash of the superclass; 0 for none
  Value parent;          // bound superclass (one reference); null until bound
  ClassMember* members;  // declared members
  uint16_t member_count;
  ClassMember* layout;   // finalised layout; entries own nothing
  uint16_t layout_count;
  uint8_t layout_ready;
  uint8_t chain_destructor;  // with a ready layout: some class of the chain declares a destructor
  uint8_t nil_defaults;      // with a ready layout: every field defaults to nil (instances need no copies)
  Value constructor;     // the layout's "Constructor" method (borrowed), or null
  uint16_t field_count;  // fields in the layout, at most MAX_CLASS_FIELDS
  uint32_t class_id;     // index in the heap's class table; 0 when none
};

// ---- Record access ---------------------------------------------------------
inline ClassObject* ClassOf(Value class_value) {
  return reinterpret_cast<ClassObject*>(AsObject(class_value)->payload);
}
inline uint32_t InstanceClassId(const HeapObject* o) { return static_cast<uint32_t>(o->aux); }
inline uint32_t InstanceFieldCount(const HeapObject* o) { return static_cast<uint32_t>(o->aux >> 32) & 0xFF; }
inline HeapObject* InstanceCells(const HeapObject* o) { return reinterpret_cast<HeapObject*>(o->payload); }

// Destructor bookkeeping in the instance's `aux` word, above the field
// count: set while the destructors run, and once they have run.
inline constexpr uint64_t INSTANCE_DESTRUCTING = uint64_t(1) << 40;
inline constexpr uint64_t INSTANCE_DESTRUCTED = uint64_t(1) << 41;

// ---- Classes ---------------------------------------------------------------
// A new empty class with a fresh class id; nil (error pending) when its
// record cannot be allocated.
Value NewClass();
// Adds or replaces a declared member and invalidates the layouts built on
// it. Takes over the references to value and key (a value or key equal to
// the stored one drops the duplicate reference). Null, with value and key
// released, for a non-class or when the member array cannot grow.
ClassMember* ClassMemberSet(Value class_value, uint64_t hash, uint8_t kind, Value value, Value key);
// A field with default nil and no key.
void ClassDeclareField(Value class_value, uint64_t hash);
// The declared member of that hash, or null.
ClassMember* ClassDeclaredMemberFind(Value class_value, uint64_t hash);
// Builds the layout unless it is ready; the ready test is inline.
void ClassBuildLayout(Value class_value);
inline void ClassFinalizeLayout(Value class_value) {
  if (IsClass(class_value) && ClassOf(class_value)->layout_ready) return;
  ClassBuildLayout(class_value);
}
// Binds the parent by parent_hash in the current namespace when unbound.
// A class that has its parent or names none is left at once, inline.
void ClassBindSuperclassSlow(Value class_value);
inline void ClassBindSuperclass(Value class_value) {
  if (IsClass(class_value)) {
    const ClassObject* c = ClassOf(class_value);
    if (c->parent || !c->parent_hash) return;
  }
  ClassBindSuperclassSlow(class_value);
}
// The class has its layout and its parent (or names none): an instance can
// be made without binding or building anything first.
inline bool ClassReadyToInstantiate(Value class_value) {
  const ClassObject* c = ClassOf(class_value);
  return c->layout_ready && (c->parent || !c->parent_hash);
}
// Sets FN_OVERRIDDEN on every ancestor's script-function method that one
// of the class's declared methods overrides.
void MarkOverriddenMethods(Value class_value);
// The layout entry of that hash (layout finalised first), or null.
ClassMember* ClassMemberFind(Value class_value, uint64_t hash);
// Layout entry i (layout finalised first), or null when out of range.
ClassMember* ClassLayoutEntryAt(Value class_value, int32_t i);
// Fields of a class, or of an instance's class (0 when that class is
// gone); -1 for anything else.
int32_t ClassFieldCount(Value v);
// The field with slot i of a class (its default) or an instance (its
// current value; nil beyond the instance's fields). The name is its key
// when that is a string, else nil; both outputs are borrowed. 1 when
// found, 0 otherwise.
int FieldInfoAt(Value v, int32_t i, Value* name, Value* value);

// ---- Instances -------------------------------------------------------------
// A new instance of the class with every field a clone of its default; no
// constructor runs. Nil for a non-class.
Value NewInstance(Value class_value);
// Field i, borrowed; nil when not an instance, out of range or unset.
Value InstanceFieldGetByIndex(Value instance, int32_t i);
// Stores field i (taking over the reference) and releases the old value;
// out of range or not an instance: the value is released.
void InstanceFieldSetByIndex(Value instance, int32_t i, Value value);
// Stores the named field. An undeclared field, or a method or constant of
// that name, raises FieldUndeclared (24); a field the instance is too old
// to have stores nothing. The value is released whenever it is not stored.
void InstanceFieldSetByName(Value instance, uint64_t hash, Value value);

// ---- Members of any object-like value --------------------------------------
// Borrowed member, or the zero word when absent. A target that is not an
// object, exception, class or instance raises NullPtr (0).
Value MemberGet(Value target, uint64_t hash);
Value MemberGetByValueKey(Value target, Value key);
// Stores a member, taking over the value's reference.
void MemberSet(Value target, uint64_t hash, Value value);
// As MemberSet under ValueKey(key), taking over both references.
void MemberSetByValueKey(Value target, Value key, Value value);

// NewInstance of a class with a ready layout, a class id and nil defaults
// for every field (the common shape): the cells are taken and set to nil
// with no walk of the layout. Inline for NEW, which hands over its own
// reference of the class (class_ref_given) instead of retaining it here
// and releasing its own after.
[[gnu::always_inline]] inline Value NewNilFieldsInstanceWith(Value class_value, bool class_ref_given) {
  const ClassObject* c = ClassOf(class_value);
  const uint32_t n = c->field_count;
  HeapObject* o = AllocObjectInline();
  o->type = TYPE_INSTANCE;
  o->length = 0;
  o->payload = 0;
  if (!class_ref_given) RetainValue(class_value);
  // The spare word of each cell, which data-library classes use, starts 0.
  HeapObject* cells = n ? TakeCellRun<true>(n, NilValue()) : nullptr;
  if (!cells) {
    o->aux = c->class_id;  // no storage: no fields
    return ObjectValue(o);
  }
  o->aux = c->class_id | (uint64_t(n) << 32);
  o->payload = reinterpret_cast<uint64_t>(cells);
  return ObjectValue(o);
}
inline Value NewNilFieldsInstance(Value class_value) { return NewNilFieldsInstanceWith(class_value, false); }

// ---- Release path ----------------------------------------------------------
// Runs the destructors of the instance's class chain, most derived first,
// when the instance's count has just reached 0. The count is 0 afterwards,
// unless a destructor kept the instance (stored it somewhere): then the
// instance stays alive with those references and its destructors never
// run again.
void CallDestructor(HeapObject* instance);
// False when CallDestructor would do nothing for the instance: no
// destructor is running or has run, and its class is gone or has a ready
// layout whose chain declares none. Inline for the release path.
[[gnu::always_inline]] inline bool InstanceMayDestruct(const HeapObject* instance) {
  if (instance->aux & (INSTANCE_DESTRUCTING | INSTANCE_DESTRUCTED)) return true;
  const Value class_value = ClassById(InstanceClassId(instance));
  if (!class_value) return false;
  if (!IsClass(class_value)) return true;
  const ClassObject* c = ClassOf(class_value);
  return !c->layout_ready || c->chain_destructor;
}

// ---- Finalisation (DestroyValue) -------------------------------------------
void FinalizeClass(HeapObject* o);
void FinalizeInstance(HeapObject* o);

}  // namespace kestro
