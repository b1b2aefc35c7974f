// String constructors and argument texts shared by the data-library
// built-ins.
#include "lib/data/string_text.h"

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/print.h"
#include "core/string.h"
#include "core/utf8.h"
#include "lib/data/string_entries.h"

namespace kestro {

// Turns bytes, owned buffers and finished builders into string values, and reads arguments back as
// bytes. The constructors refuse text above MAX_STRING_SIZE and hash the exact bytes before making
// the string, so the stored hash depends on the length they are given. StringFromBytes answers
// zero bytes with the static empty string, which this function fetches by its fixed position in
// the String entry table; reordering that table means changing the index. StringBytes and
// CharOrStringText give views, not copies, so a string has to outlive its view.
Value EmptyStringValue() { return BuiltinEntryValue(&StringModule.entries[56]); }

bool StringBytes(Value v, TextArg* out) {
  if (!IsString(v)) return false;
  const HeapObject* o = AsObject(v);
  out->bytes = StringText(o);
  out->length = o->length;
  return true;
}

bool CharOrStringText(Value v, TextArg* out) {
  if (IsChar(v)) {
    int n = Utf8Encode(ValueToChar(v), out->scratch);
    if (n <= 0) {
      out->scratch[0] = '?';
      n = 1;
    }
    // UTF-8 takes at most 4 bytes, so the NUL fits in the 8-byte scratch: U+20AC encodes to 3
    // bytes and the NUL goes to index 3.
    out->scratch[n] = '\0';
    // The view points into out itself and holds only while out stays in place.
    out->bytes = out->scratch;
    out->length = static_cast<uint32_t>(n);
    return true;
  }
  if (!IsString(v)) return false;
  const HeapObject* o = AsObject(v);
  out->bytes = StringText(o);
  // Cuts at the first NUL, unlike StringBytes: three stored bytes 'a', NUL, 'b' read as length 1
  // here and 3 there.
  out->length = static_cast<uint32_t>(strnlen(out->bytes, o->length));
  return true;
}

Value StringFromBytes(const char* bytes, uint64_t n) {
  if (n == 0) return EmptyStringValue();
  if (n > MAX_STRING_SIZE) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  return MakeStringLen(bytes, static_cast<uint32_t>(n), Xxh64(bytes, n, 0));
}

Value StringFromOwnedBuffer(char* buffer, uint64_t length) {
  if (length > MAX_STRING_SIZE) {
    std::free(buffer);
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  const uint64_t hash = Xxh64(buffer, length, 0);
  if (length > 7) return MakeStringOwned(buffer, static_cast<uint32_t>(length), hash);
  Value v = MakeStringLen(buffer, static_cast<uint32_t>(length), hash);
  std::free(buffer);
  return v;
}

Value StringBuilderFinish(StringBuilder* sb) {
  // A builder without data gives nil, and no error is raised here.
  if (!sb->data) return NilValue();
  if (sb->length > MAX_STRING_SIZE) {
    StringBuilderFree(sb);
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  const uint64_t length = sb->length;
  const uint64_t hash = Xxh64(sb->data, length, 0);
  if (length <= 7) {
    Value v = MakeStringLen(sb->data, static_cast<uint32_t>(length), hash);
    StringBuilderFree(sb);
    return v;
  }
  char* text = sb->data;
  if (sb->capacity > length + 1) {
    char* shrunk = static_cast<char*>(std::realloc(text, length + 1));
    // A failed realloc leaves the old block valid, so the text is then adopted with its spare
    // room.
    if (shrunk) text = shrunk;
  }
  // The string owns the text from here on; clearing the builder keeps a later StringBuilderFree
  // from releasing it.
  sb->data = nullptr;
  sb->length = 0;
  sb->capacity = 0;
  return MakeStringOwned(text, static_cast<uint32_t>(length), hash);
}

void AppendValueText(StringBuilder* sb, Value v) {
  if (IsString(v)) {
    const HeapObject* o = AsObject(v);
    StringBuilderAppend(sb, StringText(o), o->length);
    return;
  }
  char buffer[64];
  StringBuilderAppendStr(sb, FormatValue(v, buffer, sizeof buffer));
}

uint64_t ValueTextLength(Value v) {
  if (IsString(v)) return AsObject(v)->length;
  // Must format exactly as AppendValueText does, buffer size included, because StringJoin sizes
  // its builder from this length.
  char buffer[64];
  return std::strlen(FormatValue(v, buffer, sizeof buffer));
}

const char* FindText(const char* from, const char* end, const char* needle, uint64_t n) {
  if (n == 0) return from;
  // The order matters: the first test keeps a negative distance from turning into a huge unsigned
  // one.
  if (from >= end || static_cast<uint64_t>(end - from) < n) return nullptr;
  // Long needles go to memmem, whose two-way search stays linear in the
  // text even when the needle nearly matches everywhere. Short ones scan for
  // their first byte and compare: at most 32 bytes per position, and the scan
  // reads only up to the match (many short searches over one long text).
  if (n > 32) return static_cast<const char*>(::memmem(from, static_cast<size_t>(end - from), needle, static_cast<size_t>(n)));
  while (static_cast<uint64_t>(end - from) >= n) {
    // Looks only at positions where the whole needle still fits, so the compare below cannot run
    // past end: 10 bytes left and a needle of 3 give 10 - 3 + 1 = 8 positions.
    const char* hit = static_cast<const char*>(std::memchr(from, needle[0], static_cast<size_t>(end - from) - n + 1));
    if (!hit) return nullptr;
    if (std::memcmp(hit, needle, n) == 0) return hit;
    // Moves on by one byte only, so a match overlapping the failed candidate is still found.
    from = hit + 1;
  }
  return nullptr;
}

int64_t IntArgAt(const Value* args, int32_t argc, int32_t i) { return i < argc ? ValueToInt(args[i]) : 0; }

}  // namespace kestro
