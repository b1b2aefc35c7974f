// The value records exchanged with native plug-ins: conversions between
// script values and FfiValue records in both directions with their
// ownership rules, the release of records, and the small process-wide
// bookkeeping every plug-in call uses (the current plug-in, the pinned-block
// table and the buffers lent to a call in progress).
//
// VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "ffi_object.h"

namespace kestro {

inline constexpr uint32_t FFI_MAX_NESTING = 256;
inline constexpr uint32_t FFI_MAX_ELEMENTS = 10000000;
inline constexpr uint32_t FFI_MAX_PINNED_BLOCKS = 16;

// The buffers the runtime allocated for the argument records of one call
// in progress. Arguments are lent to the plug-in: a result or callback
// record that points back into one of them is copied, and nothing of it is
// adopted or freed. Scopes nest with nested plug-in calls.
struct FfiLentBuffers {
  void** buffers;
  uint32_t count;
  uint32_t capacity;
  bool sorted;
  char** key_copies;  // texts of non-string keys lent under borrow
  uint32_t key_count;
  uint32_t key_capacity;
  FfiLentBuffers* previous;
};

// Opens a scope: argument conversions record their buffers in `lent` until
// StopRecordingLent, and every conversion back consults it until EndLent.
void BeginLent(FfiLentBuffers* lent);
void StopRecordingLent();
// Closes the scope (it must be the innermost) and frees its bookkeeping;
// the argument records themselves are freed by the caller afterwards.
void EndLent(FfiLentBuffers* lent);
// For a scope that outlives the entry that opened it (a background call):
// PopLent leaves the chain keeping the list, PushLent enters it again
// while the result is taken over, FreeLent frees the list at the end.
void PopLent(FfiLentBuffers* lent);
void PushLent(FfiLentBuffers* lent);
void FreeLent(FfiLentBuffers* lent);

// Fills `out` from v. With borrow, strings and object keys are lent
// (borrowed flag, pointers into the runtime's own strings); without it they
// are fresh malloc copies. Never fails: what cannot be converted is nil.
void ScriptToFfiValue(Value v, FfiValue* out, int borrow);
// A new reference; takes over or frees the record's owned memory (never
// memory lent to the plug-in) and zeroes its kind and flags.
Value FfiValueToScript(FfiValue* record);
// Frees the owned memory of a record, recursively, leaving borrowed parts
// and lent buffers alone.
void FreeFfiValue(FfiValue* record);

// The plug-in whose call is in progress (null: none).
void* CurrentPlugin();
void* SetCurrentPlugin(void* handle);
void RestoreCurrentPlugin(void* previous);

// Records the block arguments (their data pointers) so that a borrowed
// bytes result pointing at one gives back that block.
void PinBlockArguments(const Value* args, int32_t argc);
void ClearPinnedBlocks();

// A new pointer value over an address the runtime never frees.
Value MakePointerValue(void* address, uint32_t size);
// A new FFI function value over a fresh descriptor (no library, no name,
// no signature); nil when it cannot be allocated.
Value MakeFfiFunctionValue(void* library, const char* name, void* symbol);

}  // namespace kestro
