// Plain objects, blocks and value keys: object construction, the map behind
// an object, merging, the map key of every kind of value, block
// construction with region registration, and the finalisation of both.
#include "core/object.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "core/heap.h"
#include "core/string.h"

namespace kestro {

namespace {

// The name word of a function's record. A FunctionObject begins
// with the patch slot and then the name Value.
inline Value FunctionNameOf(const HeapObject* o) {
  const Value* record = reinterpret_cast<const Value*>(o->payload);
  return record ? record[1] : 0;
}

}  // namespace

Value NewObject() {
  PropertyMap* map = MapNew();
  if (!map) return NilValue();
  HeapObject* o = AllocObject();
  o->type = TYPE_OBJECT;
  o->length = 0;
  o->aux = 0;
  o->payload = reinterpret_cast<uint64_t>(map);
  return ObjectValue(o);
}

PropertyMap* ObjectMapOf(Value v) {
  if (v == 0) return nullptr;
  if (IsHeapValue(v)) {
    uint32_t t = AsObject(v)->type;
    if (t == TYPE_OBJECT || t == TYPE_EXCEPTION) return reinterpret_cast<PropertyMap*>(AsObject(v)->payload);
    if (t == TYPE_CLASS || t == TYPE_INSTANCE) return nullptr;
  }
  char message[128];
  std::snprintf(message, sizeof message, "Expected object/class/instance/exception but got %s", ValueTypeName(v));
  RaiseException(ERR_NULL_PTR, message);
  return nullptr;
}

void ObjectMerge(Value target, Value source) {
  if (!IsObject(target) || !IsObject(source)) return;
  PropertyMap* to = reinterpret_cast<PropertyMap*>(AsObject(target)->payload);
  PropertyMap* from = reinterpret_cast<PropertyMap*>(AsObject(source)->payload);
  if (!to || !from || to == from) return;  // merging into itself changes nothing
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(from, &position)) {
    if (e->key == 0 || e->value == 0) continue;
    Value key = e->key;
    Value value = e->value;
    RetainValue(key);
    RetainValue(value);
    MapSet(to, key, e->hash, value, 1);
    if (MapGet(to, e->hash) != value) {
      // Not stored (the limit, or no memory to grow): give the references back.
      ReleaseValue(value);
      ReleaseValue(key);
      return;
    }
  }
}

uint64_t ValueKeyOfHeap(Value v) {
  HeapObject* o = AsObject(v);
  switch (o->type) {
    case TYPE_INT:
      return o->aux;
    case TYPE_FLOAT: {
      double d = FloatOf(o);
      return d == 0.0 ? 0 : o->aux;
    }
    case TYPE_STRING:
      return StringHashOf(o);
    case TYPE_FUNCTION: {
      Value name = FunctionNameOf(o);
      return name ? ValueKey(name) : 0;
    }
    default:
      return static_cast<uint64_t>(v);
  }
}

Value NewBlock(uint32_t count, uint32_t element_size) {
  if (element_size < 1 || element_size > 255) return NilValue();
  const uint64_t bytes = uint64_t(count) * element_size;
  if (g_heap->region_bytes + bytes >= BLOCK_HEAP_LIMIT) return NilValue();
  const uint64_t allocated = bytes ? bytes : 1;
  void* data = AllocZeroed(allocated);
  if (!data) return NilValue();
  HeapObject* o = AllocObject();
  o->type = TYPE_BLOCK;
  o->length = count;
  o->aux = reinterpret_cast<uint64_t>(data);
  o->payload = element_size;
  RegisterBlockRegion(o->aux, allocated);
  return ObjectValue(o);
}

void FinalizeObject(HeapObject* o) {
  PropertyMap* map = reinterpret_cast<PropertyMap*>(o->payload);
  o->payload = 0;
  if (!map) return;
  MapClear(map, MAP_CLEAR_RELEASE);
  MapFree(map);
}

void FinalizeBlock(HeapObject* o) {
  void* data = reinterpret_cast<void*>(o->aux);
  if (data) {
    UnregisterBlockRegion(o->aux);
    std::free(data);
  }
  o->aux = 0;
  o->payload = 0;
  o->length = 0;
}

}  // namespace kestro
