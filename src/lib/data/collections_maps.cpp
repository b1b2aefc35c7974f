// The map-backed kinds of the Collections module: HashMap, whose plain
// object `_map` holds the entries, and Set, whose `_map` holds the members
// as keys with the value true. Keys are identified by their ValueKey; the
// lookups make no heap cell and no copy.
#include "core/error.h"
#include "core/hash.h"
#include "core/string.h"
#include "lib/data/collections_kinds.h"

namespace kestro {

namespace {

// The receiver's backing map object, or null with RuntimeError raised. A
// method that changes the map refuses a frozen one (a script may have put
// any object there) with ConstAssign.
HeapObject* BackingObject(const BuiltinClass* cls, const Value* args, int32_t argc, bool change = false) {
  HeapObject* self = BuiltinReceiver(cls, args, argc);
  if (!self) return nullptr;
  const Value field = BuiltinField(self, 0);
  if (!IsObject(field)) {
    RaiseError(ERR_RUNTIME);
    return nullptr;
  }
  if (change && (AsObject(field)->flags & HEAP_FROZEN)) {
    RaiseError(ERR_CONST_ASSIGN);
    return nullptr;
  }
  return AsObject(field);
}

inline PropertyMap* MapOfObject(const HeapObject* o) { return reinterpret_cast<PropertyMap*>(o->payload); }

// A new instance of a map kind with an empty `_map`.
Value NewMapKind(BuiltinClass* cls) {
  Value instance = NewBuiltinInstance(cls);
  if (!IsInstance(instance)) return instance;
  Value map = NewObject();
  if (!IsObject(map)) {
    ReleaseValue(instance);
    return NilValue();
  }
  SetBuiltinField(AsObject(instance), 0, map);
  return instance;
}

// Inserts a new key (the map holds no entry of its hash), taking over both
// references; false with both released when the map refuses it.
bool InsertNew(PropertyMap* map, Value key, uint64_t hash, Value value) {
  const uint32_t before = map->live_count;
  MapSet(map, key, hash, value, 1);
  if (map->live_count != before) return true;
  ReleaseValue(value);
  ReleaseValue(key);
  return false;
}

// Stores key and value (both references taken over): a new entry, or the
// existing entry of that key with the new key and value, the old ones
// released last. False when the map refused a new entry.
bool StorePair(PropertyMap* map, Value key, Value value) {
  const uint64_t hash = ValueKey(key);
  if (MapEntry* e = MapFindEntry(map, hash)) {
    const Value old_key = e->key;
    const Value old_value = e->value;
    e->key = key;
    e->value = value;
    ReleaseValue(old_value);
    ReleaseValue(old_key);
    return true;
  }
  return InsertNew(map, key, hash, value);
}

// A script value as this map keeps it: its own reference, unshared.
inline Value Owned(Value v) {
  RetainValue(v);
  return UnshareValue(v);
}

// An array of the receiver's keys or values in insertion order; nil when
// the receiver or its map does not qualify.
Value MapItems(const BuiltinClass* cls, const Value* args, int32_t argc, bool keys) {
  HeapObject* object = BackingObject(cls, args, argc);
  if (!object) return NilValue();
  const uint32_t count = MapCount(MapOfObject(object));
  Value out = NewArray(count ? count : 8);
  if (!IsArray(out)) return NilValue();
  // Read again after the allocation (a destructor it ran may have replaced
  // the map); nothing below makes a heap cell, so nothing changes it.
  object = BackingObject(cls, args, argc);
  if (!object) {
    ReleaseValue(out);
    return NilValue();
  }
  PropertyMap* map = MapOfObject(object);
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(map, &position)) {
    const Value v = keys ? e->key : e->value;
    if (!v) continue;
    RetainValue(v);
    if (!AppendOwned(AsObject(out), v)) {
      ReleaseValue(v);
      ReleaseValue(out);
      return NilValue();
    }
  }
  return out;
}

// ---- HashMap ---------------------------------------------------------------------------
Value HashMapSet(Value* args, int32_t argc) {
  if (!BuiltinReceiver(&HashMapClass, args, argc)) return VALUE_FALSE;
  if (argc < 3) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return VALUE_FALSE;
  }
  // The copies first: the map is read after them.
  Value key = Owned(args[1]);
  Value value = Owned(args[2]);
  HeapObject* object = BackingObject(&HashMapClass, args, argc, true);
  if (!object) {
    ReleaseValue(value);
    ReleaseValue(key);
    return VALUE_FALSE;
  }
  return MakeBool(StorePair(MapOfObject(object), key, value));
}

Value HashMapGet(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&HashMapClass, args, argc);
  if (!object) return NilValue();
  Value v = argc >= 2 ? MapGet(MapOfObject(object), ValueKey(args[1])) : 0;
  if (!v) v = argc >= 3 ? args[2] : NilValue();
  RetainValue(v);
  return v;
}

Value HashMapHas(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&HashMapClass, args, argc);
  return MakeBool(object && argc >= 2 && MapFindEntry(MapOfObject(object), ValueKey(args[1])));
}

Value HashMapDelete(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&HashMapClass, args, argc, true);
  return MakeBool(object && argc >= 2 && MapRemove(MapOfObject(object), ValueKey(args[1]), 1));
}

Value HashMapClear(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&HashMapClass, args, argc, true);
  if (!object) return VALUE_FALSE;
  ClearPlainObject(object);
  return NilValue();
}

Value HashMapSize(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&HashMapClass, args, argc);
  return MakeInt(object ? MapCount(MapOfObject(object)) : 0);
}

Value HashMapKeys(Value* args, int32_t argc) { return MapItems(&HashMapClass, args, argc, true); }
Value HashMapValues(Value* args, int32_t argc) { return MapItems(&HashMapClass, args, argc, false); }

constexpr BuiltinMethod kHashMapMethods[] = {
    {"Set", HashMapSet, 2, 0},       {"Get", HashMapGet, 1, 1},   {"Has", HashMapHas, 1, 0},
    {"Delete", HashMapDelete, 1, 0}, {"Clear", HashMapClear, 0, 0}, {"Size", HashMapSize, 0, 0},
    {"Keys", HashMapKeys, 0, 0},     {"Values", HashMapValues, 0, 0},
};
constexpr const char* kMapFields[] = {"_map"};

// ---- Set -------------------------------------------------------------------------------
// Adds a member the caller owns a reference to; false (reference released)
// when it is a member already or the map refused it.
bool AddMember(PropertyMap* map, Value member) {
  const uint64_t hash = ValueKey(member);
  if (MapFindEntry(map, hash)) {
    ReleaseValue(member);
    return false;
  }
  return InsertNew(map, member, hash, VALUE_TRUE);
}

Value SetAdd(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&SetClass, args, argc, true);
  if (!object || argc < 2) return VALUE_FALSE;
  if (MapFindEntry(MapOfObject(object), ValueKey(args[1]))) return VALUE_FALSE;
  Value member = Owned(args[1]);
  object = BackingObject(&SetClass, args, argc, true);  // read again after the copy
  if (!object) {
    ReleaseValue(member);
    return VALUE_FALSE;
  }
  return MakeBool(AddMember(MapOfObject(object), member));
}

Value SetHas(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&SetClass, args, argc);
  return MakeBool(object && argc >= 2 && MapFindEntry(MapOfObject(object), ValueKey(args[1])));
}

Value SetRemove(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&SetClass, args, argc, true);
  return MakeBool(object && argc >= 2 && MapRemove(MapOfObject(object), ValueKey(args[1]), 1));
}

Value SetSize(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&SetClass, args, argc);
  return MakeInt(object ? MapCount(MapOfObject(object)) : 0);
}

Value SetIsEmpty(Value* args, int32_t argc) {
  HeapObject* object = BackingObject(&SetClass, args, argc);
  return MakeBool(!object || MapCount(MapOfObject(object)) == 0);
}

Value SetClear(Value* args, int32_t argc) {
  if (HeapObject* object = BackingObject(&SetClass, args, argc, true)) ClearPlainObject(object);
  return NilValue();
}

Value SetToArray(Value* args, int32_t argc) { return MapItems(&SetClass, args, argc, true); }

enum SetOperation { SET_UNION, SET_INTERSECT, SET_DIFFERENCE };

// The member an entry of the operand's map names: its key, or for an entry
// stored without one (an OrderedMap's index) the `_key` of the entry
// object it holds; the zero word when it names none.
Value MemberOfEntry(const MapEntry* e) {
  if (e->key) return e->key;
  if (PropertyMap* entry = PlainMapOf(e->value)) return MapGet(entry, Hashes().key);
  return 0;
}

Value SetOperate(Value* args, int32_t argc, SetOperation op) {
  if (!BuiltinReceiver(&SetClass, args, argc)) return NilValue();
  const Value other = argc >= 2 ? args[1] : NilValue();
  if (!IsObjectLike(other)) {
    RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Set operation expects another Set", other);
    return NilValue();
  }
  Value result = NewMapKind(&SetClass);
  if (!IsInstance(result)) return NilValue();
  // Both maps are read after the allocations; nothing below makes a heap
  // cell, so neither can change while the result fills.
  HeapObject* object = BackingObject(&SetClass, args, argc);
  const Value other_field = object ? MemberGet(other, Hashes().map) : 0;
  PropertyMap* theirs = PlainMapOf(other_field);
  if (!object || !theirs) {
    if (object) RaiseError(ERR_RUNTIME);
    ReleaseValue(result);
    return NilValue();
  }
  PropertyMap* mine = MapOfObject(object);
  PropertyMap* out = MapOfObject(AsObject(BuiltinField(AsObject(result), 0)));
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(mine, &position)) {
    if (!e->key) continue;
    if (op == SET_INTERSECT && !MapFindEntry(theirs, e->hash)) continue;
    if (op == SET_DIFFERENCE && MapFindEntry(theirs, e->hash)) continue;
    RetainValue(e->key);
    if (!InsertNew(out, e->key, e->hash, VALUE_TRUE) && HasPendingError()) {
      ReleaseValue(result);
      return NilValue();
    }
  }
  if (op == SET_UNION) {
    position = 0;
    while (MapEntry* e = MapNextEntry(theirs, &position)) {
      const Value member = MemberOfEntry(e);
      if (!member) continue;
      const uint64_t hash = ValueKey(member);
      if (MapFindEntry(out, hash)) continue;
      RetainValue(member);
      if (!InsertNew(out, member, hash, VALUE_TRUE) && HasPendingError()) {
        ReleaseValue(result);
        return NilValue();
      }
    }
  }
  return result;
}

Value SetUnion(Value* a, int32_t n) { return SetOperate(a, n, SET_UNION); }
Value SetIntersect(Value* a, int32_t n) { return SetOperate(a, n, SET_INTERSECT); }
Value SetDifference(Value* a, int32_t n) { return SetOperate(a, n, SET_DIFFERENCE); }

constexpr BuiltinMethod kSetMethods[] = {
    {"Add", SetAdd, 1, 0},         {"Has", SetHas, 1, 0},
    {"Remove", SetRemove, 1, 0},   {"Size", SetSize, 0, 0},
    {"IsEmpty", SetIsEmpty, 0, 0}, {"Clear", SetClear, 0, 0},
    {"ToArray", SetToArray, 0, 0}, {"Union", SetUnion, 1, 0},
    {"Intersect", SetIntersect, 1, 0}, {"Difference", SetDifference, 1, 0},
};

}  // namespace

BuiltinClass HashMapClass = KESTRO_BUILTIN_CLASS(kHashMapMethods, kMapFields);
BuiltinClass SetClass = KESTRO_BUILTIN_CLASS(kSetMethods, kMapFields);

Value CollectionsHashMap(Value* args, int32_t argc) {
  Value instance = NewMapKind(&HashMapClass);
  if (argc == 1 && IsInt(args[0]) && IsInstance(instance)) {
    const int64_t capacity = ValueToInt(args[0]);
    if (capacity >= 1) {
      const uint32_t wanted = capacity > MAX_ITEMS ? MAX_ITEMS : static_cast<uint32_t>(capacity);
      MapReserve(MapOfObject(AsObject(BuiltinField(AsObject(instance), 0))), wanted);
    }
  }
  return instance;
}

Value CollectionsSet(Value* args, int32_t argc) {
  Value instance = NewMapKind(&SetClass);
  if (argc != 1 || !IsArray(args[0]) || !IsInstance(instance)) return instance;
  HeapObject* s = AsObject(args[0]);  // borrowed: the caller holds it
  if (s->flags & HEAP_FLOAT_ITEMS) return instance;
  for (uint32_t i = 0; i < s->length; i++) {
    // Each copy may allocate: the source and the new set are read again
    // after it (a destructor may have changed the source meanwhile).
    Value member = (s->flags & HEAP_INT_ITEMS) ? MakeInt(ArrayInts(s)[i]) : Owned(ArrayValues(s)[i]);
    AddMember(MapOfObject(AsObject(BuiltinField(AsObject(instance), 0))), member);
    if (HasPendingError()) break;
  }
  return instance;
}

}  // namespace kestro
