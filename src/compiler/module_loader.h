// Modules: the search for a module by name and version request (the module
// cache, a bundle's carried dependencies, the search path, remote
// addresses), loading a package file or image with its fingerprint check,
// and running a module's top level once in an environment of its own.
// VM thread only.
#pragma once

#include <cstdint>

#include "core/callable_values.h"
#include "core/value.h"
#include "frontend/analyser.h"

namespace kestro {

struct Chunk;
struct Environment;

inline constexpr int32_t MAX_MODULE_CANDIDATES = 8;
inline constexpr uint32_t MODULE_PATH_BYTES = 4096;

// The module value for the specification (path or URL), version request and
// optional fingerprint (a new reference), or nil after logging why.
Value ImportModule(const char* spec, const char* request, const char* fingerprint);

// The candidate paths of a specification, each below MODULE_PATH_BYTES:
// the import path itself (".ksc" added), the base name in each library-path
// directory, then in the user library directory. The count.
int32_t BuildModuleCandidates(const char* spec, char (*out)[MODULE_PATH_BYTES], int32_t room);

// Puts the record (taken over) into the cache as a module value; the value,
// with an extra reference when retain is set. remote tells a downloaded
// module from a local one of the same name and version.
Value CacheModule(const char* name, uint32_t version, ModuleRecord* record, bool retain);

// Records every package in the library directories as a deferred module,
// once per process.
void IndexLibraryModules(const char* library_path);
bool LibraryModulesIndexed();

// What a module exports, read without running it: fills *out with a malloc
// array (names owned by the caller); the count, 0 when no candidate loads.
int32_t ListModuleExports(const char* spec, ModuleExportEntry** out);

// A new record of the module in the file (".ksc" appended when missing),
// its top level run; null after logging why.
ModuleRecord* LoadModuleFile(const char* path, const char* fingerprint);
// The same for a package image in memory.
ModuleRecord* LoadModuleFromMemory(const char* name, const uint8_t* image, uint64_t size, const char* fingerprint);
// Runs a validated top-level chunk (freed in every case) as a module on
// the running fiber; its environment, or null when the top level could not
// run or raised.
Environment* RunModuleChunk(Chunk* chunk, const char* name);

// The fingerprint rule: nothing or an empty pin passes; otherwise the pin,
// less an optional "sha256:" prefix in any case, must equal the hex digest
// (case ignored). A mismatch is logged and, outside host mode, ends the
// process with status 7; in host mode it gives false.
bool CheckModuleFingerprint(const char* name, const char* pin, const char* actual_hex);

// A record with an owned copy of the name (everything else empty).
ModuleRecord* NewModuleRecord(const char* name, uint32_t version);
void FreeModuleRecord(ModuleRecord* record);

}  // namespace kestro
