// The String module's table: 56 functions and the String.Empty constant in
// bytecode order.
#include "core/error.h"
#include "core/hash.h"
#include "lib/data/string_entries.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {


// One-letter names for the type bits, short enough to keep each signature below on one line. They
// are masks, so a parameter that takes more than one type is written by or-ing them, as in C | S.
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t C = TYPE_CHAR;
constexpr uint32_t A = TYPE_ARRAY;
// Fills the first and last parameters of kN_Callback and the first of kN_Event; no other signature
// here uses it.
constexpr uint32_t CALLABLE = 0x830000;

// Each signature gives the result type first, then the parameter types in order. Entries hold a
// pointer to their signature and share it: ToLower, Reverse and JsonPretty are among those that
// use this one, so an edit made for one function changes them all. Add a new signature when a
// single function's types change.
constexpr TypeSignature kS_S = {S, {S}, 0};
// A signature doesn't say which parameters may be left out; the counts in the table entry do.
// Substr (2, 1) and Utf8Substr (3, 0) share these three types, yet the last is optional only for
// Substr.
constexpr TypeSignature kS_SII = {S, {S, I, I}, 0};
// The second parameter takes a char or a string. The three Trim entries use this with counts 1, 1,
// so it can also be omitted.
constexpr TypeSignature kS_SCs = {S, {S, C | S}, 0};
constexpr TypeSignature kS_SSSI = {S, {S, S, S, I}, 0};
constexpr TypeSignature kA_SCsI = {A, {S, C | S, I}, 0};
constexpr TypeSignature kS_ACs = {S, {A, C | S}, 0};
constexpr TypeSignature kB_SS = {TYPE_BOOL, {S, S}, 0};
constexpr TypeSignature kS_SI = {S, {S, I}, 0};
constexpr TypeSignature kC_SI = {C, {S, I}, 0};
constexpr TypeSignature kI_SS = {I, {S, S}, 0};
constexpr TypeSignature kI_SSI = {I, {S, S, I}, 0};
constexpr TypeSignature kS_SICs = {S, {S, I, C | S}, 0};
constexpr TypeSignature kB_S = {TYPE_BOOL, {S}, 0};
constexpr TypeSignature kS_SIS = {S, {S, I, S}, 0};
// Lists the format text alone, because the values after it are variadic and have no fixed number
// or types. StringFormat takes their number from argc - 1.
constexpr TypeSignature kS_Format = {S, {S}, 0};
constexpr TypeSignature kA_S = {A, {S}, 0};
constexpr TypeSignature kI_S = {I, {S}, 0};
// StringFormatArray still tests both arguments itself and returns nil on a mismatch, so it doesn't
// depend on this signature being enforced.
constexpr TypeSignature kS_SA = {S, {S, A}, 0};
constexpr TypeSignature kI_SI = {I, {S, I}, 0};
// Five parameters, each a char, int or string, to match the counts 1 and 4 of Utf8Concat. Allowing
// a sixth piece means changing both this list and the entry.
constexpr TypeSignature kS_Concat = {S, {C | I | S, C | I | S, C | I | S, C | I | S, C | I | S}, 0};
constexpr TypeSignature kS_SCis = {S, {S, C | I | S}, 0};
constexpr TypeSignature kS_ICi = {S, {I, C | I}, 0};
// Differs from kN_Event just in the last parameter, a callable here and an int there. Both have a
// nil result.
constexpr TypeSignature kN_Callback = {TYPE_NIL, {CALLABLE, S, I, CALLABLE}, 0};
constexpr TypeSignature kN_Event = {TYPE_NIL, {CALLABLE, S, I, I}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
// Used for entries whose result is a string. Format and the array-returning Split, SplitLines and
// Fields carry PURE alone, and the two Process entries carry no flags.
constexpr uint32_t PURE_HEAP = BUILTIN_JIT_PURE | BUILTIN_JIT_HEAP_RESULT;

// An entry's position is its number in bytecode, so inserting or reordering renumbers what
// follows: a new entry ahead of Format would move it from 26 to 27. The two counts after the
// function are the required and the optional arguments, and their sum must equal the length of the
// signature's list. Replace has 3 + 1 = 4, matching kS_SSSI. Format is the exception, with
// BUILTIN_VARIADIC as its second count. The last slot is a constant, not a function.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(StringSubstr, 2, 1, PURE_HEAP, &kS_SII),                   // 0
    BuiltinFunctionEntry(StringToLower, 1, 0, PURE_HEAP, &kS_S),                    // 1
    BuiltinFunctionEntry(StringToUpper, 1, 0, PURE_HEAP, &kS_S),                    // 2
    BuiltinFunctionEntry(StringTrim, 1, 1, PURE_HEAP, &kS_SCs),                     // 3
    BuiltinFunctionEntry(StringTrimLeft, 1, 1, PURE_HEAP, &kS_SCs),                 // 4
    BuiltinFunctionEntry(StringTrimRight, 1, 1, PURE_HEAP, &kS_SCs),                // 5
    BuiltinFunctionEntry(StringReplace, 3, 1, PURE_HEAP, &kS_SSSI),                 // 6
    BuiltinFunctionEntry(StringSplit, 2, 1, PURE, &kA_SCsI),                        // 7
    BuiltinFunctionEntry(StringJoin, 2, 0, PURE_HEAP, &kS_ACs),                     // 8
    BuiltinFunctionEntry(StringStartsWith, 2, 0, PURE, &kB_SS),                     // 9
    BuiltinFunctionEntry(StringEndsWith, 2, 0, PURE, &kB_SS),                       // 10
    BuiltinFunctionEntry(StringLeft, 2, 0, PURE_HEAP, &kS_SI),                      // 11
    BuiltinFunctionEntry(StringRight, 2, 0, PURE_HEAP, &kS_SI),                     // 12
    BuiltinFunctionEntry(StringContains, 2, 0, PURE, &kB_SS),                       // 13
    BuiltinFunctionEntry(StringCharAt, 2, 0, PURE, &kC_SI),                         // 14
    BuiltinFunctionEntry(StringIndexOf, 2, 0, PURE, &kI_SS),                        // 15
    BuiltinFunctionEntry(StringIndexOfFrom, 3, 0, PURE, &kI_SSI),                   // 16
    BuiltinFunctionEntry(StringIndexOfAnyFrom, 3, 0, PURE, &kI_SSI),                // 17
    BuiltinFunctionEntry(StringRepeat, 2, 0, PURE_HEAP, &kS_SI),                    // 18
    BuiltinFunctionEntry(StringEqualsIgnoreCase, 2, 0, PURE, &kB_SS),               // 19
    BuiltinFunctionEntry(StringPadLeft, 2, 1, PURE_HEAP, &kS_SICs),                 // 20
    BuiltinFunctionEntry(StringPadRight, 2, 1, PURE_HEAP, &kS_SICs),                // 21
    BuiltinFunctionEntry(StringSanitize, 1, 0, PURE_HEAP, &kS_S),                   // 22
    BuiltinFunctionEntry(StringReverse, 1, 0, PURE_HEAP, &kS_S),                    // 23
    BuiltinFunctionEntry(StringIsNumeric, 1, 0, PURE, &kB_S),                       // 24
    BuiltinFunctionEntry(StringInsert, 3, 0, PURE_HEAP, &kS_SIS),                   // 25
    BuiltinFunctionEntry(StringFormat, 1, BUILTIN_VARIADIC, PURE, &kS_Format),      // 26
    BuiltinFunctionEntry(StringIsAlpha, 1, 0, PURE, &kB_S),                         // 27
    BuiltinFunctionEntry(StringIsAlnum, 1, 0, PURE, &kB_S),                         // 28
    BuiltinFunctionEntry(StringIsWhitespace, 1, 0, PURE, &kB_S),                    // 29
    BuiltinFunctionEntry(StringTruncate, 2, 0, PURE_HEAP, &kS_SI),                  // 30
    BuiltinFunctionEntry(StringJsonPretty, 1, 0, PURE_HEAP, &kS_S),                 // 31
    BuiltinFunctionEntry(StringSplitLines, 1, 0, PURE, &kA_S),                      // 32
    BuiltinFunctionEntry(StringLength, 1, 0, PURE, &kI_S),                          // 33
    BuiltinFunctionEntry(StringIsUpper, 1, 0, PURE, &kB_S),                         // 34
    BuiltinFunctionEntry(StringIsLower, 1, 0, PURE, &kB_S),                         // 35
    BuiltinFunctionEntry(StringCount, 2, 0, PURE, &kI_SS),                          // 36
    BuiltinFunctionEntry(StringFormatArray, 2, 0, PURE_HEAP, &kS_SA),               // 37
    BuiltinFunctionEntry(StringUtf8Length, 1, 0, PURE, &kI_S),                      // 38
    BuiltinFunctionEntry(StringUtf8ByteIndexOf, 2, 0, PURE, &kI_SI),                // 39
    BuiltinFunctionEntry(StringUtf8GetCharAt, 2, 0, PURE, &kC_SI),                  // 40
    BuiltinFunctionEntry(StringUtf8Substr, 3, 0, PURE_HEAP, &kS_SII),               // 41
    BuiltinFunctionEntry(StringUtf8Concat, 1, 4, PURE_HEAP, &kS_Concat),            // 42
    BuiltinFunctionEntry(StringToAscii, 1, 1, PURE_HEAP, &kS_SCis),                 // 43
    BuiltinFunctionEntry(StringUtf8CpAt, 2, 0, PURE, &kC_SI),                       // 44
    BuiltinFunctionEntry(StringUtf8CpNext, 2, 0, PURE, &kI_SI),                     // 45
    BuiltinFunctionEntry(StringCreate, 1, 1, PURE_HEAP, &kS_ICi),                   // 46
    BuiltinFunctionEntry(StringLevenshtein, 2, 0, PURE, &kI_SS),                    // 47
    BuiltinFunctionEntry(StringNaturalCompare, 2, 0, PURE, &kI_SS),                 // 48
    BuiltinFunctionEntry(StringProcessCallback, 4, 0, 0, &kN_Callback),             // 49
    BuiltinFunctionEntry(StringProcessEvent, 4, 0, 0, &kN_Event),                   // 50
    BuiltinFunctionEntry(StringLastIndexOf, 2, 0, PURE, &kI_SS),                    // 51
    BuiltinFunctionEntry(StringLastIndexOfAny, 2, 0, PURE, &kI_SS),                 // 52
    BuiltinFunctionEntry(StringFields, 1, 0, PURE, &kA_S),                          // 53
    BuiltinFunctionEntry(StringUtf8ToLower, 1, 0, PURE_HEAP, &kS_S),                // 54
    BuiltinFunctionEntry(StringUtf8ToUpper, 1, 0, PURE_HEAP, &kS_S),                // 55
    BuiltinStringConstant("", 0, 0xEF46DB3751D8E999ull),                            // 56
};

// Runs parallel to kEntries: the name at position i belongs to entry i. With six names to a row,
// the fifth row starts at 24, which puts "Format" at 26 as in the table. A new entry needs its
// name at the same position.
constexpr const char* kNames[] = {
    "Substr",        "ToLower",          "ToUpper",        "Trim",            "TrimLeft",     "TrimRight",
    "Replace",       "Split",            "Join",           "StartsWith",      "EndsWith",     "Left",
    "Right",         "Contains",         "CharAt",         "IndexOf",         "IndexOfFrom",  "IndexOfAnyFrom",
    "Repeat",        "EqualsIgnoreCase", "PadLeft",        "PadRight",        "Sanitize",     "Reverse",
    "IsNumeric",     "Insert",           "Format",         "IsAlpha",         "IsAlnum",      "IsWhitespace",
    "Truncate",      "JsonPretty",       "SplitLines",     "Length",          "IsUpper",      "IsLower",
    "Count",         "FormatArray",      "Utf8Length",     "Utf8ByteIndexOf", "Utf8GetCharAt", "Utf8Substr",
    "Utf8Concat",    "ToAscii",          "Utf8CpAt",       "Utf8CpNext",      "Create",       "Levenshtein",
    "NaturalCompare", "ProcessCallback", "ProcessEvent",   "LastIndexOf",     "LastIndexOfAny", "Fields",
    "Utf8ToLower",   "Utf8ToUpper",      "Empty",
};
// These two checks stop the build when either table gains or loses an element alone. They compare
// lengths only, so two swapped names still compile and would bind each name to the other's
// function.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 57);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 57);

}  // namespace

// The tables have internal linkage, so other source files reach them through this record. The
// extern declaration in string_entries.h gives this const object external linkage. Its count is a
// literal and covers the constant as well as the 56 functions, so it must change together with
// both assertions.
const BuiltinModule StringModule = {"String", kEntries, kNames, 57};

}  // namespace kestro
