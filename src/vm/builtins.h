// The catalogue of the 32 built-in modules (their records are in
// core/builtin_record.h): the module table whose position is the bytecode's
// module operand and the bit of every disabled-module mask, the lookups by
// name, index and name hash, display names (declared in
// core/layer_services.h), and the permission test that built-ins touching
// raw memory or the process share.
//
// The tables are immutable program data; the only state is the lazy
// per-module hash index of FindBuiltinByHash. VM thread only.
#pragma once

#include <cstdint>

#include "core/builtin_record.h"
#include "core/layer_services.h"

namespace kestro {

// ---- The catalogue ---------------------------------------------------------
// One built-in module: its name, `count` entries in bytecode-index order and
// a parallel array of entry names (an entry name may contain a dot, as in
// "ConsoleColor.Red").
struct BuiltinModule {
  const char* name;
  const BuiltinEntry* entries;
  const char* const* names;
  uint64_t count;
};

inline constexpr int32_t BUILTIN_MODULE_COUNT = 32;
// Object 0, VM 1, Array 2, Hash 3, Json 4, Math 5, Net 6, String 7,
// Stream 8, Timers 9, Console 10, Debug 11, File 12, Path 13, Directory 14,
// Time 15, Os 16, Buffer 17, Regex 18, Fiber 19, Scheduler 20,
// Collections 21, Memory 22, Event 23, Crypto 24, Convert 25, Class 26,
// Ffi 27, FileWatch 28, Type 29, Char 30, Random 31. A module whose
// functions are not built yet has no entries. A slot pointed at another
// record gets a fresh hash index.
extern const BuiltinModule* BuiltinModuleTable[BUILTIN_MODULE_COUNT];

// ---- Lookups ---------------------------------------------------------------
// The module index 0..31 of exactly that name (case-sensitive); -1 for none
// or a null name.
int32_t FindModuleIndex(const char* name);
// The entry index within the module of exactly that name; -1 for none, a
// null name or a module index outside 0..31.
int32_t FindBuiltinIndex(int32_t module, const char* name);
// The entry index whose name's NameHash is `hash`, through the module's
// hash index (built on first use and kept); -1 for none or a module index
// outside 0..31.
int32_t FindBuiltinByHash(int32_t module, uint64_t hash);

// ---- Calling convention and permissions ------------------------------------
// Arguments reach a BuiltinFn as a borrowed array; the VM's call paths
// (vm/call.h: CheckArguments) test the count and the first six argument
// kinds against the record before the implementation runs, and release the
// arguments after it.

// Permission bits of the running fiber's permission word (or the VM's when
// no fiber runs).
inline constexpr uint32_t PERM_UNSAFE = 0x1;
inline constexpr uint32_t PERM_FFI = 0x2;
inline constexpr uint32_t PERM_LOCAL_IMPORT = 0x4;     // modules from files
inline constexpr uint32_t PERM_REMOTE_IMPORT = 0x8;    // modules from http:// and https:// addresses
inline constexpr uint32_t PERM_INSECURE_IMPORT = 0x10; // plain http:// too
// The permission word itself (nothing raised).
uint32_t CurrentPermissionWord();
// True when the word holds any of `bits`; otherwise UnsafeOperation (14) is
// raised and false returned.
bool RequirePermission(uint32_t bits);

}  // namespace kestro
