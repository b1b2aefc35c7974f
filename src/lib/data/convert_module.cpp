// The Convert module's table of 25 entries in bytecode order and the
// entries: width conversions over the integer reading, float, bool, char
// and text conversions, and the parsers applied to a value's text. Every
// entry handles every kind, since compiled code and direct callbacks call
// them without an argument check; none allocates but for a string result.
#include "lib/data/convert_module.h"

#include "core/print.h"
#include "core/string.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// The text a parser reads: a string's bytes before its first NUL, "null"
// for nil, the value's own text for anything else.
inline const char* TextOf(Value v) { return IsString(v) ? StringText(AsObject(v)) : ValueToCString(v); }

// Ints, floats, bools and chars: the kinds the Try... parsers take as
// numbers.
inline bool IsNumberLike(Value v) { return IsNumber(v) || IsBool(v) || IsChar(v); }

// Reads args[0] without looking at argc, so each entry built on it needs at least one argument
// slot.
inline int64_t Arg(Value* args) { return ValueAsInt(args[0]); }

// The signed conversions keep the low bits and extend the sign again, so they wrap and do not
// clamp: 200 becomes -56 and 256 becomes 0.
Value ToInt8(Value* args, int32_t) { return MakeInt(static_cast<int8_t>(Arg(args))); }
Value ToInt16(Value* args, int32_t) { return MakeInt(static_cast<int16_t>(Arg(args))); }
Value ToInt32(Value* args, int32_t) { return MakeInt(static_cast<int32_t>(Arg(args))); }
// The unsigned conversions mask instead, so the result is never negative: -1 becomes 255 here and
// 300 becomes 44.
Value ToUInt8(Value* args, int32_t) { return MakeInt(Arg(args) & 0xFF); }
Value ToUInt16(Value* args, int32_t) { return MakeInt(Arg(args) & 0xFFFF); }
// The mask is an unsigned constant that widens with zero upper bits, so -1 gives 4294967295.
Value ToUInt32(Value* args, int32_t) { return MakeInt(Arg(args) & 0xFFFFFFFF); }
// ToInt64, ToUInt64 and ToInt: the integer reading unchanged.
Value ToInt64(Value* args, int32_t) { return MakeInt(Arg(args)); }
Value ToFloat(Value* args, int32_t) { return MakeFloat(ValueAsFloat(args[0])); }

// Only bools, ints, chars and floats can be true. A string is false whatever it says; ParseBool is
// the entry that reads text.
Value ToBool(Value* args, int32_t) {
  const Value v = args[0];
  if (IsBool(v)) return v;
  if (IsInt(v) || IsChar(v)) return MakeBool(ValueAsInt(v) != 0);
  // Negative zero compares equal to 0.0 and so is false.
  if (IsFloat(v)) return MakeBool(FloatOf(AsObject(v)) != 0.0);  // NaN is true
  return VALUE_FALSE;
}

Value ToChar(Value* args, int32_t) {
  // As an unsigned number a negative input becomes huge, so the single comparison below refuses
  // both ends: -1 and 0x110000 give nil, 0x10FFFF passes.
  const uint64_t n = static_cast<uint64_t>(Arg(args));
  return n < 0x110000 ? MakeChar(static_cast<uint32_t>(n)) : NilValue();
}

// Nil gives "nil" here, although TextOf gives the parsers "null". Bools share the integer path and
// come out as a number, not a word. Kinds not listed give nil.
Value ToStringEntry(Value* args, int32_t) {
  const Value v = args[0];
  char text[32];
  if (v == 0 || IsNil(v)) return StringFromBytes("nil", 3);
  if (IsFloat(v)) return StringFromBytes(text, static_cast<uint64_t>(FormatFloatExact(FloatOf(AsObject(v)), text)));
  // The stored length is passed on, so bytes after an embedded NUL are kept, unlike in the
  // parsers, whose text ends there.
  if (IsString(v)) return StringFromBytes(StringText(AsObject(v)), AsObject(v)->length);
  if (IsInt(v) || IsChar(v) || IsBool(v)) return StringFromBytes(text, static_cast<uint64_t>(FormatInt(Arg(args), text)));
  return NilValue();
}

// Writes the digits from the end of the buffer backwards, as the remainders come lowest digit
// first. For 255 in radix 16 both remainders are 15, giving "ff"; -10 in radix 2 gives "-1010".
Value ToRadixString(Value* args, int32_t) {
  const int64_t radix = ValueAsInt(args[1]);
  // This range also protects the code below: radix 0 would divide by zero, radix 1 would never end
  // the loop, and above 36 the digit table would run out.
  if (radix < 2 || radix > 36) return NilValue();
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const int64_t n = Arg(args);
  // Negating in unsigned arithmetic is defined for the lowest int64 too, whose magnitude of 2^63
  // does not fit in an int64.
  uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // The longest result is the lowest int64 in radix 2: 64 digits and a sign, 65 bytes. No
  // terminator is needed, since the length is passed along.
  char text[72];
  char* p = text + sizeof text;
  // The body runs before the test so that 0 yields "0" and not an empty string.
  do {
    *--p = kDigits[magnitude % static_cast<uint64_t>(radix)];
    magnitude /= static_cast<uint64_t>(radix);
  } while (magnitude);
  if (n < 0) *--p = '-';
  return StringFromBytes(p, static_cast<uint64_t>(text + sizeof text - p));
}

// The parsers share this shape: the local starts unset and is read only when the parse reports
// success, and failure becomes nil without an error raised here.
Value ParseInt(Value* args, int32_t) {
  int64_t n;
  return ParseIntText(TextOf(args[0]), &n) ? MakeInt(n) : NilValue();
}
Value ParseUInt(Value* args, int32_t) {
  int64_t n;
  return ParseUIntText(TextOf(args[0]), &n) ? MakeInt(n) : NilValue();
}
Value ParseRadix(Value* args, int32_t) {
  int64_t n;
  return ParseRadixText(TextOf(args[0]), ValueAsInt(args[1]), &n) ? MakeInt(n) : NilValue();
}
Value ParseFloat(Value* args, int32_t) {
  double d;
  return ParseFloatText(TextOf(args[0]), &d) ? MakeFloat(d) : NilValue();
}
Value ParseBool(Value* args, int32_t) {
  bool b;
  return ParseBoolText(TextOf(args[0]), &b) ? MakeBool(b) : NilValue();
}
Value ParseChar(Value* args, int32_t) {
  uint32_t c;
  return ParseCharText(TextOf(args[0]), &c) ? MakeChar(c) : NilValue();
}

// Number-like values are converted directly, without a trip through text. Other than those only
// strings are parsed; the rest give nil, whereas ParseInt would try the value's own text.
Value TryParseInt(Value* args, int32_t argc) {
  if (IsNumberLike(args[0])) return MakeInt(Arg(args));
  return IsString(args[0]) ? ParseInt(args, argc) : NilValue();
}
// A number keeps its value but must not be negative: 5 gives 5 and -5 gives nil, with no wrapping
// as in ToUInt32.
Value TryParseUInt(Value* args, int32_t argc) {
  if (IsNumberLike(args[0])) return Arg(args) >= 0 ? MakeInt(Arg(args)) : NilValue();
  return IsString(args[0]) ? ParseUInt(args, argc) : NilValue();
}
Value TryParseFloat(Value* args, int32_t argc) {
  if (IsNumberLike(args[0])) return MakeFloat(ValueAsFloat(args[0]));
  return IsString(args[0]) ? ParseFloat(args, argc) : NilValue();
}
// Unlike the numeric Try entries, this one and TryParseChar report whether the text parses and
// drop the parsed value. Text that parses as false therefore still returns true.
Value TryParseBool(Value* args, int32_t) {
  bool b;
  return MakeBool(ParseBoolText(TextOf(args[0]), &b));
}
Value TryParseChar(Value* args, int32_t) {
  uint32_t c;
  return MakeBool(ParseCharText(TextOf(args[0]), &c));
}

// ---- The table ----------------------------------------------------------------------

constexpr uint32_t NUMERIC = TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL;
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t I = TYPE_INT;

// In these names the letter before the underscore is the result and those after it are the
// parameters: kS_II returns a string and takes two ints. X is nil, a numeric kind or a string.
constexpr TypeSignature kI_N = {I, {NUMERIC}, 0};
constexpr TypeSignature kF_N = {TYPE_FLOAT, {NUMERIC}, 0};
constexpr TypeSignature kB_N = {TYPE_BOOL, {NUMERIC}, 0};
constexpr TypeSignature kC_N = {TYPE_CHAR, {NUMERIC}, 0};
constexpr TypeSignature kS_X = {S, {TYPE_NIL | NUMERIC | S}, 0};
constexpr TypeSignature kI_S = {I, {S}, 0};
constexpr TypeSignature kF_S = {TYPE_FLOAT, {S}, 0};
constexpr TypeSignature kB_S = {TYPE_BOOL, {S}, 0};
constexpr TypeSignature kC_S = {TYPE_CHAR, {S}, 0};
constexpr TypeSignature kI_SI = {I, {S, I}, 0};
constexpr TypeSignature kS_II = {S, {I, I}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
// For the two entries whose result is a new string.
constexpr uint32_t PURE_HEAP = BUILTIN_JIT_PURE | BUILTIN_JIT_HEAP_RESULT;

// The row position is the function's number in bytecode, so rows must not be reordered. ToInt64
// fills slots 3, 7 and 9.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(ToInt8, 1, 0, PURE, &kI_N),              // 0
    BuiltinFunctionEntry(ToInt16, 1, 0, PURE, &kI_N),             // 1
    BuiltinFunctionEntry(ToInt32, 1, 0, PURE, &kI_N),             // 2
    BuiltinFunctionEntry(ToInt64, 1, 0, PURE, &kI_N),             // 3
    BuiltinFunctionEntry(ToUInt8, 1, 0, PURE, &kI_N),             // 4
    BuiltinFunctionEntry(ToUInt16, 1, 0, PURE, &kI_N),            // 5
    BuiltinFunctionEntry(ToUInt32, 1, 0, PURE, &kI_N),            // 6
    BuiltinFunctionEntry(ToInt64, 1, 0, PURE, &kI_N),             // 7 ToUInt64
    BuiltinFunctionEntry(ToFloat, 1, 0, PURE, &kF_N),             // 8
    BuiltinFunctionEntry(ToInt64, 1, 0, PURE, &kI_N),             // 9 ToInt
    BuiltinFunctionEntry(ToBool, 1, 0, PURE, &kB_N),              // 10
    BuiltinFunctionEntry(ToChar, 1, 0, PURE, &kC_N),              // 11
    BuiltinFunctionEntry(ToStringEntry, 1, 0, PURE_HEAP, &kS_X),  // 12
    BuiltinFunctionEntry(ParseInt, 1, 0, PURE, &kI_S),            // 13
    BuiltinFunctionEntry(ParseUInt, 1, 0, PURE, &kI_S),           // 14
    BuiltinFunctionEntry(ParseFloat, 1, 0, PURE, &kF_S),          // 15
    BuiltinFunctionEntry(TryParseInt, 1, 0, PURE, &kI_S),         // 16
    BuiltinFunctionEntry(TryParseUInt, 1, 0, PURE, &kI_S),        // 17
    BuiltinFunctionEntry(TryParseFloat, 1, 0, PURE, &kF_S),       // 18
    BuiltinFunctionEntry(ParseBool, 1, 0, PURE, &kB_S),           // 19
    BuiltinFunctionEntry(TryParseBool, 1, 0, PURE, &kB_S),        // 20
    BuiltinFunctionEntry(ParseChar, 1, 0, PURE, &kC_S),           // 21
    BuiltinFunctionEntry(TryParseChar, 1, 0, PURE, &kB_S),        // 22
    BuiltinFunctionEntry(ParseRadix, 2, 0, PURE, &kI_SI),         // 23
    BuiltinFunctionEntry(ToRadixString, 2, 0, PURE_HEAP, &kS_II), // 24
};

// Paired with kEntries by index alone; for the three slots that share ToInt64 the name is the only
// difference.
constexpr const char* kNames[] = {
    "ToInt8",     "ToInt16",     "ToInt32",       "ToInt64",    "ToUInt8",     "ToUInt16",  "ToUInt32",
    "ToUInt64",   "ToFloat",     "ToInt",         "ToBool",     "ToChar",      "ToString",  "ParseInt",
    "ParseUInt",  "ParseFloat",  "TryParseInt",   "TryParseUInt", "TryParseFloat", "ParseBool", "TryParseBool",
    "ParseChar",  "TryParseChar", "ParseRadix",   "ToRadixString",
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 25);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 25);

}  // namespace

const BuiltinModule ConvertModule = {"Convert", kEntries, kNames, 25};

}  // namespace kestro
