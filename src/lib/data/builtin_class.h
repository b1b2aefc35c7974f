// Built-in classes of the data library (the Collections kinds, the Random
// generator): one process-wide static class cell without name or parent per
// kind, whose methods are built-in records taking the instance as argument
// 0 and whose state lives in hidden fields.
//
// A class is filled on first use in the heap that uses it: each method is
// made with MakeBuiltin, marked static and stored under the NameHash of its
// name, then the fields are declared (default nil). A class filled for
// another heap (a VM shut down, a test's heap thrown away) is emptied and
// filled again; ResetBuiltinClasses empties every class at VM shutdown.
//
// Besides its fields, an instance may keep private words: the spare payload
// word of each field cell (the field value itself is the cell's aux word),
// 0 in every new instance, however it was made. Scripts never see them; a class that keeps counted references there
// releases them in its `finalize` hook. A class may also copy and compare
// its instances itself (`clone`, `equal`): the core calls these hooks for
// instances of static classes through core/layer_services.h.
//
// VM thread only.
#pragma once

#include <cstdint>

#include "core/builtin_record.h"
#include "core/class.h"
#include "core/value.h"

namespace kestro {

struct BuiltinMethod {
  const char* name;
  BuiltinFn implementation;
  uint8_t required;  // not counting the receiver
  uint8_t optional;
};

struct BuiltinClass {
  HeapObject cell;  // the class value: static, TYPE_CLASS, payload -> record
  ClassObject record;
  const BuiltinMethod* methods;  // installed in this order
  uint32_t method_count;
  const char* const* fields;     // declared in this order: field i has slot i
  uint32_t field_count;
  // Optional hooks (null: the core's field-by-field behaviour).
  void (*finalize)(HeapObject* instance);        // before the fields are released
  Value (*clone)(Value instance);                // a working copy (new reference)
  int (*equal)(HeapObject* a, HeapObject* b);    // both of this class: 1 or 0
  BuiltinClass* next;                            // registry link, set on first use
};

// A class descriptor with the given method and field arrays, with or
// without hooks.
#define KESTRO_BUILTIN_CLASS_HOOKS(methods, fields, finalize, clone, equal)                        \
  BuiltinClass {                                                                                   \
    HeapObject{HEAP_STATIC, 0xFFFFFFFFu, TYPE_CLASS, 0, 0, 0}, ClassObject{}, methods,             \
        static_cast<uint32_t>(sizeof(methods) / sizeof(methods[0])), fields,                       \
        static_cast<uint32_t>(sizeof(fields) / sizeof(fields[0])), finalize, clone, equal, nullptr \
  }
#define KESTRO_BUILTIN_CLASS(methods, fields) KESTRO_BUILTIN_CLASS_HOOKS(methods, fields, nullptr, nullptr, nullptr)

// The class value, filled for the current heap first when needed; the zero
// word (error pending) when it cannot be filled.
Value BuiltinClassValue(BuiltinClass* cls);
// A new instance with every field nil and every private word 0; nil (error
// pending) when the class or the instance's fields cannot be made.
Value NewBuiltinInstance(BuiltinClass* cls);
// The receiver (argument 0) when it is an instance of exactly this class
// with all its fields; otherwise RuntimeError (6) is raised and null given.
HeapObject* BuiltinReceiver(const BuiltinClass* cls, const Value* args, int32_t argc);
// Whether the value is an instance of this class with all its fields.
bool IsBuiltinInstance(const BuiltinClass* cls, Value v);

// Field slot i of an instance of the class (borrowed; nil when unset).
inline Value BuiltinField(const HeapObject* instance, uint32_t i) {
  Value v = InstanceCells(instance)[i].aux;
  return v ? v : NilValue();
}
// Stores field i, taking over the reference; the old value is released
// last.
void SetBuiltinField(HeapObject* instance, uint32_t i, Value value);
// Private word i of an instance (one per field).
inline uint64_t& BuiltinPrivateWord(const HeapObject* instance, uint32_t i) {
  return InstanceCells(instance)[i].payload;
}

// Empties every class filled so far (members, layout, class id) without
// releasing anything: their records belonged to a heap that is gone. VM
// shutdown calls it once the heap is freed.
void ResetBuiltinClasses();

}  // namespace kestro
