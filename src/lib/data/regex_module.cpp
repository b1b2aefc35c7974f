// The Regex module: its table of 7 entries in bytecode order and the
// entries themselves. Every entry takes the text first and the pattern
// second and works on byte offsets into the text up to its first NUL; nil
// reads as the empty text. An invalid pattern matches nothing and never
// raises.
#include "lib/data/regex_module.h"

#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/error.h"
#include "core/string.h"
#include "core/string_builder.h"
#include "core/value_stack.h"
#include "lib/data/regex_engine.h"
#include "lib/data/string_text.h"
#include "vm/call.h"

namespace kestro {

namespace {

// The text of an argument: a string's bytes up to its first NUL; nil (or
// anything else) is the empty text.
struct Text {
  const char* bytes;
  int64_t length;
};

Text TextOf(Value v) {
  if (!IsString(v)) return Text{"", 0};
  const HeapObject* o = AsObject(v);
  const char* bytes = StringText(o);
  return Text{bytes, static_cast<int64_t>(strnlen(bytes, o->length))};
}

// Appends a new string of the n bytes to the array; false (the array
// released) when that failed.
bool AppendPiece(Value array, const char* bytes, int64_t n) {
  Value piece = StringFromBytes(bytes, static_cast<uint64_t>(n));
  if (!IsString(piece)) {
    ReleaseValue(array);
    return false;
  }
  const uint32_t before = AsObject(array)->length;
  ArrayAppend(array, piece, 0);
  if (AsObject(array)->length == before) {
    ReleaseValue(piece);
    ReleaseValue(array);
    return false;
  }
  return true;
}

// Successive matches of the pattern over the text: visit(start, end) for
// each, from position 0, stopping at the first empty match, at no match or
// when visit returns false. The position after the last match used, or -1
// when visit stopped the scan.
template <class Visit>
int64_t ForEachMatch(const char* pattern, const Text& t, Visit visit) {
  int64_t pos = 0;
  while (pos < t.length) {
    int64_t length = 0;
    const int64_t start = RegexSearch(pattern, t.bytes, t.length, pos, &length);
    if (start < 0 || length == 0) break;
    if (!visit(start, start + length)) return -1;
    pos = start + length;
  }
  return pos;
}

// Appends n bytes to the output unless that takes it past the largest
// string (RuntimeError (6) raised, false).
bool AppendOut(StringBuilder* sb, const char* bytes, int64_t n) {
  if (sb->length + static_cast<uint64_t>(n) > MAX_STRING_SIZE) {
    RaiseError(ERR_RUNTIME);
    return false;
  }
  StringBuilderAppend(sb, bytes, static_cast<uint64_t>(n));
  return true;
}

// The piece that replaces one match: nil-free text appended to the output.
// Replace appends its replacement; ReplaceFn the callback's result.
template <class Piece>
Value Rewrite(const Text& t, const char* pattern, Piece piece) {
  StringBuilder sb;
  StringBuilderInit(&sb, static_cast<uint64_t>(t.length) + 1);
  int64_t copied = 0;
  const int64_t rest = ForEachMatch(pattern, t, [&](int64_t start, int64_t end) {
    if (!AppendOut(&sb, t.bytes + copied, start - copied) || !piece(&sb, t.bytes + start, end - start)) return false;
    copied = end;
    return true;
  });
  if (rest < 0 || !AppendOut(&sb, t.bytes + copied, t.length - copied)) {
    StringBuilderFree(&sb);
    return NilValue();
  }
  return StringBuilderFinish(&sb);
}

// ---- Entries -----------------------------------------------------------------------

Value RegexMatchEntry(Value* args, int32_t) {
  const Text t = TextOf(args[0]);
  int64_t length = 0;
  const int64_t start = RegexMatch(TextOf(args[1]).bytes, t.bytes, t.length, &length);
  if (start < 0) return NilValue();
  return StringFromBytes(t.bytes + start, static_cast<uint64_t>(length));
}

Value RegexMatchesEntry(Value* args, int32_t) {
  const Text t = TextOf(args[0]);
  Value result = NewArray(8);
  if (!IsArray(result)) return result;
  const int64_t done = ForEachMatch(TextOf(args[1]).bytes, t, [&](int64_t start, int64_t end) {
    return AppendPiece(result, t.bytes + start, end - start);
  });
  return done < 0 ? NilValue() : result;
}

Value RegexReplaceEntry(Value* args, int32_t) {
  const Text replacement = IsString(args[2]) ? Text{StringText(AsObject(args[2])), AsObject(args[2])->length}
                                             : Text{"", 0};
  return Rewrite(TextOf(args[0]), TextOf(args[1]).bytes, [&](StringBuilder* sb, const char*, int64_t) {
    return AppendOut(sb, replacement.bytes, replacement.length);
  });
}

Value RegexIsMatchEntry(Value* args, int32_t) {
  const Text t = TextOf(args[0]);
  int64_t length = 0;
  return MakeBool(RegexMatch(TextOf(args[1]).bytes, t.bytes, t.length, &length) >= 0);
}

Value RegexSplitEntry(Value* args, int32_t) {
  const Text t = TextOf(args[0]);
  Value result = NewArray(8);
  if (!IsArray(result)) return result;
  int64_t piece_start = 0;
  const int64_t rest = ForEachMatch(TextOf(args[1]).bytes, t, [&](int64_t start, int64_t end) {
    if (!AppendPiece(result, t.bytes + piece_start, start - piece_start)) return false;
    piece_start = end;
    return true;
  });
  if (rest < 0 || !AppendPiece(result, t.bytes + piece_start, t.length - piece_start)) return NilValue();
  return result;
}

Value RegexCaptureEntry(Value* args, int32_t) {
  const Text t = TextOf(args[0]);
  int64_t offsets[2 * (REGEX_MAX_GROUPS + 1)];
  const int32_t pairs = RegexCapture(TextOf(args[1]).bytes, t.bytes, t.length, offsets, REGEX_MAX_GROUPS + 1);
  if (pairs < 0) return NilValue();
  Value result = NewArray(8);
  if (!IsArray(result)) return result;
  for (int32_t i = 0; i < pairs; i++) {
    const int64_t start = offsets[2 * i], end = offsets[2 * i + 1];
    if (start < 0 || end < start) {
      ArrayAppend(result, NilValue(), 0);
      if (AsObject(result)->length != static_cast<uint32_t>(i + 1)) {
        ReleaseValue(result);
        return NilValue();
      }
    } else if (!AppendPiece(result, t.bytes + start, end - start)) {
      return NilValue();
    }
  }
  return result;
}

Value RegexReplaceFnEntry(Value* args, int32_t) {
  const Value fn = args[2];
  return Rewrite(TextOf(args[0]), TextOf(args[1]).bytes, [&](StringBuilder* sb, const char* match, int64_t n) {
    if (StackRoom() < 2) {
      RaiseError(ERR_STACK);
      return false;
    }
    Value text = StringFromBytes(match, static_cast<uint64_t>(n));
    if (!IsString(text)) return false;
    StackPushOwned(text);
    StackPush(fn);
    const Value r = CallNested(1);
    if (!r) return false;  // the callback raised
    bool ok = true;
    if (IsString(r)) {
      ok = AppendOut(sb, StringText(AsObject(r)), AsObject(r)->length);
    } else if (!IsNil(r)) {
      RaiseErrorWithValue(ERR_INVALID_ARGUMENTS, "Regex.ReplaceFn callback must return a string or nil", r);
      ok = false;
    }
    ReleaseValue(r);
    return ok;
  });
}

constexpr uint32_t S = TYPE_STRING;

constexpr TypeSignature kS_SS = {S, {S, S}, 0};
constexpr TypeSignature kA_SS = {TYPE_ARRAY, {S, S}, 0};
constexpr TypeSignature kS_SSS = {S, {S, S, S}, 0};
constexpr TypeSignature kB_SS = {TYPE_BOOL, {S, S}, 0};
constexpr TypeSignature kS_SSF = {S, {S, S, TYPE_CALLABLE}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
constexpr uint32_t PURE_HEAP = BUILTIN_JIT_PURE | BUILTIN_JIT_HEAP_RESULT;

constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(RegexMatchEntry, 2, 0, PURE_HEAP, &kS_SS),       // 0
    BuiltinFunctionEntry(RegexMatchesEntry, 2, 0, 0, &kA_SS),             // 1
    BuiltinFunctionEntry(RegexReplaceEntry, 3, 0, PURE_HEAP, &kS_SSS),    // 2
    BuiltinFunctionEntry(RegexIsMatchEntry, 2, 0, PURE, &kB_SS),          // 3
    BuiltinFunctionEntry(RegexSplitEntry, 2, 0, 0, &kA_SS),               // 4
    BuiltinFunctionEntry(RegexCaptureEntry, 2, 0, 0, &kA_SS),             // 5
    BuiltinFunctionEntry(RegexReplaceFnEntry, 3, 0, 0, &kS_SSF),          // 6
};

constexpr const char* kNames[] = {"Match", "Matches", "Replace", "IsMatch", "Split", "Capture", "ReplaceFn"};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 7);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 7);

}  // namespace

const BuiltinModule RegexModule = {"Regex", kEntries, kNames, 7};

}  // namespace kestro
