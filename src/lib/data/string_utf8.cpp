// The String entries that read strings as UTF-8 text (code-point counting
// and indexing, case mapping, ASCII folding, concatenation of code points),
// the byte edit distance, the natural-order comparison, the JSON
// re-indenter and the two entries that hand a string to a background
// kernel. Decoding is strict everywhere; the text entries decode in one
// forward pass and size their builder once.
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "core/string_builder.h"
#include "core/utf8.h"
#include "lib/data/char_classes.h"
#include "lib/data/string_entries.h"
#include "lib/data/string_text.h"
#include "vm/io_pool.h"

namespace kestro {

namespace {

// Builders of these entries give nil once they reach this size.
constexpr uint64_t kTextLimit = uint64_t(1) << 28;
constexpr uint64_t kMaxLevenshteinCells = 100000000;  // MAX_LEVENSHTEIN_CELLS

// The builder's text up to its first NUL, as a string; nil when the builder
// failed or grew to the limit.
Value FinishAtNul(StringBuilder* sb) {
  if (!sb->data || sb->length >= kTextLimit) {
    StringBuilderFree(sb);
    return NilValue();
  }
  sb->length = std::strlen(sb->data);
  return StringBuilderFinish(sb);
}

Value GiveUp(StringBuilder* sb) {
  StringBuilderFree(sb);
  return NilValue();
}

// The stored bytes of a string argument; nil reads as the empty text.
bool TextOrEmpty(Value v, TextArg* out) {
  if (StringBytes(v, out)) return true;
  out->bytes = "";
  out->length = 0;
  return IsNil(v);
}

// The byte offset of code point n, the index taken at its full width.
int64_t ByteOffsetOf(const TextArg& s, int64_t n) {
  if (n < 0 || n > static_cast<int64_t>(s.length)) return -1;
  return Utf8CharToByteOffset(s.bytes, s.length, static_cast<int32_t>(n));
}

void AppendCodePoint(StringBuilder* sb, uint32_t c) {
  if (c < 0x80) {
    StringBuilderAppendChar(sb, static_cast<char>(c));
    return;
  }
  char out[5];
  const int n = Utf8Encode(c, out);
  if (n > 0) StringBuilderAppend(sb, out, static_cast<uint64_t>(n));
}

// Walks the code points of s: fn(code point) for each; false on an invalid
// sequence or once the builder reaches the limit.
template <class Fn>
bool ForEachCodePoint(const TextArg& s, StringBuilder* sb, Fn fn) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.bytes);
  uint32_t i = 0;
  while (i < s.length) {
    if (p[i] < 0x80) {
      fn(static_cast<uint32_t>(p[i]));
      i++;
    } else {
      uint32_t c = 0;
      uint32_t n = 0;
      if (!Utf8DecodeAt(s.bytes, static_cast<int32_t>(s.length), static_cast<int32_t>(i), &c, &n)) return false;
      fn(c);
      i += n;
    }
    if (!sb->data || sb->length >= kTextLimit) return false;
  }
  return true;
}

// Skips continuation bytes from offset; the offset of the first other byte,
// or len when none is left.
uint32_t SkipContinuations(const TextArg& s, uint32_t offset) {
  while (offset < s.length && (static_cast<unsigned char>(s.bytes[offset]) & 0xC0) == 0x80) offset++;
  return offset;
}

}  // namespace

Value MapUtf8Case(Value s, uint32_t (*mapping)(uint32_t)) {
  TextArg t;
  if (!StringBytes(s, &t)) return NilValue();
  StringBuilder sb;
  StringBuilderInit(&sb, static_cast<uint64_t>(t.length) + 8);
  if (!ForEachCodePoint(t, &sb, [&](uint32_t c) { AppendCodePoint(&sb, mapping(c)); })) return GiveUp(&sb);
  return FinishAtNul(&sb);
}

Value StringUtf8ToLower(Value* args, int32_t) { return MapUtf8Case(args[0], ToLowerCodePoint); }
Value StringUtf8ToUpper(Value* args, int32_t) { return MapUtf8Case(args[0], ToUpperCodePoint); }

Value StringUtf8Length(Value* args, int32_t) {
  TextArg s;
  if (!TextOrEmpty(args[0], &s)) return NilValue();
  const int64_t n = Utf8Length(s.bytes, s.length);
  return n < 0 ? NilValue() : MakeInt(n);
}

Value StringUtf8ByteIndexOf(Value* args, int32_t) {
  TextArg s;
  if (!TextOrEmpty(args[0], &s)) return MakeInt(-1);
  return MakeInt(ByteOffsetOf(s, ValueToInt(args[1])));
}

Value StringUtf8GetCharAt(Value* args, int32_t) {
  TextArg s;
  if (!TextOrEmpty(args[0], &s)) return NilValue();
  const int64_t at = ByteOffsetOf(s, ValueToInt(args[1]));
  if (at < 0 || at >= static_cast<int64_t>(s.length)) return NilValue();
  uint32_t c = 0;
  uint32_t n = 0;
  if (!Utf8DecodeAt(s.bytes, static_cast<int32_t>(s.length), static_cast<int32_t>(at), &c, &n)) return NilValue();
  return MakeChar(c);
}

Value StringUtf8Substr(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  const int64_t start = ValueToInt(args[1]);
  const int64_t count = ValueToInt(args[2]);
  const int64_t len = s.length;
  // The byte length bounds both first (a code point is at least a byte).
  if (start < 0 || count < 0 || start > len || count > len || start + count > len) return NilValue();
  const int64_t from = ByteOffsetOf(s, start);
  const int64_t to = ByteOffsetOf(s, start + count);
  if (from < 0 || to < 0 || to < from) return NilValue();
  return StringFromBytes(s.bytes + from, static_cast<uint64_t>(to - from));
}

Value StringUtf8Concat(Value* args, int32_t argc) {
  StringBuilder sb;
  StringBuilderInit(&sb, 32);
  for (int32_t i = 0; i < argc; i++) {
    const Value v = args[i];
    if (IsNil(v)) continue;
    if (IsString(v)) {
      TextArg t;
      StringBytes(v, &t);
      StringBuilderAppend(&sb, t.bytes, strnlen(t.bytes, t.length));
    } else if (IsChar(v)) {
      AppendCodePoint(&sb, ValueToChar(v));
    } else if (IsInt(v)) {
      // The whole 64-bit value is the code point: a negative one, or one
      // beyond U+10FFFF, adds nothing.
      const int64_t c = ValueToInt(v);
      if (c >= 0 && c <= UTF8_MAX_CODE_POINT) AppendCodePoint(&sb, static_cast<uint32_t>(c));
    } else {
      return GiveUp(&sb);
    }
    if (!sb.data || sb.length >= kTextLimit) return GiveUp(&sb);
  }
  return FinishAtNul(&sb);
}

Value StringToAscii(Value* args, int32_t argc) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  char replacement = '?';
  if (argc > 1) {
    const Value r = args[1];
    if (IsString(r)) {
      TextArg t;
      StringBytes(r, &t);
      if (t.length == 0) return NilValue();
      replacement = t.bytes[0];
    } else if (IsChar(r)) {
      replacement = static_cast<char>(ValueToChar(r) & 0xFF);
    } else if (IsInt(r)) {
      replacement = static_cast<char>(static_cast<uint64_t>(ValueToInt(r)) & 0xFF);
    } else {
      return NilValue();
    }
  }
  StringBuilder sb;
  StringBuilderInit(&sb, static_cast<uint64_t>(s.length) + 8);
  if (!ForEachCodePoint(s, &sb, [&](uint32_t c) {
        StringBuilderAppendChar(&sb, c < 128 ? static_cast<char>(c) : replacement);
      }))
    return GiveUp(&sb);
  return FinishAtNul(&sb);
}

Value StringUtf8CpAt(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  const int64_t offset = ValueToInt(args[1]);
  if (offset < 0 || offset >= static_cast<int64_t>(s.length)) return NilValue();
  const uint32_t at = SkipContinuations(s, static_cast<uint32_t>(offset));
  if (at >= s.length) return NilValue();
  uint32_t c = 0;
  uint64_t n = 0;
  if (!Utf8DecodeOne(s.bytes + at, static_cast<int32_t>(s.length - at), &c, &n)) return NilValue();
  return MakeChar(c);
}

Value StringUtf8CpNext(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  const int64_t offset = ValueToInt(args[1]);
  const int64_t len = s.length;
  if (offset < 0) return NilValue();
  if (offset >= len) return MakeInt(len);
  const uint32_t at = SkipContinuations(s, static_cast<uint32_t>(offset));
  if (at >= s.length) return MakeInt(len);
  uint32_t c = 0;
  uint64_t n = 0;
  if (!Utf8DecodeOne(s.bytes + at, static_cast<int32_t>(s.length - at), &c, &n)) return NilValue();
  const int64_t next = static_cast<int64_t>(at + n);
  return MakeInt(next < len ? next : len);
}

Value StringLevenshtein(Value* args, int32_t) {
  TextArg a;
  TextArg b;
  if (!StringBytes(args[0], &a) || !StringBytes(args[1], &b)) return NilValue();
  // The row runs along the shorter text, once per byte of the longer.
  const TextArg& longer = a.length >= b.length ? a : b;
  const TextArg& shorter = a.length >= b.length ? b : a;
  const uint64_t n = longer.length;
  const uint64_t m = shorter.length;
  if (m == 0) return MakeInt(static_cast<int64_t>(n));
  if (n * m > kMaxLevenshteinCells) {
    RaiseException(ERR_RUNTIME, "String.Levenshtein inputs too large (n*m exceeds MAX_LEVENSHTEIN_CELLS)");
    return NilValue();
  }
  auto* row = static_cast<uint32_t*>(AllocArray(sizeof(uint32_t), m + 1));
  if (!row) return NilValue();
  for (uint32_t j = 0; j <= m; j++) row[j] = j;
  const auto* s = reinterpret_cast<const unsigned char*>(shorter.bytes);
  const auto* l = reinterpret_cast<const unsigned char*>(longer.bytes);
  for (uint64_t i = 0; i < n; i++) {
    uint32_t diagonal = row[0];
    uint32_t left = static_cast<uint32_t>(i + 1);
    row[0] = left;
    const unsigned char c = l[i];
    for (uint64_t j = 1; j <= m; j++) {
      const uint32_t above = row[j];
      uint32_t best = diagonal + (s[j - 1] == c ? 0 : 1);
      if (above + 1 < best) best = above + 1;
      if (left + 1 < best) best = left + 1;
      row[j] = best;
      left = best;
      diagonal = above;
    }
  }
  const uint32_t result = row[m];
  std::free(row);
  return MakeInt(result);
}

Value StringNaturalCompare(Value* args, int32_t) {
  TextArg ta;
  TextArg tb;
  if (!StringBytes(args[0], &ta) || !StringBytes(args[1], &tb)) return NilValue();
  const auto* a = reinterpret_cast<const unsigned char*>(ta.bytes);
  const auto* b = reinterpret_cast<const unsigned char*>(tb.bytes);
  const auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (;;) {
    if (*a == 0) {
      if (*b != 0) return MakeInt(-1);
      const int c = std::strcmp(ta.bytes, tb.bytes);
      return MakeInt(c < 0 ? -1 : c > 0 ? 1 : 0);
    }
    if (*b == 0) return MakeInt(1);
    if (digit(*a) && digit(*b)) {
      while (*a == '0') a++;
      while (*b == '0') b++;
      uint64_t na = 0;
      uint64_t nb = 0;
      while (digit(a[na])) na++;
      while (digit(b[nb])) nb++;
      if (na != nb) return MakeInt(na < nb ? -1 : 1);
      for (uint64_t i = 0; i < na; i++)
        if (a[i] != b[i]) return MakeInt(a[i] < b[i] ? -1 : 1);
      a += na;
      b += nb;
      continue;
    }
    const unsigned char fa = fold(*a);
    const unsigned char fb = fold(*b);
    if (fa != fb) return MakeInt(fa < fb ? -1 : 1);
    a++;
    b++;
  }
}

Value StringJsonPretty(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s) || s.length > MAX_STRING_SIZE) return NilValue();
  StringBuilder sb;
  StringBuilderInit(&sb, static_cast<uint64_t>(s.length) + 32);
  uint64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // A newline and the indentation of the current depth; the size is checked
  // before the run, so that one byte cannot append far past the limit.
  const auto newline = [&]() {
    if (sb.length + 1 + 2 * depth >= kTextLimit) return false;
    StringBuilderAppendChar(&sb, '\n');
    StringBuilderAppendSpaces(&sb, 2 * depth);
    return sb.data != nullptr;
  };
  for (uint32_t i = 0; i < s.length; i++) {
    if (!sb.data || sb.length >= kTextLimit) return GiveUp(&sb);
    const char c = s.bytes[i];
    if (in_string) {
      StringBuilderAppendChar(&sb, c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        StringBuilderAppendChar(&sb, c);
        in_string = true;
        break;
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '{': case '[':
        StringBuilderAppendChar(&sb, c);
        depth++;
        if (!newline()) return GiveUp(&sb);
        break;
      case '}': case ']':
        if (depth > 0) depth--;
        if (!newline()) return GiveUp(&sb);
        StringBuilderAppendChar(&sb, c);
        break;
      case ',':
        StringBuilderAppendChar(&sb, c);
        if (!newline()) return GiveUp(&sb);
        break;
      case ':':
        StringBuilderAppendChar(&sb, c);
        StringBuilderAppendChar(&sb, ' ');
        break;
      default:
        StringBuilderAppendChar(&sb, c);
        break;
    }
  }
  return FinishAtNul(&sb);
}

namespace {

// n = min(len(s), max(count, 0)).
int64_t ClampedCount(const TextArg& s, Value count) {
  const int64_t n = ValueToInt(count);
  if (n < 0) return 0;
  return n < static_cast<int64_t>(s.length) ? n : static_cast<int64_t>(s.length);
}

}  // namespace

Value StringProcessCallback(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[1], &s) || !IsCallable(args[0]) || !IsCallable(args[3])) return NilValue();
  const int64_t n = ClampedCount(s, args[2]);
  ProcessCallbackAsync(args[0], args[1], &n, 1, args[1], args[3]);
  return NilValue();
}

Value StringProcessEvent(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[1], &s) || !IsCallable(args[0])) return NilValue();
  if (!IsInt(args[3])) return NilValue();
  const int64_t slot = ValueToInt(args[3]);
  if (slot < 0 || slot > 63) return NilValue();
  const int64_t n = ClampedCount(s, args[2]);
  ProcessEventAsync(args[0], args[1], &n, 1, static_cast<int>(slot));
  return NilValue();
}

}  // namespace kestro
