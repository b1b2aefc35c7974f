// The Char module's entries and table. Every entry takes one char (nil
// reads as U+0000; the code point is read as an unsigned 32-bit number)
// except FromInt, which takes an int; none allocates.
#include "lib/data/char_module.h"

#include "lib/data/char_classes.h"

namespace kestro {

namespace {

// A value of any other kind gives 0 too, not just nil, so the functions behind the entries never
// see the payload bits of a non-char.
inline uint32_t CodeOf(Value v) { return IsChar(v) ? ValueToChar(v) : 0; }

// The classifier is a template argument, so each instantiation is a plain function of (Value*,
// int32_t) that the table can hold, with the conversion from and to Value written once.
template <bool (*Test)(uint32_t)>
Value CharTest(Value* args, int32_t) {
  return MakeBool(Test(CodeOf(args[0])));
}

template <uint32_t (*Map)(uint32_t)>
Value CharMap(Value* args, int32_t) {
  return MakeChar(Map(CodeOf(args[0])));
}

// Goes by the two case sets, not by whether a mapping changes c: a Georgian capital is cased
// although ToLower returns it unchanged.
bool IsCased(uint32_t c) { return IsUpperCodePoint(c) || IsLowerCodePoint(c); }
bool IsAscii(uint32_t c) { return c < 128; }

Value CharUtf8Len(Value* args, int32_t) { return MakeInt(CharUtf8Length(CodeOf(args[0]))); }
Value CharDigitValueEntry(Value* args, int32_t) { return MakeInt(CharDigitValue(CodeOf(args[0]))); }
Value CharCode(Value* args, int32_t) { return MakeInt(CodeOf(args[0])); }
// Keeps the low 32 bits and makes no test of the Unicode range here: -1 becomes the char
// 0xFFFFFFFF.
Value CharFromInt(Value* args, int32_t) {
  return MakeChar(static_cast<uint32_t>(static_cast<uint64_t>(ValueToInt(args[0]))));
}

constexpr uint32_t C = TYPE_CHAR;
// In each signature the result type comes first, then the braced parameter types: kI_C takes a
// char and gives an int, kC_I the reverse.
constexpr TypeSignature kB_C = {TYPE_BOOL, {C}, 0};
constexpr TypeSignature kC_C = {C, {C}, 0};
constexpr TypeSignature kI_C = {TYPE_INT, {C}, 0};
constexpr TypeSignature kC_I = {C, {TYPE_INT}, 0};
constexpr uint32_t PURE = BUILTIN_JIT_PURE;

// A row's position is its function number in bytecode, so rows must not be reordered or removed; a
// swap would make existing bytecode call another function.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(CharTest<CharIsAlpha>, 1, 0, PURE, &kB_C),        // 0
    BuiltinFunctionEntry(CharTest<CharIsDigit>, 1, 0, PURE, &kB_C),        // 1
    BuiltinFunctionEntry(CharTest<CharIsAlNum>, 1, 0, PURE, &kB_C),        // 2
    BuiltinFunctionEntry(CharTest<IsUpperCodePoint>, 1, 0, PURE, &kB_C),   // 3
    BuiltinFunctionEntry(CharTest<IsLowerCodePoint>, 1, 0, PURE, &kB_C),   // 4
    BuiltinFunctionEntry(CharTest<CharIsSpace>, 1, 0, PURE, &kB_C),        // 5
    BuiltinFunctionEntry(CharTest<CharIsPunct>, 1, 0, PURE, &kB_C),        // 6
    BuiltinFunctionEntry(CharTest<CharIsXDigit>, 1, 0, PURE, &kB_C),       // 7
    BuiltinFunctionEntry(CharTest<CharIsPrint>, 1, 0, PURE, &kB_C),        // 8
    BuiltinFunctionEntry(CharTest<CharIsControl>, 1, 0, PURE, &kB_C),      // 9
    BuiltinFunctionEntry(CharMap<ToUpperCodePoint>, 1, 0, PURE, &kC_C),    // 10
    BuiltinFunctionEntry(CharMap<ToLowerCodePoint>, 1, 0, PURE, &kC_C),    // 11
    BuiltinFunctionEntry(CharMap<CharSwapCase>, 1, 0, PURE, &kC_C),        // 12
    BuiltinFunctionEntry(CharTest<IsAscii>, 1, 0, PURE, &kB_C),            // 13
    BuiltinFunctionEntry(CharTest<IsCased>, 1, 0, PURE, &kB_C),            // 14
    BuiltinFunctionEntry(CharTest<CharIsNewline>, 1, 0, PURE, &kB_C),      // 15
    BuiltinFunctionEntry(CharUtf8Len, 1, 0, PURE, &kI_C),                  // 16
    BuiltinFunctionEntry(CharDigitValueEntry, 1, 0, PURE, &kI_C),          // 17
    BuiltinFunctionEntry(CharCode, 1, 0, PURE, &kI_C),                     // 18
    BuiltinFunctionEntry(CharFromInt, 1, 0, PURE, &kC_I),                  // 19
};

// Paired with kEntries by position alone: name 12, SwapCase, belongs to row 12. A change to one
// table needs the same change in the other.
constexpr const char* kNames[] = {
    "IsAlpha",  "IsDigit",  "IsAlNum",  "IsUpper",  "IsLower",   "IsSpace",   "IsPunct",
    "IsXDigit", "IsPrint",  "IsControl", "ToUpper", "ToLower",   "SwapCase",  "IsAscii",
    "IsCased",  "IsNewline", "Utf8Len", "DigitValue", "Code",    "FromInt",
};
// These catch a missing or surplus row against the count given in CharModule, but not two rows in
// the wrong order.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 20);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 20);

}  // namespace

const BuiltinModule CharModule = {"Char", kEntries, kNames, 20};

}  // namespace kestro
