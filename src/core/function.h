// Script function values: the FunctionObject record behind a function
// value (TYPE_FUNCTION), its constructor, signature summary, closure copies
// and finalisation.
//
// A function owns its record, its name, its chunk and its native code. A
// copy (a closure) shares the name and chunk of its source, which it keeps
// alive through `source_function`, and owns its capture environment when
// FN_CLOSURE is set.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct Chunk;
struct Environment;

inline constexpr int MAX_CALL_ARGUMENTS = 16;

// Function flags.
inline constexpr uint32_t FN_ASYNC = 0x1;
inline constexpr uint32_t FN_USES_THIS = 0x2;
inline constexpr uint32_t FN_STATIC = 0x4;
inline constexpr uint32_t FN_JIT_ATTEMPTED = 0x10;
inline constexpr uint32_t FN_COPY = 0x20;
inline constexpr uint32_t FN_CLOSURE = 0x40;
inline constexpr uint32_t FN_HAS_JIT_IR = 0x80;
inline constexpr uint32_t FN_TYPED_PARAMS = 0x100;
inline constexpr uint32_t FN_OVERRIDDEN = 0x200;
inline constexpr uint32_t FN_JIT_LEAF = 0x400;
inline constexpr uint32_t FN_CONSTRUCTOR = 0x800;

// The VM entry of compiled code: called with argc arguments followed by one
// extra word (the receiver of a method call, or 0); returns a new reference.
using NativeEntry = Value (*)(Value* args, int32_t argc);

struct FunctionObject {
  Value patch;               // replacement callable (one reference), or null
  Value name;                // string (one reference; borrowed in a copy), or null
  Environment* globals;      // namespace at creation (counted ones held); a closure's capture environment (owned)
  Chunk* chunk;              // owned; borrowed by copies
  uint8_t param_count;       // at most MAX_CALL_ARGUMENTS
  uint8_t required_count;
  uint8_t optional_count;
  uint8_t local_count;
  uint32_t flags;            // FN_*
  uint32_t return_type;      // TypeMask; TYPE_ANY when untyped
  uint32_t param_types[MAX_CALL_ARGUMENTS];
  Value owner_class;         // a method's class (borrowed)
  Value source_function;     // in a copy, its source (one reference)
  // Written by the JIT's code generator.
  void* native_entry;        // start of the executable mapping; the VM entry (a NativeEntry)
  void* native_body;         // the compiled body inside it, called with raw words
  uint64_t native_code_size; // bytes of the mapping
  uint8_t jit_register_count;
  uint8_t holds_globals;     // globals is a counted namespace this function holds a reference on
  Value* param_classes;      // param_count class values (borrowed, null: no guard), malloc'd; or null
};

inline FunctionObject* FunctionOf(Value fn) { return reinterpret_cast<FunctionObject*>(AsObject(fn)->payload); }
inline bool IsFunction(Value v) { return IsHeapOfType(v, TYPE_FUNCTION); }
// What a frame built straight from the function value (a fiber's entry, a
// method call) runs: its patch when that is a script function, else the
// function itself (borrowed).
inline Value FrameFunction(Value fn) {
  const Value patch = FunctionOf(fn)->patch;
  return patch && IsHeapOfType(patch, TYPE_FUNCTION) ? patch : fn;
}

// A new function: name copied (none for null), parameter count and chunk
// (taken over), globals the current namespace, flags 0, return type
// TYPE_ANY, parameter types 0. Nil (error pending) when the record cannot
// be allocated; the chunk then stays with the caller.
Value NewFunction(const char* name, uint8_t param_count, Chunk* chunk);
// Recounts optional_count (parameter masks with TYPE_NULLABLE) and
// required_count, and sets FN_TYPED_PARAMS when some mask, the nullable bit
// ignored, is neither 0 nor all ones.
void SummarizeSignature(FunctionObject* f);
// A copy of the function (FN_COPY) sharing its name and chunk, with no
// patch, no globals and no native code, keeping the source alive. Nil for
// anything but a function, or when the record cannot be allocated.
Value CopyFunction(Value fn);
// Withdraws a function's JIT IR: clears FN_HAS_JIT_IR and FN_JIT_LEAF and
// leaves every other flag alone.
inline void WithdrawJitIr(FunctionObject* f) { f->flags &= ~(FN_HAS_JIT_IR | FN_JIT_LEAF); }

// Points a function (not a copy) at the namespace it was made in, holding
// a reference on a counted (context) namespace and dropping the one it held.
void SetFunctionGlobals(FunctionObject* f, Environment* env);

// Finalisation (DestroyValue).
void FinalizeFunction(HeapObject* o);

}  // namespace kestro
