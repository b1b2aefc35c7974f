// JSON paths: parsing the path text into segments, the walk over values
// (keys, indexes, wildcards with their match cap), the child access and
// store that Set and Remove build on, raw selection over unparsed text, and
// the Find, Exists, Set, Remove and FastSelect entries.
#include "lib/data/json_paths.h"

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/class.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "lib/data/json_module.h"
#include "vm/ops_index.h"

namespace kestro {

namespace {

bool AddSegment(JsonPath* path, const char* key, uint32_t key_length, int32_t index) {
  if (path->count >= JSON_PATH_MAX_SEGMENTS) return false;
  if (path->count == path->capacity) {
    const uint32_t wanted = path->capacity * 4;
    JsonPathSegment* grown = static_cast<JsonPathSegment*>(AllocArray(sizeof(JsonPathSegment), wanted));
    if (!grown) return false;
    std::memcpy(grown, path->segments, sizeof(JsonPathSegment) * path->count);
    if (path->segments != path->inline_segments) std::free(path->segments);
    path->segments = grown;
    path->capacity = wanted;
  }
  JsonPathSegment& s = path->segments[path->count++];
  s.key = key;
  s.key_length = key_length;
  s.index = index;
  s.hash = key ? Xxh64(key, key_length, 0) : 0;
  return true;
}

inline bool AddKey(JsonPath* path, const char* key, uint64_t length) {
  return length <= JSON_PATH_MAX_KEY && AddSegment(path, key, static_cast<uint32_t>(length), JSON_SEGMENT_KEY);
}

inline bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

inline bool IsContainer(Value v) { return IsObject(v) || IsArray(v); }

inline bool Frozen(Value v) { return (AsObject(v)->flags & HEAP_FROZEN) != 0; }

// Appends a found value to a wildcard's result, counting matches; false
// (the value released) past the cap or when the array cannot take it.
bool Collect(Value result, Value found) {
  HeapObject* o = AsObject(result);
  if (o->length >= JSON_WILDCARD_MAX_MATCHES) {
    ReleaseValue(found);
    return false;
  }
  const uint32_t before = o->length;
  ArrayAppend(result, found, 0);
  if (o->length == before) {
    ReleaseValue(found);
    return false;
  }
  return true;
}

// A wildcard over a container's children, each searched from segment k.
Value FindUnder(const JsonPath* path, uint32_t k, Value container) {
  Value result = NewArray(0);
  if (!IsArray(result)) return 0;
  HeapObject* o = AsObject(container);
  if (IsObject(container)) {
    MapIterator it = MapIterBegin(reinterpret_cast<PropertyMap*>(o->payload));
    while (MapIterNext(&it)) {
      Value found = JsonPathFind(path, k, it.value ? it.value : NilValue());
      if (found && !Collect(result, found)) {
        ReleaseValue(result);
        return 0;
      }
    }
    return result;
  }
  for (uint32_t i = 0; i < o->length; i++) {
    Value element = ArrayGetElement(container, i);
    Value found = JsonPathFind(path, k, element);
    ReleaseValue(element);
    if (found && !Collect(result, found)) {
      ReleaseValue(result);
      return 0;
    }
  }
  return result;
}

// Walks every segment but the last through JsonChildGet; the container at
// the last segment, or the null word. With `create`, a missing child is
// made as the next segment asks (an array for an index, an object for a
// key) and stored.
Value WalkToParent(Value target, const JsonPath* path, bool create) {
  Value current = target;
  for (uint32_t k = 0; k + 1 < path->count; k++) {
    const JsonPathSegment& s = path->segments[k];
    if (IsWildcardSegment(s)) return 0;
    Value child = JsonChildGet(current, s);
    if (child) {
      if (!IsContainer(child)) return 0;
      current = child;
      continue;
    }
    if (!create) return 0;
    const JsonPathSegment& next = path->segments[k + 1];
    if (IsWildcardSegment(next)) return 0;
    Value made = next.index >= 0 ? NewArray(0) : NewObject();
    if (!IsContainer(made)) return 0;
    if (!JsonChildSet(current, s, made)) return 0;
    current = made;  // held by its new container
  }
  return current;
}

// The matches of a wildcard over raw text, in document order. Over an
// object they are kept by key, as reading the object would: a later
// member of the same name replaces an earlier one in its place (and one
// that finds nothing takes the match away).
struct RawMatches {
  Value array;        // elements: the matches
  PropertyMap* keys;  // objects: key hash -> match (0: none), in first-seen order
};

bool RawMatchesInit(RawMatches* m, bool by_key) {
  m->array = 0;
  m->keys = nullptr;
  if (by_key) {
    m->keys = MapNew();
    return m->keys != nullptr;
  }
  m->array = NewArray(0);
  return IsArray(m->array);
}

// Takes the found value's reference (0: nothing). False past the cap or
// when the storage cannot grow.
bool RawMatchesAdd(RawMatches* m, uint64_t hash, Value found) {
  if (!m->keys) return !found || Collect(m->array, found);
  if (MapEntry* e = MapFindEntry(m->keys, hash)) {
    ReleaseValue(e->value);
    e->value = found;
    return true;
  }
  if (MapCount(m->keys) > JSON_WILDCARD_MAX_MATCHES) {
    // Many members that find nothing are fine; count the real matches.
    uint32_t n = 0;
    MapIterator it = MapIterBegin(m->keys);
    while (MapIterNext(&it)) n += it.value != 0;
    if (n + (found != 0) > JSON_WILDCARD_MAX_MATCHES) {
      ReleaseValue(found);
      return false;
    }
  }
  const uint32_t before = MapCount(m->keys);
  MapSet(m->keys, 0, hash, found, 0);
  if (MapCount(m->keys) == before) {
    ReleaseValue(found);
    return false;
  }
  return true;
}

// The result array when `complete`, else (and on failure) the null word;
// the matches are given up either way.
Value RawMatchesFinish(RawMatches* m, bool complete) {
  if (!m->keys) {
    if (complete) return m->array;
    ReleaseValue(m->array);
    return 0;
  }
  Value result = complete ? NewArray(0) : 0;
  MapIterator it = MapIterBegin(m->keys);
  while (MapIterNext(&it)) {
    if (!it.value) continue;
    if (result && !Collect(result, it.value)) {
      ReleaseValue(result);
      result = 0;
    } else if (!result) {
      ReleaseValue(it.value);
    }
  }
  MapFree(m->keys);
  return IsArray(result) ? result : 0;
}

inline bool PathArgument(Value v, JsonPath* path) {
  if (!IsString(v)) {
    ParseJsonPath("", 0, path);
    return false;
  }
  return ParseJsonPath(StringText(AsObject(v)), AsObject(v)->length, path);
}

}  // namespace

bool ParseJsonPath(const char* text, uint64_t length, JsonPath* path) {
  path->segments = path->inline_segments;
  path->count = 0;
  path->capacity = JSON_PATH_INLINE_SEGMENTS;
  const char* nul = static_cast<const char*>(std::memchr(text, '\0', length));
  const uint64_t n = nul ? static_cast<uint64_t>(nul - text) : length;
  if (n > JSON_PATH_MAX_BYTES) return false;
  uint64_t i = 0;
  if (n > 0 && text[0] == '$') {
    i = 1;
    if (i < n && text[i] == '.') i++;
  }
  while (i < n) {
    const char ch = text[i];
    if (ch == '.') {
      i++;
      continue;
    }
    if (ch != '[') {
      const uint64_t start = i;
      while (i < n && text[i] != '.' && text[i] != '[') i++;
      if (!AddKey(path, text + start, i - start)) return false;
      continue;
    }
    i++;
    if (i < n && IsDigit(text[i])) {
      int64_t index = 0;
      while (i < n && IsDigit(text[i])) {
        index = index * 10 + (text[i++] - '0');
        if (index > INT32_MAX) return false;
      }
      if (i < n && text[i] == ']') i++;
      if (!AddSegment(path, nullptr, 0, static_cast<int32_t>(index))) return false;
    } else if (i < n && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      const uint64_t start = i;
      while (i < n && text[i] != quote) i++;
      if (!AddKey(path, text + start, i - start)) return false;
      if (i < n) i++;
      if (i < n && text[i] == ']') i++;
    } else if (i < n && text[i] == '*') {
      i++;
      if (i < n && text[i] == ']') i++;
      if (!AddSegment(path, nullptr, 0, JSON_SEGMENT_ANY_ELEMENT)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void FreeJsonPath(JsonPath* path) {
  if (path->segments != path->inline_segments) std::free(path->segments);
  path->segments = path->inline_segments;
  path->count = 0;
}

Value JsonPathFind(const JsonPath* path, uint32_t k, Value value) {
  if (!value) return 0;
  // Keys and indexes move down without recursion, holding a reference to
  // the current value (a typed array's element is made on the way).
  RetainValue(value);
  for (; k < path->count; k++) {
    const JsonPathSegment& s = path->segments[k];
    Value next = 0;
    if (IsWildcardSegment(s)) {
      const bool fits = s.index == JSON_SEGMENT_ANY_ELEMENT ? IsArray(value) : IsObject(value);
      Value result = fits ? FindUnder(path, k + 1, value) : 0;
      ReleaseValue(value);
      return result;
    }
    if (s.index >= 0) {
      if (IsArray(value) && static_cast<uint32_t>(s.index) < AsObject(value)->length)
        next = ArrayGetElement(value, static_cast<uint32_t>(s.index));
    } else if (IsObject(value) || IsInstance(value)) {
      next = MemberGet(value, s.hash);
      RetainValue(next);
    }
    ReleaseValue(value);
    if (!next) return 0;
    value = next;
  }
  return value;
}

Value JsonChildGet(Value container, const JsonPathSegment& s) {
  if (IsKeySegment(s)) {
    if (!IsObject(container)) return 0;
    return MapGet(reinterpret_cast<PropertyMap*>(AsObject(container)->payload), s.hash);
  }
  if (s.index < 0 || !IsArray(container)) return 0;
  const HeapObject* o = AsObject(container);
  if (ArrayHasRawItems(o) || static_cast<uint32_t>(s.index) >= o->length) return 0;
  Value v = ArrayValues(o)[s.index];
  return v ? v : NilValue();
}

bool JsonChildSet(Value container, const JsonPathSegment& s, Value value) {
  if (IsKeySegment(s) && IsObject(container)) {
    if (Frozen(container)) {
      RaiseError(ERR_CONST_ASSIGN);
      ReleaseValue(value);
      return false;
    }
    Value key = MakeStringLen(s.key, s.key_length, s.hash);
    if (!IsString(key)) {
      ReleaseValue(value);
      return false;
    }
    MemberSetByValueKey(container, key, UnshareValue(value));
    return !HasPendingError();
  }
  if (s.index >= 0 && IsArray(container) && static_cast<uint32_t>(s.index) <= AsObject(container)->length) {
    return ArraySetAt(container, s.index, value);
  }
  ReleaseValue(value);
  return false;
}

Value JsonSelectRaw(JsonCursor* c, const JsonPath* path, uint32_t k, int32_t depth) {
  if (k == path->count) return JsonReadValue(c, 0);
  if (c->failed) return 0;
  if (depth >= JSON_MAX_DEPTH) {
    c->failed = true;
    return 0;
  }
  JsonSkipSpace(c);
  if (c->pos >= c->end) return 0;
  const JsonPathSegment& s = path->segments[k];
  const bool members = *c->pos == '{';
  if (members ? s.index != JSON_SEGMENT_KEY : (*c->pos != '[' || s.index == JSON_SEGMENT_KEY)) return 0;
  const char close = members ? '}' : ']';
  const bool wildcard = IsWildcardSegment(s);
  RawMatches matches = {0, nullptr};
  if (wildcard && !RawMatchesInit(&matches, members)) return 0;
  Value result = 0;  // a key's match
  c->pos++;
  JsonSkipSpace(c);
  bool complete = c->pos < c->end && *c->pos == close;
  if (complete) c->pos++;
  for (int64_t i = 0; !complete; i++) {
    bool match = wildcard;
    uint64_t key_hash = 0;
    if (members) {
      JsonSkipSpace(c);
      const char* key;
      uint32_t key_length;
      if (!JsonReadStringBytes(c, &key, &key_length)) break;
      if (wildcard) key_hash = Xxh64(key, key_length, 0);
      else match = key_length == s.key_length && std::memcmp(key, s.key, key_length) == 0;
      JsonSkipSpace(c);
      if (c->pos >= c->end || *c->pos != ':') {
        c->failed = true;
        break;
      }
      c->pos++;
    } else if (!wildcard && i == s.index) {
      return JsonSelectRaw(c, path, k + 1, depth + 1);
    }
    if (match) {
      JsonSkipSpace(c);
      const char* value_start = c->pos;
      Value found = JsonSelectRaw(c, path, k + 1, depth + 1);
      if (wildcard) {
        if (c->failed) {
          ReleaseValue(found);
          break;
        }
        if (!RawMatchesAdd(&matches, key_hash, found)) break;
      } else if (found || !c->failed) {
        // A later member of the same name replaces an earlier match, also
        // with nothing; one that breaks off before giving a value does not.
        ReleaseValue(result);
        result = found;
      }
      if (c->failed) break;
      c->pos = value_start;
    }
    if (!JsonSkipValue(c, depth + 1)) break;
    const int next = JsonNextItem(c, close);
    if (next < 0) break;
    complete = next == 0;
  }
  // When the text breaks off, a key's match found so far stands; a
  // wildcard's partial list and an index not reached do not.
  if (wildcard) return RawMatchesFinish(&matches, complete);
  return members ? result : 0;
}

// ---- Entries ------------------------------------------------------------------

Value JsonFind(Value* args, int32_t) {
  JsonPath path;
  Value found = PathArgument(args[0], &path) ? JsonPathFind(&path, 0, args[1]) : 0;
  FreeJsonPath(&path);
  return found ? found : NilValue();
}

Value JsonExists(Value* args, int32_t) {
  JsonPath path;
  Value found = PathArgument(args[0], &path) ? JsonPathFind(&path, 0, args[1]) : 0;
  FreeJsonPath(&path);
  ReleaseValue(found);
  return MakeBool(found != 0);
}

Value JsonSet(Value* args, int32_t) {
  Value target = args[0];
  JsonPath path;
  bool done = false;
  if (PathArgument(args[1], &path) && path.count > 0 && IsContainer(target)) {
    Value parent = WalkToParent(target, &path, true);
    if (parent) {
      RetainValue(args[2]);
      done = JsonChildSet(parent, path.segments[path.count - 1], args[2]);
    }
  }
  FreeJsonPath(&path);
  return MakeBool(done);
}

Value JsonRemove(Value* args, int32_t) {
  Value target = args[0];
  JsonPath path;
  bool done = false;
  if (PathArgument(args[1], &path) && path.count > 0 && IsContainer(target)) {
    Value parent = WalkToParent(target, &path, false);
    const JsonPathSegment& s = path.segments[path.count - 1];
    if (parent && IsKeySegment(s) && IsObject(parent)) {
      if (Frozen(parent)) RaiseError(ERR_CONST_ASSIGN);
      else done = MapRemove(reinterpret_cast<PropertyMap*>(AsObject(parent)->payload), s.hash, 1) != 0;
    } else if (parent && s.index >= 0 && IsArray(parent) && static_cast<uint32_t>(s.index) < AsObject(parent)->length) {
      HeapObject* o = AsObject(parent);
      if (Frozen(parent)) {
        RaiseError(ERR_CONST_ASSIGN);
      } else {
        uint64_t* items = reinterpret_cast<uint64_t*>(o->payload);
        const uint32_t i = static_cast<uint32_t>(s.index);
        const Value removed = ArrayHasRawItems(o) ? 0 : items[i];
        std::memmove(items + i, items + i + 1, uint64_t(o->length - 1 - i) * 8);
        o->length--;
        items[o->length] = 0;
        ReleaseValue(removed);
        done = true;
      }
    }
  }
  FreeJsonPath(&path);
  return MakeBool(done);
}

Value JsonFastSelect(Value* args, int32_t) {
  JsonPath path;
  Value found = 0;
  if (PathArgument(args[0], &path) && IsString(args[1])) {
    const HeapObject* text = AsObject(args[1]);
    JsonCursor c;
    JsonCursorInit(&c, StringText(text), text->length, nullptr);
    found = JsonSelectRaw(&c, &path, 0, 0);
    JsonCursorFree(&c);
  }
  FreeJsonPath(&path);
  return found ? found : NilValue();
}

}  // namespace kestro
