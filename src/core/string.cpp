// String values: the constructors (copied, by length, lazily hashed, owned,
// concatenated), lazy hashing, the in-place appends the interpreter uses for
// repeated concatenation, and finalisation of the text.
#include "core/string.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/print.h"

namespace kestro {

namespace {

// Room for a text of `length` bytes and its NUL, accounted as length + 1
// bytes: a short text reuses a freed one's buffer when there is one, and
// is given a buffer of TEXT_CACHE_BYTES so that it can be reused in turn.
// Null (OutOfMemory pending) when malloc refuses. For length + 1 below
// 2^31 (MAX_STRING_SIZE is).
char* NewText(uint64_t length) {
  HeapState* h = g_heap;
  if (length < TEXT_CACHE_BYTES && h) {
    h->allocated_bytes += length + 1;
    if (h->text_cache_count) return h->text_cache[--h->text_cache_count];
    char* text = static_cast<char*>(std::malloc(TEXT_CACHE_BYTES));
    if (!text) RaiseError(ERR_OUT_OF_MEMORY);
    return text;
  }
  return static_cast<char*>(AllocUninitialised(length + 1));
}

// A string cell with `length` bytes of room, NUL-terminated, the bytes not
// yet written; null (error pending) when the text cannot be allocated. The
// text is not zeroed (the caller writes every byte): calloc would bypass
// the allocator's per-thread cache.
HeapObject* NewStringCell(uint64_t length, uint64_t hash, bool hash_pending) {
  char* text = nullptr;
  if (length > STRING_INLINE_MAX) {
    text = NewText(length);
    if (!text) return nullptr;
    text[length] = 0;
  }
  HeapObject* o = AllocObject();
  o->type = TYPE_STRING;
  o->length = static_cast<uint32_t>(length);
  o->aux = hash_pending ? 0 : hash;
  if (hash_pending) o->flags |= HEAP_HASH_PENDING;
  if (text) {
    o->payload = reinterpret_cast<uint64_t>(text);
  } else {
    o->flags |= HEAP_INLINE;
    o->payload = 0;  // the inline bytes and their NUL
  }
  return o;
}

inline char* MutableText(HeapObject* o) {
  return (o->flags & HEAP_INLINE) ? reinterpret_cast<char*>(&o->payload)
                                  : reinterpret_cast<char*>(o->payload);
}

Value MakeFromBytes(const char* bytes, uint32_t length, uint64_t hash, bool hash_pending) {
  if (!bytes) return NilValue();
  if (length > MAX_STRING_SIZE) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  HeapObject* o = NewStringCell(length, hash, hash_pending);
  if (!o) return NilValue();
  std::memcpy(MutableText(o), bytes, length);
  return ObjectValue(o);
}

inline bool CanAppendInPlace(Value target) {
  if (!IsString(target)) return false;
  const HeapObject* o = AsObject(target);
  return o->ref_count == 1 && !(o->flags & (HEAP_FROZEN | HEAP_STATIC | HEAP_INLINE)) && o->payload != 0;
}

// Appends `n` bytes to an appendable target. When `from_self` is set the
// bytes are the target's own first n bytes (appending a string to itself),
// read again after any reallocation.
int AppendBytes(HeapObject* o, const char* bytes, uint64_t n, bool from_self) {
  if (n == 0) return 1;
  const uint64_t old_length = o->length;
  const uint64_t new_length = old_length + n;
  if (new_length > MAX_STRING_SIZE) return 0;
  char* text = reinterpret_cast<char*>(o->payload);
  if (malloc_usable_size(text) <= new_length) {
    uint64_t size = 2 * old_length > new_length + 1 ? 2 * old_length : new_length + 1;
    char* grown = static_cast<char*>(std::realloc(text, size));
    if (!grown) return 0;
    text = grown;
    o->payload = reinterpret_cast<uint64_t>(text);
  }
  std::memmove(text + old_length, from_self ? text : bytes, n);
  text[new_length] = 0;
  o->length = static_cast<uint32_t>(new_length);
  o->aux = 0;
  o->flags |= HEAP_HASH_PENDING;
  return 1;
}

}  // namespace

Value MakeStringCopy(const char* text) {
  if (!text) return NilValue();
  uint64_t length = BoundedStrlen(text);
  return MakeFromBytes(text, static_cast<uint32_t>(length), Xxh64(text, length, 0), false);
}

Value MakeStringLen(const char* bytes, uint32_t length, uint64_t hash) {
  return MakeFromBytes(bytes, length, hash, false);
}

Value MakeStringLazyHash(const char* bytes, uint32_t length) {
  return MakeFromBytes(bytes, length, 0, true);
}

Value MakeStringOwned(char* text, uint32_t length, uint64_t hash) {
  HeapObject* o = AllocObject();
  o->type = TYPE_STRING;
  o->length = length;
  o->aux = hash;
  o->payload = reinterpret_cast<uint64_t>(text);
  return ObjectValue(o);
}

Value MakeStringConcat(const char* a, uint64_t a_length, const char* b, uint64_t b_length) {
  if (a_length > MAX_STRING_SIZE || b_length > MAX_STRING_SIZE - a_length) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  HeapObject* o = NewStringCell(a_length + b_length, 0, true);
  if (!o) return NilValue();
  char* text = MutableText(o);
  if (a_length) std::memcpy(text, a, a_length);
  if (b_length) std::memcpy(text + a_length, b, b_length);
  text[a_length + b_length] = 0;
  return ObjectValue(o);
}

uint64_t StringComputeHash(Value string) {
  HeapObject* o = AsObject(string);
  uint64_t hash = Xxh64(StringText(o), o->length, 0);
  o->aux = hash;
  o->flags &= ~HEAP_HASH_PENDING;
  return hash;
}

int StringAppendInPlace(Value target, Value source) {
  if (!CanAppendInPlace(target) || !IsString(source)) return 0;
  HeapObject* o = AsObject(target);
  const HeapObject* s = AsObject(source);
  return AppendBytes(o, StringText(s), s->length, s == o);
}

int StringAppendIntInPlace(Value target, int64_t n) {
  if (!CanAppendInPlace(target)) return 0;
  char digits[24];
  char* end = digits + sizeof digits;
  const char* p = DecimalTextBefore(end, n);
  return AppendBytes(AsObject(target), p, static_cast<uint64_t>(end - p), false);
}

bool StringAddOperands(Value a, Value b, Value* result) {
  char digits[24];
  char* const end = digits + sizeof digits;
  TextSpan x;
  TextSpan y;
  if (IsString(a)) {
    x = StringSpanOf(AsObject(a));
  } else if (IsSmallInt(a)) {
    x.text = DecimalTextBefore(end, SmallIntOf(a));
    x.length = static_cast<uint64_t>(end - x.text);
  } else {
    return false;
  }
  if (IsString(b)) {
    y = StringSpanOf(AsObject(b));
  } else if (IsSmallInt(b) && IsString(a)) {
    y.text = DecimalTextBefore(end, SmallIntOf(b));
    y.length = static_cast<uint64_t>(end - y.text);
  } else {
    return false;
  }
  const char* const a_text = x.text;
  const char* const b_text = y.text;
  const uint64_t a_length = x.length;
  const uint64_t b_length = y.length;
  const uint64_t length = a_length + b_length;
  if (length > MAX_STRING_SIZE) return false;
  if (IsString(a)) {
    HeapObject* o = AsObject(a);
    if (o->ref_count == 1 && (o->flags & (HEAP_FROZEN | HEAP_STATIC | HEAP_LIVE)) == HEAP_LIVE && a != b) {
      // Only the operand holds a: the text grows in its own cell.
      if (o->flags & HEAP_INLINE) {
        char* text = reinterpret_cast<char*>(&o->payload);
        if (length <= STRING_INLINE_MAX) {
          std::memcpy(text + a_length, b_text, b_length);
          text[length] = 0;
        } else {
          char* grown = NewText(length);
          if (!grown) {
            ReleaseValue(a);
            ReleaseValue(b);
            *result = NilValue();
            return true;
          }
          std::memcpy(grown, text, sizeof o->payload);  // all the inline bytes: grown has more room
          std::memcpy(grown + a_length, b_text, b_length);
          grown[length] = 0;
          o->payload = reinterpret_cast<uint64_t>(grown);
          o->flags &= ~HEAP_INLINE;
        }
        o->length = static_cast<uint32_t>(length);
        o->aux = 0;
        o->flags |= HEAP_HASH_PENDING;
        ReleaseValue(b);
        *result = a;
        return true;
      }
      if (o->payload != 0 && AppendBytes(o, b_text, b_length, false)) {
        ReleaseValue(b);
        *result = a;
        return true;
      }
    }
  }
  *result = MakeStringConcat(a_text, a_length, b_text, b_length);
  ReleaseValue(a);
  ReleaseValue(b);
  return true;
}

void FinalizeString(HeapObject* o) {
  if (!(o->flags & HEAP_INLINE) && o->payload) {
    char* text = reinterpret_cast<char*>(o->payload);
    HeapState* h = g_heap;
    if (h && h->text_cache_count < TEXT_CACHE_SIZE && malloc_usable_size(text) - TEXT_CACHE_BYTES < TEXT_CACHE_BYTES) {
      h->text_cache[h->text_cache_count++] = text;
    } else {
      std::free(text);
    }
  }
  o->payload = 0;
  o->length = 0;
}

}  // namespace kestro
