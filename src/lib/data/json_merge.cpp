// JSON Merge Patch on plain objects: applying a patch in place (nil
// members remove, object members merge, anything else replaces) and
// building the patch that turns one object into another; the Merge and
// Diff entries.
#include <cstdint>

#include "core/compare.h"
#include "core/error.h"
#include "core/object.h"
#include "core/property_map.h"
#include "lib/data/json_module.h"
#include "lib/data/json_reader.h"

namespace kestro {

namespace {

inline PropertyMap* MapOf(Value object) { return reinterpret_cast<PropertyMap*>(AsObject(object)->payload); }

// Stores the value under the key of a map entry, taking the value's
// reference; the key is shared (strings are immutable). False when the
// map refused it (error pending).
bool StoreMember(Value target, Value key, uint64_t hash, Value value) {
  PropertyMap* map = MapOf(target);
  RetainValue(key);
  const uint32_t before = map->live_count;
  MapSet(map, key, hash, value, 1);
  if (map->live_count == before && HasPendingError()) {
    ReleaseValue(value);
    ReleaseValue(key);
    return false;
  }
  return true;
}

inline bool Writable(Value target) {
  if (!(AsObject(target)->flags & HEAP_FROZEN)) return true;
  RaiseError(ERR_CONST_ASSIGN);
  return false;
}

// Merges the patch into the target; false once an error was raised. An
// object merged into itself, at any level, is left as it is.
bool JsonMergePatch(Value target, Value patch, int32_t depth) {
  if (depth >= JSON_MAX_DEPTH || target == patch) return true;
  MapIterator it = MapIterBegin(MapOf(patch));
  while (MapIterNext(&it)) {
    // The patch may be reachable from the target: hold the member while
    // the target changes.
    const Value key = it.key;
    const Value value = it.value ? it.value : NilValue();
    const uint64_t hash = it.hash;
    RetainValue(key);
    RetainValue(value);
    bool ok = true;
    if (IsNil(value)) {
      if (MapFindEntry(MapOf(target), hash) && (ok = Writable(target))) MapRemove(MapOf(target), hash, 1);
    } else if (IsObject(value)) {
      Value existing = MapGet(MapOf(target), hash);
      if (existing && IsObject(existing)) {
        RetainValue(existing);
        ok = JsonMergePatch(existing, value, depth + 1);
        ReleaseValue(existing);
      } else if ((ok = Writable(target))) {
        // Nil members of the value have nothing to remove here.
        Value fresh = NewObject();
        if (!IsObject(fresh)) {
          ok = false;
        } else if (!JsonMergePatch(fresh, value, depth + 1)) {
          ReleaseValue(fresh);
          ok = false;
        } else {
          ok = StoreMember(target, key, hash, fresh);
        }
      }
    } else if ((ok = Writable(target))) {
      RetainValue(value);
      ok = StoreMember(target, key, hash, UnshareValue(value));
    }
    ReleaseValue(value);
    ReleaseValue(key);
    if (!ok) return false;
  }
  return true;
}

// The patch from a to b as a new object, or the null word after an error.
Value JsonDiff(Value a, Value b, int32_t depth) {
  Value result = NewObject();
  if (!IsObject(result)) return 0;
  if (depth > JSON_MAX_DEPTH - 1) return result;
  PropertyMap* amap = MapOf(a);
  PropertyMap* bmap = MapOf(b);
  MapIterator it = MapIterBegin(bmap);
  while (MapIterNext(&it)) {
    const Value value = it.value ? it.value : NilValue();
    const Value x = MapGet(amap, it.hash);
    bool ok = true;
    if (x && ValuesEqual(x, value)) {
      ok = !HasPendingError();
    } else if (HasPendingError()) {
      ok = false;
    } else if (x && IsObject(x) && IsObject(value)) {
      Value nested = JsonDiff(x, value, depth + 1);
      if (!nested) ok = false;
      else if (MapCount(MapOf(nested)) == 0) ReleaseValue(nested);
      else ok = StoreMember(result, it.key, it.hash, nested);
    } else {
      RetainValue(value);
      ok = StoreMember(result, it.key, it.hash, value);
    }
    if (!ok) {
      ReleaseValue(result);
      return 0;
    }
  }
  it = MapIterBegin(amap);
  while (MapIterNext(&it)) {
    if (MapFindEntry(bmap, it.hash)) continue;
    if (!StoreMember(result, it.key, it.hash, NilValue())) {
      ReleaseValue(result);
      return 0;
    }
  }
  return result;
}

}  // namespace

Value JsonMerge(Value* args, int32_t) {
  Value target = args[0], patch = args[1];
  if (!IsObject(target) || !IsObject(patch)) return VALUE_FALSE;
  return MakeBool(JsonMergePatch(target, patch, 0));
}

Value JsonDiffEntry(Value* args, int32_t) {
  if (!IsObject(args[0]) || !IsObject(args[1])) return NilValue();
  Value patch = JsonDiff(args[0], args[1], 0);
  return patch ? patch : NilValue();
}

}  // namespace kestro
