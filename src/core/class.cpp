// Classes and instances: declared members, layout building with
// inheritance and override rules, lazy superclass binding, instance
// creation with cloned field defaults, member get and set across every
// object-like kind, destructors, and the finalisation of both kinds.
#include "core/class.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/clone.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/heap.h"
#include "core/layer_services.h"
#include "core/log.h"
#include "core/namespace.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/static_keys.h"

namespace kestro {

namespace {

inline bool IsMethodValue(Value v) {
  if (!IsHeapValue(v)) return false;
  uint32_t t = AsObject(v)->type;
  return t == TYPE_FUNCTION || t == TYPE_BUILTIN || t == TYPE_FFI_FUNCTION;
}

ClassMember* FindIn(ClassMember* entries, uint32_t count, uint64_t hash) {
  for (uint32_t i = 0; i < count; i++) {
    if (entries[i].name_hash == hash) return &entries[i];
  }
  return nullptr;
}

void DropLayout(ClassObject* c) {
  if (c->layout || c->layout_ready) MoveLayoutEpoch();  // cached field positions may no longer hold
  std::free(c->layout);
  c->layout = nullptr;
  c->layout_count = 0;
  c->constructor = 0;
  c->field_count = 0;
  c->layout_ready = 0;
}

// Whether `ancestor` is on the bound parent chain of c.
bool InheritsFrom(const ClassObject* c, Value ancestor) {
  for (Value p = c->parent; IsClass(p); p = ClassOf(p)->parent) {
    if (p == ancestor) return true;
  }
  return false;
}

// Throws away the layout of the class and of every class that inherits
// from it: their entries copy the class's members and would otherwise keep
// serving values the class no longer holds. A class with no layout has no
// subclass with one (building a layout builds the parent's first), so only
// a class that had one needs the walk over the class table.
void InvalidateLayouts(Value class_value) {
  ClassObject* c = ClassOf(class_value);
  const bool had_layout = c->layout_ready || c->layout;
  DropLayout(c);
  if (!had_layout) return;
  const HeapState* h = g_heap;
  for (uint32_t id = 1; id < h->class_count; id++) {
    Value v = h->class_table[id];
    if (v == class_value || !IsClass(v)) continue;
    ClassObject* d = ClassOf(v);
    if ((d->layout_ready || d->layout) && InheritsFrom(d, class_value)) DropLayout(d);
  }
}

// The parent of a class, bound first when it is not yet.
Value ParentOf(Value class_value) {
  ClassObject* c = ClassOf(class_value);
  if (!c->parent && c->parent_hash) ClassBindSuperclass(class_value);
  return c->parent;
}

void RaiseNotObjectLike(Value v) {
  char message[128];
  std::snprintf(message, sizeof message, "Expected object/class/instance/exception but got %s", ValueTypeName(v));
  RaiseException(ERR_NULL_PTR, message);
}

// The class of an instance cell, or the zero word when it is gone.
inline Value ClassOfInstance(const HeapObject* o) {
  Value c = ClassById(InstanceClassId(o));
  return IsClass(c) ? c : 0;
}

// Stores into a plain object's map under the hash, taking over key and
// value. A replaced entry keeps its key when no key is given. A value the
// map refuses (the entry limit, no memory to grow) is released.
void ObjectStore(PropertyMap* map, Value key, uint64_t hash, Value value) {
  if (!map) {
    ReleaseValue(value);
    ReleaseValue(key);
    return;
  }
  if (MapEntry* e = MapFindEntry(map, hash)) {
    Value old_value = e->value;
    e->value = value;
    if (key) {
      Value old_key = e->key;
      e->key = key;
      ReleaseValue(old_key);
    }
    ReleaseValue(old_value);
    return;
  }
  const uint32_t before = map->live_count;
  MapSet(map, key, hash, value, 1);
  if (map->live_count == before) {
    ReleaseValue(value);
    ReleaseValue(key);
  }
}

inline uint8_t KindForClassValue(Value value) { return IsMethodValue(value) ? MEMBER_METHOD : MEMBER_CONSTANT; }

// The callable a class itself declares as its destructor, or the zero word.
Value DeclaredDestructor(const ClassObject* c) {
  for (uint32_t i = 0; i < c->member_count; i++) {
    if (c->members[i].name_hash != DESTRUCTOR_HASH) continue;
    Value v = c->members[i].value;
    if (IsMethodValue(v) || IsHeapOfType(v, TYPE_BOUND_METHOD)) return v;
    return 0;
  }
  return 0;
}

}  // namespace

// ---- Classes ---------------------------------------------------------------

Value NewClass() {
  ClassObject* c = static_cast<ClassObject*>(AllocZeroed(sizeof(ClassObject)));
  if (!c) return NilValue();
  HeapObject* o = AllocObject();
  o->type = TYPE_CLASS;
  o->length = 0;
  o->aux = 0;
  o->payload = reinterpret_cast<uint64_t>(c);
  c->class_id = RegisterClassId(ObjectValue(o));
  return ObjectValue(o);
}

ClassMember* ClassMemberSet(Value class_value, uint64_t hash, uint8_t kind, Value value, Value key) {
  if (!IsClass(class_value)) {
    ReleaseValue(value);
    ReleaseValue(key);
    return nullptr;
  }
  ClassObject* c = ClassOf(class_value);
  if (ClassMember* m = FindIn(c->members, c->member_count, hash)) {
    const uint32_t index = static_cast<uint32_t>(m - c->members);
    Value old_value = m->value;
    Value old_key = m->key;
    m->value = value;
    m->key = key;
    m->kind = kind;
    // The layouts go before the old references: releasing them may run code.
    InvalidateLayouts(class_value);
    ReleaseValue(old_value);  // when it is the same value, this drops the duplicate
    ReleaseValue(old_key);
    return &c->members[index];
  }
  if (c->member_count == UINT16_MAX) {
    ReleaseValue(value);
    ReleaseValue(key);
    RaiseError(ERR_SIZE_LIMIT);
    return nullptr;
  }
  ClassMember* members = c->members;
  if (!ResizeAccounted(&members, (uint64_t(c->member_count) + 1) * sizeof(ClassMember))) {
    ReleaseValue(value);
    ReleaseValue(key);
    return nullptr;
  }
  c->members = members;
  const uint32_t index = c->member_count++;
  members[index] = ClassMember{hash, value, key, 0, kind};
  InvalidateLayouts(class_value);
  return &c->members[index];
}

void ClassDeclareField(Value class_value, uint64_t hash) {
  ClassMemberSet(class_value, hash, MEMBER_FIELD, NilValue(), 0);
}

ClassMember* ClassDeclaredMemberFind(Value class_value, uint64_t hash) {
  if (!IsClass(class_value)) return nullptr;
  ClassObject* c = ClassOf(class_value);
  return FindIn(c->members, c->member_count, hash);
}

void ClassBindSuperclassSlow(Value class_value) {
  if (!IsClass(class_value)) return;
  ClassObject* c = ClassOf(class_value);
  if (c->parent || !c->parent_hash) return;
  Value found = LookupVariable(g_current_namespace, c->parent_hash);
  // A class never becomes its own ancestor.
  if (!IsClass(found) || found == class_value || InheritsFrom(ClassOf(found), class_value)) return;
  RetainValue(found);
  c->parent = found;
  // A layout built before the parent was known lacks the inherited entries.
  if (c->layout_ready || c->layout) InvalidateLayouts(class_value);
  MarkOverriddenMethods(class_value);
}

void MarkOverriddenMethods(Value class_value) {
  if (!IsClass(class_value)) return;
  ClassObject* c = ClassOf(class_value);
  for (uint32_t i = 0; i < c->member_count; i++) {
    if (c->members[i].kind != MEMBER_METHOD) continue;
    const uint64_t hash = c->members[i].name_hash;
    for (Value a = ParentOf(class_value); IsClass(a); a = ParentOf(a)) {
      ClassObject* ac = ClassOf(a);
      ClassMember* m = FindIn(ac->members, ac->member_count, hash);
      if (m && m->kind == MEMBER_METHOD && IsFunction(m->value)) FunctionOf(m->value)->flags |= FN_OVERRIDDEN;
    }
  }
}

void ClassBuildLayout(Value class_value) {
  if (!IsClass(class_value)) return;
  ClassObject* c = ClassOf(class_value);
  if (c->layout_ready) return;
  if (!c->parent && c->parent_hash) ClassBindSuperclass(class_value);
  DropLayout(c);
  const ClassObject* p = nullptr;
  if (IsClass(c->parent)) {
    ClassFinalizeLayout(c->parent);
    p = ClassOf(c->parent);
  }
  const uint32_t inherited = p ? p->layout_count : 0;
  uint32_t capacity = inherited + c->member_count;
  if (capacity > UINT16_MAX) capacity = UINT16_MAX;
  ClassMember* layout = nullptr;
  if (capacity) {
    layout = static_cast<ClassMember*>(AllocArray(sizeof(ClassMember), capacity));
    if (!layout) return;  // error pending; the layout stays unbuilt
  }
  uint32_t count = 0;
  uint32_t fields = 0;
  bool refused = false;
  if (p && inherited) {
    std::memcpy(layout, p->layout, inherited * sizeof(ClassMember));
    count = inherited;
    fields = p->field_count;
  }
  for (uint32_t i = 0; i < c->member_count; i++) {
    const ClassMember& m = c->members[i];
    if (ClassMember* e = FindIn(layout, count, m.name_hash)) {
      if (e->kind != m.kind) {
        LogError("Class member override changes kind (field/method/const mismatch).\n");
        RaiseError(ERR_RUNTIME);
        continue;
      }
      // An overriding field keeps the inherited slot; only the default changes.
      e->value = m.value;
      e->key = m.key;
      continue;
    }
    if (count >= capacity) continue;
    ClassMember entry = m;
    if (m.kind == MEMBER_FIELD) {
      if (fields >= MAX_CLASS_FIELDS) {
        // One refusal per layout, however many fields are left out.
        if (!refused) {
          LogError("Class exceeds the maximum of 255 fields.\n");
          RaiseError(ERR_RUNTIME);
        }
        refused = true;
        continue;
      }
      entry.slot = static_cast<uint16_t>(fields++);
    } else {
      entry.slot = 0;
    }
    layout[count++] = entry;
  }
  c->layout = layout;
  c->layout_count = static_cast<uint16_t>(count);
  c->field_count = static_cast<uint16_t>(fields);
  c->constructor = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (layout[i].name_hash == CONSTRUCTOR_HASH && layout[i].kind == MEMBER_METHOD) {
      c->constructor = layout[i].value;
      break;
    }
  }
  c->nil_defaults = 1;
  for (uint32_t i = 0; i < count; i++) {
    if (layout[i].kind == MEMBER_FIELD && layout[i].value && !IsNil(layout[i].value)) {
      c->nil_defaults = 0;
      break;
    }
  }
  c->chain_destructor = 0;
  for (Value k = class_value; IsClass(k); k = ClassOf(k)->parent) {
    if (DeclaredDestructor(ClassOf(k))) {
      c->chain_destructor = 1;
      break;
    }
  }
  c->layout_ready = 1;
}

ClassMember* ClassMemberFind(Value class_value, uint64_t hash) {
  if (!IsClass(class_value)) return nullptr;
  ClassFinalizeLayout(class_value);
  ClassObject* c = ClassOf(class_value);
  return FindIn(c->layout, c->layout_count, hash);
}

ClassMember* ClassLayoutEntryAt(Value class_value, int32_t i) {
  if (!IsClass(class_value)) return nullptr;
  ClassFinalizeLayout(class_value);
  ClassObject* c = ClassOf(class_value);
  if (i < 0 || static_cast<uint32_t>(i) >= c->layout_count) return nullptr;
  return &c->layout[i];
}

int32_t ClassFieldCount(Value v) {
  Value class_value = 0;
  if (IsClass(v)) {
    class_value = v;
  } else if (IsInstance(v)) {
    class_value = ClassOfInstance(AsObject(v));
    if (!class_value) return 0;
  } else {
    return -1;
  }
  ClassFinalizeLayout(class_value);
  return ClassOf(class_value)->field_count;
}

int FieldInfoAt(Value v, int32_t i, Value* name, Value* value) {
  Value class_value = 0;
  if (IsClass(v)) {
    class_value = v;
  } else if (IsInstance(v)) {
    class_value = ClassOfInstance(AsObject(v));
  }
  if (!class_value || i < 0) return 0;
  ClassFinalizeLayout(class_value);
  const ClassObject* c = ClassOf(class_value);
  if (static_cast<uint32_t>(i) >= c->field_count) return 0;
  for (uint32_t k = 0; k < c->layout_count; k++) {
    const ClassMember& e = c->layout[k];
    if (e.kind != MEMBER_FIELD || e.slot != static_cast<uint32_t>(i)) continue;
    if (name) *name = IsString(e.key) ? e.key : NilValue();
    if (value) *value = (v == class_value) ? e.value : InstanceFieldGetByIndex(v, i);
    return 1;
  }
  return 0;
}

// ---- Instances -------------------------------------------------------------

Value NewInstance(Value class_value) {
  if (!IsClass(class_value)) return NilValue();
  ClassFinalizeLayout(class_value);
  ClassObject* c = ClassOf(class_value);
  if (c->class_id == 0) c->class_id = RegisterClassId(class_value);
  if (c->nil_defaults && c->class_id) return NewNilFieldsInstance(class_value);
  const uint32_t n = c->field_count;
  HeapObject* o = AllocObject();
  o->type = TYPE_INSTANCE;
  o->length = 0;
  o->aux = c->class_id | (uint64_t(n) << 32);
  o->payload = 0;
  RetainValue(class_value);
  HeapObject* cells = n ? AllocCellRun(n) : nullptr;
  if (!cells) {
    o->aux = c->class_id;  // no storage: no fields
    return ObjectValue(o);
  }
  for (uint32_t i = 0; i < n; i++) {
    cells[i].aux = NilValue();
    cells[i].payload = 0;  // the spare word classes of the data library keep state in
  }
  o->payload = reinterpret_cast<uint64_t>(cells);
  if (c->nil_defaults) return ObjectValue(o);
  // Every instance gets its own copy of each default (an array default is
  // never shared).
  for (uint32_t k = 0; k < c->layout_count; k++) {
    const ClassMember e = c->layout[k];
    if (e.kind != MEMBER_FIELD || e.slot >= n) continue;
    // Nil and immediates need no copy; the slot already holds nil.
    if (!IsHeapValue(e.value) || IsNil(e.value)) {
      if (e.value && !IsNil(e.value)) cells[e.slot].aux = e.value;
      continue;
    }
    Value copy = CloneValue(e.value);
    Value old = cells[e.slot].aux;
    cells[e.slot].aux = copy;
    ReleaseValue(old);
  }
  return ObjectValue(o);
}

Value InstanceFieldGetByIndex(Value instance, int32_t i) {
  if (!IsInstance(instance)) return NilValue();
  const HeapObject* o = AsObject(instance);
  HeapObject* cells = InstanceCells(o);
  if (!cells || i < 0 || static_cast<uint32_t>(i) >= InstanceFieldCount(o)) return NilValue();
  Value v = cells[i].aux;
  return v ? v : NilValue();
}

void InstanceFieldSetByIndex(Value instance, int32_t i, Value value) {
  if (!IsInstance(instance)) {
    ReleaseValue(value);
    return;
  }
  const HeapObject* o = AsObject(instance);
  HeapObject* cells = InstanceCells(o);
  if (!cells || i < 0 || static_cast<uint32_t>(i) >= InstanceFieldCount(o)) {
    ReleaseValue(value);
    return;
  }
  Value old = cells[i].aux;
  cells[i].aux = value;
  ReleaseValue(old);
}

void InstanceFieldSetByName(Value instance, uint64_t hash, Value value) {
  if (!IsInstance(instance)) {
    ReleaseValue(value);
    return;
  }
  const HeapObject* o = AsObject(instance);
  Value class_value = ClassOfInstance(o);
  const ClassMember* e = class_value ? ClassMemberFind(class_value, hash) : nullptr;
  if (!e || e->kind != MEMBER_FIELD) {
    ReleaseValue(value);
    RaiseError(ERR_FIELD_UNDECLARED);
    return;
  }
  HeapObject* cells = InstanceCells(o);
  if (!cells || e->slot >= InstanceFieldCount(o)) {
    // The class gained this field after the instance was made.
    ReleaseValue(value);
    return;
  }
  Value old = cells[e->slot].aux;
  cells[e->slot].aux = value;
  ReleaseValue(old);
}

// ---- Members of any object-like value --------------------------------------

Value MemberGet(Value target, uint64_t hash) {
  if (target == 0) return 0;
  if (IsHeapValue(target)) {
    const HeapObject* o = AsObject(target);
    switch (o->type) {
      case TYPE_INSTANCE: {
        Value class_value = ClassOfInstance(o);
        const ClassMember* e = class_value ? ClassMemberFind(class_value, hash) : nullptr;
        if (!e) return 0;
        if (e->kind != MEMBER_FIELD) return e->value;
        HeapObject* cells = InstanceCells(o);
        if (!cells || e->slot >= InstanceFieldCount(o)) return NilValue();
        Value v = cells[e->slot].aux;
        return v ? v : NilValue();
      }
      case TYPE_CLASS: {
        const ClassMember* e = ClassMemberFind(target, hash);
        return e ? e->value : 0;
      }
      case TYPE_OBJECT:
      case TYPE_EXCEPTION:
        return MapGet(reinterpret_cast<const PropertyMap*>(o->payload), hash);
      default:
        break;
    }
  }
  RaiseNotObjectLike(target);
  return 0;
}

Value MemberGetByValueKey(Value target, Value key) { return MemberGet(target, ValueKey(key)); }

void MemberSet(Value target, uint64_t hash, Value value) {
  if (target == 0) {
    ReleaseValue(value);
    return;
  }
  if (IsHeapValue(target)) {
    HeapObject* o = AsObject(target);
    switch (o->type) {
      case TYPE_INSTANCE:
        InstanceFieldSetByName(target, hash, value);
        return;
      case TYPE_CLASS:
        ClassMemberSet(target, hash, KindForClassValue(value), value, FindStaticKey(hash));
        return;
      case TYPE_OBJECT:
      case TYPE_EXCEPTION:
        ObjectStore(reinterpret_cast<PropertyMap*>(o->payload), FindStaticKey(hash), hash, value);
        return;
      default:
        break;
    }
  }
  RaiseNotObjectLike(target);
  ReleaseValue(value);
}

void MemberSetByValueKey(Value target, Value key, Value value) {
  if (target == 0) {
    ReleaseValue(value);
    ReleaseValue(key);
    return;
  }
  if (IsHeapValue(target)) {
    HeapObject* o = AsObject(target);
    switch (o->type) {
      case TYPE_INSTANCE: {
        const uint64_t hash = ValueKey(key);
        ReleaseValue(key);
        InstanceFieldSetByName(target, hash, value);
        return;
      }
      case TYPE_CLASS:
        ClassMemberSet(target, ValueKey(key), KindForClassValue(value), value, key);
        return;
      case TYPE_OBJECT:
      case TYPE_EXCEPTION:
        ObjectStore(reinterpret_cast<PropertyMap*>(o->payload), key, ValueKey(key), value);
        return;
      default:
        break;
    }
  }
  RaiseNotObjectLike(target);
  ReleaseValue(value);
  ReleaseValue(key);
}

// ---- Release path ----------------------------------------------------------

void CallDestructor(HeapObject* instance) {
  const uint64_t state = instance->aux & (INSTANCE_DESTRUCTING | INSTANCE_DESTRUCTED);
  if (state & INSTANCE_DESTRUCTING) {
    // A destructor of this instance gave up a reference it did not own;
    // the hold taken below absorbs it, and the instance stays whole until
    // its destructors return.
    instance->ref_count = 1;
    return;
  }
  if (state) return;  // destructed once already; it is finalised now
  const Value class_value = ClassOfInstance(instance);
  if (!class_value) return;
  bool any = false;
  if (IsClass(class_value) && ClassOf(class_value)->layout_ready) {
    any = ClassOf(class_value)->chain_destructor != 0;
  } else {
    for (Value k = class_value; IsClass(k) && !any; k = ClassOf(k)->parent) any = DeclaredDestructor(ClassOf(k)) != 0;
  }
  if (!any) return;

  instance->aux |= INSTANCE_DESTRUCTING;
  instance->ref_count = 1;  // held for the duration

  // The running fiber's pending exception and leave request wait while the
  // destructors run.
  Fiber* fiber = g_current_fiber;
  const uint8_t aside_mask = EXCEPTION_PENDING | LEAVE;
  uint8_t saved_flags = 0;
  Value saved_exception = 0;
  if (fiber && (fiber->flags & aside_mask)) {
    saved_flags = fiber->flags & aside_mask;
    saved_exception = fiber->pending_exception;
    fiber->pending_exception = 0;
    fiber->flags &= static_cast<uint8_t>(~aside_mask);
  }

  if (fiber) fiber->destructor_depth++;
  const Value self = ObjectValue(instance);
  for (Value k = class_value; IsClass(k); k = ClassOf(k)->parent) {
    Value destructor = DeclaredDestructor(ClassOf(k));
    if (!destructor) continue;
    Value bound = MakeBoundMethod(self, destructor);
    if (!IsHeapOfType(bound, TYPE_BOUND_METHOD)) continue;
    Value result = CallValueCatching(bound, nullptr, 0, "Destructor");
    ReleaseValue(result);
    ReleaseValue(bound);
  }
  if (fiber) fiber->destructor_depth--;

  if (saved_flags) {
    ReleaseValue(fiber->pending_exception);
    fiber->pending_exception = saved_exception;
    fiber->flags = static_cast<uint8_t>((fiber->flags & ~EXCEPTION_PENDING) | saved_flags);
  }

  instance->aux = (instance->aux & ~INSTANCE_DESTRUCTING) | INSTANCE_DESTRUCTED;
  if (instance->ref_count > 1) {
    // A destructor stored the instance somewhere: it lives on with those
    // references, and the next release to 0 finalises it.
    instance->ref_count--;
    return;
  }
  instance->ref_count = 0;
}

// ---- Finalisation ----------------------------------------------------------

void FinalizeClass(HeapObject* o) {
  ClassObject* c = reinterpret_cast<ClassObject*>(o->payload);
  o->payload = 0;
  if (!c) return;
  // Out of the class table first, so that nothing walking the table meets
  // a class half taken apart.
  if (c->class_id) UnregisterClassId(c->class_id);
  c->class_id = 0;
  ClassMember* members = c->members;
  const uint32_t count = c->member_count;
  c->members = nullptr;
  c->member_count = 0;
  DropLayout(c);
  for (uint32_t i = 0; i < count; i++) {
    ReleaseValue(members[i].value);
    ReleaseValue(members[i].key);
  }
  std::free(members);
  Value parent = c->parent;
  Value name = c->name;
  std::free(c);
  ReleaseValue(parent);
  ReleaseValue(name);
}

void FinalizeInstance(HeapObject* o) {
  const Value class_value = ClassById(InstanceClassId(o));
  if (IsHeapValue(class_value) && (AsObject(class_value)->flags & HEAP_STATIC)) FinalizeBuiltinInstance(o);
  HeapObject* cells = InstanceCells(o);
  const uint32_t n = InstanceFieldCount(o);
  o->payload = 0;
  o->aux = 0;
  if (cells && n) {
    for (uint32_t i = 0; i < n; i++) {
      Value v = cells[i].aux;
      cells[i].aux = 0;
      ReleaseValue(v);
    }
    GiveCellRun(cells, n);
  }
  ReleaseValue(class_value);
}

}  // namespace kestro
