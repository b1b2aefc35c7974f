// String built-ins that slice, change ASCII case, trim and split: Substr,
// ToLower, ToUpper, Trim, TrimLeft, TrimRight, Replace, Split, SplitLines,
// Fields and Length.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/error.h"
#include "core/string.h"
#include "lib/data/string_entries.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// Cuts, trims, recases and splits strings by bytes, not by code points. Subjects are read through
// StringBytes, and one that is not a string gives nil, or 0 from Length. Single results are fresh
// copies or a buffer or builder handed over at the end, while Split and Fields collect their
// pieces with AppendPart and release the whole array when a piece fails. The trim entries share
// one byte test, chosen by TrimSetOf from the optional second argument. The cap below applies to
// the number of parts in Split and Fields.
constexpr uint32_t kMaxParts = 10000000;

// The trim set: explicit bytes, or white space when none is given.
struct TrimSet {
  bool explicit_set;
  TextArg text;
  bool Has(unsigned char c) const {
    if (!explicit_set) return std::isspace(c) != 0;
    // NUL is never trimmed by an explicit set, and an explicit empty set has length 0 and so trims
    // nothing.
    return c != 0 && std::memchr(text.bytes, c, text.length) != nullptr;
  }
};

TrimSet TrimSetOf(const Value* args, int32_t argc) {
  TrimSet set = {};
  // A nil argument, or one that is neither char nor string, falls back to white space.
  if (argc >= 2 && !IsNil(args[1]) && CharOrStringText(args[1], &set.text)) set.explicit_set = true;
  return set;
}

// ASCII case change of every byte by stored length.
Value ChangeCase(Value s, bool upper) {
  TextArg t;
  if (!StringBytes(s, &t) || t.length > MAX_STRING_SIZE) return NilValue();
  char* out = static_cast<char*>(std::malloc(uint64_t(t.length) + 1));
  if (!out) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return NilValue();
  }
  for (uint32_t i = 0; i < t.length; i++) {
    char c = t.bytes[i];
    // Only ASCII letters move, by 32 ('a' 97 to 'A' 65), so the byte count is unchanged and UTF-8
    // sequences pass through intact.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out[i] = c;
  }
  out[t.length] = '\0';
  return StringFromOwnedBuffer(out, t.length);
}

// Appends a new string of n bytes to the array; false when the append did
// not take it.
bool AppendPart(Value array, const char* bytes, uint64_t n) {
  Value part = StringFromBytes(bytes, n);
  if (!IsString(part)) return false;
  // Success is read from the growth of the array. Once the part is taken its reference stays with
  // the array; otherwise it is released here.
  const uint32_t before = AsObject(array)->length;
  ArrayAppend(array, part, 0);
  if (AsObject(array)->length == before) {
    ReleaseValue(part);
    return false;
  }
  return true;
}

}  // namespace

Value StringSubstr(Value* args, int32_t argc) {
  TextArg t;
  if (!StringBytes(args[0], &t)) return NilValue();
  const int64_t len = t.length;
  const int64_t start = ValueToInt(args[1]);
  int64_t count;
  // An explicit nil count means zero bytes, while a missing one means the rest of the text.
  if (argc >= 3) count = IsNil(args[2]) ? 0 : ValueToInt(args[2]);
  else if (__builtin_sub_overflow(len, start, &count)) count = INT64_MAX;
  const int64_t b = start < 0 ? 0 : (start > len ? len : start);
  int64_t n = count < 0 ? 0 : count;
  // Compares with the room left instead of adding b and n, which could overflow. "abcdef" with
  // start 4 and count 10 has room for 2 and gives "ef".
  if (n > len - b) n = len - b;
  return StringFromBytes(t.bytes + b, static_cast<uint64_t>(n));
}

Value StringToLower(Value* args, int32_t) { return ChangeCase(args[0], false); }
Value StringToUpper(Value* args, int32_t) { return ChangeCase(args[0], true); }

Value StringTrim(Value* args, int32_t argc) {
  TextArg t;
  if (!StringBytes(args[0], &t)) return NilValue();
  if (t.length > MAX_STRING_SIZE) return NilValue();
  const TrimSet set = TrimSetOf(args, argc);
  // The right end never passes the left one, so a text made up only of trimmed bytes gives the
  // empty string. For "  ab " the ends settle at 2 and 4.
  uint32_t left = 0, right = t.length;
  while (left < right && set.Has(static_cast<unsigned char>(t.bytes[left]))) left++;
  while (right > left && set.Has(static_cast<unsigned char>(t.bytes[right - 1]))) right--;
  return StringFromBytes(t.bytes + left, right - left);
}

Value StringTrimLeft(Value* args, int32_t argc) {
  TextArg t;
  if (!StringBytes(args[0], &t)) return NilValue();
  const TrimSet set = TrimSetOf(args, argc);
  // Walks to the first NUL and copies up to it, whereas TrimRight starts from the stored length.
  const char* p = t.bytes;
  while (*p && set.Has(static_cast<unsigned char>(*p))) p++;
  return StringFromBytes(p, std::strlen(p));
}

Value StringTrimRight(Value* args, int32_t argc) {
  TextArg t;
  if (!StringBytes(args[0], &t)) return NilValue();
  const TrimSet set = TrimSetOf(args, argc);
  uint32_t end = t.length;
  while (end > 0 && set.Has(static_cast<unsigned char>(t.bytes[end - 1]))) end--;
  return StringFromBytes(t.bytes, end);
}

Value StringReplace(Value* args, int32_t argc) {
  TextArg s, from, to;
  if (!StringBytes(args[0], &s) || !StringBytes(args[1], &from) || !StringBytes(args[2], &to)) return NilValue();
  const size_t from_length = std::strlen(from.bytes);
  int64_t count = -1;
  if (argc >= 4 && !IsNil(args[3])) count = ValueToInt(args[3]);
  // An empty needle would match without moving forward, so it returns a copy, as does a count of
  // 0. A negative count means no limit.
  if (from_length == 0 || count == 0) return StringFromBytes(s.bytes, std::strlen(s.bytes));
  StringBuilder sb;
  StringBuilderInit(&sb, uint64_t(s.length) + 16);
  const char* p = s.bytes;
  const char* end = s.bytes + s.length;
  // Matches are sought only before the first NUL, but the tail appended after the loop runs to the
  // stored end.
  const char* text_end = s.bytes + std::strlen(s.bytes);
  int64_t done = 0;
  for (;;) {
    // Tested before each replacement to stop growth early; StringBuilderFinish checks the size
    // again once the tail is added.
    if (sb.length + to.length > MAX_STRING_SIZE) {
      StringBuilderFree(&sb);
      return NilValue();
    }
    if (count > 0 && done >= count) break;
    const char* hit = p <= text_end ? FindText(p, text_end, from.bytes, from_length) : nullptr;
    if (!hit) break;
    StringBuilderAppend(&sb, p, static_cast<uint64_t>(hit - p));
    StringBuilderAppend(&sb, to.bytes, to.length);
    // Resumes after the match in the source, so replaced text is not searched again: "aXbXc" with
    // "X" to "--" and count 1 gives "a--bXc".
    p = hit + from_length;
    done++;
  }
  StringBuilderAppend(&sb, p, static_cast<uint64_t>(end - p));
  return StringBuilderFinish(&sb);
}

Value StringSplit(Value* args, int32_t argc) {
  TextArg s, sep;
  if (!StringBytes(args[0], &s) || !CharOrStringText(args[1], &sep) || sep.length == 0) return NilValue();
  int64_t limit = 0;
  if (argc >= 3 && !IsNil(args[2])) limit = ValueToInt(args[2]);
  Value result = NewArray(0);
  if (!IsArray(result)) return result;
  const char* p = s.bytes;
  const char* end = s.bytes + std::strlen(s.bytes);
  while (AsObject(result)->length < kMaxParts) {
    const int64_t parts = AsObject(result)->length;
    // With a positive limit the last allowed part takes the rest unsplit: "a,b,c" at limit 2 gives
    // "a" and "b,c". Zero or less means no limit.
    const char* hit = limit >= 1 && parts == limit - 1 ? nullptr : FindText(p, end, sep.bytes, sep.length);
    if (!hit) {
      // This is the normal way out; an empty text arrives here at once and gives one empty part.
      if (AppendPart(result, p, static_cast<uint64_t>(end - p))) return result;
      ReleaseValue(result);
      return NilValue();
    }
    if (!AppendPart(result, p, static_cast<uint64_t>(hit - p))) {
      ReleaseValue(result);
      return NilValue();
    }
    p = hit + sep.length;
  }
  ReleaseValue(result);
  RaiseException(ERR_RUNTIME, "String.Split exceeded the maximum number of parts (MAX_ITEMS)");
  return NilValue();
}

Value StringSplitLines(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  Value result = NewArray(0);
  if (!IsArray(result)) return result;
  const char* p = s.bytes;
  const char* line = p;
  while (*p) {
    if (*p == '\r' || *p == '\n') {
      Value part = StringFromBytes(line, static_cast<uint64_t>(p - line));
      ArrayAppend(result, part, 0);
      if (HasPendingError()) {
        ReleaseValue(part);
        return result;
      }
      // A CR LF pair counts as one break. Reading p[1] stays within the text because a NUL follows
      // the last byte.
      if (p[0] == '\r' && p[1] == '\n') p++;
      p++;
      line = p;
      continue;
    }
    p++;
  }
  // Only a last line without a break is added here, so "a\n" gives just "a", while "a\n\nb" keeps
  // its empty middle line.
  if (p > line) {
    Value part = StringFromBytes(line, static_cast<uint64_t>(p - line));
    if (!IsString(part)) {
      ReleaseValue(result);
      return NilValue();
    }
    ArrayAppend(result, part, 0);
    if (HasPendingError()) ReleaseValue(part);
  }
  return result;
}

Value StringFields(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  Value result = NewArray(0);
  if (!IsArray(result)) return result;
  uint32_t i = 0;
  while (i < s.length) {
    while (i < s.length && std::isspace(static_cast<unsigned char>(s.bytes[i]))) i++;
    // Reached after trailing white space, which therefore adds no empty field: " a  b " gives "a"
    // and "b".
    if (i >= s.length) break;
    const uint32_t start = i;
    while (i < s.length && !std::isspace(static_cast<unsigned char>(s.bytes[i]))) i++;
    // Tested before the append, so the array never holds more than the cap.
    if (AsObject(result)->length >= kMaxParts) {
      ReleaseValue(result);
      RaiseException(ERR_RUNTIME, "String.Fields exceeded the maximum number of parts (MAX_ITEMS)");
      return NilValue();
    }
    if (!AppendPart(result, s.bytes + start, i - start)) {
      ReleaseValue(result);
      return NilValue();
    }
  }
  return result;
}

Value StringLength(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return MakeInt(0);
  return MakeInt(s.length);
}

}  // namespace kestro
