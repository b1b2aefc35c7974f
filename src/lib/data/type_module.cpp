// The Type module's table (24 constants, then 23 functions in bytecode
// order) and its functions: kind tests, kind names, mask names and the
// type assertion. No function allocates but for a string result.
#include "lib/data/type_module.h"

#include <cstring>

#include "core/error.h"
#include "core/string.h"
#include "lib/data/string_text.h"

namespace kestro {

namespace {

// Keeps the low 32 bits of the integer, so a mask of -1 becomes 0xFFFFFFFF and overlaps every kind
// that has a bit.
inline uint32_t MaskArg(Value v) { return static_cast<uint32_t>(ValueToInt(v)); }

// Tests for overlap, not equality: with TYPE_INT | TYPE_FLOAT as the mask an int passes and so
// does a float, while a mask of 0 fails for every value.
Value TypeIs(Value* args, int32_t) { return MakeBool((TypeKindOf(args[0]) & MaskArg(args[1])) != 0); }

Value TypeNameEntry(Value* args, int32_t) {
  // The zero word is answered here and never reaches ValueTypeName, in step with TypeKindOf, which
  // also treats it as nil.
  const char* name = args[0] == 0 ? "nil" : ValueTypeName(args[0]);
  return StringFromBytes(name, std::strlen(name));
}

// Uses the same overlap test as TypeIs, but raises where TypeIs would answer false. The table
// lists two required arguments and one optional one, the message.
Value TypeAssert(Value* args, int32_t argc) {
  if (TypeKindOf(args[0]) & MaskArg(args[1])) return VALUE_TRUE;
  // args[2] may be read only when argc is 3, so the count is tested first. A third argument that
  // is not a string is ignored and the default text is used.
  const bool own = argc == 3 && IsString(args[2]);
  RaiseException(ERR_INVALID_ARGUMENTS, own ? StringText(AsObject(args[2])) : "type assertion failed");
  return NilValue();
}

// Hands out the kind bits themselves, so the result can serve as the mask of TypeIs or TypeAssert,
// or be turned into text by TypeNameOf.
Value TypeOf(Value* args, int32_t) { return MakeInt(TypeKindOf(args[0])); }

// Works on a mask, not on a value: to name the kind of a value this way, pass it through TypeOf
// first. TypeNameEntry takes the value directly.
Value TypeNameOf(Value* args, int32_t) {
  char text[128];
  // The buffer's size goes along with it, so a change to the array length needs no second edit
  // here.
  TypeMaskToText(MaskArg(args[0]), text, sizeof text);
  return StringFromBytes(text, std::strlen(text));
}

// A heap value whose type word is exactly `type` (arrays never match).
inline bool HeapIs(Value v, uint32_t type) { return IsHeapOfType(v, type); }

// The tests from here on take no mask. They ask the value predicates directly and share one table
// shape, one argument in and a bool out.
Value TypeIsInt(Value* args, int32_t) { return MakeBool(IsInt(args[0])); }
Value TypeIsFloat(Value* args, int32_t) { return MakeBool(IsFloat(args[0])); }
Value TypeIsNumber(Value* args, int32_t) { return MakeBool(IsNumber(args[0])); }
Value TypeIsString(Value* args, int32_t) { return MakeBool(IsString(args[0])); }
Value TypeIsBool(Value* args, int32_t) { return MakeBool(IsBool(args[0])); }
Value TypeIsChar(Value* args, int32_t) { return MakeBool(IsChar(args[0])); }
// Nil has two forms, the zero word and the value IsNil recognises; testing just one of them would
// make this disagree with TypeKindOf for the other.
Value TypeIsNil(Value* args, int32_t) { return MakeBool(args[0] == 0 || IsNil(args[0])); }
Value TypeIsArray(Value* args, int32_t) { return MakeBool(IsArray(args[0])); }
Value TypeIsObject(Value* args, int32_t) { return MakeBool(IsObject(args[0])); }
// Three heap types count as functions: script, built-in and FFI. A bound method has its own type
// word, TYPE_BOUND_METHOD, and so answers false here.
Value TypeIsFunction(Value* args, int32_t) {
  const Value v = args[0];
  return MakeBool(HeapIs(v, TYPE_FUNCTION) || HeapIs(v, TYPE_BUILTIN) || HeapIs(v, TYPE_FFI_FUNCTION));
}
Value TypeIsCallable(Value* args, int32_t) { return MakeBool(IsCallable(args[0])); }
// This test and those below compare the whole type word through HeapIs, so each accepts exactly
// one heap type and immediates fail.
Value TypeIsInstance(Value* args, int32_t) { return MakeBool(HeapIs(args[0], TYPE_INSTANCE)); }
Value TypeIsClass(Value* args, int32_t) { return MakeBool(HeapIs(args[0], TYPE_CLASS)); }
Value TypeIsFiber(Value* args, int32_t) { return MakeBool(HeapIs(args[0], TYPE_FIBER)); }
Value TypeIsStream(Value* args, int32_t) { return MakeBool(HeapIs(args[0], TYPE_STREAM)); }
Value TypeIsBlock(Value* args, int32_t) { return MakeBool(HeapIs(args[0], TYPE_BLOCK)); }
Value TypeIsException(Value* args, int32_t) { return MakeBool(HeapIs(args[0], TYPE_EXCEPTION)); }
Value TypeIsModule(Value* args, int32_t) { return MakeBool(HeapIs(args[0], TYPE_MODULE)); }

// ---- The table ----------------------------------------------------------------------

constexpr uint32_t ANY = TYPE_ANY;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t B = TYPE_BOOL;

// In these signatures the result mask comes first, then the parameter masks. The names follow that
// order around the underscore, with X for ANY: kB_XI is a bool result from any value and an int.
// The table stores their addresses, so they must stay at namespace scope.
constexpr TypeSignature kB_XI = {B, {ANY, I}, 0};
constexpr TypeSignature kS_X = {S, {ANY}, 0};
// Lists three parameters although only two are required, because the third describes TypeAssert's
// optional message.
constexpr TypeSignature kB_XIS = {B, {ANY, I, S}, 0};
constexpr TypeSignature kI_X = {I, {ANY}, 0};
constexpr TypeSignature kS_I = {S, {I}, 0};
constexpr TypeSignature kB_X = {B, {ANY}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
// For the two entries whose result is a string, Name and NameOf; the others return an int or a
// bool and use PURE alone.
constexpr uint32_t PURE_HEAP = BUILTIN_JIT_PURE | BUILTIN_JIT_HEAP_RESULT;

// Fits one-argument tests only: one required argument, none optional, signature kB_X. A test with
// other arguments needs its entry written out.
#define KESTRO_TYPE_TEST(fn) BuiltinFunctionEntry(fn, 1, 0, PURE, &kB_X)

// Position is identity: the index in the trailing comment is the bytecode order, and kNames is
// read by the same index. Inserting or moving an entry shifts those after it.
constexpr BuiltinEntry kEntries[] = {
    BuiltinIntConstant(TYPE_NIL),           // 0 Nil
    BuiltinIntConstant(TYPE_BOOL),          // 1 Bool
    BuiltinIntConstant(TYPE_CHAR),          // 2 Char
    BuiltinIntConstant(TYPE_INT),           // 3 Int
    BuiltinIntConstant(TYPE_FLOAT),         // 4 Float
    BuiltinIntConstant(TYPE_STRING),        // 5 String
    BuiltinIntConstant(TYPE_ARRAY),         // 6 Array
    BuiltinIntConstant(TYPE_OBJECT),        // 7 Object
    BuiltinIntConstant(TYPE_FUNCTION),      // 8 Function
    BuiltinIntConstant(TYPE_BUILTIN),       // 9 BuiltinFunction
    BuiltinIntConstant(TYPE_FFI_FUNCTION),  // 10 FFIFunction
    BuiltinIntConstant(TYPE_BOUND_METHOD),  // 11 BoundMethod
    BuiltinIntConstant(TYPE_CLASS),         // 12 Class
    BuiltinIntConstant(TYPE_INSTANCE),      // 13 Instance
    BuiltinIntConstant(TYPE_MODULE),        // 14 Module
    BuiltinIntConstant(TYPE_FIBER),         // 15 Fiber
    BuiltinIntConstant(TYPE_EXCEPTION),     // 16 Exception
    BuiltinIntConstant(TYPE_STREAM),        // 17 Stream
    BuiltinIntConstant(TYPE_BLOCK),         // 18 Block
    BuiltinIntConstant(TYPE_POINTER),       // 19 Pointer
    BuiltinIntConstant(TYPE_NUMBER),        // 20 Number
    BuiltinIntConstant(TYPE_NUMERIC),       // 21 Numeric
    BuiltinIntConstant(TYPE_CALLABLE),      // 22 Callable
    BuiltinIntConstant(TYPE_OBJECT_LIKE),   // 23 ObjectLike
    BuiltinFunctionEntry(TypeIs, 2, 0, PURE, &kB_XI),               // 24
    BuiltinFunctionEntry(TypeNameEntry, 1, 0, PURE_HEAP, &kS_X),    // 25
    BuiltinFunctionEntry(TypeAssert, 2, 1, PURE, &kB_XIS),          // 26
    BuiltinFunctionEntry(TypeOf, 1, 0, PURE, &kI_X),                // 27
    BuiltinFunctionEntry(TypeNameOf, 1, 0, PURE_HEAP, &kS_I),       // 28
    KESTRO_TYPE_TEST(TypeIsInt),        // 29
    KESTRO_TYPE_TEST(TypeIsFloat),      // 30
    KESTRO_TYPE_TEST(TypeIsNumber),     // 31
    KESTRO_TYPE_TEST(TypeIsString),     // 32
    KESTRO_TYPE_TEST(TypeIsBool),       // 33
    KESTRO_TYPE_TEST(TypeIsChar),       // 34
    KESTRO_TYPE_TEST(TypeIsNil),        // 35
    KESTRO_TYPE_TEST(TypeIsArray),      // 36
    KESTRO_TYPE_TEST(TypeIsObject),     // 37
    KESTRO_TYPE_TEST(TypeIsFunction),   // 38
    KESTRO_TYPE_TEST(TypeIsCallable),   // 39
    KESTRO_TYPE_TEST(TypeIsInstance),   // 40
    KESTRO_TYPE_TEST(TypeIsClass),      // 41
    KESTRO_TYPE_TEST(TypeIsFiber),      // 42
    KESTRO_TYPE_TEST(TypeIsStream),     // 43
    KESTRO_TYPE_TEST(TypeIsBlock),      // 44
    KESTRO_TYPE_TEST(TypeIsException),  // 45
    KESTRO_TYPE_TEST(TypeIsModule),     // 46
};

#undef KESTRO_TYPE_TEST

// Must stay parallel to kEntries. Index 24, for example, is TypeIs there and "Is" here, and index
// 25 is TypeNameEntry and "Name".
constexpr const char* kNames[] = {
    "Nil",        "Bool",       "Char",       "Int",         "Float",      "String",      "Array",
    "Object",     "Function",   "BuiltinFunction", "FFIFunction", "BoundMethod", "Class", "Instance",
    "Module",     "Fiber",      "Exception",  "Stream",      "Block",      "Pointer",     "Number",
    "Numeric",    "Callable",   "ObjectLike", "Is",          "Name",       "Assert",      "Of",
    "NameOf",     "IsInt",      "IsFloat",    "IsNumber",    "IsString",   "IsBool",      "IsChar",
    "IsNil",      "IsArray",    "IsObject",   "IsFunction",  "IsCallable", "IsInstance",  "IsClass",
    "IsFiber",    "IsStream",   "IsBlock",    "IsException", "IsModule",
};
// 47 is 24 constants plus 23 functions. The two asserts catch an entry added to one table alone,
// but not two entries swapped.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 47);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 47);

}  // namespace

// The extern declaration in the header gives this const object external linkage. The count is a
// literal, so it changes together with both asserts.
const BuiltinModule TypeModule = {"Type", kEntries, kNames, 47};

}  // namespace kestro
