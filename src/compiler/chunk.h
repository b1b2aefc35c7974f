// Chunks: the compiled code of one function, method or module top level,
// with its constant pool, the flags the validator, linker and interpreter
// set, the debugger's local names and the JIT's IR bytes; the emitters the
// compiler appends through, and the display names of built-in functions.
//
// A chunk owns everything it points to except `name`. Chunk records, their
// code, constant arrays, names and IR are malloc-family blocks (accounted
// allocation), freed by FreeChunk. VM thread only.
#pragma once

#include <cstdint>

#include "core/layer_services.h"
#include "core/value.h"
#include "frontend/compile_error.h"
#include "vm/builtins.h"

namespace kestro {

// The VM's top-level program chunk while one is loaded (set by the VM), or
// null: stack traces name frames without a function name through it.
extern Chunk* g_program_chunk;

inline constexpr uint32_t CHUNK_MAX_CODE_BYTES = 10485760;           // 10 MiB of bytecode
inline constexpr uint32_t CHUNK_MAX_IR_BYTES = 10485760;             // 10 MiB of JIT IR
inline constexpr uint16_t CHUNK_MAX_CONSTANTS = 16384;
inline constexpr uint32_t CHUNK_MAX_STRING_CONSTANT_BYTES = 4194304;  // 4 MiB, inclusive
inline constexpr uint32_t DEBUG_LOCAL_NAME_SLOTS = 128;

// Names of a function's local slots for the debugger: entry i names slot i
// (null for a slot without a name); `count` entries are in use.
struct DebugLocalNames {
  char* names[DEBUG_LOCAL_NAME_SLOTS];  // owned copies or null
  uint8_t count;
};

struct Chunk {
  uint8_t* code;             // owned
  uint32_t code_length;      // at most CHUNK_MAX_CODE_BYTES
  uint32_t code_capacity;
  Value* constants;          // owned; one reference on each heap value
  uint16_t const_count;      // at most CHUNK_MAX_CONSTANTS
  uint16_t const_capacity;
  uint16_t max_stack;        // deepest operand stack the validator found; 0 until validated
  const char* name;          // borrowed source or module name for log locations, or null
  char* owned_name;          // a name copy the chunk owns, or null
  DebugLocalNames* debug_names;  // owned; only under VM_OPTION_DEBUG_NAMES at creation
  uint8_t validated;
  uint8_t has_host_calls;
  uint8_t linked;
  uint8_t* ir;               // owned JIT IR, or null
  uint32_t ir_length;        // at most CHUNK_MAX_IR_BYTES
  uint32_t ir_capacity;
  uint8_t ir_register_count;
  // The call-entry shortcut, filled on the first call through the fast call
  // paths: the offset of the first instruction after the opening run of
  // FILENAME, FUNCNAME and LINE instructions (0 when there is none to pass),
  // and the line and function name that run leaves in the frame.
  uint8_t entry_scanned;
  uint32_t entry_offset;
  uint32_t entry_line;
  const char* entry_name;
  // The instructions the interpreter rewrote in place to forms that trust
  // a field slot or a layout index, and the member caches holding a field
  // slot, each noted with what it held before (vm/member_caches.h): when a
  // class layout changes they are put back and resolve again. A chunk with
  // notes has an entry in the VM's list of such chunks.
  uint64_t* site_notes;  // owned, or null
  uint32_t site_note_count;
  uint32_t site_note_capacity;
  uint32_t site_list_index;  // its entry in that list while it has notes
};

// A new zeroed chunk (with a zeroed DebugLocalNames when VM_OPTION_DEBUG_NAMES
// is set); null, with the allocator's error pending, when the record cannot
// be allocated.
Chunk* NewChunk();
// Zeroes a chunk record in place and gives it debug names under the same
// condition. The record must come from the malloc family (FreeChunk frees it).
void InitChunk(Chunk* chunk);
// FreeChunk (declared in compiler/chunk_free.h): nothing for null; releases
// one reference of each constant and frees code, constants, owned name,
// debug names, IR and the record. `name` is not freed.

// Appends a byte. Does nothing once CompileErrorFlag is set; at the 10 MiB
// limit prints "Error: Bytecode too large. %d : %d\n" on the standard error
// stream and sets the flag. Returns whether the byte was appended.
bool EmitByteSlow(Chunk* chunk, uint8_t byte);
inline bool EmitByte(Chunk* chunk, uint8_t byte) {
  if (!CompileErrorFlag && chunk->code_length < chunk->code_capacity &&
      chunk->code_length < CHUNK_MAX_CODE_BYTES) {
    chunk->code[chunk->code_length++] = byte;
    return true;
  }
  return EmitByteSlow(chunk, byte);
}
// EmitByte of the first, then of the second unless the first failed.
inline bool EmitBytes(Chunk* chunk, uint8_t first, uint8_t second) {
  return EmitByte(chunk, first) && EmitByte(chunk, second);
}

// The pool index of the value. The pool takes over the caller's reference
// in every case: it keeps it, or releases it when it reuses an equal string
// constant or refuses the value. A string over 4 MiB or a full pool prints
// its "Error: ..." line on the standard error stream, sets CompileErrorFlag
// and gives 0.
uint16_t AddConstant(Chunk* chunk, Value value);

// The first function constant, in pool order, whose name's NameHash equals
// the hash (borrowed: the chunk keeps its reference), or 0 when none.
Value FindFunctionConstant(const Chunk* chunk, uint64_t hash);

// "%s.%s" from the module's and the entry's names, in a process-wide
// 128-byte buffer that the next call overwrites; "???" for a module index
// outside 0..31 or an entry index outside the module's entries.
const char* BuiltinFunctionName(int32_t module, int32_t function);

}  // namespace kestro
