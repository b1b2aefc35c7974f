// The exported embedding interface, values: construction, kind tests and
// conversions, strings and blocks, arrays, objects with their member
// iteration, and reference counting. The zero word is never a value: every
// query answers it as a value of no kind and every update refuses it. With
// no VM (before KestroInitVM, after KestroShutdownVM) every heap value the
// host still holds is stale: queries answer it the same way and updates,
// retains and releases do nothing.
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "kestro.h"

using namespace kestro;

namespace {

// A word that may be read: an immediate, the static nil, or a heap value
// while a heap exists.
inline bool Readable(Value v) { return g_heap || !IsHeapValue(v) || v == NilValue(); }

inline bool IsBoxedBool(Value v) { return IsHeapOfType(v, TYPE_BOOL); }

// ValueToInt of the numeric kinds (int, float, char, bool); 0 for any other.
int64_t NumericToInt(Value v) {
  if (IsInt(v) || IsFloat(v) || IsChar(v) || IsBool(v)) return ValueToInt(v);
  return 0;
}
double NumericToFloat(Value v) {
  if (IsInt(v) || IsFloat(v) || IsChar(v) || IsBool(v)) return ValueToFloat(v);
  return 0.0;
}

inline bool IsMemberTarget(Value v) { return IsObject(v) || IsInstance(v) || IsClass(v); }

const char* NameText(Value name) { return IsString(name) ? StringText(AsObject(name)) : nullptr; }

// The item of an array at a checked index into *out; false when out of range.
bool ArrayIndexOk(Value array, int index) {
  return Readable(array) && IsArray(array) && index >= 0 && static_cast<uint32_t>(index) < AsObject(array)->length;
}

void SetKey(Value key, const char** out_key, size_t* out_len) {
  if (!IsString(key)) return;
  if (out_key) *out_key = StringText(AsObject(key));
  if (out_len) *out_len = AsObject(key)->length;
}

}  // namespace

extern "C" {

KestroValue KestroNil(void) { return NilValue(); }

KestroValue KestroBool(int b) { return MakeBool(b != 0); }

KestroValue KestroInt(int64_t n) {
  if (!FitsSmallInt(n) && !g_heap) return NilValue();
  return MakeInt(n);
}

KestroValue KestroFloat(double d) { return g_heap ? MakeFloat(d) : NilValue(); }

KestroValue KestroStringN(const char* bytes, size_t len) {
  // Strings cannot hold NUL (their text is NUL-terminated), so bytes with
  // one give nil, as the script-side byte write refuses it.
  if (!bytes || !g_heap || len > MAX_STRING_SIZE || std::memchr(bytes, 0, len)) return NilValue();
  const Value s = MakeStringLazyHash(bytes, static_cast<uint32_t>(len));
  return s ? s : NilValue();
}

KestroValue KestroString(const char* text) {
  if (!text) return NilValue();
  return KestroStringN(text, std::strlen(text));
}

int KestroIsNil(KestroValue v) { return Readable(v) && IsNil(v) ? 1 : 0; }
int KestroIsBool(KestroValue v) { return IsBool(v) || (Readable(v) && IsBoxedBool(v)) ? 1 : 0; }
int KestroIsInt(KestroValue v) { return Readable(v) && IsInt(v) ? 1 : 0; }
int KestroIsFloat(KestroValue v) { return Readable(v) && IsFloat(v) ? 1 : 0; }
int KestroIsString(KestroValue v) { return Readable(v) && IsString(v) ? 1 : 0; }
int KestroIsArray(KestroValue v) { return Readable(v) && IsArray(v) ? 1 : 0; }
int KestroIsObject(KestroValue v) { return Readable(v) && IsObject(v) ? 1 : 0; }
int KestroIsInstance(KestroValue v) { return Readable(v) && IsInstance(v) ? 1 : 0; }
int KestroIsCallable(KestroValue v) { return Readable(v) && IsCallable(v) ? 1 : 0; }

const char* KestroClassName(KestroValue v) {
  if (!Readable(v)) return nullptr;
  if (IsClass(v)) return NameText(ClassOf(v)->name);
  if (IsInstance(v)) {
    const Value cls = ClassById(InstanceClassId(AsObject(v)));
    return IsClass(cls) ? NameText(ClassOf(cls)->name) : nullptr;
  }
  return nullptr;
}

int64_t KestroAsInt(KestroValue v) { return Readable(v) ? NumericToInt(v) : 0; }
double KestroAsFloat(KestroValue v) { return Readable(v) ? NumericToFloat(v) : 0.0; }

int KestroAsBool(KestroValue v) {
  if (v == VALUE_TRUE) return 1;
  return Readable(v) && IsBoxedBool(v) && AsObject(v)->payload != 0 ? 1 : 0;
}

const char* KestroAsString(KestroValue v, size_t* len) {
  if (!Readable(v) || !IsString(v)) {
    if (len) *len = 0;
    return nullptr;
  }
  const HeapObject* o = AsObject(v);
  if (len) *len = o->length;
  const char* text = StringText(o);
  return text ? text : "";
}

void* KestroBlockData(KestroValue v, size_t* size) {
  if (!Readable(v) || !IsBlock(v) || !BlockData(AsObject(v))) {
    if (size) *size = 0;
    return nullptr;
  }
  const HeapObject* o = AsObject(v);
  if (size) *size = static_cast<size_t>(BlockByteSize(o));
  return BlockData(o);
}

KestroValue KestroArrayNew(int capacity) {
  if (!g_heap) return NilValue();
  const Value a = NewArray(capacity < 0 ? 0u : static_cast<uint32_t>(capacity));
  return a ? a : NilValue();
}

int KestroArrayLen(KestroValue array) { return Readable(array) && IsArray(array) ? static_cast<int>(AsObject(array)->length) : 0; }

KestroValue KestroArrayGet(KestroValue array, int index) {
  if (!ArrayIndexOk(array, index)) return NilValue();
  return ArrayGetElement(array, static_cast<uint32_t>(index));
}

int64_t KestroArrayGetInt(KestroValue array, int index) {
  if (!ArrayIndexOk(array, index)) return 0;
  const HeapObject* o = AsObject(array);
  if (o->flags & HEAP_INT_ITEMS) return ArrayInts(o)[index];
  if (o->flags & HEAP_FLOAT_ITEMS) return FloatToIntSaturated(ArrayFloats(o)[index]);
  return NumericToInt(ArrayValues(o)[index]);
}

double KestroArrayGetFloat(KestroValue array, int index) {
  if (!ArrayIndexOk(array, index)) return 0.0;
  const HeapObject* o = AsObject(array);
  if (o->flags & HEAP_FLOAT_ITEMS) return ArrayFloats(o)[index];
  if (o->flags & HEAP_INT_ITEMS) return static_cast<double>(ArrayInts(o)[index]);
  return NumericToFloat(ArrayValues(o)[index]);
}

int KestroArrayAppend(KestroValue array, KestroValue value) {
  // The array takes the caller's reference; a value it does not store
  // (not an array, a typed array refusing it, no room) is released, so the
  // host's ownership rule holds either way. The zero word is no value:
  // nothing is stored for it.
  if (!g_heap) return KESTRO_ENOVM;
  if (!IsArray(array) || !value) {
    ReleaseValue(value);
    return KESTRO_EINVAL;
  }
  const uint32_t before = AsObject(array)->length;
  ArrayAppend(array, value, 0);
  if (AsObject(array)->length != before) return KESTRO_OK;
  ReleaseValue(value);
  return KESTRO_EINVAL;
}

KestroValue KestroObjectNew(void) {
  if (!g_heap) return NilValue();
  const Value o = NewObject();
  return o ? o : NilValue();
}

int KestroObjectLen(KestroValue object) {
  if (!Readable(object)) return 0;
  if (IsObject(object)) return static_cast<int>(MapCount(ObjectMapOf(object)));
  if (IsInstance(object) || IsClass(object)) {
    const int32_t n = ClassFieldCount(object);
    return n < 0 ? 0 : n;
  }
  return 0;
}

KestroValue KestroObjectGet(KestroValue object, const char* name) {
  if (!name || !Readable(object) || !IsMemberTarget(object)) return NilValue();
  const Value v = MemberGet(object, HashName(name));
  return v ? v : NilValue();
}

int KestroObjectSet(KestroValue object, const char* name, KestroValue value) {
  // As with arrays, the value's reference is taken whether or not it is
  // stored; the zero word stores nothing.
  if (!g_heap) return KESTRO_ENOVM;
  if (!name || !value || !IsMemberTarget(object)) {
    ReleaseValue(value);
    return KESTRO_EINVAL;
  }
  const Value key = MakeStringCopy(name);
  if (!key) {
    ReleaseValue(value);
    return KESTRO_ELIMIT;
  }
  MemberSetByValueKey(object, key, value);
  return KESTRO_OK;
}

int KestroObjectNext(KestroValue object, int* cursor, const char** key, size_t* key_len, KestroValue* out) {
  if (key) *key = nullptr;
  if (key_len) *key_len = 0;
  if (out) *out = NilValue();
  if (!cursor || *cursor < 0 || !Readable(object)) return 0;
  if (IsObject(object)) {
    uint32_t position = static_cast<uint32_t>(*cursor);
    MapEntry* e = MapNextEntry(ObjectMapOf(object), &position);
    if (!e) return 0;
    *cursor = static_cast<int>(position);
    SetKey(e->key, key, key_len);
    if (out) *out = e->value;
    return 1;
  }
  if (IsInstance(object) || IsClass(object)) {
    Value name = VALUE_NONE;
    Value value = VALUE_NONE;
    if (!FieldInfoAt(object, *cursor, &name, &value)) return 0;
    *cursor += 1;
    SetKey(name, key, key_len);
    if (out) *out = value ? value : NilValue();
    return 1;
  }
  return 0;
}

void KestroRetain(KestroValue v) {
  if (g_heap) RetainValue(v);
}
void KestroReleaseValue(KestroValue v) {
  if (g_heap) ReleaseValue(v);
}

}  // extern "C"
