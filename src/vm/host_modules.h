// The host-module registry: modules of native functions that the embedding
// program registers at run time (KestroRegisterModule), turned into
// BuiltinDef records so that the compiler, linker and interpreter treat them
// like built-ins; their lookups by name and by the low 32 bits of a name's
// NameHash, by which host modules and functions are bound; and the
// process-wide "VM initialised" state the exported registration tests.
//
// Process-wide, VM thread only.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/value.h"
#include "kestro.h"
#include "vm/builtins.h"

namespace kestro {

inline constexpr int32_t MAX_HOST_MODULE_FUNCTIONS = 255;
// Host descriptors may take at most this many arguments in all.
inline constexpr int32_t MAX_HOST_FUNCTION_ARGS = 6;
// Descriptor flags that reach a host record (JIT hints).
inline constexpr uint32_t HOST_RECORD_FLAG_MASK = BUILTIN_JIT_PURE | BUILTIN_JIT_EFFECTS;

// One registered module. Every array has `count` entries; the records are
// static cells (HEAP_STATIC, ref_count 1) whose signatures point into
// `signatures`.
struct HostModule {
  HostModule* next;  // the registry list, newest first
  char* name;        // a copy
  uint32_t name_hash;  // low 32 bits of the name's NameHash
  uint32_t count;      // 1..MAX_HOST_MODULE_FUNCTIONS
  BuiltinDef* records;
  char** function_names;     // copies
  uint32_t* function_hashes; // low 32 bits of each name's NameHash
  TypeSignature* signatures;
};

// RegisterHostModule results.
inline constexpr int HOST_MODULE_OK = 0;
inline constexpr int HOST_MODULE_INVALID = -1;    // bad name, table, count or descriptor
inline constexpr int HOST_MODULE_TAKEN = -2;      // name taken, or two functions named alike
inline constexpr int HOST_MODULE_COLLISION = -3;  // equal low 32-bit name hashes

// Registers a module of `count` functions (1..255), stopping at the first
// failure and changing nothing on one: a null or empty name, a null table,
// a bad count, or a descriptor with a null or empty name, a null function,
// required > 6 or required + optional > 6 is invalid; a name that a host
// or built-in module already has, or two descriptors of equal names, is
// taken; a module name hash equal to another host module's, or two function
// names of equal hashes, collide. A module whose records cannot be
// allocated is refused as invalid.
int RegisterHostModule(const char* name, const KestroModuleFunction* fns, int count);

// The newest module (the list head), or null; and the number registered.
HostModule* FirstHostModule();
uint32_t HostModuleCount();

// The module of exactly that name; null for a null name or none.
HostModule* FindHostModule(const char* name);
// The module with that name hash, or null.
HostModule* FindHostModuleByHash(uint32_t hash);
// The index of the module's function of exactly that name; -1 for a null
// argument or none.
int32_t FindHostFunctionIndex(const HostModule* module, const char* name);
// The record of the module's function with that name hash, or null.
const BuiltinDef* FindHostFunctionByHash(const HostModule* module, uint32_t hash);

// Called when a call of a record gave the zero word with no exception
// pending. A host function has no other way to fail, so for one of its
// records this raises RuntimeError (6) "host function 'MODULE.NAME'
// returned no value"; for other records it does nothing.
void CheckHostResult(const BuiltinDef* record);

// Frees every module and empties the registry.
void FreeHostModules();

// The key under which a member name looks a value up by hash: ValueKey,
// which gives a string's NameHash (computed and stored when pending).
inline uint64_t KeyOfValue(Value v) { return ValueKey(v); }

// Whether a VM exists: set by VM start-up, cleared by its shutdown. Until
// then KestroRegisterModule refuses with KESTRO_ENOVM.
extern bool g_vm_initialised;

}  // namespace kestro
