// Conversions between script values and plug-in value records, the release
// of records, the buffers lent to a call in progress, the pinned blocks and
// the current plug-in.
//
// A record received from a plug-in passes its owned memory to the runtime,
// except memory the runtime lent it: every buffer about to be adopted or
// freed is first looked up among the lent buffers of the calls in progress,
// and a lent container is read without taking anything of it.
#include "lib/system/ffi_values.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"

namespace kestro {

namespace {

// ---- Process-wide state ----------------------------------------------------

void* g_current_plugin = nullptr;

// A block passed directly to the call in progress. When the plug-in hands the same data pointer
// back, BytesFromRecord returns this very block instead of a copy.
struct PinnedBlock {
  const void* data;
  Value block;  // no reference held
};
struct PinnedBlockTable {
  uint32_t count;
  PinnedBlock entries[FFI_MAX_PINNED_BLOCKS];
};
PinnedBlockTable g_pinned = {};

// Both counters are raised on the way down and lowered on the way out, so they are back at 0
// between conversions. A return added between the two steps would reduce the usable depth from
// then on.
uint32_t g_to_depth = 0;    // ScriptToFfiValue nesting
uint32_t g_from_depth = 0;  // FfiValueToScript nesting

// A slot owns one reference to its string; a string of 0 marks a free slot.
struct KeySlot {
  uint64_t hash;
  Value string;
};
constexpr uint32_t KEY_CACHE_SLOTS = 64;
KeySlot g_key_cache[KEY_CACHE_SLOTS] = {};

// Scopes are chained through previous, and IsLent walks the whole chain, so a nested call also
// spares the buffers lent by the calls around it.
FfiLentBuffers* g_lent = nullptr;       // innermost scope
FfiLentBuffers* g_recording = nullptr;  // scope whose arguments are being converted

// ---- Lent buffers ----------------------------------------------------------

template <class T>
bool GrowList(T** list, uint32_t* capacity, uint32_t count) {
  if (count < *capacity) return true;
  // The capacity goes 0, 16, 32, 64 and so on. When realloc fails, the old list and its capacity
  // are still valid, as neither has been changed yet.
  const uint32_t grown = *capacity ? *capacity * 2 : 16;
  void* p = std::realloc(*list, grown * sizeof(T));
  if (!p) return false;
  *list = static_cast<T*>(p);
  *capacity = grown;
  return true;
}

// Records a buffer made for an argument record.
void RecordLent(void* buffer) {
  FfiLentBuffers* lent = g_recording;
  if (!lent || !buffer) return;
  if (!GrowList(&lent->buffers, &lent->capacity, lent->count)) return;
  lent->buffers[lent->count++] = buffer;
  lent->sorted = false;
}

// A list is sorted at the first search after an addition, so recording many buffers in a row costs
// no sorting, and repeated searches are binary ones.
bool IsLent(const void* buffer) {
  if (!buffer) return false;
  for (FfiLentBuffers* lent = g_lent; lent; lent = lent->previous) {
    if (lent->count == 0) continue;
    if (!lent->sorted) {
      std::sort(lent->buffers, lent->buffers + lent->count);
      lent->sorted = true;
    }
    void* key = const_cast<void*>(buffer);
    if (std::binary_search(lent->buffers, lent->buffers + lent->count, key)) return true;
  }
  return false;
}

// Frees a buffer the runtime received, unless it is lent.
void FreeReceived(void* buffer) {
  // Memory is given back with free, so a plug-in has to allocate with malloc whatever it hands
  // over.
  if (buffer && !IsLent(buffer)) std::free(buffer);
}

// ---- Script to record ------------------------------------------------------

void SetNil(FfiValue* out) {
  // The union keeps its old content: a nil record owns nothing, and readers go by kind.
  out->kind = KESTRO_FFI_NIL;
  out->flags = 0;
}

// A malloc copy of n bytes and a NUL (NUL bytes inside kept).
char* CopyBytes(const char* bytes, uint64_t n) {
  // AllocZeroed supplies the closing NUL. For n of 0 the result is a one-byte empty text, for a
  // failed allocation null.
  char* copy = static_cast<char*>(AllocZeroed(n + 1));
  if (copy && n) std::memcpy(copy, bytes, n);
  return copy;
}

void ConvertToRecord(Value v, FfiValue* out, int borrow);

// The text of a key for an object record. A string key is lent under
// borrow; anything else is a copy, which under borrow the scope frees.
char* KeyText(Value key, int borrow) {
  if (IsString(key)) {
    const HeapObject* o = AsObject(key);
    // Points into the script string itself, so it is valid only as long as that string lives.
    if (borrow) return const_cast<char*>(StringText(o));
    char* copy = CopyBytes(StringText(o), o->length);
    RecordLent(copy);
    return copy;
  }
  char* copy = DupString(ValueToCString(key));
  // The two lists differ in who frees: a copy in key_copies is freed by FreeLent, while one in
  // buffers is merely listed there and freed along with its record. An object with lent keys is
  // marked borrowed, so FreeFfiValue would pass its keys over.
  if (borrow && g_recording && copy &&
      GrowList(&g_recording->key_copies, &g_recording->key_capacity, g_recording->key_count)) {
    g_recording->key_copies[g_recording->key_count++] = copy;
  } else {
    RecordLent(copy);
  }
  return copy;
}

void ObjectToRecord(Value v, FfiValue* out, int borrow) {
  PropertyMap* map = ObjectMapOf(v);
  const uint32_t count = MapCount(map);
  out->kind = KESTRO_FFI_OBJECT;
  out->as.object.entries = nullptr;
  out->as.object.count = 0;
  if (count == 0) return;
  FfiObjectEntry* entries = static_cast<FfiObjectEntry*>(AllocArray(sizeof(FfiObjectEntry), count));
  if (!entries) {
    SetNil(out);
    return;
  }
  RecordLent(entries);
  // Keys are lent only inside a call's scope, which frees the copies of
  // non-string keys; elsewhere every key is a copy the receiver owns.
  const int lend_keys = borrow && g_recording ? 1 : 0;
  // On an object the flag speaks for the keys alone. FreeFfiValue still frees the entries array
  // and visits each value, as these were made for this record.
  if (lend_keys) out->flags = KESTRO_FFI_BORROWED;
  uint32_t written = 0;
  uint32_t position = 0;
  // count keeps the loop inside the allocated array, and the map may end earlier. The record
  // reports just the entries that were written.
  while (written < count) {
    MapEntry* e = MapNextEntry(map, &position);
    if (!e) break;
    entries[written].key = KeyText(e->key, lend_keys);
    ConvertToRecord(e->value, &entries[written].value, borrow);
    written++;
  }
  out->as.object.entries = entries;
  out->as.object.count = written;
}

// The scalar kind shared by every item of a plain array, or 0.
uint32_t HomogeneousKind(const Value* items, uint32_t n) {
  // Small and boxed integers both count as KESTRO_FFI_INT, so a mix of them keeps one kind. In [1,
  // 2.5] the kind changes at the second item, which gives 0 and sends the array down the general
  // path.
  uint32_t kind = 0;
  for (uint32_t i = 0; i < n; i++) {
    const Value v = items[i];
    uint32_t k;
    switch (v & 3) {
      case 1: k = KESTRO_FFI_INT; break;
      case 2: k = KESTRO_FFI_BOOL; break;
      case 3: k = KESTRO_FFI_CHAR; break;
      default:
        if (IsHeapOfType(v, TYPE_INT)) {
          k = KESTRO_FFI_INT;
        } else if (IsHeapOfType(v, TYPE_FLOAT)) {
          k = KESTRO_FFI_FLOAT;
        } else {
          return 0;
        }
    }
    if (kind && k != kind) return 0;
    kind = k;
  }
  return kind;
}

void ArrayToRecord(Value v, FfiValue* out, int borrow) {
  const HeapObject* o = AsObject(v);
  const uint32_t n = o->length;
  out->kind = KESTRO_FFI_ARRAY;
  out->as.array.items = nullptr;
  out->as.array.count = 0;
  if (n == 0) return;
  FfiValue* items = static_cast<FfiValue*>(AllocArray(sizeof(FfiValue), n));
  if (!items) {
    SetNil(out);
    return;
  }
  RecordLent(items);
  if (o->flags & HEAP_INT_ITEMS) {
    const int64_t* ints = ArrayInts(o);
    for (uint32_t i = 0; i < n; i++) items[i] = FfiValue{KESTRO_FFI_INT, 0, {.int_value = ints[i]}};
  } else if (o->flags & HEAP_FLOAT_ITEMS) {
    const double* floats = ArrayFloats(o);
    for (uint32_t i = 0; i < n; i++) items[i] = FfiValue{KESTRO_FFI_FLOAT, 0, {.float_value = floats[i]}};
  } else {
    const Value* values = ArrayValues(o);
    // With one scalar kind the items are written in a plain loop without the checks of
    // ConvertToRecord. The default case takes mixed arrays, strings and nested containers.
    switch (HomogeneousKind(values, n)) {
      case KESTRO_FFI_INT:
        for (uint32_t i = 0; i < n; i++) items[i] = FfiValue{KESTRO_FFI_INT, 0, {.int_value = ValueToInt(values[i])}};
        break;
      case KESTRO_FFI_FLOAT:
        for (uint32_t i = 0; i < n; i++)
          items[i] = FfiValue{KESTRO_FFI_FLOAT, 0, {.float_value = FloatOf(AsObject(values[i]))}};
        break;
      case KESTRO_FFI_BOOL:
        for (uint32_t i = 0; i < n; i++)
          items[i] = FfiValue{KESTRO_FFI_BOOL, 0, {.bool_value = values[i] == VALUE_TRUE ? 1u : 0u}};
        break;
      case KESTRO_FFI_CHAR:
        for (uint32_t i = 0; i < n; i++) items[i] = FfiValue{KESTRO_FFI_CHAR, 0, {.char_value = ValueToChar(values[i])}};
        break;
      default:
        for (uint32_t i = 0; i < n; i++) ConvertToRecord(values[i], &items[i], borrow);
    }
  }
  out->as.array.items = items;
  out->as.array.count = n;
}

void ConvertToRecord(Value v, FfiValue* out, int borrow) {
  // Nil from the start, so that an early exit, a failed string copy or a type with no record form
  // leaves a valid record.
  SetNil(out);
  // The nesting limit also ends the walk through an array or object that contains itself; what
  // lies deeper becomes nil.
  if (v == 0 || g_to_depth >= FFI_MAX_NESTING) return;
  // The low two bits tell small integers, booleans and characters apart without reading memory;
  // with both clear, the value is the address of a heap object.
  switch (v & 3) {
    case 1:
      out->kind = KESTRO_FFI_INT;
      out->as.int_value = SmallIntOf(v);
      return;
    case 2:
      out->kind = KESTRO_FFI_BOOL;
      out->as.bool_value = v == VALUE_TRUE ? 1 : 0;
      return;
    case 3:
      out->kind = KESTRO_FFI_CHAR;
      out->as.char_value = ValueToChar(v);
      return;
    default:
      break;
  }
  g_to_depth++;
  HeapObject* o = AsObject(v);
  switch (o->type) {
    case TYPE_CHAR:
      out->kind = KESTRO_FFI_CHAR;
      out->as.char_value = static_cast<uint32_t>(o->aux);
      break;
    case TYPE_FLOAT:
      out->kind = KESTRO_FFI_FLOAT;
      out->as.float_value = FloatOf(o);
      break;
    case TYPE_INT:
      out->kind = KESTRO_FFI_INT;
      out->as.int_value = BoxedIntOf(o);
      break;
    case TYPE_BOOL:
      out->kind = KESTRO_FFI_BOOL;
      out->as.bool_value = o->aux ? 1 : 0;
      break;
    case TYPE_STRING:
      // A borrowed text points into the script string and is flagged, so that FreeFfiValue leaves
      // it alone. A copy carries no flag and is recorded as lent if a scope is recording.
      if (borrow) {
        out->as.string.text = const_cast<char*>(StringText(o));
        out->flags = KESTRO_FFI_BORROWED;
      } else {
        out->as.string.text = CopyBytes(StringText(o), o->length);
        RecordLent(out->as.string.text);
        // kind is still nil here, so a failed copy yields nil and not a string with a null text.
        if (!out->as.string.text) break;
      }
      out->kind = KESTRO_FFI_STRING;
      out->as.string.length = o->length;
      break;
    case TYPE_BLOCK:
      // A block is lent whatever borrow says, since the record points straight at the block's
      // data. FfiCallAsync searches its arguments for blocks for this reason.
      out->kind = KESTRO_FFI_BYTES;
      out->flags = KESTRO_FFI_BORROWED;
      out->as.bytes.data = BlockData(o);
      out->as.bytes.element_size = static_cast<uint8_t>(BlockElementSize(o));
      out->as.bytes.count = o->length;
      break;
    case TYPE_POINTER:
      out->kind = KESTRO_FFI_POINTER;
      out->as.pointer.address = reinterpret_cast<void*>(o->aux);
      out->as.pointer.size = o->length;
      break;
    case TYPE_OBJECT:
      ObjectToRecord(v, out, borrow);
      break;
    default:
      if (IsArray(v)) ArrayToRecord(v, out, borrow);
      break;
  }
  g_to_depth--;
}

// ---- Record to script ------------------------------------------------------

// The key string of a text (null: ""), through the key-string cache; a new
// reference.
Value KeyString(const char* text) {
  if (!text) text = "";
  const uint64_t length = strnlen(text, MAX_STRING_SIZE);
  const uint64_t hash = Xxh64(text, length, 0);
  // The hash picks the slot and identifies the string in it. A text with another hash that lands
  // on the same slot, such as hashes 5 and 69, replaces the string there.
  KeySlot& slot = g_key_cache[hash % KEY_CACHE_SLOTS];
  if (slot.string && slot.hash == hash) {
    RetainValue(slot.string);
    return slot.string;
  }
  Value s = MakeStringLen(text, static_cast<uint32_t>(length), hash);
  if (!IsString(s)) return s;
  // The slot gives up its reference to the old string. The new one needs two: that of
  // MakeStringLen stays with the slot, and the one added below goes to the caller.
  ReleaseValue(slot.string);
  slot.hash = hash;
  slot.string = s;
  RetainValue(s);
  return s;
}

// ConvertRecord runs this when the outermost record is done, so the cache keeps no string alive
// between conversions.
void FlushKeyCache() {
  for (KeySlot& slot : g_key_cache) {
    const Value s = slot.string;
    slot.string = 0;
    slot.hash = 0;
    ReleaseValue(s);
  }
}

// With take, owned memory passes to the runtime and the record is set to nil. Without it the
// record is read and left as it was.
Value ConvertRecord(FfiValue* record, bool take);

// Frees a record's owned parts (FreeFfiValue), unless it is not ours to take.
void DropRecord(FfiValue* record, bool take) {
  if (take) FreeFfiValue(record);
}

Value StringFromRecord(FfiValue* r, bool take) {
  char* text = r->as.string.text;
  if (!text) return MakeStringLen("", 0, Xxh64("", 0, 0));
  const uint32_t field = r->as.string.length;
  // A length of 0 means that the text is measured up to its NUL. A given length is an upper bound:
  // "abc" with length 10 gives 3 characters.
  const uint64_t length = field ? strnlen(text, field) : strnlen(text, MAX_STRING_SIZE);
  // An owned text is either adopted or copied and then freed; another is just copied.
  // malloc_usable_size is asked before text[length] is read, since that byte may lie past the
  // allocation.
  const bool owned = take && !(r->flags & KESTRO_FFI_BORROWED) && !IsLent(text);
  // Adopted only when the buffer is exactly the text and its NUL.
  if (owned && length >= 8 && length <= MAX_STRING_SIZE && length == field && malloc_usable_size(text) > length &&
      text[length] == '\0')
    return MakeStringOwned(text, static_cast<uint32_t>(length), Xxh64(text, length, 0));
  Value s = MakeStringLazyHash(text, static_cast<uint32_t>(length));
  if (owned) std::free(text);
  return s;
}

// An object over the converted entries; with `keys`, the strings made for
// every entry (the shared keys of an array of like objects).
Value ObjectFromEntries(FfiObjectEntry* entries, uint32_t count, bool borrowed, bool take, const Value* keys) {
  Value object = NewObject();
  const bool child_take = take && !IsLent(entries);
  for (uint32_t i = 0; i < count; i++) {
    Value key;
    if (keys) {
      key = keys[i];
      RetainValue(key);
    } else {
      key = KeyString(entries[i].key);
    }
    // Converted even when the object could not be made, because the conversion also frees what the
    // entry owns. A key and value that are not stored are released below.
    Value value = ConvertRecord(&entries[i].value, child_take);
    if (IsObject(object) && IsString(key)) {
      MemberSetByValueKey(object, key, value);
    } else {
      ReleaseValue(key);
      ReleaseValue(value);
    }
    // The text can go now: KeyString has read it, here or in ArrayFromRecord, which makes the
    // shared keys before any entries are freed.
    if (child_take && !borrowed) FreeReceived(entries[i].key);
  }
  if (child_take) FreeReceived(entries);
  return object;
}

Value ObjectFromRecord(FfiValue* r, bool take) {
  FfiObjectEntry* entries = r->as.object.entries;
  const uint32_t count = r->as.object.count;
  if (count > FFI_MAX_ELEMENTS || (count && !entries)) {
    DropRecord(r, take);
    return NilValue();
  }
  if (!entries) return NewObject();
  return ObjectFromEntries(entries, count, (r->flags & KESTRO_FFI_BORROWED) != 0, take, nullptr);
}

// A null key equals an empty one, just as KeyString treats it.
bool SameKey(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

// True when every item is an object record with the same keys in the same
// order (or every one is empty).
bool LikeObjects(const FfiValue* items, uint32_t n) {
  // Needs n of at least 1. Keys are compared by position, so an object with keys a, b next to one
  // with b, a is not alike.
  if (items[0].kind != KESTRO_FFI_OBJECT) return false;
  const uint32_t count = items[0].as.object.count;
  const FfiObjectEntry* first = items[0].as.object.entries;
  if (count > FFI_MAX_ELEMENTS || (count && !first)) return false;
  for (uint32_t i = 1; i < n; i++) {
    if (items[i].kind != KESTRO_FFI_OBJECT || items[i].as.object.count != count) return false;
    const FfiObjectEntry* e = items[i].as.object.entries;
    if (count && !e) return false;
    for (uint32_t k = 0; k < count; k++)
      if (!SameKey(e[k].key, first[k].key)) return false;
  }
  return true;
}

Value ArrayFromRecord(FfiValue* r, bool take) {
  FfiValue* items = r->as.array.items;
  const uint32_t n = r->as.array.count;
  if (n > FFI_MAX_ELEMENTS || (n && !items)) {
    DropRecord(r, take);
    return NilValue();
  }
  if (n == 0) {
    if (take) FreeReceived(items);
    return NewArray(0);
  }
  const bool child_take = take && !IsLent(items);
  // The scan stops once both flags are down: with [1, 2.5] the first item rules out all_float and
  // the second all_int. Either flag alone leads to a raw array without a value per item.
  bool all_float = true;
  bool all_int = true;
  for (uint32_t i = 0; i < n && (all_float || all_int); i++) {
    all_float = all_float && items[i].kind == KESTRO_FFI_FLOAT;
    all_int = all_int && items[i].kind == KESTRO_FFI_INT;
  }
  Value result;
  if (all_float) {
    result = NewFloatArray(n);
    if (IsArray(result))
      for (uint32_t i = 0; i < n; i++) ArrayFloats(AsObject(result))[i] = items[i].as.float_value;
  } else if (all_int) {
    result = NewIntArray(n);
    if (IsArray(result))
      for (uint32_t i = 0; i < n; i++) ArrayInts(AsObject(result))[i] = items[i].as.int_value;
  } else if (LikeObjects(items, n)) {
    const uint32_t count = items[0].as.object.count;
    Value* keys = count ? static_cast<Value*>(AllocArray(sizeof(Value), count)) : nullptr;
    result = NewArray(n);
    if (count && !keys) {
      // Without room for the keys, the items still have to be freed, and the array stays empty.
      for (uint32_t i = 0; i < n; i++) DropRecord(&items[i], child_take);
    } else {
      // The strings are made once from the first item. Each object adds its own references, and
      // those held by keys are released after the loop.
      for (uint32_t k = 0; k < count; k++) keys[k] = KeyString(items[0].as.object.entries[k].key);
      for (uint32_t i = 0; i < n; i++) {
        FfiValue* item = &items[i];
        Value object = ObjectFromEntries(item->as.object.entries, count, (item->flags & KESTRO_FFI_BORROWED) != 0,
                                         child_take, keys);
        ArrayAppend(result, object, 0);
      }
      for (uint32_t k = 0; k < count; k++) ReleaseValue(keys[k]);
      std::free(keys);
    }
  } else {
    result = NewArray(n);
    for (uint32_t i = 0; i < n; i++) {
      Value item = ConvertRecord(&items[i], child_take);
      if (IsArray(result)) {
        ArrayAppend(result, item, 0);
      } else {
        ReleaseValue(item);
      }
    }
  }
  // Just the array itself is left: what the items owned was taken in the branches above, and plain
  // numbers own nothing.
  if (child_take) std::free(items);
  return result;
}

// The block a data pointer of a block argument belongs to, or 0.
Value PinnedBlockOf(const void* data) {
  // Only the start address matches. A pointer into the middle of a block is not taken for that
  // block, and BytesFromRecord then copies the bytes.
  for (uint32_t i = 0; i < g_pinned.count; i++)
    if (g_pinned.entries[i].data == data) return g_pinned.entries[i].block;
  return 0;
}

Value BytesFromRecord(FfiValue* r, bool take) {
  void* data = r->as.bytes.data;
  const uint32_t size = r->as.bytes.element_size;
  const uint32_t count = r->as.bytes.count;
  // Multiplied in 64 bits: 2^30 elements of 4 bytes make 2^32, which would wrap to 0 in 32 bits
  // and slip past the size check.
  const uint64_t bytes = uint64_t(count) * size;
  // The script gets its own block back with one more reference; the count and element size in the
  // record are not looked at.
  if (Value pinned = data ? PinnedBlockOf(data) : 0) {
    RetainValue(pinned);
    return pinned;
  }
  // Runtime memory (a block's data, a lent buffer) is never adopted.
  const bool runtime_memory = data && (IsLent(data) || IsRawRangeValid(reinterpret_cast<uint64_t>(data), 1));
  const bool owned = take && !(r->flags & KESTRO_FFI_BORROWED) && !runtime_memory;
  if (size == 0 || bytes >= (uint64_t(1) << 31) || !data) {
    if (owned) std::free(data);
    return NilValue();
  }
  // What cannot be adopted is copied into a new block. With zero bytes, owned data is freed first,
  // and nothing is read from it afterwards.
  if (!owned || bytes == 0) {
    if (owned) std::free(data);
    if (bytes == 0 && (r->flags & KESTRO_FFI_BORROWED)) return NilValue();
    Value block = NewBlock(count, size);
    if (IsBlock(block) && bytes) std::memcpy(BlockData(AsObject(block)), data, bytes);
    return block;
  }
  // An adopted buffer counts against the block limit as well. If it would reach the limit, the
  // data is freed and the script gets nil.
  if (g_heap->region_bytes + bytes >= BLOCK_HEAP_LIMIT) {
    std::free(data);
    return NilValue();
  }
  HeapObject* o = AllocObject();
  o->type = TYPE_BLOCK;
  o->length = count;
  o->aux = reinterpret_cast<uint64_t>(data);
  o->payload = size;
  RegisterBlockRegion(o->aux, bytes);
  return ObjectValue(o);
}

Value TableFromRecord(FfiValue* r, bool take) {
  char** columns = r->as.table.columns;
  FfiValue* cells = r->as.table.cells;
  const uint32_t column_count = r->as.table.column_count;
  const uint32_t row_count = r->as.table.row_count;
  const uint64_t cell_count = uint64_t(column_count) * row_count;
  // Rows are bounded apart from the product: without columns the product is 0 for any row count,
  // yet each row still makes an object.
  if (column_count > FFI_MAX_ELEMENTS || row_count > FFI_MAX_ELEMENTS || cell_count > FFI_MAX_ELEMENTS ||
      (column_count && !columns) || (cell_count && !cells)) {
    DropRecord(r, take);
    return NilValue();
  }
  // The two arrays are judged separately, since a plug-in could pair its own cells with lent
  // column names.
  const bool take_columns = take && !IsLent(columns);
  const bool take_cells = take && !IsLent(cells);
  Value* keys = column_count ? static_cast<Value*>(AllocArray(sizeof(Value), column_count)) : nullptr;
  Value result = NewArray(row_count);
  if (column_count && !keys) {
    DropRecord(r, take);
    ReleaseValue(result);
    return NilValue();
  }
  for (uint32_t c = 0; c < column_count; c++) keys[c] = KeyString(columns[c]);
  for (uint32_t row = 0; row < row_count; row++) {
    Value object = NewObject();
    for (uint32_t c = 0; c < column_count; c++) {
      // Cells lie row after row: with 3 columns, row 2 and column 1 is cell 2 * 3 + 1 = 7. The
      // cell is converted even if its row object failed, so that its memory is freed.
      Value value = ConvertRecord(&cells[uint64_t(row) * column_count + c], take_cells);
      if (IsObject(object) && IsString(keys[c])) {
        // The rows share the column strings, so each store needs a reference of its own.
        RetainValue(keys[c]);
        MemberSetByValueKey(object, keys[c], value);
      } else {
        ReleaseValue(value);
      }
    }
    if (IsArray(result)) {
      ArrayAppend(result, object, 0);
    } else {
      ReleaseValue(object);
    }
  }
  for (uint32_t c = 0; c < column_count; c++) {
    ReleaseValue(keys[c]);
    if (take_columns) FreeReceived(columns[c]);
  }
  std::free(keys);
  if (take_columns) FreeReceived(columns);
  if (take_cells) FreeReceived(cells);
  return result;
}

Value ConvertRecord(FfiValue* record, bool take) {
  if (!record) return NilValue();
  if (g_from_depth >= FFI_MAX_NESTING) {
    DropRecord(record, take);
    if (take) SetNil(record);
    return NilValue();
  }
  g_from_depth++;
  Value result;
  switch (record->kind) {
    case KESTRO_FFI_CHAR: result = MakeChar(record->as.char_value); break;
    case KESTRO_FFI_FLOAT: result = MakeFloat(record->as.float_value); break;
    case KESTRO_FFI_INT: result = MakeInt(record->as.int_value); break;
    case KESTRO_FFI_BOOL: result = MakeBool(record->as.bool_value != 0); break;
    case KESTRO_FFI_STRING: result = StringFromRecord(record, take); break;
    case KESTRO_FFI_OBJECT: result = ObjectFromRecord(record, take); break;
    case KESTRO_FFI_ARRAY: result = ArrayFromRecord(record, take); break;
    case KESTRO_FFI_BYTES: result = BytesFromRecord(record, take); break;
    case KESTRO_FFI_FUNCTION: result = MakeFfiFunctionValue(nullptr, nullptr, record->as.function); break;
    case KESTRO_FFI_TABLE: result = TableFromRecord(record, take); break;
    case KESTRO_FFI_POINTER: result = MakePointerValue(record->as.pointer.address, record->as.pointer.size); break;
    default: result = NilValue(); break;
  }
  if (--g_from_depth == 0) FlushKeyCache();
  // What the record owned has been adopted or freed by now. As nil it can still be given to
  // FreeFfiValue without a second free.
  if (take) SetNil(record);
  return result ? result : NilValue();
}

}  // namespace

// ---- Interface -------------------------------------------------------------

void BeginLent(FfiLentBuffers* lent) {
  *lent = FfiLentBuffers{};
  // The chain holds the address of lent, so the structure must stay in place until PopLent unlinks
  // it.
  lent->previous = g_lent;
  g_lent = lent;
  g_recording = lent;
}

// Ends the collecting while the scope stays in the chain. Buffers of records made later would
// otherwise be listed as lent too, and FreeFfiValue would spare them.
void StopRecordingLent() { g_recording = nullptr; }

void PopLent(FfiLentBuffers* lent) {
  // Just the innermost scope is unlinked, so scopes have to end in the reverse order of their
  // start. The lists stay, which lets PushLent bring the scope back later.
  if (g_lent == lent) g_lent = lent->previous;
  if (g_recording == lent) g_recording = nullptr;
  lent->previous = nullptr;
}

void PushLent(FfiLentBuffers* lent) {
  // Unlike BeginLent, this keeps the lists already in the scope and starts no recording.
  lent->previous = g_lent;
  g_lent = lent;
}

void EndLent(FfiLentBuffers* lent) {
  // Unlinked first, because FreeLent frees the lists that IsLent would search.
  PopLent(lent);
  FreeLent(lent);
}

void FreeLent(FfiLentBuffers* lent) {
  // Key copies are freed here, but the addresses in buffers are not: those belong to the argument
  // records and go with FreeFfiValue.
  for (uint32_t i = 0; i < lent->key_count; i++) std::free(lent->key_copies[i]);
  std::free(lent->key_copies);
  std::free(lent->buffers);
  *lent = FfiLentBuffers{};
}

void ScriptToFfiValue(Value v, FfiValue* out, int borrow) { ConvertToRecord(v, out, borrow); }

Value FfiValueToScript(FfiValue* record) { return ConvertRecord(record, true); }

void FreeFfiValue(FfiValue* record) {
  // The record keeps its old pointers afterwards, so freeing the same owned record twice would
  // free its memory twice; ConvertRecord avoids this by setting the records it takes to nil.
  if (!record) return;
  const bool borrowed = (record->flags & KESTRO_FFI_BORROWED) != 0;
  switch (record->kind) {
    case KESTRO_FFI_STRING:
      if (!borrowed) FreeReceived(record->as.string.text);
      break;
    case KESTRO_FFI_OBJECT: {
      FfiObjectEntry* entries = record->as.object.entries;
      // A lent entries array belongs to an argument record, so its keys and values are left alone
      // too.
      if (!entries || IsLent(entries)) break;
      // A count past the limit cannot be trusted to match the array: only
      // the array itself is freed.
      const uint32_t count = record->as.object.count > FFI_MAX_ELEMENTS ? 0 : record->as.object.count;
      for (uint32_t i = 0; i < count; i++) {
        if (!borrowed) FreeReceived(entries[i].key);
        FreeFfiValue(&entries[i].value);
      }
      std::free(entries);
      break;
    }
    case KESTRO_FFI_ARRAY: {
      FfiValue* items = record->as.array.items;
      if (!items || IsLent(items)) break;
      const uint32_t count = record->as.array.count > FFI_MAX_ELEMENTS ? 0 : record->as.array.count;
      for (uint32_t i = 0; i < count; i++) FreeFfiValue(&items[i]);
      std::free(items);
      break;
    }
    case KESTRO_FFI_BYTES: {
      // Data that passed to the runtime (not borrowed) and is not its own.
      void* data = record->as.bytes.data;
      if (!borrowed && data && !PinnedBlockOf(data) && !IsLent(data) &&
          !IsRawRangeValid(reinterpret_cast<uint64_t>(data), 1))
        std::free(data);
      break;
    }
    case KESTRO_FFI_TABLE: {
      char** columns = record->as.table.columns;
      FfiValue* cells = record->as.table.cells;
      const uint32_t column_count = record->as.table.column_count;
      const uint64_t rows = record->as.table.row_count;
      const bool trusted = column_count <= FFI_MAX_ELEMENTS && rows <= FFI_MAX_ELEMENTS &&
                           uint64_t(column_count) * rows <= FFI_MAX_ELEMENTS;
      // When the counts exceed the limits, no column name or cell is visited and just the two
      // arrays themselves are freed.
      const uint64_t cell_count = trusted ? uint64_t(column_count) * rows : 0;
      if (columns && !IsLent(columns)) {
        for (uint32_t c = 0; trusted && c < column_count; c++) FreeReceived(columns[c]);
        std::free(columns);
      }
      if (cells && !IsLent(cells)) {
        for (uint64_t i = 0; i < cell_count; i++) FreeFfiValue(&cells[i]);
        std::free(cells);
      }
      break;
    }
    default:
      break;
  }
}

void* CurrentPlugin() { return g_current_plugin; }

// The old handle is returned so that a nested call can put it back through RestoreCurrentPlugin.
void* SetCurrentPlugin(void* handle) {
  void* previous = g_current_plugin;
  g_current_plugin = handle;
  return previous;
}

void RestoreCurrentPlugin(void* previous) { g_current_plugin = previous; }

void PinBlockArguments(const Value* args, int32_t argc) {
  // Starts from an empty table, which drops the entries of an earlier call. Blocks past the limit
  // or inside other containers are not entered.
  g_pinned.count = 0;
  for (int32_t i = 0; i < argc && g_pinned.count < FFI_MAX_PINNED_BLOCKS; i++) {
    if (!IsBlock(args[i]) || !BlockData(AsObject(args[i]))) continue;
    g_pinned.entries[g_pinned.count++] = PinnedBlock{BlockData(AsObject(args[i])), args[i]};
  }
}

void ClearPinnedBlocks() { g_pinned.count = 0; }

Value MakePointerValue(void* address, uint32_t size) {
  HeapObject* o = AllocObject();
  o->type = TYPE_POINTER;
  // length carries the size and aux the address, which is where ConvertToRecord and
  // LibraryArgument look for them.
  o->length = size;
  o->aux = reinterpret_cast<uint64_t>(address);
  o->payload = 0;
  return ObjectValue(o);
}

Value MakeFfiFunctionValue(void* library, const char* name, void* symbol) {
  FfiFunctionDescriptor* d = static_cast<FfiFunctionDescriptor*>(AllocZeroed(sizeof(FfiFunctionDescriptor)));
  if (!d) return NilValue();
  // A function that arrives in a plug-in record comes without a name or library, so both may be
  // null.
  if (name) {
    d->symbol_name = DupString(name);
    if (!d->symbol_name) {
      std::free(d);
      return NilValue();
    }
  }
  d->library = library;
  d->symbol = symbol;
  // 255 means no declared count and lies above the 16 parameters a signature can have.
  // ParseFfiSignature overwrites it and the masks when FfiGetFunction gets a signature.
  d->param_count = 255;
  d->return_type = TYPE_ANY;
  for (uint32_t& mask : d->param_types) mask = TYPE_ANY;
  HeapObject* o = AllocObject();
  o->type = TYPE_FFI_FUNCTION;
  o->length = 0;
  o->aux = 0;
  o->payload = reinterpret_cast<uint64_t>(d);
  return ObjectValue(o);
}

}  // namespace kestro
