// The String module's entry functions (arguments borrowed, result a new
// reference) and the composite-formatting engine behind String.Format.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule StringModule;

// Slicing, case, trimming, splitting.
Value StringSubstr(Value* args, int32_t argc);
Value StringToLower(Value* args, int32_t argc);
Value StringToUpper(Value* args, int32_t argc);
Value StringTrim(Value* args, int32_t argc);
Value StringTrimLeft(Value* args, int32_t argc);
Value StringTrimRight(Value* args, int32_t argc);
Value StringReplace(Value* args, int32_t argc);
Value StringSplit(Value* args, int32_t argc);
Value StringSplitLines(Value* args, int32_t argc);
Value StringFields(Value* args, int32_t argc);
Value StringLength(Value* args, int32_t argc);

// Joining, searching, padding, predicates.
Value StringJoin(Value* args, int32_t argc);
Value StringStartsWith(Value* args, int32_t argc);
Value StringEndsWith(Value* args, int32_t argc);
Value StringLeft(Value* args, int32_t argc);
Value StringRight(Value* args, int32_t argc);
Value StringContains(Value* args, int32_t argc);
Value StringCharAt(Value* args, int32_t argc);
Value StringIndexOf(Value* args, int32_t argc);
Value StringIndexOfFrom(Value* args, int32_t argc);
Value StringIndexOfAnyFrom(Value* args, int32_t argc);
Value StringRepeat(Value* args, int32_t argc);
Value StringEqualsIgnoreCase(Value* args, int32_t argc);
Value StringPadLeft(Value* args, int32_t argc);
Value StringPadRight(Value* args, int32_t argc);
Value StringSanitize(Value* args, int32_t argc);
Value StringReverse(Value* args, int32_t argc);
Value StringIsNumeric(Value* args, int32_t argc);
Value StringInsert(Value* args, int32_t argc);
Value StringIsAlpha(Value* args, int32_t argc);
Value StringIsAlnum(Value* args, int32_t argc);
Value StringIsWhitespace(Value* args, int32_t argc);
Value StringTruncate(Value* args, int32_t argc);
Value StringIsUpper(Value* args, int32_t argc);
Value StringIsLower(Value* args, int32_t argc);
Value StringCount(Value* args, int32_t argc);
Value StringCreate(Value* args, int32_t argc);
Value StringLastIndexOf(Value* args, int32_t argc);
Value StringLastIndexOfAny(Value* args, int32_t argc);

// UTF-8 text, edit distance, natural order, JSON re-indentation and the
// background kernels.
Value StringJsonPretty(Value* args, int32_t argc);
Value StringUtf8Length(Value* args, int32_t argc);
Value StringUtf8ByteIndexOf(Value* args, int32_t argc);
Value StringUtf8GetCharAt(Value* args, int32_t argc);
Value StringUtf8Substr(Value* args, int32_t argc);
Value StringUtf8Concat(Value* args, int32_t argc);
Value StringToAscii(Value* args, int32_t argc);
Value StringUtf8CpAt(Value* args, int32_t argc);
Value StringUtf8CpNext(Value* args, int32_t argc);
Value StringLevenshtein(Value* args, int32_t argc);
Value StringNaturalCompare(Value* args, int32_t argc);
Value StringProcessCallback(Value* args, int32_t argc);
Value StringProcessEvent(Value* args, int32_t argc);
Value StringUtf8ToLower(Value* args, int32_t argc);
Value StringUtf8ToUpper(Value* args, int32_t argc);
// The string with every code point mapped (ToLowerCodePoint or
// ToUpperCodePoint), read up to a U+0000; nil for a non-string, invalid
// UTF-8 or a result of 2^28 bytes or more.
Value MapUtf8Case(Value s, uint32_t (*mapping)(uint32_t));

// Composite formatting.
Value StringFormat(Value* args, int32_t argc);
Value StringFormatArray(Value* args, int32_t argc);
// Fills the format with `count` values: Format's arguments (`args`), or the
// elements of `array` when args is null.
Value FormatComposite(const char* format, const Value* args, Value array, int64_t count);

}  // namespace kestro
