// The module search, the module cache, loading packages as modules and
// running their top levels; remote modules are downloaded with the HTTP
// client.
#include "compiler/module_loader.h"

#include <dirent.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/bundle_deps.h"
#include "compiler/chunk.h"
#include "compiler/module_versions.h"
#include "compiler/opcodes.h"
#include "compiler/package_reader.h"
#include "core/alloc.h"
#include "core/class.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/namespace.h"
#include "core/property_map.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "lib/system/http_client.h"
#include "vm/builtins.h"
#include "vm/host_calls.h"
#include "vm/interpreter.h"
#include "vm/scheduler.h"
#include "vm/vm_hooks.h"
#include "vm/vm_instance.h"

namespace kestro {

namespace {

// Set on the first call of IndexLibraryModules and not reset in this code, so the library
// directories are scanned once at most.
bool g_library_indexed = false;

// The files whose top levels are running, innermost last: a module that
// imports itself, directly or through others, is refused instead of being
// loaded again and again.
constexpr int32_t kMaxLoading = 64;
// Holds borrowed pointers to the loaders' own path buffers or specs. Whoever pushes an entry must
// pop it before its string goes out of scope.
const char* g_loading[kMaxLoading];
int32_t g_loading_count = 0;

// Compares the text of the paths, not the pointers, because each nested load builds its path in
// its own buffer.
bool IsLoading(const char* path) {
  for (int32_t i = 0; i < g_loading_count; i++)
    if (std::strcmp(g_loading[i], path) == 0) return true;
  return false;
}

// Needs at least one character before the extension: "a.ksc" passes, while ".ksc" alone has only 4
// bytes and does not.
bool EndsWithKsc(const char* s) {
  const size_t n = std::strlen(s);
  return n >= 5 && std::strcmp(s + n - 4, ".ksc") == 0;
}

// The base name: the last path segment, less a ".ksc" extension (at most
// 255 bytes).
void BaseName(const char* spec, char* out, size_t size) {
  // With "net/json.ksc" the base starts after the slash as "json.ksc", 8 bytes long; dropping the
  // extension leaves 4, so out becomes "json". A spec that ends in a slash gives an empty name.
  const char* slash = std::strrchr(spec, '/');
  const char* base = slash ? slash + 1 : spec;
  size_t n = std::strlen(base);
  if (n >= 4 && std::strcmp(base + n - 4, ".ksc") == 0) n -= 4;
  // A longer name is cut so that the terminator still fits in out.
  if (n >= size) n = size - 1;
  std::memcpy(out, base, n);
  out[n] = '\0';
}

// The 64-bit FNV-1a hash: each byte is xored in before the multiplication. An empty string gives
// the starting value.
uint64_t Fnv1a64(const char* s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (; *s; s++) {
    // The cast keeps bytes from 0x80 up from being sign-extended, which would change the hash
    // where char is signed.
    h ^= static_cast<unsigned char>(*s);
    h *= 0x100000001b3ull;
  }
  return h;
}

uint64_t CacheKey(const char* name, uint32_t version, bool remote) {
  // The version is multiplied before it is mixed in, so versions of one name get different keys
  // and can be cached side by side. Version 0 leaves the plain hash of the name.
  const uint64_t key = Fnv1a64(name) ^ (static_cast<uint64_t>(version) * 0x9E3779B1ull);
  // A downloaded module never replaces a local one of the same name and
  // version, nor the other way round.
  return remote ? key ^ 0x5245'4D4F'5445'0001ull : key;
}

// Returns the address of the VM's map pointer rather than the map, so CacheModule can create the
// map on first use. Null means that there is no current VM; a null map behind the pointer means
// that nothing is cached yet.
PropertyMap** Cache() {
  VmInstance* vm = g_current_vm;
  return vm ? &vm->module_cache : nullptr;
}

// The record behind a module value, still owned by that value, or null for a value of another
// kind.
ModuleRecord* RecordOf(Value module) {
  return IsModule(module) ? reinterpret_cast<ModuleRecord*>(AsObject(module)->payload) : nullptr;
}

// Joins the three parts into the next free slot. False means only that the list is full; a path
// that is too long is logged and not counted, and the result is still true.
bool AddCandidate(char (*out)[MODULE_PATH_BYTES], int32_t* count, int32_t room, const char* a, const char* b,
                  const char* c) {
  if (*count >= room) return false;
  const int n = std::snprintf(out[*count], MODULE_PATH_BYTES, "%s%s%s", a, b, c);
  // snprintf returns the length it wanted to write, so a result of MODULE_PATH_BYTES or more means
  // that the text was cut.
  if (n < 0 || static_cast<uint32_t>(n) >= MODULE_PATH_BYTES) {
    LogError("Module path too long, skipping candidate\n");
    return true;
  }
  (*count)++;
  return true;
}

// The header of a file read with plain reads; false when it cannot be
// opened, is too short or does not parse.
bool ReadFileHeader(const char* path, BytecodeHeader* header) {
  // The "e" in the mode asks for close-on-exec, so a child process does not inherit the
  // descriptor.
  FILE* f = std::fopen(path, "rbe");
  if (!f) return false;
  uint8_t bytes[BYTECODE_HEADER_SIZE];
  // A short read fails here, so the parser gets a complete header's worth of bytes or is not
  // called.
  const bool read = std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
  std::fclose(f);
  return read && ReadBytecodeHeader(bytes, sizeof bytes, header);
}

// A whole file read with plain reads into a malloc buffer; errors on the
// standard error stream.
uint8_t* ReadModuleImage(const char* path, uint64_t* size) {
  FILE* f = std::fopen(path, "rbe");
  if (!f) {
    std::fprintf(stderr, "Failed to open module file: %s\n", path);
    return nullptr;
  }
  if (fseeko(f, 0, SEEK_END) != 0) {
    std::fclose(f);
    std::fprintf(stderr, "Failed to seek module file: %s\n", path);
    return nullptr;
  }
  const off_t n = ftello(f);
  // This also catches an ftello failure, since -1 is below the header size. The second seek goes
  // back to the start for the read.
  if (n < static_cast<off_t>(BYTECODE_HEADER_SIZE) || fseeko(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    std::fprintf(stderr, "Module file too small or unreadable: %s\n", path);
    return nullptr;
  }
  uint8_t* image = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
  // A failed allocation skips the read and ends in the same error branch, where freeing a null
  // pointer does nothing.
  const bool read = image && std::fread(image, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
  std::fclose(f);
  if (!read) {
    std::free(image);
    std::fprintf(stderr, "Failed to read module file: %s\n", path);
    return nullptr;
  }
  *size = static_cast<uint64_t>(n);
  return image;
}

// The 32 digest bytes become 64 hex digits, and the terminator fills the 65th byte of out.
void DigestHex(const uint8_t* image, uint64_t size, char out[65]) {
  uint8_t digest[32];
  Sha256(image, size, digest);
  std::memcpy(out, Sha256Hex(digest), 64);
  out[64] = '\0';
}

// A found match: loaded (a deferred one is loaded now), its fingerprint
// checked. Null with *failed set when that fails.
Value UseCachedModule(Value module, const char* fingerprint, bool* failed) {
  // The caller has already checked that the value holds a record, so the result is used without a
  // null test.
  ModuleRecord* m = RecordOf(module);
  if (!m->loaded) {
    ModuleRecord* loaded = nullptr;
    bool ok = false;
    // A record with a path was indexed from a library directory and is loaded from that file. If
    // the file is already running its top level, LoadModuleFile refuses it, which stops a deferred
    // module from importing itself.
    if (m->path) {
      loaded = LoadModuleFile(m->path, fingerprint);
      if (loaded) {
        // The results move into the cached record, so module values already handed out see the
        // loaded state. The record keeps its own name and version.
        m->environment = loaded->environment;
        m->exports = loaded->exports;
        std::memcpy(m->fingerprint, loaded->fingerprint, sizeof m->fingerprint);
        m->loaded = 1;
        // Ownership has moved to m. Without clearing these pointers, FreeModuleRecord would empty
        // the exports and release the environment that m now uses.
        loaded->environment = nullptr;
        loaded->exports = nullptr;
        FreeModuleRecord(loaded);
        ok = true;
      }
    } else {
      // A carried dependency: the pin is checked against its own bytes.
      ok = LoadBundledDep(m, fingerprint);
    }
    if (!ok) {
      LogError("Failed to load module '%s'\n", m->name);
      *failed = true;
      return 0;
    }
  } else if (!CheckModuleFingerprint(m->name, fingerprint, m->fingerprint)) {
    *failed = true;
    return 0;
  }
  char version[32];
  LogInfo("Module cache hit '%s' v%s\n", m->name, FormatVersion(m->version, version, sizeof version));
  // The caller gets its own reference; the cache keeps the one it has.
  RetainValue(module);
  return module;
}

// Returns 0 both when nothing matches and when a match cannot be used; *failed tells them apart,
// so ImportModule stops on a bad match instead of searching the disk.
Value FindCachedModule(const char* name, const VersionRequest& request, const char* fingerprint, bool remote,
                       bool* failed) {
  *failed = false;
  PropertyMap** cache = Cache();
  if (!cache || !*cache) return 0;
  uint32_t position = 0;
  // Walks the whole map, because a request can accept several versions and so cannot be turned
  // into a single key. The first match in map order is taken, which need not be the highest
  // version.
  while (MapEntry* e = MapNextEntry(*cache, &position)) {
    ModuleRecord* m = RecordOf(e->value);
    if (!m || !m->name || std::strcmp(m->name, name) != 0 || (m->remote != 0) != remote) continue;
    if (!VersionSatisfies(request, m->version)) continue;
    // The walk ends here whatever the outcome. Loading a deferred module can run code that adds to
    // this map, so the position must not be used afterwards.
    return UseCachedModule(e->value, fingerprint, failed);
  }
  return 0;
}

// Binds the parents of the chunk's classes and points their methods at the
// module's globals.
void BindModuleClasses(Chunk* chunk, Environment* env) {
  // The first pass resolves parents by name hash in the module's environment. It runs after the
  // top level, when the names defined there can be found. A parent that is not found or is not a
  // class stays unbound.
  for (uint32_t i = 0; i < chunk->const_count; i++) {
    const Value c = chunk->constants[i];
    if (!IsClass(c)) continue;
    ClassObject* cls = ClassOf(c);
    if (!cls->parent && cls->parent_hash) {
      const Value parent = LookupVariable(env, cls->parent_hash);
      if (IsClass(parent)) {
        // The class keeps the parent in its own field, so it needs a reference of its own.
        RetainValue(parent);
        cls->parent = parent;
        MarkOverriddenMethods(c);
      }
    }
  }
  for (uint32_t i = 0; i < chunk->const_count; i++) {
    const Value c = chunk->constants[i];
    if (!IsClass(c)) continue;
    ClassObject* cls = ClassOf(c);
    for (uint16_t k = 0; k < cls->member_count; k++) {
      const Value v = cls->members[k].value;
      // Closures are left out and keep the globals they already have.
      if (IsFunction(v) && !(FunctionOf(v)->flags & FN_CLOSURE)) FunctionOf(v)->globals = env;
    }
  }
}

// A remote module: downloaded, its version checked against the request,
// loaded from memory and cached as remote. The address is on the loading
// list while its top level runs, so a module that imports itself by
// address is refused instead of being downloaded again and again.
Value ImportRemoteModule(const char* spec, const char* name, const VersionRequest& request,
                         const char* fingerprint) {
  LogInfo("HTTP import: %s\n", spec);
  // The module is cached only after its top level ends, so a self-import misses the cache and has
  // to be caught here. A full list is refused with the same message.
  if (IsLoading(spec) || g_loading_count >= kMaxLoading) {
    LogError("Circular import of module '%s'\n", spec);
    return NilValue();
  }
  char error[256] = "";
  size_t size = 0;
  uint8_t* body = HttpGet(spec, &size, error, sizeof error);
  // A body too short for a header is turned into the failed-download case, so both share one error
  // path.
  if (body && size < BYTECODE_HEADER_SIZE) {
    std::snprintf(error, sizeof error, "response too small to be a module (%zu bytes)", size);
    std::free(body);
    body = nullptr;
  }
  if (!body) {
    LogError("Failed to download module '%s': %s\n", spec, error);
    return NilValue();
  }
  BytecodeHeader header;
  // A wrong version is turned away before any of the module's code runs. A header that does not
  // parse passes this test and is left for LoadModuleFromMemory to report.
  if (ReadBytecodeHeader(body, size, &header) && !VersionSatisfies(request, header.module_version)) {
    // Two buffers are needed because both versions are formatted within one log call.
    char have[32];
    char need[32];
    LogError("HTTP module '%s': version %s does not satisfy '%s'\n", name,
             FormatVersion(header.module_version, have, sizeof have),
             FormatVersion(request.version, need, sizeof need));
    std::free(body);
    return NilValue();
  }
  g_loading[g_loading_count++] = spec;
  ModuleRecord* record = LoadModuleFromMemory(name, body, size, fingerprint);
  g_loading_count--;
  std::free(body);
  if (!record) return NilValue();
  // Must be set before CacheModule, which reads it to choose the key; later lookups compare it
  // too.
  record->remote = 1;
  // Copied out first because CacheModule takes over the record and may free it.
  const uint32_t version = record->version;
  const Value module = CacheModule(name, version, record, true);
  if (!module) return NilValue();
  char text[32];
  LogInfo("Loaded HTTP module '%s' v%s (%zu bytes)\n", name, FormatVersion(version, text, sizeof text), size);
  return module;
}

}  // namespace

// ---- Records -------------------------------------------------------------------

ModuleRecord* NewModuleRecord(const char* name, uint32_t version) {
  // Zeroed memory makes the record a deferred, local one: not loaded, with no path, environment or
  // exports.
  ModuleRecord* m = static_cast<ModuleRecord*>(std::calloc(1, sizeof(ModuleRecord)));
  if (!m) return nullptr;
  m->name = DupString(name ? name : "");
  m->version = version;
  if (!m->name) {
    std::free(m);
    return nullptr;
  }
  return m;
}

// Accepts null and half-filled records. The exports map belongs to the environment, so it is
// emptied first, while the environment still keeps it alive.
void FreeModuleRecord(ModuleRecord* record) {
  if (!record) return;
  if (record->environment) {
    MapClear(record->exports, MAP_CLEAR_RELEASE);
    ReleaseEnvironment(record->environment);
  }
  std::free(record->name);
  std::free(record->path);
  std::free(record);
}

// No pin, or an empty one, accepts any content. The "sha256:" prefix is optional, and letter case
// is ignored in both prefix and digits.
bool CheckModuleFingerprint(const char* name, const char* pin, const char* actual_hex) {
  if (!pin || !*pin) return true;
  if (strncasecmp(pin, "sha256:", 7) == 0) pin += 7;
  if (strcasecmp(pin, actual_hex) == 0) return true;
  LogError("Library hash mismatch for '%s'\n  expected: %s\n  actual:   %s\n", name, pin, actual_hex);
  // Outside host mode a mismatch ends the process at once with status 7, without running exit
  // handlers. Only in host mode do callers see false.
  if (!HostMode) std::_Exit(7);
  return false;
}

// ---- The cache -------------------------------------------------------------------

Value CacheModule(const char* name, uint32_t version, ModuleRecord* record, bool retain) {
  // The record belongs to this function from here on: it is freed when there is no VM or no map,
  // and otherwise handed to the module value. Callers must not touch it after the call.
  PropertyMap** cache = Cache();
  if (!cache) {
    FreeModuleRecord(record);
    return 0;
  }
  if (!*cache) *cache = MapNew();
  if (!*cache) {
    FreeModuleRecord(record);
    return 0;
  }
  const Value module = MakeModule(record);
  if (!IsModule(module)) return 0;
  MapSet(*cache, 0, CacheKey(name, version, record->remote != 0), module, 1);
  // An import passes true and gets a reference for its caller, matching a cache hit. Indexing
  // passes false, as it drops the returned value.
  if (retain) RetainValue(module);
  return module;
}

// ---- Candidates and indexing ---------------------------------------------------

int32_t BuildModuleCandidates(const char* spec, char (*out)[MODULE_PATH_BYTES], int32_t room) {
  int32_t count = 0;
  char base[256];
  BaseName(spec, base, sizeof base);
  AddCandidate(out, &count, room, spec, EndsWithKsc(spec) ? "" : ".ksc", "");
  VmInstance* vm = g_current_vm;
  if (vm && vm->library_path) {
    for (const char* p = vm->library_path; *p && count < room;) {
      const char* end = std::strchr(p, ';');
      const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
      // Empty segments, as in "/a;;/b", are skipped; otherwise they would name the root directory.
      if (n > 0) {
        if (n >= MODULE_PATH_BYTES) {
          LogError("Module path too long, skipping candidate\n");
        } else {
          char dir[MODULE_PATH_BYTES];
          std::memcpy(dir, p, n);
          dir[n] = '\0';
          AddCandidate(out, &count, room, dir, "/", base);
          if (count > 0 && std::strlen(out[count - 1]) + 4 < MODULE_PATH_BYTES) {
            std::strcat(out[count - 1], ".ksc");
          }
        }
      }
      if (!end) break;
      p = end + 1;
    }
  }
  char libs[MODULE_PATH_BYTES];
  const char* env = std::getenv("KESTRO_LIBS");
  bool have_libs = false;
  // KESTRO_LIBS replaces the directory under HOME instead of adding to it. If it is unset, empty
  // or too long for the buffer, HOME is tried.
  if (env && *env && std::strlen(env) < sizeof libs) {
    std::snprintf(libs, sizeof libs, "%s", env);
    have_libs = true;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    const int n = std::snprintf(libs, sizeof libs, "%s/.kestro/%s", home, "libs");
    have_libs = n > 0 && static_cast<size_t>(n) < sizeof libs;
  }
  if (have_libs) {
    // The base is at most 255 bytes, so with ".ksc" and the terminator it needs 260 and fits.
    char name[300];
    std::snprintf(name, sizeof name, "%s.ksc", base);
    AddCandidate(out, &count, room, libs, "/", name);
  }
  return count;
}

bool LibraryModulesIndexed() { return g_library_indexed; }

void IndexLibraryModules(const char* library_path) {
  if (g_library_indexed) return;
  // Set before the null check, so a call without a library path also counts as the one indexing
  // run.
  g_library_indexed = true;
  if (!library_path) return;
  for (const char* p = library_path; *p;) {
    const char* end = std::strchr(p, ';');
    const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n >= MODULE_PATH_BYTES) {
      LogError("Library path segment too long\n");
    } else if (n > 0) {
      char dir[MODULE_PATH_BYTES];
      std::memcpy(dir, p, n);
      dir[n] = '\0';
      DIR* d = opendir(dir);
      // A directory that cannot be opened is logged and passed over, and the remaining segments
      // are still scanned.
      if (!d) {
        LogError("Failed to open library path: %s (%s)\n", dir, std::strerror(errno));
      } else {
        while (struct dirent* e = readdir(d)) {
          const size_t len = std::strlen(e->d_name);
          // Skips hidden entries, including "." and "..", and accepts 5 to 67 bytes, which leaves
          // a base name of 1 to 63 bytes.
          if (e->d_name[0] == '.' || len < 5 || len > 67 || !EndsWithKsc(e->d_name)) continue;
          char path[MODULE_PATH_BYTES * 2];
          std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
          BytecodeHeader header;
          // Only the header is read here, and no module code runs. A file without a readable
          // header is passed over silently.
          if (!ReadFileHeader(path, &header)) continue;
          char base[256];
          BaseName(e->d_name, base, sizeof base);
          VersionRequest exact{1, header.module_version, 0, 4};
          bool present = false;
          if (PropertyMap** cache = Cache(); cache && *cache) {
            uint32_t position = 0;
            while (MapEntry* entry = MapNextEntry(*cache, &position)) {
              ModuleRecord* m = RecordOf(entry->value);
              if (m && !m->remote && std::strcmp(m->name, base) == 0 && VersionSatisfies(exact, m->version))
                present = true;
            }
          }
          // An entry already in the cache stays, so a directory earlier in the library path wins
          // over a later one with the same module and version.
          if (present) continue;
          ModuleRecord* record = NewModuleRecord(base, header.module_version);
          if (!record) continue;
          // The path is what lets UseCachedModule load the file on the first import. It is set
          // before CacheModule takes the record.
          record->path = DupString(path);
          char version[32];
          CacheModule(base, header.module_version, record, false);
          LogDetail("Indexed library module '%s' v%s (deferred)\n", base,
                    FormatVersion(header.module_version, version, sizeof version));
        }
        closedir(d);
      }
    }
    if (!end) break;
    p = end + 1;
  }
}

// ---- Importing ------------------------------------------------------------------

Value ImportModule(const char* spec, const char* request_text, const char* fingerprint) {
  if (!spec) return NilValue();
  VersionRequest request;
  if (!ParseVersionRequest(request_text, &request)) {
    LogError("Invalid version request '%s' for '%s'\n", request_text ? request_text : "", spec);
    return NilValue();
  }
  const bool https = std::strncmp(spec, "https://", 8) == 0;
  const bool http = std::strncmp(spec, "http://", 7) == 0;
  // Permissions are checked before the cache, so a module that is already loaded is still refused
  // to code without the right to import it. Plain http needs both the remote and the insecure
  // permission.
  const uint32_t permissions = CurrentPermissionWord();
  if (https || http) {
    if (!(permissions & PERM_REMOTE_IMPORT)) {
      LogError("Remote module import '%s' is not permitted\n", spec);
      return NilValue();
    }
    if (http && !(permissions & PERM_INSECURE_IMPORT)) {
      LogError("Refusing insecure http:// module import '%s' (use https:// or --unsafe)\n", spec);
      return NilValue();
    }
  } else if (!(permissions & PERM_LOCAL_IMPORT)) {
    LogError("Module import '%s' is not permitted\n", spec);
    return NilValue();
  }
  char name[256];
  BaseName(spec, name, sizeof name);
  bool failed = false;
  // The remote flag is part of the lookup, so an address does not match a local module of the same
  // name.
  if (Value cached = FindCachedModule(name, request, fingerprint, https || http, &failed)) return cached;
  if (failed) return NilValue();

  if (https || http) return ImportRemoteModule(spec, name, request, fingerprint);

  char candidates[MAX_MODULE_CANDIDATES][MODULE_PATH_BYTES];
  const int32_t count = BuildModuleCandidates(spec, candidates, MAX_MODULE_CANDIDATES);
  for (int32_t i = 0; i < count; i++) {
    BytecodeHeader header;
    // A missing or unreadable candidate is normal while searching and is skipped without a
    // message.
    if (!ReadFileHeader(candidates[i], &header)) continue;
    char have[32];
    char need[32];
    if (!VersionSatisfies(request, header.module_version)) {
      LogInfo("Version mismatch '%s': have %s need %s\n", name, FormatVersion(header.module_version, have, sizeof have),
              FormatVersion(request.version, need, sizeof need));
      continue;
    }
    // The names differ only in letter case, as when "Json" opens a file whose header says "json".
    // The recorded spelling is taken over and the cache searched again, so both spellings share
    // one module.
    if (header.module_name[0] && strcasecmp(header.module_name, name) == 0 &&
        std::strcmp(header.module_name, name) != 0) {
      LogInfo("Module '%s' resolves to '%s' - using the recorded name\n", name, header.module_name);
      std::snprintf(name, sizeof name, "%s", header.module_name);
      if (Value cached = FindCachedModule(name, request, fingerprint, false, &failed)) return cached;
      if (failed) return NilValue();
    }
    ModuleRecord* record = LoadModuleFile(candidates[i], fingerprint);
    // A candidate that fails to load does not end the search; the next one is tried.
    if (!record) continue;
    // LoadModuleFile names the record after the full file path, but cache lookups compare base
    // names, so the name is replaced before caching.
    std::free(record->name);
    record->name = DupString(name);
    record->version = header.module_version;
    Value module = CacheModule(name, header.module_version, record, true);
    if (!module) return NilValue();
    LogInfo("Loaded module '%s' v%s from disk\n", name, FormatVersion(header.module_version, have, sizeof have));
    return module;
  }
  LogError("Cannot find module '%s' satisfying '%s'\n", name, request_text);
  return NilValue();
}

// ---- Loading ----------------------------------------------------------------------

ModuleRecord* LoadModuleFile(const char* path, const char* fingerprint) {
  char full[MODULE_PATH_BYTES];
  // A null path gives -1 and takes the error branch below, together with paths that do not fit.
  const int n = path ? std::snprintf(full, sizeof full, "%s%s", path, EndsWithKsc(path) ? "" : ".ksc") : -1;
  if (n < 0 || static_cast<uint32_t>(n) >= sizeof full) {
    LogError("Module path too long: %s\n", path ? path : "(null)");
    return nullptr;
  }
  if (IsLoading(full) || g_loading_count >= kMaxLoading) {
    LogError("Circular import of module '%s'\n", full);
    return nullptr;
  }
  LogDetail("Loading module: %s\n", full);
  uint64_t size = 0;
  uint8_t* image = ReadModuleImage(full, &size);
  if (!image) return nullptr;
  // The list points at this function's local buffer, so the entry must be popped before returning.
  // It covers the whole run of the top level, including the imports made there.
  g_loading[g_loading_count++] = full;
  ModuleRecord* record = LoadModuleFromMemory(full, image, size, fingerprint);
  g_loading_count--;
  // The image can go as soon as loading ends; the record carries its own digest and environment.
  std::free(image);
  return record;
}

// Parses, checks the pin, then runs. The caller keeps the image and owns the returned record,
// which is not yet in the cache.
ModuleRecord* LoadModuleFromMemory(const char* name, const uint8_t* image, uint64_t size, const char* fingerprint) {
  BytecodeHeader header;
  Chunk* chunk = LoadBytecodeBuffer(image, size, &header);
  if (!chunk) {
    std::fprintf(stderr, "Failed to load module '%s' from memory\n", name);
    return nullptr;
  }
  char digest[65];
  DigestHex(image, size, digest);
  // The pin is checked before RunModuleChunk, so a module with the wrong content does not get to
  // run its top level.
  if (!CheckModuleFingerprint(name, fingerprint, digest)) {
    FreeChunk(chunk);
    return nullptr;
  }
  Environment* env = RunModuleChunk(chunk, name);
  // RunModuleChunk has already disposed of the chunk, so freeing it here would free it twice.
  if (!env) {
    LogError("Module '%s' failed to execute\n", name);
    return nullptr;
  }
  ModuleRecord* record = NewModuleRecord(name, header.module_version);
  if (!record) {
    ReleaseEnvironment(env);
    return nullptr;
  }
  record->environment = env;
  // A borrowed pointer to the environment's own map, valid as long as the record holds the
  // environment.
  record->exports = env->exports;
  std::memcpy(record->fingerprint, digest, sizeof digest);
  record->loaded = 1;
  return record;
}

// Runs the chunk on the importing fiber, above the importer's frames. It takes over the chunk on
// every path, and on success the caller owns the returned environment.
Environment* RunModuleChunk(Chunk* chunk, const char* name) {
  Fiber* f = g_current_fiber;
  if (!f || !chunk) {
    if (!f) LogError("Module '%s' can only be loaded by running code\n", name);
    FreeChunk(chunk);
    return nullptr;
  }
  if (f->frame_count >= static_cast<int32_t>(f->limits.frame_limit) || !ReserveFrame(f)) {
    // The error left by a failed reservation is dropped, because the import reports failure
    // through its result and not as an exception.
    ClearPendingError();
    LogError("Exceeded maximum call frames (%d) loading module '%s'\n", static_cast<int>(f->frame_count), name);
    FreeChunk(chunk);
    return nullptr;
  }
  std::free(chunk->owned_name);
  chunk->owned_name = DupString(name);
  chunk->name = chunk->owned_name;
  Environment* const saved_namespace = g_current_namespace;
  Environment* env = NewChildEnvironment(GlobalEnvironment);
  if (!env) {
    FreeChunk(chunk);
    return nullptr;
  }
  // These three marks record the fiber as the importer left it; the loop and the unwinding below
  // both measure against them.
  const int32_t floor = f->frame_count;
  const uint32_t depth = g_value_stack.count;
  const int32_t handler = f->top_handler;
  PlaceTopLevelFrame(FrameAt(f, f->frame_count++), chunk, env);
  g_current_namespace = env;
  // The top level runs to its end over as many slices as it needs; a yield
  // there only gives up the slice.
  bool suspended = false;
  // Frames at or below the floor belong to the importer, so the loop must stop there. A pending
  // exception also ends it, even with module frames left.
  while (f->frame_count > floor && !(f->flags & EXCEPTION_PENDING)) {
    if (f->state == FIBER_YIELDED) f->state = FIBER_RUNNING;
    if (f->state != FIBER_RUNNING) {
      suspended = true;
      break;
    }
    f->flags &= static_cast<uint8_t>(~LEAVE);
    // A slice may have stopped inside a function from another namespace, so the namespace is taken
    // from the innermost frame each time.
    g_current_namespace = FrameAt(f, f->frame_count - 1)->namespace_env;
    RunInterpreter(true);
  }
  f->flags &= static_cast<uint8_t>(~LEAVE);
  bool ok = !(f->flags & EXCEPTION_PENDING) && !suspended;
  // An exception that escapes the top level is printed and cleared here. It does not reach the
  // importer's handlers, which see only a failed import.
  if (f->flags & EXCEPTION_PENDING) {
    Value pending = f->pending_exception;
    f->pending_exception = 0;
    f->flags &= static_cast<uint8_t>(~EXCEPTION_PENDING);
    PrintException(pending);
    ReleaseValue(pending);
  } else if (suspended) {
    LogError("Module '%s' cannot wait while it is being imported\n", name);
    // The importer goes on running on this same fiber, so it cannot be left in the waiting state.
    f->state = FIBER_RUNNING;
  }
  // Every frame the top level pushed goes, and what it left on the stack.
  if (f->frame_count > floor || g_value_stack.count > depth) UnwindFiberTo(floor, depth, handler);
  if (ok) {
    // Done only after a full run, and while the chunk still exists, since its constants are what
    // gets walked.
    BindModuleClasses(chunk, env);
    JitLoadChunk(chunk);
    // A module that exports nothing gets an empty map here instead of a null pointer.
    if (!env->exports) env->exports = MapNew();
  }
  FreeChunk(chunk);
  // Restored after success and failure alike, so the importer continues in its own namespace.
  g_current_namespace = saved_namespace;
  if (!ok) {
    ReleaseEnvironment(env);
    return nullptr;
  }
  return env;
}

// ---- Exports without running ---------------------------------------------------------

int32_t ListModuleExports(const char* spec, ModuleExportEntry** out) {
  if (out) *out = nullptr;
  if (!spec || !out) return 0;
  const uint32_t permissions = CurrentPermissionWord();
  const bool remote = std::strncmp(spec, "https://", 8) == 0 || std::strncmp(spec, "http://", 7) == 0;
  // The probe follows the rules of an import: remote modules are never
  // fetched for it, local ones need the permission an import needs.
  if (remote || !(permissions & PERM_LOCAL_IMPORT)) return 0;
  char candidates[MAX_MODULE_CANDIDATES][MODULE_PATH_BYTES];
  const int32_t count = BuildModuleCandidates(spec, candidates, MAX_MODULE_CANDIDATES);
  for (int32_t i = 0; i < count; i++) {
    BytecodeHeader header;
    if (!ReadFileHeader(candidates[i], &header)) continue;
    uint64_t size = 0;
    uint8_t* image = ReadModuleImage(candidates[i], &size);
    if (!image) continue;
    Chunk* chunk = LoadBytecodeBuffer(image, size, &header);
    std::free(image);
    if (!chunk) continue;
    int32_t found = 0;
    int32_t capacity = 0;
    ModuleExportEntry* list = nullptr;
    for (uint32_t pc = 0; pc < chunk->code_length;) {
      const uint8_t op = chunk->code[pc];
      // Instructions vary in length, so the walk must step by whole instructions; otherwise
      // operand bytes could be taken for an OP_EXPORT.
      const uint32_t length = InstructionLength(chunk->code, chunk->code_length, pc);
      if (length == 0) break;
      // The last field read is the 4 bytes at offset 5, so the instruction needs 5 + 4 = 9 bytes
      // within the code.
      if (op == OP_EXPORT && pc + 9 <= chunk->code_length) {
        const uint16_t name_index = ReadU16At(chunk->code + pc + 1);
        const uint32_t attributes = ReadU32At(chunk->code + pc + 5);
        if (name_index < chunk->const_count && IsString(chunk->constants[name_index])) {
          if (found == capacity) {
            // Capacity grows 8, 16, 32 and so on, so the ninth export causes the second
            // allocation.
            capacity = capacity ? capacity * 2 : 8;
            ModuleExportEntry* grown = static_cast<ModuleExportEntry*>(
                std::realloc(list, sizeof(ModuleExportEntry) * static_cast<size_t>(capacity)));
            // On failure the old array is still valid, so the exports found so far are returned.
            if (!grown) break;
            list = grown;
          }
          list[found].name = DupString(StringText(AsObject(chunk->constants[name_index])));
          list[found].attributes = attributes;
          found++;
        }
      }
      pc += length;
    }
    FreeChunk(chunk);
    *out = list;
    return found;
  }
  return 0;
}

}  // namespace kestro
