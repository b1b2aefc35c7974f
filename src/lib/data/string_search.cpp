// String built-ins that join, search, compare, cut, build, pad and test
// byte strings: Join, the IndexOf family, Contains, Count, StartsWith,
// EndsWith, EqualsIgnoreCase, Left, Right, CharAt, Truncate, Create, Repeat,
// PadLeft, PadRight, Insert, Reverse, Sanitize and the byte predicates.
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

// Implements built-ins that take an argument array, view its strings through StringBytes without
// copying them, and answer with an int, bool, char, string or nil. New text is either copied by
// StringFromBytes or written into a NewBuffer block that StringFromOwnedBuffer takes over, while
// Join and Truncate go through a StringBuilder. Searches based on strstr, strchr or a walk to the
// terminator stop at the first NUL, whereas LastIndexOf, Left and Reverse go by the stored length,
// so the two groups can differ on text with embedded NULs. The limit below bounds Join, Repeat and
// Create.
constexpr uint64_t kResultLimit = uint64_t(1) << 28;

// A new buffer of n bytes and a NUL; null (error raised) when refused.
char* NewBuffer(uint64_t n) {
  // The extra byte holds the NUL; a caller that ends up with fewer than n bytes has to write its
  // own, as StringSanitize does.
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) RaiseError(ERR_OUT_OF_MEMORY);
  else out[n] = '\0';
  return out;
}

// Every byte of the NUL-terminated text passes `test`; false when empty.
template <class Test>
bool AllBytes(Value v, Test test) {
  TextArg s;
  // Without the first-byte test the loop below would check nothing and answer true for an empty
  // text.
  if (!StringBytes(v, &s) || !s.bytes[0]) return false;
  for (const char* p = s.bytes; *p; p++)
    if (!test(static_cast<unsigned char>(*p))) return false;
  return true;
}

// At least one letter, and every letter passes `test`.
template <class Test>
bool LettersAre(Value v, Test test) {
  TextArg s;
  if (!StringBytes(v, &s)) return false;
  bool letter = false;
  for (const char* p = s.bytes; *p; p++) {
    // The ctype functions accept only unsigned char values and EOF, so a byte of 0x80 or more must
    // not reach them as a negative char.
    const unsigned char c = static_cast<unsigned char>(*p);
    // Other bytes neither fail nor count: with an upper-case test "A-1" gives true, while "123"
    // gives false because no letter was seen.
    if (!std::isalpha(c)) continue;
    letter = true;
    if (!test(c)) return false;
  }
  return letter;
}

int64_t Clamp(int64_t v, int64_t low, int64_t high) { return v < low ? low : (v > high ? high : v); }

// Shared body of both pad entries. Width counts bytes of the finished text: "ab" at width 5 gets
// three fill bytes, in front when left is set and behind otherwise.
Value Pad(Value* args, int32_t argc, bool left) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  const int64_t width = ValueToInt(args[1]);
  char pad = ' ';
  if (argc >= 3) {
    // A string supplies only its first byte and a char only its low 8 bits; an empty string or a
    // value of another kind leaves the space in place.
    if (IsString(args[2]) && AsObject(args[2])->length > 0) pad = StringText(AsObject(args[2]))[0];
    else if (IsChar(args[2])) pad = static_cast<char>(ValueToChar(args[2]) & 0xFF);
  }
  if (width <= static_cast<int64_t>(s.length)) {
    // The argument itself becomes the result, so it needs a reference of its own.
    RetainValue(args[0]);
    return args[0];
  }
  // Width is above the text length here, hence positive, so the unsigned casts and the subtraction
  // below cannot wrap.
  if (width > static_cast<int64_t>(MAX_STRING_SIZE)) return NilValue();
  char* out = NewBuffer(static_cast<uint64_t>(width));
  if (!out) return NilValue();
  const uint64_t fill = static_cast<uint64_t>(width) - s.length;
  if (left) {
    std::memset(out, pad, fill);
    std::memcpy(out + fill, s.bytes, s.length);
  } else {
    std::memcpy(out, s.bytes, s.length);
    std::memset(out + s.length, pad, fill);
  }
  return StringFromOwnedBuffer(out, static_cast<uint64_t>(width));
}

}  // namespace

// Works in two passes, so the builder is sized once: the first adds up ValueTextLength, the second
// appends with AppendValueText, which formats values the same way. Joining "a" and "bc" with ", "
// totals 1 + 2 + 2 = 5, and the builder asks for 6.
Value StringJoin(Value* args, int32_t) {
  if (!IsArray(args[0])) return NilValue();
  TextArg sep;
  if (!CharOrStringText(args[1], &sep)) return NilValue();
  const HeapObject* array = AsObject(args[0]);
  const uint32_t n = array->length;
  if (n == 0) return StringFromBytes("", 0);
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    Value item = ArrayGetElement(args[0], i);
    total += ValueTextLength(item);
    ReleaseValue(item);
    if (i + 1 < n) total += sep.length;
    // Checked on every turn, so an oversized join gives nil before any text is built.
    if (total >= kResultLimit) return NilValue();
  }
  StringBuilder sb;
  StringBuilderInit(&sb, total + 1);
  for (uint32_t i = 0; i < n; i++) {
    Value item = ArrayGetElement(args[0], i);
    AppendValueText(&sb, item);
    ReleaseValue(item);
    if (i + 1 < n) StringBuilderAppend(&sb, sep.bytes, sep.length);
  }
  return StringBuilderFinish(&sb);
}

Value StringStartsWith(Value* args, int32_t) {
  TextArg s, prefix;
  if (!StringBytes(args[0], &s) || !StringBytes(args[1], &prefix)) return VALUE_FALSE;
  // A text shorter than the prefix differs at its terminating NUL, so the comparison stops there.
  // An empty prefix compares zero bytes and matches.
  return MakeBool(std::strncmp(s.bytes, prefix.bytes, prefix.length) == 0);
}

Value StringEndsWith(Value* args, int32_t) {
  TextArg s, suffix;
  if (!StringBytes(args[0], &s) || !StringBytes(args[1], &suffix)) return VALUE_FALSE;
  // Keeps the unsigned subtraction below from wrapping. For "hello" and "lo" the comparison starts
  // at 5 - 2 = 3.
  if (suffix.length > s.length) return VALUE_FALSE;
  return MakeBool(std::strcmp(s.bytes + (s.length - suffix.length), suffix.bytes) == 0);
}

Value StringLeft(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  // A negative count gives the empty string and one past the end gives the whole text.
  const int64_t n = Clamp(ValueToInt(args[1]), 0, s.length);
  return StringFromBytes(s.bytes, static_cast<uint64_t>(n));
}

Value StringRight(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  const int64_t n = Clamp(ValueToInt(args[1]), 0, s.length);
  const char* from = s.bytes + (s.length - n);
  // The copy runs from the start of the tail to the next NUL: "hello" with 2 starts at offset 3
  // and gives "lo".
  return StringFromBytes(from, n == 0 ? 0 : std::strlen(from));
}

Value StringContains(Value* args, int32_t) {
  TextArg s, t;
  if (!StringBytes(args[0], &s) || !StringBytes(args[1], &t)) return VALUE_FALSE;
  return MakeBool(std::strstr(s.bytes, t.bytes) != nullptr);
}

Value StringCharAt(Value* args, int32_t argc) {
  if (argc < 2) return MakeChar(0);
  // StringBytes leaves its output alone for a non-string, so this empty preset makes every index
  // out of range and the answer char 0.
  TextArg s = {"", 0, {}};
  StringBytes(args[0], &s);
  const int64_t i = ValueToInt(args[1]);
  if (i < 0 || i >= static_cast<int64_t>(s.length)) return MakeChar(0);
  return MakeChar(static_cast<unsigned char>(s.bytes[i]));
}

Value StringIndexOf(Value* args, int32_t) {
  TextArg s, t;
  if (!StringBytes(args[0], &s) || !StringBytes(args[1], &t)) return MakeInt(-1);
  // An empty needle matches at once and gives 0.
  const char* hit = std::strstr(s.bytes, t.bytes);
  return MakeInt(hit ? hit - s.bytes : -1);
}

Value StringIndexOfFrom(Value* args, int32_t argc) {
  TextArg s, t;
  if (argc < 3 || !StringBytes(args[0], &s) || !StringBytes(args[1], &t)) return MakeInt(-1);
  const int64_t b = ValueToInt(args[2]) < 0 ? 0 : ValueToInt(args[2]);
  // Tested before the empty needle, so "abc" searched for "" gives 2 from offset 2 but -1 from
  // offset 3.
  if (b >= static_cast<int64_t>(s.length)) return MakeInt(-1);
  if (!t.bytes[0]) return MakeInt(b);
  const char* hit = std::strstr(s.bytes + b, t.bytes);
  return MakeInt(hit ? hit - s.bytes : -1);
}

Value StringIndexOfAnyFrom(Value* args, int32_t argc) {
  TextArg s, set;
  if (argc < 3 || !StringBytes(args[0], &s) || !StringBytes(args[1], &set)) return MakeInt(-1);
  const int64_t b = ValueToInt(args[2]) < 0 ? 0 : ValueToInt(args[2]);
  if (b >= static_cast<int64_t>(s.length) || !set.bytes[0]) return MakeInt(-1);
  // The loop ends before the NUL, which strchr would otherwise find as the terminator of the set.
  for (const char* p = s.bytes + b; *p; p++)
    if (std::strchr(set.bytes, *p)) return MakeInt(p - s.bytes);
  return MakeInt(-1);
}

Value StringLastIndexOf(Value* args, int32_t) {
  TextArg s, t;
  if (!StringBytes(args[0], &s) || !StringBytes(args[1], &t)) return MakeInt(-1);
  // An empty needle counts as found at the very end, so the answer is the length and not the last
  // index.
  if (t.length == 0) return MakeInt(s.length);
  if (t.length > s.length) return MakeInt(-1);
  // Starts at the last offset where the needle still fits: "abcab" and "ab" begin at 5 - 2 = 3 and
  // match there. The length check above keeps that subtraction from wrapping.
  for (int64_t i = static_cast<int64_t>(s.length - t.length); i >= 0; i--)
    if (std::memcmp(s.bytes + i, t.bytes, t.length) == 0) return MakeInt(i);
  return MakeInt(-1);
}

Value StringLastIndexOfAny(Value* args, int32_t) {
  TextArg s, set;
  if (!StringBytes(args[0], &s) || !StringBytes(args[1], &set) || !set.bytes[0]) return MakeInt(-1);
  // This loop goes by stored length and may meet a NUL byte; the first test skips it, because
  // strchr would match it to the end of the set.
  for (int64_t i = static_cast<int64_t>(s.length) - 1; i >= 0; i--)
    if (s.bytes[i] && std::strchr(set.bytes, s.bytes[i])) return MakeInt(i);
  return MakeInt(-1);
}

Value StringCount(Value* args, int32_t) {
  TextArg s, t;
  // An empty needle must be turned away here: its step would be 0 and the counting loop would
  // never advance.
  if (!StringBytes(args[0], &s) || !StringBytes(args[1], &t) || !t.bytes[0]) return MakeInt(0);
  const size_t step = std::strlen(t.bytes);
  int64_t count = 0;
  // Matches do not overlap, since the search resumes after the whole needle: "aaaa" holds "aa"
  // twice, at 0 and 2.
  for (const char* p = std::strstr(s.bytes, t.bytes); p; p = std::strstr(p + step, t.bytes)) count++;
  return MakeInt(count);
}

Value StringRepeat(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  const int64_t n = ValueToInt(args[1]);
  if (n < 1 || s.length == 0) return StringFromBytes("", 0);
  // Dividing instead of multiplying keeps a huge n from overflowing the product below; the length
  // is known to be nonzero by now.
  if (n > static_cast<int64_t>(MAX_STRING_SIZE / s.length)) return NilValue();
  const uint64_t total = static_cast<uint64_t>(n) * s.length;
  if (total >= kResultLimit) return NilValue();
  char* out = NewBuffer(total);
  if (!out) return NilValue();
  for (int64_t i = 0; i < n; i++) std::memcpy(out + i * s.length, s.bytes, s.length);
  return StringFromOwnedBuffer(out, total);
}

Value StringEqualsIgnoreCase(Value* args, int32_t) {
  const bool a_nil = IsNil(args[0]), b_nil = IsNil(args[1]);
  // Nil equals only nil; against anything else it is false.
  if (a_nil || b_nil) return MakeBool(a_nil && b_nil);
  TextArg a, b;
  // Equal lengths are needed before the loop, which uses one index for both texts.
  if (!StringBytes(args[0], &a) || !StringBytes(args[1], &b) || a.length != b.length) return VALUE_FALSE;
  for (uint32_t i = 0; i < a.length; i++) {
    char x = a.bytes[i], y = b.bytes[i];
    // Only ASCII letters fold ('A' is 65, 65 + 32 = 97 is 'a'); all other bytes must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return VALUE_FALSE;
  }
  return VALUE_TRUE;
}

Value StringPadLeft(Value* args, int32_t argc) { return Pad(args, argc, true); }
Value StringPadRight(Value* args, int32_t argc) { return Pad(args, argc, false); }

Value StringSanitize(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  // Dropping bytes can only shorten the text, so the input length is enough room.
  char* out = NewBuffer(s.length);
  if (!out) return NilValue();
  uint64_t n = 0;
  for (const char* p = s.bytes; *p; p++)
    if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') out[n++] = *p;
  // Ends the kept text early: "a-b_1!" leaves "ab_1", so n is 4 and the NUL goes to offset 4.
  out[n] = '\0';
  return StringFromOwnedBuffer(out, n);
}

Value StringReverse(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  char* out = NewBuffer(s.length);
  if (!out) return NilValue();
  for (uint32_t i = 0; i < s.length; i++) out[i] = s.bytes[s.length - 1 - i];
  return StringFromOwnedBuffer(out, s.length);
}

Value StringIsNumeric(Value* args, int32_t) {
  return MakeBool(AllBytes(args[0], [](unsigned char c) { return c >= '0' && c <= '9'; }));
}
// Unlike the digit test above, isalpha follows the current C locale.
Value StringIsAlpha(Value* args, int32_t) {
  return MakeBool(AllBytes(args[0], [](unsigned char c) { return std::isalpha(c) != 0; }));
}
Value StringIsAlnum(Value* args, int32_t) {
  return MakeBool(AllBytes(args[0], [](unsigned char c) { return std::isalnum(c) != 0; }));
}
Value StringIsWhitespace(Value* args, int32_t) {
  return MakeBool(AllBytes(args[0], [](unsigned char c) { return std::isspace(c) != 0; }));
}
Value StringIsUpper(Value* args, int32_t) {
  return MakeBool(LettersAre(args[0], [](unsigned char c) { return std::isupper(c) != 0; }));
}
Value StringIsLower(Value* args, int32_t) {
  return MakeBool(LettersAre(args[0], [](unsigned char c) { return std::islower(c) != 0; }));
}

Value StringInsert(Value* args, int32_t) {
  TextArg s, t;
  if (!StringBytes(args[0], &s) || !StringBytes(args[2], &t)) return NilValue();
  // A negative position inserts at the front and one past the end appends.
  const int64_t pos = Clamp(ValueToInt(args[1]), 0, s.length);
  // Widened before adding, so two 32-bit lengths cannot wrap past the size check.
  const uint64_t total = uint64_t(s.length) + t.length;
  if (total > MAX_STRING_SIZE) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  char* out = NewBuffer(total);
  if (!out) return NilValue();
  // Head, inserted text and tail go in side by side: "abcd" with "XY" at 2 becomes "ab", "XY",
  // "cd", 6 bytes in total.
  std::memcpy(out, s.bytes, static_cast<size_t>(pos));
  std::memcpy(out + pos, t.bytes, t.length);
  std::memcpy(out + pos + t.length, s.bytes + pos, s.length - static_cast<uint64_t>(pos));
  return StringFromOwnedBuffer(out, total);
}

Value StringTruncate(Value* args, int32_t) {
  TextArg s;
  if (!StringBytes(args[0], &s)) return NilValue();
  const int64_t m = ValueToInt(args[1]) < 0 ? 0 : ValueToInt(args[1]);
  if (m >= static_cast<int64_t>(s.length)) return StringFromBytes(s.bytes, std::strlen(s.bytes));
  // The limit includes the dots: 8 keeps 5 bytes and adds three. Below 3 nothing is kept and the
  // result is just the dots.
  const size_t k = m >= 3 ? static_cast<size_t>(m - 3) : 0;
  StringBuilder sb;
  // Room for the kept bytes, three dots and the NUL.
  StringBuilderInit(&sb, k + 4);
  StringBuilderAppend(&sb, s.bytes, k);
  StringBuilderAppend(&sb, "...", 3);
  Value result = StringFromBytes(sb.data ? sb.data : "", sb.data ? std::strlen(sb.data) : 0);
  StringBuilderFree(&sb);
  return result;
}

Value StringCreate(Value* args, int32_t argc) {
  const int64_t count = ValueToInt(args[0]);
  if (count < 1) return StringFromBytes("", 0);
  if (count >= static_cast<int64_t>(kResultLimit)) return NilValue();
  int64_t fill = ' ';
  if (argc >= 2) {
    if (IsNil(args[1])) return NilValue();
    fill = IsChar(args[1]) ? ValueToChar(args[1]) : ValueToInt(args[1]);
    // The fill has to be a single nonzero byte, so a char above 255 is refused like any other
    // number out of range. A missing argument means space, but an explicit nil gives nil.
    if (fill < 1 || fill > 255) return NilValue();
  }
  char* out = NewBuffer(static_cast<uint64_t>(count));
  if (!out) return NilValue();
  std::memset(out, static_cast<int>(fill), static_cast<size_t>(count));
  return StringFromOwnedBuffer(out, static_cast<uint64_t>(count));
}

}  // namespace kestro
