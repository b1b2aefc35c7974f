// Composite formatting: String.Format and String.FormatArray fill a format
// text's placeholders ("{index[,alignment][:specifier]}") with the texts of
// values; interpolated string literals compile to String.Format calls.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/array.h"
#include "core/utf8.h"
#include "lib/data/string_entries.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

constexpr uint64_t kResultLimit = uint64_t(1) << 28;
constexpr int64_t kMaxWidth = 1000000;
constexpr int64_t kMaxPrecision = 1024;

// Where the values come from: Format's arguments after the format, or an
// array's elements.
struct Values {
  const Value* args;  // Format: the arguments after the format
  Value array;        // FormatArray: the array
  int64_t count;
  // A new reference to value i.
  Value At(int64_t i) const {
    if (args) {
      RetainValue(args[i]);
      return args[i];
    }
    return ArrayGetElement(array, static_cast<uint32_t>(i));
  }
};

// Reads digits without overflow, capped at `cap`; the count read.
int ReadNumber(const char** p, int64_t cap, int64_t* out) {
  int64_t n = 0;
  int digits = 0;
  while (**p >= '0' && **p <= '9') {
    if (n < cap) n = n * 10 + (**p - '0');
    if (n > cap) n = cap;
    (*p)++;
    digits++;
  }
  *out = n;
  return digits;
}

struct Spec {
  bool left = false;
  int64_t width = 0;
  char letter = 0;          // the specifier letter, 0 for none
  int64_t number = 0;       // digits after the letter
  bool has_precision = false;
  int64_t precision = 0;    // digits after '.'
  bool fixed_suffix = false;  // the '.' form ended in 'f' or 'F'
};

inline int64_t IntValue(Value v) { return IsSmallInt(v) ? SmallIntOf(v) : BoxedIntOf(AsObject(v)); }

// Appends printf output; false when the text could not be made.
template <class... A>
bool AppendFormatted(StringBuilder* sb, const char* format, A... args) {
  char small[128];
  const int n = std::snprintf(small, sizeof small, format, args...);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof small) {
    StringBuilderAppend(sb, small, static_cast<uint64_t>(n));
    return true;
  }
  StringBuilder big;
  StringBuilderInit(&big, static_cast<uint64_t>(n) + 1);
  if (!big.data) return false;
  std::snprintf(big.data, static_cast<size_t>(n) + 1, format, args...);
  StringBuilderAppend(sb, big.data, static_cast<uint64_t>(n));
  StringBuilderFree(&big);
  return true;
}

// The text of one value under a specifier, into `out`; false: the whole
// result is nil.
bool ValueText(StringBuilder* out, Value v, const Spec& spec) {
  const bool is_int = IsInt(v);
  const bool is_float = IsFloat(v);
  const char letter = spec.fixed_suffix ? 'F' : spec.letter;
  switch (letter) {
    case 'D':
      if (!is_int) return false;
      return AppendFormatted(out, "%0*lld", static_cast<int>(spec.number < 1 ? 1 : spec.number),
                             static_cast<long long>(IntValue(v)));
    case 'F':
    case 'f':
      if (is_int || is_float) {
        const int64_t p = spec.has_precision ? spec.precision : (spec.number >= 1 ? spec.number : 6);
        return AppendFormatted(out, "%.*f", static_cast<int>(p), ValueToFloat(v));
      }
      break;
    case 'X':
    case 'x':
      if (!is_int) return false;
      return AppendFormatted(out, letter == 'X' ? "%0*llX" : "%0*llx", static_cast<int>(spec.number),
                             static_cast<unsigned long long>(IntValue(v)));
    default: break;
  }
  if (is_float) {
    if (spec.has_precision) return AppendFormatted(out, "%.*f", static_cast<int>(spec.precision), FloatOf(AsObject(v)));
    return AppendFormatted(out, "%g", FloatOf(AsObject(v)));
  }
  if (is_int) return AppendFormatted(out, "%lld", static_cast<long long>(IntValue(v)));
  if (IsString(v)) {
    StringBuilderAppend(out, StringText(AsObject(v)), AsObject(v)->length);
    return true;
  }
  if (IsChar(v)) {
    char utf8[5];
    const int n = Utf8Encode(ValueToChar(v), utf8);
    if (n <= 0) return false;
    StringBuilderAppend(out, utf8, static_cast<uint64_t>(n));
    return true;
  }
  if (IsBool(v)) {
    StringBuilderAppendStr(out, v == VALUE_TRUE ? "true" : "false");
    return true;
  }
  if (IsNil(v) || v == 0) {
    StringBuilderAppendStr(out, "nil");
    return true;
  }
  StringBuilderAppendStr(out, "<object>");
  return true;
}

// Parses one placeholder after its '{'; false for a malformed one.
bool ParsePlaceholder(const char** cursor, const Values& values, int64_t* index, Spec* spec) {
  const char* p = *cursor;
  if (ReadNumber(&p, INT64_MAX / 10, index) == 0) return false;
  if (*index >= values.count) return false;
  if (*p == ',') {
    p++;
    if (*p == '-') {
      spec->left = true;
      p++;
    }
    ReadNumber(&p, kMaxWidth, &spec->width);
  }
  if (*p == ':') {
    p++;
    if (*p == '.') {
      p++;
      if (ReadNumber(&p, kMaxPrecision, &spec->precision) == 0) return false;
      spec->has_precision = true;
      if (*p == 'f' || *p == 'F') {
        spec->fixed_suffix = true;
        p++;
      }
    } else if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) {
      spec->letter = *p++;
      ReadNumber(&p, kMaxPrecision, &spec->number);
    } else if (*p != '}') {
      return false;
    }
  }
  if (*p != '}') return false;
  *cursor = p + 1;
  return true;
}

}  // namespace

// Fills the format with the values; nil for any malformed format, bad
// index, unusable value or a result of 2^28 bytes or more.
Value FormatComposite(const char* format, const Value* args, Value array, int64_t count) {
  const Values values = {args, array, count};
  StringBuilder sb;
  StringBuilderInit(&sb, std::strlen(format) + 32);
  StringBuilder text;
  StringBuilderInit(&text, 64);
  const char* p = format;
  bool ok = sb.data && text.data;
  while (ok && *p) {
    if (*p == '{' && p[1] == '{') {
      StringBuilderAppendChar(&sb, '{');
      p += 2;
    } else if (*p == '}') {
      if (p[1] != '}') ok = false;
      else {
        StringBuilderAppendChar(&sb, '}');
        p += 2;
      }
    } else if (*p == '{') {
      p++;
      int64_t index = 0;
      Spec spec;
      if (!ParsePlaceholder(&p, values, &index, &spec)) {
        ok = false;
        break;
      }
      Value v = values.At(index);
      text.length = 0;
      text.data[0] = '\0';
      ok = ValueText(&text, v, spec);
      ReleaseValue(v);
      if (!ok) break;
      const uint64_t width = static_cast<uint64_t>(spec.width);
      if (text.length < width) {
        if (sb.length + width >= kResultLimit) {
          ok = false;
          break;
        }
        if (!spec.left) StringBuilderAppendSpaces(&sb, width - text.length);
        StringBuilderAppend(&sb, text.data, text.length);
        if (spec.left) StringBuilderAppendSpaces(&sb, width - text.length);
      } else {
        StringBuilderAppend(&sb, text.data, text.length);
      }
    } else {
      const char* run = p;
      while (*p && *p != '{' && *p != '}') p++;
      StringBuilderAppend(&sb, run, static_cast<uint64_t>(p - run));
    }
    if (sb.length >= kResultLimit || !sb.data) ok = false;
  }
  StringBuilderFree(&text);
  if (!ok) {
    StringBuilderFree(&sb);
    return NilValue();
  }
  return StringBuilderFinish(&sb);
}

Value StringFormat(Value* args, int32_t argc) {
  if (argc < 1 || !IsString(args[0])) return NilValue();
  return FormatComposite(StringText(AsObject(args[0])), args + 1, 0, argc - 1);
}

Value StringFormatArray(Value* args, int32_t) {
  if (!IsString(args[0]) || !IsArray(args[1])) return NilValue();
  return FormatComposite(StringText(AsObject(args[0])), nullptr, args[1], AsObject(args[1])->length);
}

}  // namespace kestro
