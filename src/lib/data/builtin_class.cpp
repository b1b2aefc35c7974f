// Built-in classes: filling a static class on first use, making instances,
// the receiver check every method starts with, the registry that VM
// shutdown empties, and the core's hooks for copying, comparing and
// finalising instances of these classes.
#include "lib/data/builtin_class.h"

#include <cstdlib>

#include "core/callable_values.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/layer_services.h"

namespace kestro {

namespace {

// Every class filled at least once, newest first.
BuiltinClass* g_builtin_classes = nullptr;

// Whether the class was filled for the heap now in use.
bool KnownToHeap(const BuiltinClass* cls) {
  return cls->cell.payload != 0 && cls->record.class_id != 0 &&
         ClassById(cls->record.class_id) == ObjectValue(&cls->cell);
}

// Frees the member and layout arrays of a record filled for another heap.
// Its values are static records and nil: none is released.
void EmptyRecord(BuiltinClass* cls) {
  ClassObject* c = &cls->record;
  std::free(c->members);
  std::free(c->layout);
  *c = ClassObject{};
  cls->cell.payload = 0;
}

void Register(BuiltinClass* cls) {
  for (BuiltinClass* k = g_builtin_classes; k; k = k->next) {
    if (k == cls) return;
  }
  cls->next = g_builtin_classes;
  g_builtin_classes = cls;
}

bool Fill(BuiltinClass* cls) {
  EmptyRecord(cls);
  Register(cls);
  cls->cell.payload = reinterpret_cast<uint64_t>(&cls->record);
  const Value class_value = ObjectValue(&cls->cell);
  cls->record.class_id = RegisterClassId(class_value);
  if (cls->record.class_id == 0) {
    EmptyRecord(cls);
    return false;
  }
  for (uint32_t i = 0; i < cls->method_count; i++) {
    const BuiltinMethod& m = cls->methods[i];
    Value record = MakeBuiltin(m.implementation, m.required, m.optional);
    AsObject(record)->flags |= HEAP_STATIC;
    AsObject(record)->ref_count = 0xFFFFFFFFu;
    MemberSet(class_value, HashName(m.name), record);
  }
  for (uint32_t i = 0; i < cls->field_count; i++) ClassDeclareField(class_value, HashName(cls->fields[i]));
  ClassFinalizeLayout(class_value);
  if (HasPendingError() || cls->record.field_count != cls->field_count) {
    // The record stays for EmptyRecord; the id no longer names the class.
    UnregisterClassId(cls->record.class_id);
    cls->record.class_id = 0;
    return false;
  }
  return true;
}

// The built-in class of an instance's class value, or null.
BuiltinClass* ClassOfValue(Value class_value) {
  if (!IsHeapValue(class_value) || !(AsObject(class_value)->flags & HEAP_STATIC)) return nullptr;
  for (BuiltinClass* k = g_builtin_classes; k; k = k->next) {
    if (ObjectValue(&k->cell) == class_value) return k;
  }
  return nullptr;
}

BuiltinClass* ClassOfInstance(const HeapObject* instance) {
  return ClassOfValue(ClassById(InstanceClassId(instance)));
}

}  // namespace

Value BuiltinClassValue(BuiltinClass* cls) {
  if (!g_heap) return 0;
  if (!KnownToHeap(cls) && !Fill(cls)) return 0;
  return ObjectValue(&cls->cell);
}

Value NewBuiltinInstance(BuiltinClass* cls) {
  const Value class_value = BuiltinClassValue(cls);
  if (!class_value) {
    if (!HasPendingError()) RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  Value instance = NewInstance(class_value);
  if (!IsBuiltinInstance(cls, instance)) {
    // No room for the fields: the error is pending from the allocator.
    ReleaseValue(instance);
    if (!HasPendingError()) RaiseError(ERR_OUT_OF_MEMORY);
    return NilValue();
  }
  return instance;
}

bool IsBuiltinInstance(const BuiltinClass* cls, Value v) {
  if (!IsInstance(v)) return false;
  const HeapObject* o = AsObject(v);
  return cls->record.class_id != 0 && InstanceClassId(o) == cls->record.class_id && InstanceCells(o) &&
         InstanceFieldCount(o) == cls->field_count && ClassById(cls->record.class_id) == ObjectValue(&cls->cell);
}

HeapObject* BuiltinReceiver(const BuiltinClass* cls, const Value* args, int32_t argc) {
  if (argc >= 1 && IsBuiltinInstance(cls, args[0])) return AsObject(args[0]);
  RaiseError(ERR_RUNTIME);
  return nullptr;
}

void SetBuiltinField(HeapObject* instance, uint32_t i, Value value) {
  Value* slot = reinterpret_cast<Value*>(&InstanceCells(instance)[i].aux);
  const Value old = *slot;
  if (old == value) {
    ReleaseValue(value);  // the duplicate reference
    return;
  }
  *slot = value;
  ReleaseValue(old);
}

void ResetBuiltinClasses() {
  for (BuiltinClass* k = g_builtin_classes; k; k = k->next) EmptyRecord(k);
}

// ---- Hooks the core calls (core/layer_services.h) ------------------------------

void FinalizeBuiltinInstance(HeapObject* instance) {
  BuiltinClass* cls = ClassOfInstance(instance);
  if (cls && cls->finalize && InstanceCells(instance) && InstanceFieldCount(instance) == cls->field_count) {
    cls->finalize(instance);
  }
}

Value CloneBuiltinInstance(Value instance) {
  BuiltinClass* cls = ClassOfInstance(AsObject(instance));
  if (!cls || !cls->clone || !IsBuiltinInstance(cls, instance)) return 0;
  return cls->clone(instance);
}

int BuiltinInstancesEqual(HeapObject* a, HeapObject* b) {
  BuiltinClass* cls = ClassOfInstance(a);
  if (!cls || !cls->equal) return -1;
  if (!IsBuiltinInstance(cls, ObjectValue(a)) || !IsBuiltinInstance(cls, ObjectValue(b))) return -1;
  return cls->equal(a, b);
}

}  // namespace kestro
