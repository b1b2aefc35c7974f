// Chunk records: creation, freeing, byte emission with the 10 MiB limit,
// the constant pool with its string de-duplication and 16,384-entry limit,
// function-constant lookup, the log location name and built-in names.
#include "compiler/chunk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/environment.h"
#include "core/function.h"
#include "core/object.h"
#include "core/options.h"
#include "core/print.h"

namespace kestro {

namespace {

char g_builtin_name_buffer[128];

void AttachDebugNames(Chunk* chunk) {
  if (g_vm_options->word & VM_OPTION_DEBUG_NAMES)
    chunk->debug_names = static_cast<DebugLocalNames*>(AllocZeroed(sizeof(DebugLocalNames)));
}

// 8 when below 8, else twice the capacity.
uint32_t NextCapacity(uint32_t capacity) { return capacity < 8 ? 8 : capacity * 2; }

}  // namespace

Chunk* NewChunk() {
  Chunk* chunk = static_cast<Chunk*>(AllocZeroed(sizeof(Chunk)));
  if (!chunk) return nullptr;
  AttachDebugNames(chunk);
  return chunk;
}

void InitChunk(Chunk* chunk) {
  if (!chunk) return;
  std::memset(chunk, 0, sizeof *chunk);
  AttachDebugNames(chunk);
}

void FreeChunk(Chunk* chunk) {
  if (!chunk) return;
  for (uint32_t i = 0; i < chunk->const_count; i++) ReleaseValue(chunk->constants[i]);
  std::free(chunk->code);
  std::free(chunk->constants);
  std::free(chunk->owned_name);
  if (DebugLocalNames* names = chunk->debug_names) {
    uint32_t count = names->count <= DEBUG_LOCAL_NAME_SLOTS ? names->count : DEBUG_LOCAL_NAME_SLOTS;
    for (uint32_t i = 0; i < count; i++) std::free(names->names[i]);
    std::free(names);
  }
  std::free(chunk->ir);
  if (chunk->site_note_count) ForgetChunkSlotSites(chunk);
  std::free(chunk->site_notes);
  std::free(chunk);
}

Chunk* g_program_chunk = nullptr;

const char* ChunkSourceName(const Chunk* chunk) { return chunk ? chunk->name : nullptr; }

// The name of a chunk run by a frame without a function name: the global
// function whose chunk it is, looked up by its key in the program chunk's pool,
// where the constant after the first equal key names it. Null when a step
// finds nothing.
const char* ChunkGlobalFunctionName(const Chunk* chunk, char* buffer, uint64_t size) {
  const Environment* env = GlobalEnvironment;
  if (!env || !chunk) return nullptr;
  Value found = VALUE_NONE;
  for (uint32_t b = 0; b < env->bucket_count && !found; b++) {
    for (const EnvironmentEntry* e = env->buckets[b]; e; e = e->next) {
      if (IsFunction(e->value) && FunctionOf(e->value)->chunk == chunk) {
        found = e->value;
        break;
      }
    }
  }
  const Chunk* program = g_program_chunk;
  if (!found || !program) return nullptr;
  const uint64_t key = ValueKey(found);
  for (uint32_t i = 0; i < program->const_count; i++) {
    if (ValueKey(program->constants[i]) != key) continue;
    if (i + 1 >= program->const_count) return nullptr;
    return FormatValue(program->constants[i + 1], buffer, size);
  }
  return nullptr;
}


bool EmitByteSlow(Chunk* chunk, uint8_t byte) {
  if (CompileErrorFlag) return false;
  if (chunk->code_length >= CHUNK_MAX_CODE_BYTES) {
    std::fprintf(stderr, "Error: Bytecode too large. %d : %d\n", static_cast<int>(chunk->code_length),
                 static_cast<int>(CHUNK_MAX_CODE_BYTES));
    FlagCompileError();
    return false;
  }
  if (chunk->code_length == chunk->code_capacity) {
    uint32_t capacity = NextCapacity(chunk->code_capacity);
    if (!ResizeAccounted(&chunk->code, capacity)) {
      // The byte is lost: the code can no longer be complete, so the
      // compile must be abandoned like any other compile error.
      FlagCompileError();
      return false;
    }
    chunk->code_capacity = capacity;
  }
  chunk->code[chunk->code_length++] = byte;
  return true;
}

uint16_t AddConstant(Chunk* chunk, Value value) {
  if (IsString(value)) {
    const HeapObject* s = AsObject(value);
    if (s->length > CHUNK_MAX_STRING_CONSTANT_BYTES) {
      std::fprintf(stderr, "Error: String constant too large (%u bytes, max %d)\n", s->length,
                   static_cast<int>(CHUNK_MAX_STRING_CONSTANT_BYTES));
      ReleaseValue(value);
      FlagCompileError();
      return 0;
    }
    const char* text = StringText(s);
    for (uint32_t i = 0; i < chunk->const_count; i++) {
      Value c = chunk->constants[i];
      if (!IsString(c)) continue;
      const HeapObject* o = AsObject(c);
      if (o == s || (o->length == s->length && std::memcmp(StringText(o), text, s->length) == 0)) {
        ReleaseValue(value);
        return static_cast<uint16_t>(i);
      }
    }
  }
  if (chunk->const_count >= CHUNK_MAX_CONSTANTS) {
    std::fprintf(stderr, "Error: Too many constants %d : %d.\n", static_cast<int>(chunk->const_count),
                 static_cast<int>(CHUNK_MAX_CONSTANTS));
    ReleaseValue(value);
    FlagCompileError();
    return 0;
  }
  if (chunk->const_count == chunk->const_capacity) {
    uint32_t capacity = NextCapacity(chunk->const_capacity);
    if (!ResizeAccounted(&chunk->constants, uint64_t(capacity) * sizeof(Value))) {
      // An index that names no constant must not reach the code.
      ReleaseValue(value);
      FlagCompileError();
      return 0;
    }
    chunk->const_capacity = static_cast<uint16_t>(capacity);
  }
  chunk->constants[chunk->const_count] = value;
  return chunk->const_count++;
}

Value FindFunctionConstant(const Chunk* chunk, uint64_t hash) {
  if (!chunk) return 0;
  for (uint32_t i = 0; i < chunk->const_count; i++) {
    Value c = chunk->constants[i];
    if (IsFunction(c) && ValueKey(c) == hash) return c;
  }
  return 0;
}

const char* BuiltinFunctionName(int32_t module, int32_t function) {
  if (module < 0 || module >= BUILTIN_MODULE_COUNT || function < 0) return "???";
  const BuiltinModule* mod = BuiltinModuleTable[module];
  if (!mod || static_cast<uint64_t>(function) >= mod->count) return "???";
  std::snprintf(g_builtin_name_buffer, sizeof g_builtin_name_buffer, "%s.%s", mod->name, mod->names[function]);
  return g_builtin_name_buffer;
}

}  // namespace kestro
