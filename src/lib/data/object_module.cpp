// The Object module's table of 24 entries in bytecode order and its
// entries. Entries that run a callback per entry walk a snapshot of the
// entry hashes taken at the start and look each one up again before its
// call, holding their own references to its key and value: a callback may
// add, replace or delete entries (the map may rehash or compact meanwhile),
// and the walk visits only entries present at the start and still live.
// An argument of the wrong kind (direct callbacks pass any kind) is read
// as nil.
#include "lib/data/object_module.h"

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/class.h"
#include "core/clone.h"
#include "core/error.h"
#include "core/object.h"
#include "core/print.h"
#include "core/property_map.h"
#include "core/string.h"
#include "lib/data/stack_call.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// The map of a plain object; null for anything else or an object without
// one.
inline PropertyMap* PlainMap(Value v) {
  return IsObject(v) ? reinterpret_cast<PropertyMap*>(AsObject(v)->payload) : nullptr;
}
inline bool IsFrozenObject(Value v) { return IsObject(v) && (AsObject(v)->flags & HEAP_FROZEN); }
// nil for the zero word (a key stored without text, a missing argument).
inline Value OrNil(Value v) { return v ? v : NilValue(); }
inline Value Retained(Value v) {
  RetainValue(v);
  return v;
}

// Raises ConstAssign (19) when v is a frozen plain object.
bool RefuseFrozen(Value v) {
  if (!IsFrozenObject(v)) return false;
  RaiseError(ERR_CONST_ASSIGN);
  return true;
}

// A new object with room for n entries; nil with the error pending when it
// cannot be made.
Value NewObjectFor(uint32_t n) {
  Value o = NewObject();
  if (IsObject(o) && n) MapReserve(PlainMap(o), n);
  return o;
}

// Stores into a new object's map, taking over key and value; false (both
// released) when the map refused a new entry.
bool Put(Value object, Value key, uint64_t hash, Value value) {
  PropertyMap* map = PlainMap(object);
  if (map && MapFindEntry(map, hash)) {
    MapSet(map, key, hash, value, 1);
    return true;
  }
  const uint32_t before = MapCount(map);
  MapSet(map, key, hash, value, 1);
  if (MapCount(map) != before) return true;
  ReleaseValue(value);
  ReleaseValue(key);
  return false;
}

// A new string of the text the value gives as a key (ValueToCString),
// copied out of the shared scratch at once; a string without NUL bytes
// stands for itself.
Value KeyText(Value v) {
  if (IsString(v) && std::strlen(StringText(AsObject(v))) == AsObject(v)->length) return Retained(v);
  const char* text = ValueToCString(v);
  return StringFromBytes(text, std::strlen(text));
}

// ---- Walks that call back --------------------------------------------------------

// The hashes of an object's live entries when a walk starts.
struct Snapshot {
  uint64_t* hashes;
  uint32_t count;
  uint64_t local[32];
};

// False when the hash array cannot be allocated (error pending).
bool TakeSnapshot(PropertyMap* map, Snapshot* s) {
  s->count = 0;
  s->hashes = s->local;
  const uint32_t n = MapCount(map);
  if (n > sizeof s->local / sizeof s->local[0]) {
    s->hashes = static_cast<uint64_t*>(AllocArray(sizeof(uint64_t), n));
    if (!s->hashes) return false;
  }
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(map, &position)) {
    if (s->count < n) s->hashes[s->count++] = e->hash;
  }
  return true;
}

void FreeSnapshot(Snapshot* s) {
  if (s->hashes != s->local) std::free(s->hashes);
}

// One entry of a walk, with the walk's own references to key and value.
struct Visit {
  Value key;  // nil for an entry stored without a key
  Value value;
  uint64_t hash;
};

// Entry i of the snapshot when it is still live in the object's map (read
// again: the callbacks may have replaced it), with references taken.
bool VisitAt(Value object, const Snapshot* s, uint32_t i, Visit* out) {
  MapEntry* e = MapFindEntry(PlainMap(object), s->hashes[i]);
  if (!e || e->value == 0) return false;
  out->key = Retained(OrNil(e->key));
  out->value = Retained(e->value);
  out->hash = e->hash;
  return true;
}

inline void DropVisit(const Visit& v) {
  ReleaseValue(v.value);
  ReleaseValue(v.key);
}

// fn(key, value) for one visit; the zero word after an exception.
inline Value CallPair(Value fn, const Visit& v) {
  const Value args[2] = {v.key, v.value};
  return CallThroughStack(fn, args, 2);
}

// What a walk does with each callback result.
enum class Walk { kSelect, kWhere, kAny, kAll };

// Select and Where build a new object; Any and All a bool. Nil after a
// callback raised (the partial result released).
Value WalkCalling(Value object, Value fn, Walk mode) {
  const bool builds = mode == Walk::kSelect || mode == Walk::kWhere;
  PropertyMap* map = PlainMap(object);
  if (!map || MapCount(map) == 0) {
    if (builds) return NewObject();
    return MakeBool(mode == Walk::kAll);
  }
  Snapshot s;
  if (!TakeSnapshot(map, &s)) return NilValue();
  Value result = builds ? NewObjectFor(s.count) : MakeBool(mode == Walk::kAll);
  if (builds && !IsObject(result)) {
    FreeSnapshot(&s);
    return result;
  }
  for (uint32_t i = 0; i < s.count; i++) {
    Visit v;
    if (!VisitAt(object, &s, i, &v)) continue;
    const Value r = CallPair(fn, v);
    if (!r) {
      DropVisit(v);
      ReleaseValue(result);
      result = NilValue();
      break;
    }
    if (mode == Walk::kSelect) {
      ReleaseValue(v.value);
      if (!Put(result, v.key, v.hash, r)) {
        ReleaseValue(result);
        result = NilValue();
        break;
      }
      continue;
    }
    const bool truthy = IsTruthy(r);
    ReleaseValue(r);
    if (mode == Walk::kWhere) {
      if (!truthy) {
        DropVisit(v);
      } else if (!Put(result, v.key, v.hash, v.value)) {
        ReleaseValue(result);
        result = NilValue();
        break;
      }
      continue;
    }
    DropVisit(v);
    if (mode == Walk::kAny && truthy) {
      result = VALUE_TRUE;
      break;
    }
    if (mode == Walk::kAll && !truthy) {
      result = VALUE_FALSE;
      break;
    }
  }
  FreeSnapshot(&s);
  return result;
}

Value ObjectSelect(Value* args, int32_t) { return WalkCalling(args[0], args[1], Walk::kSelect); }
Value ObjectWhere(Value* args, int32_t) { return WalkCalling(args[0], args[1], Walk::kWhere); }
Value ObjectAny(Value* args, int32_t) { return WalkCalling(args[0], args[1], Walk::kAny); }
Value ObjectAll(Value* args, int32_t) { return WalkCalling(args[0], args[1], Walk::kAll); }

Value ObjectReduce(Value* args, int32_t) {
  const Value object = args[0], fn = args[1];
  Value acc = Retained(OrNil(args[2]));
  PropertyMap* map = PlainMap(object);
  if (!map || MapCount(map) == 0) return acc;
  Snapshot s;
  if (!TakeSnapshot(map, &s)) {
    ReleaseValue(acc);
    return NilValue();
  }
  for (uint32_t i = 0; i < s.count; i++) {
    Visit v;
    if (!VisitAt(object, &s, i, &v)) continue;
    const Value call_args[3] = {acc, v.key, v.value};
    const Value r = CallThroughStack(fn, call_args, 3);
    DropVisit(v);
    ReleaseValue(acc);
    if (!r) {
      acc = NilValue();
      break;
    }
    acc = r;
  }
  FreeSnapshot(&s);
  return acc;
}

// A built-in that can be called straight with one argument.
bool TakesOneArgument(Value fn) {
  if (!IsHeapOfType(fn, TYPE_BUILTIN)) return false;
  const BuiltinDef* b = BuiltinOf(fn);
  return b->required == 1 || (b->required == 0 && b->optional >= 1);
}

Value ObjectMapKeys(Value* args, int32_t) {
  const Value object = args[0], fn = args[1];
  PropertyMap* map = PlainMap(object);
  if (!map || MapCount(map) == 0) return NewObject();
  Snapshot s;
  if (!TakeSnapshot(map, &s)) return NilValue();
  Value result = NewObjectFor(s.count);
  const bool direct = TakesOneArgument(fn);
  for (uint32_t i = 0; i < s.count && IsObject(result); i++) {
    Visit v;
    if (!VisitAt(object, &s, i, &v)) continue;
    Value r;
    if (direct) {
      Value call_args[1] = {v.key};
      r = BuiltinOf(fn)->implementation(call_args, 1);
      if (HasPendingError()) {
        ReleaseValue(r);
        r = 0;
      } else if (!r) {
        r = EmptyStringValue();
      }
    } else {
      r = CallThroughStack(fn, &v.key, 1);
    }
    ReleaseValue(v.key);
    if (!r) {
      ReleaseValue(v.value);
      ReleaseValue(result);
      result = NilValue();
      break;
    }
    const Value key = KeyText(r);
    ReleaseValue(r);
    if (!IsString(key) || !Put(result, key, StringHashOf(AsObject(key)), v.value)) {
      if (!IsString(key)) ReleaseValue(v.value);
      ReleaseValue(result);
      result = NilValue();
    }
  }
  FreeSnapshot(&s);
  return result;
}

// ---- Entries without callbacks ---------------------------------------------------

Value ObjectClone(Value* args, int32_t) {
  Value copy = CloneValue(args[0]);
  if (HasPendingError()) {
    ReleaseValue(copy);
    return NilValue();
  }
  return copy;
}

Value ObjectMergeEntry(Value* args, int32_t) {
  const Value target = args[0], source = args[1];
  if (RefuseFrozen(target)) return VALUE_FALSE;
  // A target that is not a plain object takes nothing: that is no success.
  if (!IsObject(target) || !PlainMap(source)) return VALUE_FALSE;
  ObjectMerge(target, source);
  return MakeBool(!HasPendingError());
}

Value ObjectDelete(Value* args, int32_t) {
  const Value object = args[0], key = args[1];
  if (!IsObject(object)) return VALUE_FALSE;
  if (RefuseFrozen(object)) return VALUE_FALSE;
  if (!IsString(key)) return VALUE_FALSE;
  return MakeBool(MapRemove(PlainMap(object), ValueKey(key), 1) != 0);
}

// What Keys, Values and Entries list.
enum class Listing { kKeys, kValues, kEntries };

// A [key, value] pair with references taken; nil when it cannot be made.
Value Pair(Value key, Value value) {
  Value pair = NewArray(2);
  if (!IsArray(pair)) return pair;
  ArrayAppend(pair, key, 1);
  ArrayAppend(pair, value, 1);
  return pair;
}

// Appends the listing of one key and value; false when the array refused.
bool AppendListed(Value array, Listing what, Value key, Value value) {
  Value item;
  if (what == Listing::kKeys) item = Retained(key);
  else if (what == Listing::kValues) item = Retained(value);
  else item = Pair(key, value);
  if (HasPendingError()) {
    ReleaseValue(item);
    return false;
  }
  ArrayAppend(array, item, 0);
  if (HasPendingError()) {
    ReleaseValue(item);
    return false;
  }
  return true;
}

Value List(Value v, Listing what) {
  Value array;
  if (IsObject(v)) {
    PropertyMap* map = PlainMap(v);
    array = NewArray(MapCount(map));
    uint32_t position = 0;
    while (IsArray(array)) {
      MapEntry* e = MapNextEntry(map, &position);
      if (!e) break;
      if (e->value == 0) continue;
      if (!AppendListed(array, what, OrNil(e->key), e->value)) {
        ReleaseValue(array);
        array = NilValue();
      }
    }
    return array;
  }
  const int32_t fields = ClassFieldCount(v);
  if (fields < 0) return NilValue();
  array = NewArray(static_cast<uint32_t>(fields));
  for (int32_t i = 0; i < fields && IsArray(array); i++) {
    Value name, value;
    if (!FieldInfoAt(v, i, &name, &value)) continue;
    if (!AppendListed(array, what, name, value)) {
      ReleaseValue(array);
      array = NilValue();
    }
  }
  return array;
}

Value ObjectKeys(Value* args, int32_t) { return List(args[0], Listing::kKeys); }
Value ObjectValues(Value* args, int32_t) { return List(args[0], Listing::kValues); }
Value ObjectEntries(Value* args, int32_t) { return List(args[0], Listing::kEntries); }

Value ObjectHasKey(Value* args, int32_t) {
  if (!IsObject(args[0]) || !IsString(args[1])) return NilValue();
  return MakeBool(MapHas(PlainMap(args[0]), ValueKey(args[1])));
}

Value ObjectCount(Value* args, int32_t) {
  if (IsObject(args[0])) return MakeInt(MapCount(PlainMap(args[0])));
  const int32_t fields = ClassFieldCount(args[0]);
  return fields < 0 ? NilValue() : MakeInt(fields);
}

Value ObjectClear(Value* args, int32_t) {
  if (!IsObject(args[0])) return NilValue();
  if (RefuseFrozen(args[0])) return VALUE_FALSE;
  MapClear(PlainMap(args[0]), MAP_CLEAR_RELEASE);
  return VALUE_TRUE;
}

Value ObjectTryGet(Value* args, int32_t) {
  const Value found = IsString(args[1]) ? MapGet(PlainMap(args[0]), ValueKey(args[1])) : 0;
  return Retained(found ? found : OrNil(args[2]));
}

// The items of an array argument for Pick, FromKeys and FromEntries: false
// for raw storage with items (those give nil); an empty list for nil and
// anything else that is not an array.
bool ValueItems(Value array, const Value** items, uint32_t* n) {
  *items = nullptr;
  *n = 0;
  if (!IsArray(array)) return true;
  const HeapObject* o = AsObject(array);
  if (ArrayHasRawItems(o)) return o->length == 0;
  *items = ArrayValues(o);
  *n = o->length;
  return true;
}

Value ObjectPick(Value* args, int32_t) {
  const Value object = args[0];
  const Value* keys;
  uint32_t n;
  PropertyMap* map = PlainMap(object);
  if (!map) return NewObject();
  if (!ValueItems(args[1], &keys, &n)) return NilValue();
  Value result = NewObjectFor(n);
  for (uint32_t i = 0; i < n && IsObject(result); i++) {
    if (!IsString(keys[i])) {
      ReleaseValue(result);
      return NilValue();
    }
    const uint64_t hash = ValueKey(keys[i]);
    const MapEntry* e = MapFindEntry(map, hash);
    if (!e || e->value == 0) continue;
    if (!Put(result, Retained(e->key ? e->key : keys[i]), hash, Retained(e->value))) {
      ReleaseValue(result);
      result = NilValue();
    }
  }
  return result;
}

Value ObjectFromKeys(Value* args, int32_t) {
  const Value* keys;
  uint32_t n;
  if (!ValueItems(args[0], &keys, &n)) return NilValue();
  Value result = NewObjectFor(n);
  for (uint32_t i = 0; i < n && IsObject(result); i++) {
    if (!IsString(keys[i]) || !Put(result, Retained(keys[i]), ValueKey(keys[i]), Retained(OrNil(args[1])))) {
      ReleaseValue(result);
      result = NilValue();
    }
  }
  return result;
}

Value ObjectFreeze(Value* args, int32_t) {
  if (!IsObject(args[0])) return VALUE_FALSE;
  AsObject(args[0])->flags |= HEAP_FROZEN;
  return VALUE_TRUE;
}

Value ObjectIsFrozen(Value* args, int32_t) { return MakeBool(IsFrozenObject(args[0])); }
Value ObjectIsNil(Value* args, int32_t) { return MakeBool(args[0] == 0 || IsNil(args[0])); }
Value ObjectNotNil(Value* args, int32_t) { return MakeBool(args[0] != 0 && !IsNil(args[0])); }

Value ObjectInvert(Value* args, int32_t) {
  PropertyMap* map = PlainMap(args[0]);
  Value result = NewObjectFor(MapCount(map));
  uint32_t position = 0;
  while (IsObject(result)) {
    const MapEntry* e = MapNextEntry(map, &position);
    if (!e) break;
    if (e->value == 0) continue;
    const Value key = KeyText(e->value);
    if (!IsString(key) || !Put(result, key, StringHashOf(AsObject(key)), Retained(OrNil(e->key)))) {
      ReleaseValue(result);
      result = NilValue();
    }
  }
  return result;
}

Value ObjectFromEntries(Value* args, int32_t) {
  const Value* entries;
  uint32_t n;
  if (!ValueItems(args[0], &entries, &n)) return NilValue();
  Value result = NewObjectFor(n);
  for (uint32_t i = 0; i < n && IsObject(result); i++) {
    const Value entry = entries[i];
    const bool usable = IsArray(entry) && !ArrayHasRawItems(AsObject(entry)) && AsObject(entry)->length >= 2 &&
                        IsString(ArrayValues(AsObject(entry))[0]);
    if (!usable) {
      ReleaseValue(result);
      return NilValue();
    }
    const Value key = ArrayValues(AsObject(entry))[0];
    if (!Put(result, Retained(key), ValueKey(key), Retained(ArrayValues(AsObject(entry))[1]))) {
      ReleaseValue(result);
      result = NilValue();
    }
  }
  return result;
}

// ---- The table ----------------------------------------------------------------------

constexpr uint32_t ANY = TYPE_ANY;
constexpr uint32_t O = TYPE_OBJECT;
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t A = TYPE_ARRAY;
constexpr uint32_t B = TYPE_BOOL;
constexpr uint32_t FIELDS = TYPE_OBJECT | TYPE_CLASS | TYPE_INSTANCE;
constexpr uint32_t CALLABLE = TYPE_CALLABLE;

constexpr TypeSignature kX_X = {ANY, {ANY}, 0};
constexpr TypeSignature kB_OO = {B, {O, O}, 0};
constexpr TypeSignature kB_OS = {B, {O, S}, 0};
constexpr TypeSignature kA_F = {A, {FIELDS}, 0};
constexpr TypeSignature kI_F = {TYPE_INT, {FIELDS}, 0};
constexpr TypeSignature kB_O = {B, {O}, 0};
constexpr TypeSignature kX_OSX = {ANY, {O, S, ANY}, 0};
constexpr TypeSignature kO_OC = {O, {O, CALLABLE}, 0};
constexpr TypeSignature kO_OA = {O, {O, A}, 0};
constexpr TypeSignature kO_AX = {O, {A, ANY}, 0};
constexpr TypeSignature kB_X = {B, {ANY}, 0};
constexpr TypeSignature kX_OCX = {ANY, {O, CALLABLE, ANY}, 0};
constexpr TypeSignature kB_OC = {B, {O, CALLABLE}, 0};
constexpr TypeSignature kO_O = {O, {O}, 0};
constexpr TypeSignature kO_A = {O, {A}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
constexpr uint32_t FX = BUILTIN_JIT_EFFECTS;

constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(ObjectClone, 1, 0, 0, &kX_X),            // 0
    BuiltinFunctionEntry(ObjectMergeEntry, 2, 0, 0, &kB_OO),      // 1
    BuiltinFunctionEntry(ObjectDelete, 2, 0, 0, &kB_OS),          // 2
    BuiltinFunctionEntry(ObjectKeys, 1, 0, 0, &kA_F),             // 3
    BuiltinFunctionEntry(ObjectValues, 1, 0, 0, &kA_F),           // 4
    BuiltinFunctionEntry(ObjectHasKey, 2, 0, FX, &kB_OS),         // 5
    BuiltinFunctionEntry(ObjectCount, 1, 0, FX, &kI_F),           // 6
    BuiltinFunctionEntry(ObjectEntries, 1, 0, 0, &kA_F),          // 7
    BuiltinFunctionEntry(ObjectClear, 1, 0, 0, &kB_O),            // 8
    BuiltinFunctionEntry(ObjectTryGet, 3, 0, 0, &kX_OSX),         // 9
    BuiltinFunctionEntry(ObjectSelect, 2, 0, 0, &kO_OC),          // 10
    BuiltinFunctionEntry(ObjectWhere, 2, 0, 0, &kO_OC),           // 11
    BuiltinFunctionEntry(ObjectPick, 2, 0, 0, &kO_OA),            // 12
    BuiltinFunctionEntry(ObjectFromKeys, 2, 0, 0, &kO_AX),        // 13
    BuiltinFunctionEntry(ObjectFreeze, 1, 0, 0, &kB_O),           // 14
    BuiltinFunctionEntry(ObjectIsNil, 1, 0, PURE, &kB_X),         // 15
    BuiltinFunctionEntry(ObjectNotNil, 1, 0, PURE, &kB_X),        // 16
    BuiltinFunctionEntry(ObjectReduce, 3, 0, 0, &kX_OCX),         // 17
    BuiltinFunctionEntry(ObjectAny, 2, 0, 0, &kB_OC),             // 18
    BuiltinFunctionEntry(ObjectAll, 2, 0, 0, &kB_OC),             // 19
    BuiltinFunctionEntry(ObjectMapKeys, 2, 0, 0, &kO_OC),         // 20
    BuiltinFunctionEntry(ObjectInvert, 1, 0, 0, &kO_O),           // 21
    BuiltinFunctionEntry(ObjectFromEntries, 1, 0, 0, &kO_A),      // 22
    BuiltinFunctionEntry(ObjectIsFrozen, 1, 0, FX, &kB_O),        // 23
};

constexpr const char* kNames[] = {
    "Clone",  "Merge",    "Delete", "Keys",   "Values",   "HasKey", "Count", "Entries",
    "Clear",  "TryGet",   "Select", "Where",  "Pick",     "FromKeys", "Freeze", "IsNil",
    "NotNil", "Reduce",   "Any",    "All",    "MapKeys",  "Invert", "FromEntries", "IsFrozen",
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 24);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 24);

}  // namespace

const BuiltinModule ObjectModule = {"Object", kEntries, kNames, 24};

}  // namespace kestro
