// The JSON reader: objects, arrays, strings with escapes and surrogate
// pairs, numbers (ints directly, floats and long ints by the locale-free
// conversions of <charconv>), the literals, and the skipping walk used by
// raw selection. Escape-free strings are copied in one piece; numbers never
// allocate beyond the value made for them.
#include "lib/data/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/array.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"

namespace kestro {

namespace {

// Bytes a string copies as they are: everything from 0x20 up but the quote
// and the backslash.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int i = 0; i < 256; i++) plain[i] = i >= 0x20 && i != '"' && i != '\\';
  }
};
// Index this through unsigned char, as the loops here do: where char is signed, a byte such as
// 0xC3 would otherwise give a negative index. Bytes from 0x80 up count as plain, so multi-byte
// UTF-8 is copied undecoded.
constexpr PlainTable kPlain;

// Gives false so that a caller can mark the failure and return in one expression. The position
// stays where it was; later reads stop on the flag.
inline bool Fail(JsonCursor* c) {
  c->failed = true;
  return false;
}

// Elements and members are counted here by their container and again by JsonReadValue, so [1,2]
// costs five: one for the array and two for each element.
inline bool CountNode(JsonCursor* c) {
  if (++c->nodes > MAX_JSON_NODES) {
    c->node_limit = true;
    return Fail(c);
  }
  return true;
}

inline int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The four hex digits at p (p + 4 <= end checked by the caller), or -1.
inline int32_t Hex4(const char* p) {
  // Four digits give at most 0xFFFF, so a valid result cannot be confused with the -1 for a bad
  // digit.
  int32_t v = 0;
  for (int i = 0; i < 4; i++) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

inline bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Reads a \u escape (the cursor just past the 'u'): one code point, a
// surrogate pair joined, into *cp. False on a bad or lone surrogate.
bool ReadUnicodeEscape(const char** at, const char* end, uint32_t* cp) {
  const char* p = *at;
  if (end - p < 4) return false;
  const int32_t first = Hex4(p);
  if (first < 0) return false;
  p += 4;
  if (first >= 0xDC00 && first <= 0xDFFF) return false;
  if (first >= 0xD800 && first <= 0xDBFF) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
    const int32_t second = Hex4(p + 2);
    // Bad hex digits give -1, which is below 0xDC00, so this range test refuses them too.
    if (second < 0xDC00 || second > 0xDFFF) return false;
    p += 6;
    *cp = 0x10000 + ((static_cast<uint32_t>(first) - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00);
  } else {
    *cp = static_cast<uint32_t>(first);
  }
  *at = p;
  return true;
}

// Takes one to four bytes by the size of the code point: U+1F600 becomes F0 9F 98 80. Lone
// surrogates do not get this far, because ReadUnicodeEscape refuses them.
void AppendUtf8(StringBuilder* sb, uint32_t cp) {
  char out[4];
  int n;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  StringBuilderAppend(sb, out, static_cast<uint64_t>(n));
}

// The rest of a string that holds escapes: `p` at the first backslash, the
// bytes from the opening quote's successor up to p already plain.
bool ReadEscapedString(JsonCursor* c, const char* run, const char* p, const char** bytes, uint32_t* length) {
  StringBuilder* sb = &c->scratch;
  if (!sb->data) {
    StringBuilderInit(sb, 64);
    if (!sb->data) return Fail(c);
  }
  // The scratch buffer is kept between strings and only its length is reset, so the bytes handed
  // out for an earlier escaped string are overwritten from here on.
  sb->length = 0;
  const char* end = c->end;
  for (;;) {
    // Each round first appends the plain run that ended at p, which may be empty, then deals with
    // the byte that stopped it: the closing quote, a control byte or a backslash.
    StringBuilderAppend(sb, run, static_cast<uint64_t>(p - run));
    if (sb->length > JSON_MAX_STRING) return Fail(c);
    if (p >= end) return Fail(c);
    const char ch = *p;
    if (ch == '"') break;
    if (static_cast<unsigned char>(ch) < 0x20) return Fail(c);
    // A backslash.
    if (end - p < 2) return Fail(c);
    const char e = p[1];
    p += 2;
    char out;
    switch (e) {
      case '"': out = '"'; break;
      case '\\': out = '\\'; break;
      case '/': out = '/'; break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!ReadUnicodeEscape(&p, end, &cp)) return Fail(c);
        AppendUtf8(sb, cp);
        // The code point is already in the scratch text; out is set just to have a value, and the
        // test after the switch keeps this zero from being appended.
        out = 0;
        break;
      }
      default: return Fail(c);
    }
    if (e != 'u') StringBuilderAppendChar(sb, out);
    run = p;
    while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) p++;
  }
  // The appends give no result to test, so an allocation failure among them is noticed here
  // through the pending error, before the bytes are handed out.
  if (HasPendingError() || sb->length > JSON_MAX_STRING) return Fail(c);
  c->pos = p + 1;
  *bytes = sb->data;
  *length = static_cast<uint32_t>(sb->length);
  return true;
}

// A key as a string: from the cache when the same short key was made
// before, else a new string with its hash.
Value MakeKey(JsonCursor* c, const char* bytes, uint32_t length, uint64_t* hash_out) {
  const uint64_t hash = Xxh64(bytes, length, 0);
  *hash_out = hash;
  JsonKeyCache* cache = c->keys;
  if (!cache || length > JSON_KEY_CACHE_MAX_LENGTH) return MakeStringLen(bytes, length, hash);
  // Folds the high half of the hash into the low half and keeps the low six bits, one of the 64
  // slots. Two keys that share a slot replace each other, which costs a new string but cannot give
  // a wrong key: the hit test compares hash, length and bytes.
  const uint32_t slot = static_cast<uint32_t>(hash ^ (hash >> 32)) & (JSON_KEY_CACHE_SLOTS - 1);
  Value cached = cache->key[slot];
  if (cached && cache->hash[slot] == hash) {
    const HeapObject* o = AsObject(cached);
    if (o->length == length && std::memcmp(StringText(o), bytes, length) == 0) {
      RetainValue(cached);
      return cached;
    }
  }
  Value key = MakeStringLen(bytes, length, hash);
  if (!IsString(key)) return key;
  ReleaseValue(cached);
  // The new string carries one reference for the caller; this second one belongs to the slot,
  // whose former key has just been released.
  RetainValue(key);
  cache->key[slot] = key;
  cache->hash[slot] = hash;
  return key;
}

Value ReadObject(JsonCursor* c, int32_t depth) {
  c->pos++;  // '{'
  JsonSkipSpace(c);
  Value obj = NewObject();
  if (!IsObject(obj)) {
    Fail(c);
    return 0;
  }
  if (c->pos < c->end && *c->pos == '}') {
    c->pos++;
    return obj;
  }
  PropertyMap* map = reinterpret_cast<PropertyMap*>(AsObject(obj)->payload);
  for (;;) {
    JsonSkipSpace(c);
    const char* bytes;
    uint32_t length;
    // A missing quote leaves the loop without setting the failed flag, which is why the flag is
    // set again below the loop. This also refuses a trailing comma: in {"a":1,} the byte after the
    // comma is a brace, not a quote.
    if (c->pos >= c->end || *c->pos != '"' || !JsonReadStringBytes(c, &bytes, &length)) break;
    uint64_t hash;
    // The key string has to be made before the value is read, since its bytes may lie in the
    // scratch text that an escaped string in the value would overwrite.
    Value key = MakeKey(c, bytes, length, &hash);
    if (!IsString(key)) {
      Fail(c);
      break;
    }
    JsonSkipSpace(c);
    if (c->pos >= c->end || *c->pos != ':') {
      ReleaseValue(key);
      Fail(c);
      break;
    }
    c->pos++;
    JsonSkipSpace(c);
    Value value = CountNode(c) ? JsonReadValue(c, depth + 1) : 0;
    if (!value) {
      ReleaseValue(key);
      break;
    }
    // An unchanged count alone is no failure: in {"a":1,"a":2} the second member finds its key
    // already there. Only together with a pending error does it mean that nothing was stored and
    // both references are still held here.
    const uint32_t before = map->live_count;
    MapSet(map, key, hash, value, 1);
    if (map->live_count == before && HasPendingError()) {
      ReleaseValue(value);
      ReleaseValue(key);
      Fail(c);
      break;
    }
    const int next = JsonNextItem(c, '}');
    if (next == 0) return obj;
    if (next < 0) break;
  }
  c->failed = true;
  ReleaseValue(obj);
  return 0;
}

Value ReadArray(JsonCursor* c, int32_t depth) {
  c->pos++;  // '['
  JsonSkipSpace(c);
  Value array = NewArray(0);
  if (!IsArray(array)) {
    Fail(c);
    return 0;
  }
  if (c->pos < c->end && *c->pos == ']') {
    c->pos++;
    return array;
  }
  HeapObject* o = AsObject(array);
  for (;;) {
    Value item = CountNode(c) ? JsonReadValue(c, depth + 1) : 0;
    if (!item) break;
    // An append that succeeds makes the array longer, so an unchanged length means the item was
    // not taken and must be released here.
    const uint32_t before = o->length;
    ArrayAppend(array, item, 0);
    if (o->length == before) {
      ReleaseValue(item);
      Fail(c);
      break;
    }
    const int next = JsonNextItem(c, ']');
    if (next == 0) return array;
    if (next < 0) break;
  }
  // The partly built array is released along with the items already in it; the caller gets the
  // null word, not a shortened array.
  c->failed = true;
  ReleaseValue(array);
  return 0;
}

// Digits up to 18 fit an int64 without overflow.
constexpr int kDirectDigits = 18;

Value ReadNumber(JsonCursor* c) {
  const char* start = c->pos;
  const char* p = start;
  const char* end = c->end;
  const bool negative = p < end && *p == '-';
  if (negative) p++;
  if (p >= end || !IsDigit(*p)) {
    Fail(c);
    return 0;
  }
  const char* digits = p;
  // A leading zero has to stand alone: 0 and 0.5 pass, while 01 is refused.
  if (*p == '0') {
    p++;
    if (p < end && IsDigit(*p)) {
      Fail(c);
      return 0;
    }
  } else {
    while (p < end && IsDigit(*p)) p++;
  }
  const char* digits_end = p;
  bool fraction = false;
  if (p < end && *p == '.') {
    p++;
    if (p >= end || !IsDigit(*p)) {
      Fail(c);
      return 0;
    }
    while (p < end && IsDigit(*p)) p++;
    fraction = true;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < end && (*p == '+' || *p == '-')) p++;
    if (p >= end || !IsDigit(*p)) {
      Fail(c);
      return 0;
    }
    while (p < end && IsDigit(*p)) p++;
    fraction = true;
  }
  c->pos = p;
  if (!fraction) {
    // The largest 18-digit number is 10^18 - 1, well below the int64 limit of about 9.22 * 10^18,
    // so neither the sum nor the negation can overflow. A plain -0 comes out as the int 0.
    if (digits_end - digits <= kDirectDigits) {
      uint64_t n = 0;
      for (const char* d = digits; d < digits_end; d++) n = n * 10 + static_cast<uint64_t>(*d - '0');
      return MakeInt(negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n));
    }
    int64_t n;
    // With 19 digits or more the value may still fit: 9223372036854775807 stays an int, while
    // 9223372036854775808 is out of range and falls through to the float conversion, where it may
    // lose precision.
    const std::from_chars_result r = std::from_chars(start, p, n);
    if (r.ec == std::errc() && r.ptr == p) return MakeInt(n);
  }
  double d;
  const std::from_chars_result r = std::from_chars(start, p, d);
  // A number too large for a double, such as 1e400, makes the read fail instead of becoming
  // infinity.
  if (r.ec != std::errc() || r.ptr != p || !std::isfinite(d)) {
    Fail(c);
    return 0;
  }
  return MakeFloat(d);
}

// What follows the word is not looked at here. In truex the first four bytes match, and the x is
// then refused by JsonNextItem or by the end check in JsonReadDocument.
inline bool MatchLiteral(JsonCursor* c, const char* word, uint32_t n) {
  if (static_cast<uint64_t>(c->end - c->pos) < n || std::memcmp(c->pos, word, n) != 0) return Fail(c);
  c->pos += n;
  return true;
}

}  // namespace

void JsonCursorInit(JsonCursor* c, const char* text, uint64_t length, JsonKeyCache* keys) {
  // The text is not copied, and escape-free strings are handed out as pointers into it, so it has
  // to outlive the cursor and those pointers.
  c->start = text;
  c->pos = text;
  c->end = text + length;
  c->nodes = 0;
  c->failed = false;
  c->node_limit = false;
  c->scratch = StringBuilder{nullptr, 0, 0};
  c->keys = keys;
}

void JsonCursorFree(JsonCursor* c) { StringBuilderFree(&c->scratch); }

// The zeroing is required before first use: MakeKey takes a zero key word to mean an empty slot
// and would otherwise treat leftover memory as a string.
void JsonKeyCacheInit(JsonKeyCache* cache) { std::memset(cache, 0, sizeof *cache); }

void JsonKeyCacheFree(JsonKeyCache* cache) {
  for (uint32_t i = 0; i < JSON_KEY_CACHE_SLOTS; i++) {
    ReleaseValue(cache->key[i]);
    // The hashes can stay as they are, because MakeKey tests the key word before it looks at the
    // hash.
    cache->key[i] = 0;
  }
}

bool JsonReadStringBytes(JsonCursor* c, const char** bytes, uint32_t* length) {
  if (c->failed || c->pos >= c->end || *c->pos != '"') return Fail(c);
  const char* run = c->pos + 1;
  const char* p = run;
  const char* end = c->end;
  while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) p++;
  // Without escapes the result points straight into the text and the scratch buffer is not
  // touched.
  if (p < end && *p == '"') {
    if (static_cast<uint64_t>(p - run) > JSON_MAX_STRING) return Fail(c);
    c->pos = p + 1;
    *bytes = run;
    *length = static_cast<uint32_t>(p - run);
    return true;
  }
  if (p >= end || *p != '\\') return Fail(c);
  return ReadEscapedString(c, run, p, bytes, length);
}

Value JsonReadString(JsonCursor* c) {
  const char* bytes;
  uint32_t length;
  if (!JsonReadStringBytes(c, &bytes, &length)) return 0;
  Value s = MakeStringLazyHash(bytes, length);
  if (!IsString(s)) {
    Fail(c);
    return 0;
  }
  return s;
}

Value JsonReadValue(JsonCursor* c, int32_t depth) {
  if (c->failed) return 0;
  // Bounds the recursion through ReadObject and ReadArray. Arrays can nest 257 deep, at depths 0
  // to 256, but the innermost must then be empty, as an element would be at depth 257.
  if (depth >= JSON_MAX_DEPTH) {
    Fail(c);
    return 0;
  }
  JsonSkipSpace(c);
  if (c->pos >= c->end) {
    Fail(c);
    return 0;
  }
  if (!CountNode(c)) return 0;
  switch (*c->pos) {
    case '{': return ReadObject(c, depth);
    case '[': return ReadArray(c, depth);
    case '"': return JsonReadString(c);
    case 't': return MatchLiteral(c, "true", 4) ? VALUE_TRUE : 0;
    case 'f': return MatchLiteral(c, "false", 5) ? VALUE_FALSE : 0;
    case 'n': return MatchLiteral(c, "null", 4) ? NilValue() : 0;
    // Any other byte lands here too; ReadNumber fails unless it finds a digit or a minus sign
    // followed by one.
    default: return ReadNumber(c);
  }
}

Value JsonReadDocument(JsonCursor* c) {
  Value v = JsonReadValue(c, 0);
  if (!v) return 0;
  JsonSkipSpace(c);
  // The value must reach the end of the text: for "1 2" the 1 has been read by now and is released
  // again.
  if (c->pos != c->end) {
    ReleaseValue(v);
    c->failed = true;
    return 0;
  }
  return v;
}

bool JsonSkipString(JsonCursor* c) {
  if (c->pos >= c->end || *c->pos != '"') return Fail(c);
  const char* p = c->pos + 1;
  const char* end = c->end;
  for (;;) {
    while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) p++;
    if (p >= end) return Fail(c);
    const char ch = *p;
    if (ch == '"') break;
    if (ch != '\\') {
      p++;  // a control byte: passed over
      continue;
    }
    if (end - p < 2) return Fail(c);
    // Stepping over both bytes keeps an escaped quote from ending the string. The letter itself is
    // not checked, so \q passes here although the reader refuses it.
    if (p[1] != 'u') {
      p += 2;
      continue;
    }
    p += 2;
    uint32_t cp;
    if (!ReadUnicodeEscape(&p, end, &cp)) return Fail(c);
  }
  c->pos = p + 1;
  return true;
}

// Makes no values and leaves the node counter alone, so only depth and the text itself limit the
// walk.
bool JsonSkipValue(JsonCursor* c, int32_t depth) {
  if (c->failed) return false;
  if (depth >= JSON_MAX_DEPTH) return Fail(c);
  JsonSkipSpace(c);
  if (c->pos >= c->end) return Fail(c);
  const char ch = *c->pos;
  if (ch == '{' || ch == '[') {
    const char close = ch == '{' ? '}' : ']';
    c->pos++;
    JsonSkipSpace(c);
    if (c->pos < c->end && *c->pos == close) {
      c->pos++;
      return true;
    }
    for (;;) {
      if (ch == '{') {
        JsonSkipSpace(c);
        if (!JsonSkipString(c)) return false;
        JsonSkipSpace(c);
        if (c->pos >= c->end || *c->pos != ':') return Fail(c);
        c->pos++;
      }
      if (!JsonSkipValue(c, depth + 1)) return false;
      const int next = JsonNextItem(c, close);
      // Zero means the container has closed; on -1 JsonNextItem has already set the failed flag.
      if (next <= 0) return next == 0;
    }
  }
  switch (ch) {
    case '"': return JsonSkipString(c);
    case 't': return MatchLiteral(c, "true", 4);
    case 'f': return MatchLiteral(c, "false", 5);
    case 'n': return MatchLiteral(c, "null", 4);
    default: break;
  }
  const char* p = c->pos;
  const char* end = c->end;
  if (p < end && (*p == '+' || *p == '-')) p++;
  const char* digits = p;
  while (p < end && IsDigit(*p)) p++;
  if (p < end && *p == '.') {
    p++;
    while (p < end && IsDigit(*p)) p++;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while an empty
  // run and a lone "." fail. The reader is stricter and refuses both of those accepted forms, as
  // well as a leading plus.
  if (p == digits || (p == digits + 1 && *digits == '.')) return Fail(c);
  if (p < end && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < end && (*p == '+' || *p == '-')) p++;
    while (p < end && IsDigit(*p)) p++;
  }
  c->pos = p;
  return true;
}

}  // namespace kestro
