// The Buffer module (module 17): its table of 45 entries in bytecode order,
// with the argument counts, signatures and the flag bits that let compiled
// code call an entry directly.
#include "lib/data/buffer_entries.h"

namespace kestro {

namespace {

// Builds the constant tables that describe the Buffer module to the rest of the program. The short
// type masks combine into signatures, and an entry ties a function to its argument counts, its
// flag bits and the address of one signature. A parallel array gives the script names, so position
// alone links a name to its entry. BufferModule then publishes both arrays with their common
// length. Nothing here changes at run time, and no setup call is needed.
constexpr uint32_t BLK = TYPE_BLOCK;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t B = TYPE_BOOL;
constexpr uint32_t F = TYPE_FLOAT;
constexpr uint32_t A = TYPE_ARRAY;
constexpr uint32_t S = TYPE_STRING;
// The type constants are bit masks, so OR-ing them gives a parameter that accepts either type. NUM
// lets the two float writers take an integer as well as a float.
constexpr uint32_t NUM = TYPE_FLOAT | TYPE_INT;
constexpr uint32_t STR_OR_BLK = TYPE_STRING | TYPE_BLOCK;
constexpr uint32_t INT_OR_STR = TYPE_INT | TYPE_STRING;
// ProcessCallback and ProcessEvent take this mask first, so a script function, a built-in or an
// FFI function fits there; ProcessCallback takes a second one as its last argument.
constexpr uint32_t KERNEL = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION;  // 0x830000

// A signature holds the result mask first, then the parameter masks in argument order. Its name
// follows the same order: result, underscore, parameters. Optional parameters are listed too, so
// the number of masks equals required plus optional in the entries that use it.
constexpr TypeSignature kBlk_II = {BLK, {I, I}, 0};
constexpr TypeSignature kB_BlkIBlkII = {B, {BLK, I, BLK, I, I}, 0};
constexpr TypeSignature kB_BlkI = {B, {BLK, I}, 0};
constexpr TypeSignature kB_BlkA = {B, {BLK, A}, 0};
constexpr TypeSignature kA_BlkII = {A, {BLK, I, I}, 0};
constexpr TypeSignature kBlk_BlkII = {BLK, {BLK, I, I}, 0};
constexpr TypeSignature kI_Blk = {I, {BLK}, 0};
constexpr TypeSignature kB_Blk = {B, {BLK}, 0};
constexpr TypeSignature kBlk_S = {BLK, {S}, 0};
constexpr TypeSignature kS_Blk = {S, {BLK}, 0};
constexpr TypeSignature kB_BlkAI = {B, {BLK, A, I}, 0};
constexpr TypeSignature kI_SAI = {I, {S, A, I}, 0};
constexpr TypeSignature kB_BlkII = {B, {BLK, I, I}, 0};
constexpr TypeSignature kB_BlkIIB = {B, {BLK, I, I, B}, 0};
constexpr TypeSignature kI_BlkI = {I, {BLK, I}, 0};
// Eight entries point at this one signature: five multi-byte integer reads and Fill16, Fill32 and
// Fill64. Changing it for one of them changes it for all eight, so an entry that needs other types
// needs a signature of its own.
constexpr TypeSignature kI_BlkIB = {I, {BLK, I, B}, 0};
constexpr TypeSignature kB_BlkISI = {B, {BLK, I, S, I}, 0};
constexpr TypeSignature kI_BlkII = {I, {BLK, I, I}, 0};
constexpr TypeSignature kA_BlkI = {A, {BLK, I}, 0};
constexpr TypeSignature kB_BlkIII = {B, {BLK, I, I, I}, 0};
// X marks a union parameter, but not the same one everywhere: here it is an integer or a string,
// while in kI_BlkX, used by Append, it is a string or a block.
constexpr TypeSignature kI_BlkXI = {I, {BLK, INT_OR_STR, I}, 0};
constexpr TypeSignature kI_BlkBlk = {I, {BLK, BLK}, 0};
constexpr TypeSignature kB_BlkBlk = {B, {BLK, BLK}, 0};
constexpr TypeSignature kF_BlkIB = {F, {BLK, I, B}, 0};
constexpr TypeSignature kB_BlkINB = {B, {BLK, I, NUM, B}, 0};
constexpr TypeSignature kN_Callback = {TYPE_NIL, {KERNEL, BLK, I, I, KERNEL}, 0};
constexpr TypeSignature kN_Event = {TYPE_NIL, {KERNEL, BLK, I, I, I}, 0};
constexpr TypeSignature kBlk_BlkBlk = {BLK, {BLK, BLK}, 0};
constexpr TypeSignature kI_BlkX = {I, {BLK, STR_OR_BLK}, 0};

constexpr uint32_t PURE = BUILTIN_JIT_PURE;
// In the table below this bit goes with the result type: the entries returning a block, an array
// or a string carry it, and those returning an integer, float, boolean or nil do not.
constexpr uint32_t HEAP = BUILTIN_JIT_HEAP_RESULT;
constexpr uint32_t FX = BUILTIN_JIT_EFFECTS;

// The arguments are the function, the required count, the optional count, the flags and the
// signature. ToArray, for example, has 1 required and 2 optional, which matches the three masks of
// kA_BlkII. The position is the entry's number in bytecode, so a new entry belongs at the end: one
// inserted before Reserve would move Reserve from 12 to 13 and shift all that follow.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(BufferCreate, 2, 0, HEAP | FX, &kBlk_II),              // 0
    BuiltinFunctionEntry(BufferCopy, 5, 0, FX, &kB_BlkIBlkII),                  // 1
    BuiltinFunctionEntry(BufferFill, 2, 0, FX, &kB_BlkI),                       // 2
    BuiltinFunctionEntry(BufferFromArray, 2, 0, FX, &kB_BlkA),                  // 3
    BuiltinFunctionEntry(BufferToArray, 1, 2, HEAP | FX, &kA_BlkII),            // 4
    BuiltinFunctionEntry(BufferSlice, 3, 0, PURE | HEAP, &kBlk_BlkII),          // 5
    BuiltinFunctionEntry(BufferGetAddress, 1, 0, FX, &kI_Blk),                  // 6
    BuiltinFunctionEntry(BufferChangeToString, 1, 0, 0, &kB_Blk),               // 7
    BuiltinFunctionEntry(BufferFromString, 1, 0, PURE | HEAP, &kBlk_S),         // 8
    BuiltinFunctionEntry(BufferToString, 1, 0, HEAP | FX, &kS_Blk),             // 9
    BuiltinFunctionEntry(BufferCopyBytesToArray, 2, 1, 0, &kB_BlkAI),           // 10
    BuiltinFunctionEntry(BufferStringToArray, 2, 1, 0, &kI_SAI),                // 11
    BuiltinFunctionEntry(BufferReserve, 2, 0, 0, &kB_BlkI),                     // 12
    BuiltinFunctionEntry(BufferWriteU8At, 3, 0, FX, &kB_BlkII),                 // 13
    BuiltinFunctionEntry(BufferWriteU16At, 3, 1, FX, &kB_BlkIIB),               // 14
    BuiltinFunctionEntry(BufferWriteU32At, 3, 1, FX, &kB_BlkIIB),               // 15
    BuiltinFunctionEntry(BufferWriteU64At, 3, 1, FX, &kB_BlkIIB),               // 16
    BuiltinFunctionEntry(BufferReadU8At, 2, 0, FX, &kI_BlkI),                   // 17
    BuiltinFunctionEntry(BufferReadU16At, 2, 1, FX, &kI_BlkIB),                 // 18
    BuiltinFunctionEntry(BufferReadU32At, 2, 1, FX, &kI_BlkIB),                 // 19
    BuiltinFunctionEntry(BufferReadU64At, 2, 1, FX, &kI_BlkIB),                 // 20
    BuiltinFunctionEntry(BufferCopyStringAt, 3, 1, FX, &kB_BlkISI),             // 21
    BuiltinFunctionEntry(BufferWriteVarintAt, 3, 0, FX, &kI_BlkII),             // 22
    BuiltinFunctionEntry(BufferReadVarintAt, 2, 0, HEAP | FX, &kA_BlkI),        // 23
    BuiltinFunctionEntry(BufferFillRange, 4, 0, FX, &kB_BlkIII),                // 24
    BuiltinFunctionEntry(BufferIndexOf, 2, 1, FX, &kI_BlkXI),                   // 25
    BuiltinFunctionEntry(BufferCompare, 2, 0, FX, &kI_BlkBlk),                  // 26
    BuiltinFunctionEntry(BufferEquals, 2, 0, FX, &kB_BlkBlk),                   // 27
    BuiltinFunctionEntry(BufferReadI8At, 2, 0, FX, &kI_BlkI),                   // 28
    BuiltinFunctionEntry(BufferReadI16At, 2, 1, FX, &kI_BlkIB),                 // 29
    BuiltinFunctionEntry(BufferReadI32At, 2, 1, FX, &kI_BlkIB),                 // 30
    BuiltinFunctionEntry(BufferReadFloat32At, 2, 1, FX, &kF_BlkIB),             // 31
    BuiltinFunctionEntry(BufferReadFloat64At, 2, 1, FX, &kF_BlkIB),             // 32
    BuiltinFunctionEntry(BufferWriteFloat32At, 3, 1, FX, &kB_BlkINB),           // 33
    BuiltinFunctionEntry(BufferWriteFloat64At, 3, 1, FX, &kB_BlkINB),           // 34
    BuiltinFunctionEntry(BufferProcessCallback, 5, 0, 0, &kN_Callback),         // 35
    BuiltinFunctionEntry(BufferProcessEvent, 5, 0, 0, &kN_Event),               // 36
    BuiltinFunctionEntry(BufferFill16, 2, 1, FX, &kI_BlkIB),                    // 37
    BuiltinFunctionEntry(BufferFill32, 2, 1, FX, &kI_BlkIB),                    // 38
    BuiltinFunctionEntry(BufferFill64, 2, 1, FX, &kI_BlkIB),                    // 39
    BuiltinFunctionEntry(BufferFillPattern, 2, 0, FX, &kI_BlkBlk),              // 40
    BuiltinFunctionEntry(BufferReverse, 1, 0, FX, &kB_Blk),                     // 41
    BuiltinFunctionEntry(BufferCopyWithin, 4, 0, FX, &kB_BlkIII),               // 42
    BuiltinFunctionEntry(BufferConcat, 2, 0, HEAP, &kBlk_BlkBlk),               // 43
    BuiltinFunctionEntry(BufferAppend, 2, 0, 0, &kI_BlkX),                      // 44
};

// Name i belongs to kEntries[i], so both lists must be edited together and in the same order.
constexpr const char* kNames[] = {
    "Create",        "Copy",          "Fill",         "FromArray",       "ToArray",        "Slice",
    "GetAddress",    "ChangeToString", "FromString",  "ToString",        "CopyBytesToArray", "StringToArray",
    "Reserve",       "WriteU8At",     "WriteU16At",   "WriteU32At",      "WriteU64At",     "ReadU8At",
    "ReadU16At",     "ReadU32At",     "ReadU64At",    "CopyStringAt",    "WriteVarintAt",  "ReadVarintAt",
    "FillRange",     "IndexOf",       "Compare",      "Equals",          "ReadI8At",       "ReadI16At",
    "ReadI32At",     "ReadFloat32At", "ReadFloat64At", "WriteFloat32At", "WriteFloat64At", "ProcessCallback",
    "ProcessEvent",  "Fill16",        "Fill32",       "Fill64",          "FillPattern",    "Reverse",
    "CopyWithin",    "Concat",        "Append",
};
// These two checks stop the build when an entry or a name is added or dropped on one side only.
// They compare lengths, not order, so two swapped names would still compile.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 45);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 45);

}  // namespace

// A const object at namespace scope is private to its source file by default; the extern
// declaration in the included header is what makes this one visible to other files. The literal 45
// must follow the two checks above when the table grows.
const BuiltinModule BufferModule = {"Buffer", kEntries, kNames, 45};

}  // namespace kestro
