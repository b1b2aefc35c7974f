// Deep copies by kind (clone_object), the copy depth guard (CloneValue) and
// the nesting depth of literals (ValueNestingDepth).
#include "core/clone.h"

#include <cstdio>
#include <cstring>

#include "core/array.h"
#include "core/class.h"
#include "core/error.h"
#include "core/layer_services.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"

namespace kestro {

// Copying is recursive: CloneValue counts a level and calls clone_object, which picks a copier by
// type, and the container copiers call CloneValue again for what they hold. This counter is shared
// by the whole recursion and is back at its old value when a call returns. No record is kept of
// values already copied, so an item held twice is copied twice and a cycle of arrays ends only at
// the depth limit. Failures stay pending as errors, and the array, object and instance copiers
// then return the part made so far.
uint32_t g_clone_depth = 0;

namespace {

Value CopyString(HeapObject* o) {
  const uint64_t hash = StringHashOf(o);
  if (o->flags & HEAP_INLINE) {
    // The bytes and their NUL are in the cell itself.
    HeapObject* c = AllocObject();
    c->type = TYPE_STRING;
    c->length = o->length;
    c->aux = hash;
    // For inline text this word holds characters, not a pointer, so copying it leaves the two
    // strings sharing no storage.
    c->payload = o->payload;
    c->flags |= HEAP_INLINE;
    return ObjectValue(c);
  }
  const char* text = StringText(o);
  if (!text) text = "";
  return MakeStringLen(text, o->length, hash);
}

Value CopyTypedArray(const HeapObject* o) {
  const uint32_t n = o->length;
  Value copy = (o->flags & HEAP_INT_ITEMS) ? NewIntArray(n) : NewFloatArray(n);
  if (!IsArray(copy)) return copy;
  HeapObject* c = AsObject(copy);
  c->type = o->type;
  // Only the two item flags come from the source; the new cell's other flags describe its own
  // storage and must survive.
  c->flags = (c->flags & ~(HEAP_INT_ITEMS | HEAP_FLOAT_ITEMS)) | (o->flags & (HEAP_INT_ITEMS | HEAP_FLOAT_ITEMS));
  // Raw items are 8-byte numbers without references, so a block copy is enough: 3 items move 24
  // bytes.
  if (n) std::memcpy(reinterpret_cast<void*>(c->payload), reinterpret_cast<const void*>(o->payload), uint64_t(n) * 8);
  return copy;
}

// Every generic array type copies to plain TYPE_ARRAY: the element hint is
// not carried over. Stops, keeping what it made, once an error is pending.
Value CopyGenericArray(const HeapObject* o) {
  const uint32_t n = o->length;
  Value copy = NewArray(n);
  if (!IsArray(copy)) return copy;
  HeapObject* c = AsObject(copy);
  for (uint32_t i = 0; i < n; i++) {
    ArrayValues(c)[i] = CloneValue(ArrayValues(o)[i]);
    // The length follows the filled slots: an error while copying item 2 leaves an array of 3,
    // whose last slot is what the failed copy returned.
    c->length = i + 1;
    if (HasPendingError()) break;
  }
  return copy;
}

Value CopyObject(const HeapObject* o) {
  Value copy = NewObject();
  if (!IsObject(copy)) return copy;
  PropertyMap* target = reinterpret_cast<PropertyMap*>(AsObject(copy)->payload);
  PropertyMap* source = reinterpret_cast<PropertyMap*>(o->payload);
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(source, &position)) {
    // Read everything the entry holds before copying: a copy may allocate,
    // but never touches the source map.
    const uint64_t hash = e->hash;
    const Value key = e->key;
    Value value = CloneValue(e->value);
    if (HasPendingError()) {
      ReleaseValue(value);
      return copy;
    }
    // The entry keeps its own hash: an entry stored without a key text
    // (key word 0) stays keyless under the same number.
    Value key_copy = key ? CloneValue(key) : 0;
    MapSet(target, key_copy, hash, value, 1);
    if (HasPendingError()) {  // refused: both references stay with us
      // If the map holds this very value it owns the reference, and releasing it here would leave
      // the entry dangling.
      if (MapGet(target, hash) != value) {
        ReleaseValue(value);
        ReleaseValue(key_copy);
      }
      return copy;
    }
  }
  return copy;
}

Value CopyClass(Value source) {
  Value copy = NewClass();
  if (!IsClass(copy)) return copy;
  const ClassObject* s = ClassOf(source);
  // Only declared members are copied. The new class has its own id and builds its own layout
  // later, so slots are not carried over.
  for (uint32_t i = 0; i < s->member_count; i++) {
    const uint64_t hash = s->members[i].name_hash;
    const uint8_t kind = s->members[i].kind;
    const Value member_key = s->members[i].key;
    Value value = CloneValue(s->members[i].value);
    Value key = member_key ? CloneValue(member_key) : 0;
    ClassMemberSet(copy, hash, kind, value, key);
  }
  ClassObject* c = ClassOf(copy);
  c->parent_hash = s->parent_hash;
  // The superclass is shared, not cloned, so the copy needs its own reference to it.
  RetainValue(s->parent);
  ReleaseValue(c->parent);
  c->parent = s->parent;
  Value name = s->name ? CloneValue(s->name) : 0;
  ReleaseValue(c->name);
  c->name = name;
  return copy;
}

Value CopyInstance(Value source) {
  const HeapObject* o = AsObject(source);
  const Value class_value = ClassById(InstanceClassId(o));
  if (IsHeapValue(class_value) && (AsObject(class_value)->flags & HEAP_STATIC)) {
    // A zero result means no special copy was made, and the field by field copy below takes over.
    if (Value copy = CloneBuiltinInstance(source)) return copy;
  }
  Value copy = NewInstance(class_value);
  if (!IsInstance(copy)) return copy;
  const uint32_t n = InstanceFieldCount(o);
  const HeapObject* fields = InstanceCells(o);
  for (uint32_t i = 0; i < n && fields; i++) {
    if (HasPendingError()) break;
    const Value field = fields[i].aux;
    // The setter releases the default that NewInstance put here. If the class has gained fields
    // since the source was made, those beyond n keep their defaults.
    InstanceFieldSetByIndex(copy, static_cast<int32_t>(i), CloneValue(field ? field : NilValue()));
  }
  return copy;
}

}  // namespace

Value clone_object(Value v) {
  if (v == 0) return NilValue();
  if (!IsHeapValue(v)) return v;
  HeapObject* o = AsObject(v);
  const uint32_t t = o->type;
  // The array test is a bit test, so the upper bound keeps codes from TYPE_FUNCTION on out,
  // whatever bits they have.
  if ((t & TYPE_ARRAY) && t < TYPE_FUNCTION) {
    return ArrayHasRawItems(o) ? CopyTypedArray(o) : CopyGenericArray(o);
  }
  switch (t) {
    case TYPE_NIL:
      return NilValue();
    case TYPE_INT:
      return MakeInt(BoxedIntOf(o));
    case TYPE_FLOAT:
      return MakeFloat(FloatOf(o));
    case TYPE_STRING:
      return CopyString(o);
    case TYPE_OBJECT:
      return CopyObject(o);
    case TYPE_CLASS:
      return CopyClass(v);
    case TYPE_INSTANCE:
      return CopyInstance(v);
    case TYPE_FUNCTION:
    case TYPE_BUILTIN:
    case TYPE_MODULE:
    case TYPE_EXCEPTION:
      // These kinds are shared. The added reference gives the caller one to release, just as with
      // a real copy.
      RetainValue(v);
      return v;
    default:
      std::printf("clone_object: unknown or unsupported type %d\n", static_cast<int>(t));
      return NilValue();
  }
}

Value CloneValue(Value v) {
  // A string holds no values: no depth to count.
  if (IsString(v) && g_clone_depth < MAX_CLONE_DEPTH) return CopyString(AsObject(v));
  if (g_clone_depth < MAX_CLONE_DEPTH) {
    g_clone_depth++;
    Value copy = clone_object(v);
    g_clone_depth--;
    return copy;
  }
  // At the limit nothing is copied: the error is raised and nil stands in. The count must be put
  // back, since every outer level still subtracts one from it.
  const uint32_t saved = g_clone_depth;
  g_clone_depth = 0;  // making the exception may itself copy values
  RaiseError(ERR_NESTING);
  g_clone_depth = saved;
  return NilValue();
}

// The result never exceeds the limit, which also ends the walk on cycles. For [[1]] the number
// gives 1, the inner array 2 and the outer 3; with limit 2 the inner array skips its items and the
// answer is 2.
int32_t ValueNestingDepth(Value v, int32_t limit) {
  if (v == 0 || limit < 1) return 0;
  if (!IsHeapValue(v)) return 1;
  const HeapObject* o = AsObject(v);
  const uint32_t t = o->type;
  const int32_t child_limit = limit - 1;
  int32_t deepest = 0;
  if ((t & TYPE_ARRAY) && t < TYPE_FUNCTION) {
    // Raw numbers are not counted as a level, so this gives 1 where a generic array holding one
    // number gives 2.
    if (ArrayHasRawItems(o)) return 1;
    // Once one item reaches child_limit, its siblings cannot raise the result, so the loop stops
    // early.
    for (uint32_t i = 0; i < o->length && deepest < child_limit; i++) {
      const int32_t d = ValueNestingDepth(ArrayValues(o)[i], child_limit);
      if (d > deepest) deepest = d;
    }
  } else if (t == TYPE_OBJECT || t == TYPE_EXCEPTION) {
    PropertyMap* map = reinterpret_cast<PropertyMap*>(o->payload);
    uint32_t position = 0;
    while (deepest < child_limit) {
      MapEntry* e = MapNextEntry(map, &position);
      if (!e) break;
      const int32_t d = ValueNestingDepth(e->value, child_limit);
      if (d > deepest) deepest = d;
    }
  } else if (t == TYPE_INSTANCE) {
    const HeapObject* fields = InstanceCells(o);
    const uint32_t n = fields ? InstanceFieldCount(o) : 0;
    for (uint32_t i = 0; i < n && deepest < child_limit; i++) {
      const int32_t d = ValueNestingDepth(fields[i].aux, child_limit);
      if (d > deepest) deepest = d;
    }
  }
  // Kinds without a branch above, such as strings, functions and classes, count as a single level.
  return 1 + deepest;
}

}  // namespace kestro
