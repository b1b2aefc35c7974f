// The few services the core calls that the layers above it provide: the
// core declares them here and each is defined by the layer that owns the
// work (the compiler frees and names chunks, the VM unwinds fibers, keeps
// the fiber registry, calls script callbacks and names built-ins, the
// debugger stops post mortem, the system library closes TLS connections,
// the data library copies, compares and finalises instances of its built-in
// classes). Nothing else in src/core reaches upwards.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct Chunk;
struct BuiltinDef;

// ---- Chunks (compiler) ---------------------------------------------------
// Releases the chunk's constants and frees its code, tables and record;
// nothing for null.
void FreeChunk(Chunk* chunk);
// The chunk's borrowed source name, or null when it has none (or for a null
// chunk).
const char* ChunkSourceName(const Chunk* chunk);
// The name of the global function that runs the chunk, written into
// `buffer` (size bytes) as the program chunk's pool names it; null when
// there is none.
const char* ChunkGlobalFunctionName(const Chunk* chunk, char* buffer, uint64_t size);

// ---- Fibers and calls (VM) -----------------------------------------------
// Unwinds the running fiber completely: its value-stack entries, frames and
// try handlers. Nothing without a fiber.
void UnwindCurrentFiber();
// Enters the fiber value under its id in the scheduler's registry.
void RegisterFiber(Value fiber);
// Removes the registry entry of the fiber's id when it is this very value.
void UnregisterFiber(Value fiber);
// Puts every instruction the interpreter rewrote to a slot form, and every
// member cache holding a field slot, back to its unresolved form, and
// empties the field-read site table: a class layout changed, so the slots
// they hold may name other members now.
void RestoreSlotSites();
// Forgets the slot sites noted in a chunk that is being freed.
void ForgetChunkSlotSites(Chunk* chunk);
// Calls fn nested on the current fiber with the arguments (each retained)
// and returns its result as a new reference. Without a current fiber it
// calls nothing and gives nil. An exception the call raises is reported
// with the warning "[boundary] '%s' callback raised (swallowed)\n" naming
// the label, dropped, and gives nil -- except an injected error (cancel,
// host interrupt), which stays pending so that the fiber still ends.
Value CallValueCatching(Value fn, const Value* args, int32_t argc, const char* label);
// "Module.Entry" of a record of the module tables, in a 256-byte buffer
// that the next call overwrites; "<unknown builtin>" for any other record.
const char* BuiltinDisplayName(const BuiltinDef* record);

// ---- Built-in classes (data library) --------------------------------------
// Instances whose class cell is static may belong to a class of the data
// library that keeps state besides its fields.
// Releases what the instance keeps besides its fields; FinalizeInstance
// calls it before the fields go.
void FinalizeBuiltinInstance(HeapObject* instance);
// A working copy (new reference) when the instance's class copies its
// instances itself; else the zero word (copy field by field).
Value CloneBuiltinInstance(Value instance);
// 1 or 0 when the class of `a` compares its instances itself; -1 to
// compare field by field.
int BuiltinInstancesEqual(HeapObject* a, HeapObject* b);

// ---- Debugger -------------------------------------------------------------
struct CallFrame;
// Stops in post-mortem mode on the innermost frame of the fiber that is
// ending with an exception (the value, or the zero word when there is
// none); returns when the user continues.
void DebuggerPostMortem(CallFrame* frame, Value exception);

// ---- Streams (system library) --------------------------------------------
// Closes the connection and socket of a 1-based TLS handle id and frees its
// slot; any other id does nothing. Called when a stream value of the TLS
// kind is finalised with its connection still open.
void CloseTlsHandle(uint32_t handle_id);

}  // namespace kestro
