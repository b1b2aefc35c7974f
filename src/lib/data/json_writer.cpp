// The JSON writer: literals, ints, floats (17 significant digits, written
// without the locale), escaped strings by their stored length, arrays of
// every storage kind, plain objects in insertion or key order, instances
// by their class layout, pretty indentation, the cycle and depth tests and
// the output cap.
#include "lib/data/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/class.h"
#include "core/error.h"
#include "core/heap.h"
#include "core/print.h"
#include "core/property_map.h"
#include "core/string.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// Indentation is copied out of this one block, so a level of up to 64 (2 x 64 = 128 spaces) needs
// a single Put.
constexpr char kSpaces[] =
    "                                                                "
    "                                                                ";
constexpr uint64_t kSpaceRun = 128;
// The extra byte is the literal's closing NUL. A literal edited to another length fails to build
// instead of letting NewLine read past its end.
static_assert(sizeof(kSpaces) == kSpaceRun + 1);

// Bytes a string writes as they are.
struct EscapeTable {
  bool plain[256];
  constexpr EscapeTable() : plain() {
    // Bytes from 0x80 up count as plain, so UTF-8 sequences pass through unchanged and
    // unvalidated; 0x7F and '/' are plain too.
    for (int i = 0; i < 256; i++) plain[i] = i >= 0x20 && i != '"' && i != '\\';
  }
};
constexpr EscapeTable kEscape;

// Appends n bytes or nothing: on refusal the text so far stays as it was and w->error tells why.
// It does not look at an earlier error, so callers that loop test w->error themselves.
inline bool Put(JsonWriter* w, const char* bytes, uint64_t n) {
  StringBuilder* sb = &w->sb;
  if (sb->length + n > JSON_MAX_OUTPUT) {
    w->error = JSON_WRITE_TOO_LARGE;
    return false;
  }
  // The test is <= because a closing NUL needs a byte as well: with capacity 128 and length 100,
  // 27 bytes fit but 28 make the builder grow. The same test after the reserve detects a growth
  // that failed.
  if (sb->capacity - sb->length <= n) {
    StringBuilderReserve(sb, n);
    if (!sb->data || sb->capacity - sb->length <= n) {
      w->error = JSON_WRITE_NO_MEMORY;
      return false;
    }
  }
  std::memcpy(sb->data + sb->length, bytes, n);
  sb->length += n;
  sb->data[sb->length] = '\0';
  return true;
}

// Fast path for single characters: with room for the character and its NUL, and the length still
// below the cap, it stores directly. Growth and errors are left to Put.
inline bool PutChar(JsonWriter* w, char ch) {
  StringBuilder* sb = &w->sb;
  if (sb->capacity - sb->length > 1 && sb->length < JSON_MAX_OUTPUT) {
    sb->data[sb->length++] = ch;
    sb->data[sb->length] = '\0';
    return true;
  }
  return Put(w, &ch, 1);
}

// A LF and 2 x level spaces, in pieces of at most 128.
void NewLine(JsonWriter* w, int32_t level) {
  if (!PutChar(w, '\n')) return;
  uint64_t n = 2 * static_cast<uint64_t>(level);
  while (n && !w->error) {
    const uint64_t piece = n < kSpaceRun ? n : kSpaceRun;
    Put(w, kSpaces, piece);
    n -= piece;
  }
}

void WriteInt(JsonWriter* w, int64_t n) {
  // The longest int64 text, that of INT64_MIN, takes 20 characters.
  char digits[24];
  Put(w, digits, static_cast<uint64_t>(FormatInt(n, digits)));
}

void WriteFloat(JsonWriter* w, double d) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(d)) {
    Put(w, "null", 4);
    return;
  }
  // The digits of "%.17g", without the locale's decimal point.
  char text[40];
  // 17 digits let any double be read back exactly, at the price of texts such as
  // 0.10000000000000001 for 0.1. The longest result has 24 characters, so the conversion cannot
  // run out of room; to_chars adds no NUL, hence the length from r.ptr.
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, d, std::chars_format::general, 17);
  Put(w, text, static_cast<uint64_t>(r.ptr - text));
}

// The text of a map key: a string's bytes, else its FormatValue text
// (kept in the record's own buffer when formatted there).
struct KeyText {
  // A null here, rather than a pointer to `buffer`, keeps the record movable: qsort copies members
  // about, and a pointer into the old place would go stale.
  const char* bytes;  // null: the text is in `buffer`
  uint64_t length;
  char buffer[64];
};

inline const char* KeyBytes(const KeyText& k) { return k.bytes ? k.bytes : k.buffer; }

void KeyTextOf(Value key, KeyText* out) {
  if (IsString(key)) {
    // The bytes are borrowed from the string object, so the key must outlive this record. The
    // stored length keeps NULs inside the key.
    out->bytes = StringText(AsObject(key));
    out->length = AsObject(key)->length;
    return;
  }
  const char* text = FormatValue(key, out->buffer, sizeof out->buffer);
  out->length = std::strlen(text);
  out->bytes = text == out->buffer ? nullptr : text;
}

// One member to write: its key text and value.
struct Member {
  KeyText key;
  Value value;  // borrowed; 0 writes null
};

// Byte order of all the key's bytes, a prefix first.
int CompareMembers(const void* a, const void* b) {
  // memcmp compares unsigned bytes, so the order is not numeric: "10" comes before "9", and "a"
  // before "ab" through the length test.
  const KeyText& x = static_cast<const Member*>(a)->key;
  const KeyText& y = static_cast<const Member*>(b)->key;
  const uint64_t n = x.length < y.length ? x.length : y.length;
  const int c = n ? std::memcmp(KeyBytes(x), KeyBytes(y), n) : 0;
  if (c) return c;
  return x.length < y.length ? -1 : (x.length > y.length ? 1 : 0);
}

// `indent` is the level of the enclosing braces, so the member goes one level deeper. `depth` is
// the container's index in w->stack, and the value is written at the next one.
void WriteMember(JsonWriter* w, bool first, const KeyText& key, Value value, int32_t indent, int32_t depth) {
  if (!first) PutChar(w, ',');
  if (w->pretty) NewLine(w, indent + 1);
  JsonEscapeString(w, KeyBytes(key), key.length);
  if (w->pretty) Put(w, ": ", 2);
  else PutChar(w, ':');
  JsonWriteValue(w, value ? value : NilValue(), indent + 1, depth + 1);
}

}  // namespace

bool JsonWriterPut(JsonWriter* w, const char* bytes, uint64_t n) { return !w->error && Put(w, bytes, n); }

void JsonWriterInit(JsonWriter* w, bool pretty, bool canonical) {
  StringBuilderInit(&w->sb, 128);
  w->pretty = pretty;
  w->canonical = canonical;
  // A failed first allocation is recorded here, which turns the later JsonWriteValue and
  // JsonWriterPut calls into no-ops until JsonWriterFinish reports it.
  w->error = w->sb.data ? JSON_WRITE_OK : JSON_WRITE_NO_MEMORY;
}

void JsonEscapeString(JsonWriter* w, const char* bytes, uint64_t length) {
  if (!PutChar(w, '"')) return;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char* end = p + length;
  while (p < end) {
    // Plain bytes are gathered into a run and copied by one Put; "ab\ncd" takes three pieces: ab,
    // the escape, cd.
    const unsigned char* run = p;
    while (p < end && kEscape.plain[*p]) p++;
    if (p > run && !Put(w, reinterpret_cast<const char*>(run), static_cast<uint64_t>(p - run))) return;
    if (p >= end) break;
    const unsigned char ch = *p++;
    char esc[8] = {'\\', 0, 0, 0, 0, 0, 0, 0};
    uint64_t n = 2;
    switch (ch) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case 8: esc[1] = 'b'; break;
      case 9: esc[1] = 't'; break;
      case 10: esc[1] = 'n'; break;
      case 12: esc[1] = 'f'; break;
      case 13: esc[1] = 'r'; break;
      default: {
        static constexpr char kHex[] = "0123456789ABCDEF";
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[ch >> 4];
        esc[5] = kHex[ch & 15];
        n = 6;
        break;
      }
    }
    if (!Put(w, esc, n)) return;
  }
  PutChar(w, '"');
}

void JsonWriteValue(JsonWriter* w, Value v, int32_t indent, int32_t depth) {
  if (w->error) return;
  // Tested before the type, so a scalar at the limit fails too. It also keeps w->stack[depth]
  // within the array.
  if (depth >= JSON_MAX_DEPTH) {
    w->error = JSON_WRITE_TOO_DEEP;
    return;
  }
  // The two low bits tell the immediates apart: 1 a small int, 2 a bool, 3 nil. What is left is a
  // heap pointer or the zero word, which must be caught before AsObject's result is read.
  switch (v & 3) {
    case 1: WriteInt(w, SmallIntOf(v)); return;
    case 2: if (v == VALUE_TRUE) Put(w, "true", 4); else Put(w, "false", 5); return;
    case 3: Put(w, "null", 4); return;
    default: break;
  }
  if (v == 0) {
    Put(w, "null", 4);
    return;
  }
  HeapObject* o = AsObject(v);
  const uint32_t type = o->type;
  switch (type) {
    case TYPE_INT: WriteInt(w, BoxedIntOf(o)); return;
    case TYPE_FLOAT: WriteFloat(w, FloatOf(o)); return;
    case TYPE_STRING: JsonEscapeString(w, StringText(o), o->length); return;
    case TYPE_OBJECT:
    case TYPE_INSTANCE:
      break;
    default:
      if (!IsArray(v)) {
        Put(w, "null", 4);
        return;
      }
      break;
  }
  // Only enclosing containers are compared, by identity. In [x, x] the second x is no cycle: it
  // takes the stack entry the first one used, so nothing has to be popped on return.
  for (int32_t i = 0; i < depth; i++) {
    if (w->stack[i] == v) {
      w->error = JSON_WRITE_CYCLE;
      return;
    }
  }
  w->stack[depth] = v;

  if (type & TYPE_ARRAY) {
    if (!PutChar(w, '[')) return;
    const uint32_t n = o->length;
    for (uint32_t i = 0; i < n && !w->error; i++) {
      if (i) PutChar(w, ',');
      if (w->pretty) NewLine(w, indent + 1);
      // Raw int and float items are written in place and skip the recursion, so the depth test
      // does not apply to them.
      if (o->flags & HEAP_INT_ITEMS) WriteInt(w, ArrayInts(o)[i]);
      else if (o->flags & HEAP_FLOAT_ITEMS) WriteFloat(w, ArrayFloats(o)[i]);
      else JsonWriteValue(w, ArrayValues(o)[i] ? ArrayValues(o)[i] : NilValue(), indent + 1, depth + 1);
    }
    // Skipped when empty, so pretty output still gives [] on one line.
    if (w->pretty && n) NewLine(w, indent);
    PutChar(w, ']');
    return;
  }

  uint32_t count = 0;
  Value class_value = 0;
  ClassObject* c = nullptr;
  PropertyMap* map = nullptr;
  if (type == TYPE_OBJECT) {
    map = reinterpret_cast<PropertyMap*>(o->payload);
    count = MapCount(map);
  } else {
    class_value = ClassById(InstanceClassId(o));
    if (!IsClass(class_value)) {
      Put(w, "null", 4);
      return;
    }
    // Must come before layout_count and layout are read.
    ClassFinalizeLayout(class_value);
    c = ClassOf(class_value);
    count = c->layout_count;
  }
  if (!PutChar(w, '{')) return;
  uint32_t written = 0;
  if (!w->canonical) {
    if (map) {
      MapIterator it = MapIterBegin(map);
      while (!w->error && MapIterNext(&it)) {
        KeyText key;
        KeyTextOf(it.key, &key);
        // `written` counts members really written, not entries visited, so a skipped entry leaves
        // no stray comma.
        WriteMember(w, written++ == 0, key, it.value, indent, depth);
      }
    } else {
      const HeapObject* cells = InstanceCells(o);
      const uint32_t fields = InstanceFieldCount(o);
      for (uint32_t i = 0; i < count && !w->error; i++) {
        const ClassMember* e = &c->layout[i];
        // Passes over members that are not fields, keys that are not strings, and slots beyond the
        // cells this instance has, which would be read out of bounds.
        if (e->kind != MEMBER_FIELD || !IsString(e->key) || e->slot >= fields) continue;
        KeyText key;
        KeyTextOf(e->key, &key);
        WriteMember(w, written++ == 0, key, cells ? cells[e->slot].aux : 0, indent, depth);
      }
    }
  } else if (count) {
    // `count` is an upper bound, since layout entries may be skipped. An empty container never
    // gets here, so no zero-sized block is requested.
    Member* members = static_cast<Member*>(AllocArray(sizeof(Member), count));
    if (!members) {
      w->error = JSON_WRITE_NO_MEMORY;
      return;
    }
    if (map) {
      MapIterator it = MapIterBegin(map);
      while (written < count && MapIterNext(&it)) {
        KeyTextOf(it.key, &members[written].key);
        members[written++].value = it.value;
      }
    } else {
      const HeapObject* cells = InstanceCells(o);
      const uint32_t fields = InstanceFieldCount(o);
      for (uint32_t i = 0; i < count; i++) {
        const ClassMember* e = &c->layout[i];
        if (e->kind != MEMBER_FIELD || !IsString(e->key) || e->slot >= fields) continue;
        KeyTextOf(e->key, &members[written].key);
        members[written++].value = cells ? cells[e->slot].aux : 0;
      }
    }
    if (written > 1) std::qsort(members, written, sizeof(Member), CompareMembers);
    // An error ends this loop but not the function, so the block is still freed below. Keys and
    // values in it are borrowed and need no release.
    for (uint32_t i = 0; i < written && !w->error; i++)
      WriteMember(w, i == 0, members[i].key, members[i].value, indent, depth);
    std::free(members);
  }
  if (w->pretty && written) NewLine(w, indent);
  PutChar(w, '}');
}

Value JsonWriterFinish(JsonWriter* w, const char* entry, const char* subject) {
  const int32_t error = w->error;
  if (error == JSON_WRITE_OK) return StringBuilderFinish(&w->sb);
  // The partial text is dropped before anything is raised, so a failed call never returns half a
  // document.
  StringBuilderFree(&w->sb);
  char message[160];
  switch (error) {
    case JSON_WRITE_CYCLE:
      std::snprintf(message, sizeof message, "%s: %s contains a reference cycle", entry, subject);
      RaiseException(ERR_RUNTIME, message);
      break;
    case JSON_WRITE_TOO_DEEP:
      std::snprintf(message, sizeof message, "%s: %s nesting exceeds the maximum depth", entry, subject);
      RaiseException(ERR_NESTING, message);
      break;
    case JSON_WRITE_TOO_LARGE:
      std::snprintf(message, sizeof message, "%s: output exceeds the maximum size", entry);
      RaiseException(ERR_RUNTIME, message);
      break;
    default:
      // An allocator error that is already pending is kept; raising again would replace it.
      if (!HasPendingError()) RaiseError(ERR_OUT_OF_MEMORY);
      break;
  }
  return NilValue();
}

}  // namespace kestro
