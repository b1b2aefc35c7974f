// The Ffi module's entries, the loaded-library table, the symbol cache, the
// last-error text, plug-in path resolution and pins, signature parsing,
// background calls and the teardown at VM shutdown.
//
// A pinned library is loaded from a sealed in-memory copy of the very bytes
// that were hashed, so that the file cannot change between the check and
// the load.
#include "lib/system/ffi_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/object.h"
#include "core/options.h"
#include "core/property_map.h"
#include "core/string.h"
#include "lib/data/string_text.h"
#include "lib/system/ffi_calls.h"
#include "lib/system/ffi_values.h"
#include "vm/async_jobs.h"
#include "vm/vm_hooks.h"

namespace kestro {

// FfiLoad calls it with the resolved path after the pin has matched and before the library table
// is consulted; a load without a pin check does not call it.
void (*g_ffi_after_pin_hash)(const char* path) = nullptr;

namespace {

constexpr uint32_t FFI_MAX_ASYNC_ARGS = 16;
constexpr uint64_t FFI_PATH_BYTES = 4096;
// Well below FFI_PATH_BYTES, so a directory of at most 2047 characters leaves room in a 4096-byte
// candidate for a separator and a file name.
constexpr uint64_t FFI_DIR_LIMIT = 2048;

// Each entry stands for one successful dlopen and is balanced by one dlclose, in ForgetLibrary or
// UnloadNativePlugins, even when two paths gave the same handle.
PropertyMap* g_libraries = nullptr;  // NameHash(resolved path) -> handle
// Filled by FfiCall. An address is stored after it was found, so a zero from MapGet means that the
// symbol has still to be resolved.
PropertyMap* g_symbols = nullptr;    // (handle, symbol) -> address
// An empty text means no failure. FfiLastError reads it without clearing it, so asking twice gives
// the same text until Load, GetFunction or Call empties it.
char g_last_error[256] = "";

void ClearLastError() { g_last_error[0] = '\0'; }
// The last-error text, cut to its buffer.
__attribute__((format(printf, 1, 2))) void SetLastError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_last_error, sizeof g_last_error, format, args);
  va_end(args);
}

// A copy of text into a path buffer, with an optional prefix; false when
// it does not fit.
bool CopyPath(char* out, const char* prefix, const char* text) {
  const size_t p = std::strlen(prefix);
  const size_t n = std::strlen(text);
  // The closing NUL needs a byte too: 4095 characters in total fit, 4096 do not. On false nothing
  // has been written to out.
  if (p + n >= FFI_PATH_BYTES) return false;
  std::memcpy(out, prefix, p);
  std::memcpy(out + p, text, n + 1);
  return true;
}

Value HandleWord(void* handle) { return reinterpret_cast<Value>(handle); }

// A linear search by handle, as the table is keyed by path. Pointer values can also come out of
// plug-in records with any address in them, and dlsym must get a handle that dlopen returned and
// that is still open.
bool IsLoadedLibrary(void* handle) {
  if (!handle || !g_libraries) return false;
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(g_libraries, &position))
    if (e->value == HandleWord(handle)) return true;
  return false;
}

// The loader handle of a library argument after the permission and library
// checks (errors 14 and 6); null when either fails.
void* LibraryArgument(Value v) {
  // A library value is a plain pointer value with the dlopen handle in aux. Another type gives
  // null here, which IsLoadedLibrary turns down, so both mistakes raise the same error. The
  // callers check the permission themselves beforehand.
  void* handle = IsPointer(v) ? reinterpret_cast<void*>(AsObject(v)->aux) : nullptr;
  if (!IsLoadedLibrary(handle)) {
    RaiseError(ERR_RUNTIME);
    return nullptr;
  }
  return handle;
}

// The text of a string argument before its first NUL, or null.
const char* TextOf(Value v) {
  if (!IsString(v)) return nullptr;
  return StringText(AsObject(v));
}

// ---- Path resolution -------------------------------------------------------

bool Readable(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The plug-in directory, or null.
const char* PluginDirectory(char* buffer, uint64_t size) {
  const char* env = std::getenv("KESTRO_FFI");
  // A non-empty variable decides alone: when it is too long the result is null and HOME is not
  // tried. An empty one counts as unset.
  if (env && *env) {
    if (std::strlen(env) >= FFI_DIR_LIMIT) return nullptr;
    std::snprintf(buffer, size, "%s", env);
    return buffer;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return nullptr;
  const int n = std::snprintf(buffer, size, "%s/.kestro/ffi", home);
  if (n < 0 || static_cast<uint64_t>(n) >= FFI_DIR_LIMIT) return nullptr;
  return buffer;
}

// Tries one candidate; a path without a '/' is given to the loader as
// "./name" so that it opens the file found rather than searching.
bool TryCandidate(char* out, const char* format, const char* a, const char* b) {
  char candidate[FFI_PATH_BYTES];
  // The formats take two strings, and a caller with nothing to add passes an empty one. A result
  // that does not fit is turned down, as a cut name could be that of another file.
  const int n = std::snprintf(candidate, sizeof candidate, format, a, b);
  if (n < 0 || static_cast<uint64_t>(n) >= sizeof candidate || !Readable(candidate)) return false;
  return CopyPath(out, std::strchr(candidate, '/') ? "" : "./", candidate);
}

// Bare names are looked up in the plug-in directory first, then in the
// working directory; a path with a directory part is used itself, else its
// file name in the plug-in directory; when nothing is found the loader
// gets the text unchanged and applies its own search.
void ResolvePluginPath(const char* path, char* out) {
  char dir_buffer[FFI_PATH_BYTES];
  const char* dir = PluginDirectory(dir_buffer, sizeof dir_buffer);
  const bool bare = !std::strchr(path, '/') && !std::strchr(path, '\\');
  if (bare) {
    // With the directory /p, the name foo is tried as /p/foo, /p/foo.so, ./foo and ./foo.so, and
    // the first that opens is taken.
    if (dir && (TryCandidate(out, "%s/%s", dir, path) || TryCandidate(out, "%s/%s.so", dir, path))) return;
    if (TryCandidate(out, "%s%s", path, "") || TryCandidate(out, "%s%s.so", path, "")) return;
  } else {
    if (TryCandidate(out, "%s%s", path, "")) return;
    if (dir) {
      // The part after the last '/' is taken first, then what follows a backslash in it: a/b\c.so
      // gives c.so, which is tried under dir.
      const char* name = std::strrchr(path, '/');
      name = name ? name + 1 : path;
      if (const char* back = std::strrchr(name, '\\')) name = back + 1;
      if (TryCandidate(out, "%s/%s", dir, name)) return;
    }
  }
  if (!CopyPath(out, "", path)) out[0] = '\0';
}

// ---- Pins ------------------------------------------------------------------

struct FileIdentity {
  // Filled by fstat on the descriptor being hashed, so it describes the file the bytes came from,
  // whatever the path names by then.
  dev_t device;
  ino_t inode;
  mode_t mode;
  nlink_t links;
};

bool SameIdentity(const FileIdentity& a, const struct stat& b) {
  return a.device == b.st_dev && a.inode == b.st_ino && a.mode == b.st_mode && a.links == b.st_nlink;
}

// Hashes the file and copies its bytes into a sealed in-memory file; -2
// when the file cannot be read (last-error text set), -1 when no in-memory
// file can be made (the library is then loaded from its path), else the
// descriptor of the copy.
int HashPinnedFile(const char* path, uint8_t digest[32], FileIdentity* identity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    SetLastError("cannot read library file for checksum");
    return -2;
  }
  *identity = FileIdentity{st.st_dev, st.st_ino, st.st_mode, st.st_nlink};
  // Sealing has to be allowed at creation, or F_ADD_SEALS would fail later. If no file can be
  // made, copy is -1 and the loop below just hashes.
  int copy = memfd_create("kestro-plugin", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  Sha256Context ctx;
  Sha256Init(&ctx);
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    Sha256Update(&ctx, buffer, static_cast<uint64_t>(n));
    // write may take fewer bytes than asked: of 4096 with 1000 taken, the next round offers the
    // remaining 3096. A failed write gives up the copy but not the hash, which still needs the
    // chunks to come.
    for (ssize_t done = 0; copy >= 0 && done < n;) {
      const ssize_t w = write(copy, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close(copy);
        copy = -1;
        break;
      }
      done += w;
    }
  }
  close(fd);
  if (!ok) {
    if (copy >= 0) close(copy);
    SetLastError("cannot read library file for checksum");
    return -2;
  }
  Sha256Final(&ctx, digest);
  // The seals go on after the last write, since F_SEAL_WRITE would stop our own writes too.
  // F_SEAL_SEAL keeps the set of seals from being changed afterwards.
  if (copy >= 0 && fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    close(copy);
    copy = -1;
  }
  return copy;
}

// Reads 64 characters without looking for an end, so FfiLoad checks the pin's length first. The
// pin is lowered before comparing, so it may be written in capitals.
bool PinMatches(const char* pin, const uint8_t digest[32]) {
  const char* actual = Sha256Hex(digest);
  for (int i = 0; i < 64; i++)
    if (std::tolower(static_cast<unsigned char>(pin[i])) != actual[i]) return false;
  return true;
}

void* OpenLibrary(const char* path, int mode) {
  void* handle = dlopen(path, mode);
  if (!handle) {
    const char* why = dlerror();
    SetLastError("%s", why ? why : "dlopen failed");
  }
  return handle;
}

// The entry goes before the dlclose, so that no closed handle stays listed as a loaded library.
void ForgetLibrary(uint64_t key, void* handle) {
  MapRemove(g_libraries, key, 0);
  dlclose(handle);
}

// The order is: resolve the path, check the pin, return a library already in the table, else open
// it, enter it, check its ABI version and, if pinned, the file's identity. A refusal after the
// entry is made goes through ForgetLibrary, which undoes both the entry and the dlopen.
Value FfiLoad(Value* args, int32_t argc) {
  if (!RequirePermission(PERM_UNSAFE | PERM_FFI)) return NilValue();
  const char* path = TextOf(args[0]);
  if (!path) return NilValue();
  char resolved[FFI_PATH_BYTES];
  ResolvePluginPath(path, resolved);
  const int mode = argc > 2 && IsInt(args[2]) ? static_cast<int>(ValueToInt(args[2])) : RTLD_LAZY;
  ClearLastError();

  // The pin counts only with the option bit set; otherwise the argument is not even checked for
  // its form.
  const bool pinned = argc > 1 && !IsNil(args[1]) && (g_vm_options->word & VM_OPTION_CHECK_PLUGIN_PINS);
  FileIdentity identity = {};
  int image = -1;
  if (pinned) {
    if (!IsString(args[1]) || AsObject(args[1])->length != 64) {
      LogInfo("[FFI] Malformed SHA-256 pin for %s (expected 64 hex chars)\n", resolved);
      RaiseError(ERR_CHECKSUM);
      return NilValue();
    }
    uint8_t digest[32];
    image = HashPinnedFile(resolved, digest, &identity);
    // Nothing is raised here: the script gets nil and finds the reason in LastError. From now on
    // image is either -1 or a descriptor that each way out has to close.
    if (image == -2) return NilValue();
    const char* pin = StringText(AsObject(args[1]));
    if (!PinMatches(pin, digest)) {
      if (image >= 0) close(image);
      LogInfo("[FFI] Checksum mismatch for %s! Expected: %s, Actual: %s\n", resolved, pin, Sha256Hex(digest));
      RaiseError(ERR_CHECKSUM);
      return NilValue();
    }
    if (g_ffi_after_pin_hash) g_ffi_after_pin_hash(resolved);
  }

  if (!g_libraries) {
    g_libraries = MapNew();
    if (!g_libraries) {
      if (image >= 0) close(image);
      return NilValue();
    }
  }
  // Keyed by the resolved path, so the names foo and foo.so share one entry when both lead to
  // /p/foo.so.
  const uint64_t key = HashName(resolved);
  // A known path gets no second dlopen, which keeps one loader reference per entry. The mode asked
  // for this time then has no effect.
  if (Value known = MapGet(g_libraries, key)) {
    if (image >= 0) close(image);
    return MakePointerValue(reinterpret_cast<void*>(known), 0);
  }
  void* handle;
  if (image >= 0) {
    char image_path[64];
    std::snprintf(image_path, sizeof image_path, "/proc/self/fd/%d", image);
    handle = OpenLibrary(image_path, mode);
    close(image);
  } else {
    handle = OpenLibrary(resolved, mode);
  }
  if (!handle) return NilValue();
  MapSet(g_libraries, 0, key, HandleWord(handle), 0);
  // Looking the entry up shows whether MapSet could store it. A handle outside the table would
  // fail the later library checks and would not be closed at shutdown, so it is closed now.
  if (!MapFindEntry(g_libraries, key)) {
    dlclose(handle);
    return NilValue();
  }
  if (void* abi = dlsym(handle, "kestro_abi_version")) {
    const uint32_t v = reinterpret_cast<uint32_t (*)()>(abi)();
    // An older or equal ABI number is accepted. With FFI_ABI_VERSION at 2, a plug-in that reports
    // 3 is closed again.
    if (v > FFI_ABI_VERSION) {
      SetLastError("%s targets FFI ABI %u, this runtime speaks %u - upgrade the runtime", resolved, v, FFI_ABI_VERSION);
      LogInfo("[FFI] %s\n", g_last_error);
      ForgetLibrary(key, handle);
      RaiseError(ERR_CHECKSUM);
      return NilValue();
    }
  } else {
    LogWarning(
        "[FFI] %s exports no kestro_abi_version - add KESTRO_PLUGIN_ABI() from ffi_object.h so the runtime can "
        "verify it\n",
        resolved);
  }
  if (pinned) {
    struct stat st;
    if (stat(resolved, &st) != 0 || !SameIdentity(identity, st)) {
      LogInfo("[FFI] %s changed between checksum and load - refusing\n", resolved);
      ForgetLibrary(key, handle);
      RaiseError(ERR_CHECKSUM);
      return NilValue();
    }
  }
  return MakePointerValue(handle, 0);
}

// ---- Signatures ------------------------------------------------------------

struct TypeName {
  const char* name;
  uint32_t mask;
};
// The integer names of all widths share TYPE_INT, so u8 and i64 give the same mask and the width
// is not kept.
constexpr TypeName kTypeNames[] = {
    {"any", TYPE_ANY},        {"nil", TYPE_NIL},       {"char", TYPE_CHAR},        {"float", TYPE_FLOAT},
    {"int", TYPE_INT},        {"i8", TYPE_INT},        {"i16", TYPE_INT},          {"i32", TYPE_INT},
    {"i64", TYPE_INT},        {"u8", TYPE_INT},        {"u16", TYPE_INT},          {"u32", TYPE_INT},
    {"u64", TYPE_INT},        {"number", TYPE_NUMBER}, {"numeric", TYPE_NUMBER},   {"string", TYPE_STRING},
    {"object", TYPE_OBJECT},  {"array", TYPE_ARRAY},   {"bool", TYPE_BOOL},        {"block", TYPE_BLOCK},
    {"function", TYPE_FUNCTION}, {"fn", TYPE_FUNCTION}, {"builtin", TYPE_BUILTIN}, {"pointer", TYPE_POINTER},
    {"ptr", TYPE_POINTER},    {"ffi", TYPE_FFI_FUNCTION}, {"callable", 0x830000},
};

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

void SkipBlanks(const char** p) {
  while (**p == ' ' || **p == '\t' || **p == '\n' || **p == '\r') (*p)++;
}

// One type name or several joined by '|'.
bool ParseFfiType(const char** p, uint32_t* mask) {
  *mask = 0;
  // Each round reads one name and adds its mask: string|nil ends as TYPE_STRING | TYPE_NIL. A
  // missing name, as in "int|", gives false.
  for (;;) {
    SkipBlanks(p);
    char name[64];
    uint32_t n = 0;
    while (IsNameChar(**p)) {
      // An overlong name is stored cut to 63 characters but read to its end. No name in the table
      // is that long, so it is then refused as unknown.
      if (n < sizeof name - 1) name[n++] = **p;
      (*p)++;
    }
    if (n == 0) return false;
    name[n] = '\0';
    bool found = false;
    for (const TypeName& t : kTypeNames) {
      if (std::strcmp(t.name, name) == 0) {
        *mask |= t.mask;
        found = true;
        break;
      }
    }
    if (!found) return false;
    SkipBlanks(p);
    if (**p != '|') return true;
    (*p)++;
  }
}

}  // namespace

bool ParseFfiSignature(const char* text, uint8_t* param_count, uint32_t param_types[16], uint32_t* return_type) {
  *param_count = 0;
  *return_type = TYPE_ANY;
  // The outputs are written while parsing goes on, so after false they may hold part of a
  // signature. The caller has to drop them, as FfiGetFunction does by releasing the function
  // value.
  for (int i = 0; i < 16; i++) param_types[i] = 0;
  const char* p = text;
  SkipBlanks(&p);
  // The word must end after fn: "fnx(" is refused while "fn (" passes.
  if (std::strncmp(p, "fn", 2) != 0 || IsNameChar(p[2])) return false;
  p += 2;
  SkipBlanks(&p);
  if (*p++ != '(') return false;
  SkipBlanks(&p);
  if (*p == ')') {
    p++;
  } else {
    for (;;) {
      // Tested before each type, so sixteen parameters pass and a seventeenth is refused before it
      // could be written past the array.
      if (*param_count == 16) return false;
      uint32_t mask;
      if (!ParseFfiType(&p, &mask)) return false;
      param_types[(*param_count)++] = mask;
      SkipBlanks(&p);
      // A comma demands another type, so "fn(int,)" fails in ParseFfiType on the next round.
      if (*p == ',') {
        p++;
        continue;
      }
      if (*p++ != ')') return false;
      break;
    }
  }
  SkipBlanks(&p);
  // The return part is required: "fn()" is malformed, "fn(): nil" is not.
  if (*p++ != ':') return false;
  uint32_t result;
  if (!ParseFfiType(&p, &result)) return false;
  SkipBlanks(&p);
  if (*p != '\0') return false;
  *return_type = result;
  return true;
}

namespace {

// The checks shared by GetFunction and Call: the permission, the library,
// the last-error text emptied and the symbol text (null when one fails).
const char* SymbolCall(Value* args, void** handle) {
  // The last-error text is emptied once both checks have passed, so a refused call keeps the older
  // text.
  if (!RequirePermission(PERM_UNSAFE | PERM_FFI)) return nullptr;
  *handle = LibraryArgument(args[0]);
  if (!*handle) return nullptr;
  ClearLastError();
  return TextOf(args[1]);
}

// The symbol's address, or null with the loader's message as the
// last-error text.
void* ResolveSymbol(void* handle, const char* symbol) {
  // Empties a message left by an earlier loader call, so that the one read below belongs to this
  // dlsym.
  dlerror();
  void* address = dlsym(handle, symbol);
  if (!address) {
    const char* why = dlerror();
    SetLastError("%s", why ? why : "symbol not found");
  }
  return address;
}

Value FfiGetFunction(Value* args, int32_t argc) {
  void* handle = nullptr;
  const char* symbol = SymbolCall(args, &handle);
  if (!symbol) return NilValue();
  void* address = ResolveSymbol(handle, symbol);
  if (!address) return NilValue();
  Value fn = MakeFfiFunctionValue(handle, symbol, address);
  // A value that could not be made goes back as it is. Without a signature the defaults of
  // MakeFfiFunctionValue stay: no fixed argument count and TYPE_ANY for the parameters and the
  // result.
  if (!IsHeapOfType(fn, TYPE_FFI_FUNCTION) || argc < 3 || IsNil(args[2])) return fn;
  FfiFunctionDescriptor* d = reinterpret_cast<FfiFunctionDescriptor*>(AsObject(fn)->payload);
  const char* signature = TextOf(args[2]);
  if (!signature || !ParseFfiSignature(signature, &d->param_count, d->param_types, &d->return_type)) {
    // The descriptor may be partly filled, so the value is given up. LastError stays empty in this
    // case, since the symbol itself was found.
    ReleaseValue(fn);
    return NilValue();
  }
  return fn;
}

Value FfiSetCallback(Value* args, int32_t) {
  if (!RequirePermission(PERM_UNSAFE | PERM_FFI)) return NilValue();
  void* handle = LibraryArgument(args[0]);
  if (!handle) return NilValue();
  const char* name = TextOf(args[1]);
  if (!name || !IsFunction(args[2])) return MakeBool(false);
  // Registered before the plug-in receives the dispatcher, as it could use it at once from inside
  // kestro_set_callback. That export is optional: without it the result is still true.
  if (!RegisterFfiCallback(handle, name, args[2])) return MakeBool(false);
  if (void* set = dlsym(handle, "kestro_set_callback"))
    reinterpret_cast<FfiSetCallbackFunction>(set)(DispatchFfiCallback);
  return MakeBool(true);
}

Value FfiHasFunction(Value* args, int32_t) {
  if (!RequirePermission(PERM_UNSAFE | PERM_FFI)) return NilValue();
  void* handle = LibraryArgument(args[0]);
  if (!handle) return NilValue();
  const char* symbol = TextOf(args[1]);
  // Neither the last-error text nor the symbol cache is touched, so probing for an absent name
  // leaves LastError as it was.
  return MakeBool(symbol && dlsym(handle, symbol) != nullptr);
}

Value FfiRemoveCallback(Value* args, int32_t) {
  if (!RequirePermission(PERM_UNSAFE | PERM_FFI)) return NilValue();
  // Without a callback table there is nothing to remove, so the answer is false even for a library
  // argument that would otherwise raise an error.
  if (!FfiCallbackTableExists()) return MakeBool(false);
  void* handle = LibraryArgument(args[0]);
  if (!handle) return NilValue();
  const char* name = TextOf(args[1]);
  return MakeBool(name && RemoveFfiCallback(handle, name) > 0);
}

Value FfiGetVersion(Value* args, int32_t) {
  if (!RequirePermission(PERM_UNSAFE | PERM_FFI)) return NilValue();
  void* handle = LibraryArgument(args[0]);
  if (!handle) return NilValue();
  void* version = dlsym(handle, "kestro_version");
  if (!version) return MakeInt(0);
  return MakeInt(reinterpret_cast<uint32_t (*)()>(version)());
}

Value FfiCall(Value* args, int32_t argc) {
  void* handle = nullptr;
  const char* symbol = SymbolCall(args, &handle);
  if (!symbol) return NilValue();
  if (!g_symbols) {
    g_symbols = MapNew();
    if (!g_symbols) return NilValue();
  }
  // The symbol string's own hash is its NameHash: no rehash per call.
  const uint64_t key = Xxh64(&handle, sizeof handle, StringHashOf(AsObject(args[1])));
  // After a miss the address is resolved and kept, so later calls with this library and name skip
  // dlsym. A symbol that was not found is not cached and is looked up again next time.
  void* address = reinterpret_cast<void*>(MapGet(g_symbols, key));
  if (!address) {
    address = ResolveSymbol(handle, symbol);
    if (!address) return NilValue();
    MapSet(g_symbols, 0, key, reinterpret_cast<Value>(address), 0);
  }
  // The library and the name are stripped, so Call(lib, "f", 1, 2) passes two arguments to the
  // plug-in.
  return CallPluginFunction(handle, reinterpret_cast<FfiPluginFunction>(address), args + 2, argc - 2);
}

// ---- Background calls ------------------------------------------------------

struct FfiAsyncJob {
  // Symbol, return type and name are taken out of the function value's descriptor, so the job does
  // not need that value to live while the call runs.
  void* symbol;
  uint32_t return_type;
  char* name;
  uint32_t count;
  FfiValue result;
  FfiValue args[FFI_MAX_ASYNC_ARGS];
  FfiLentBuffers lent;
};

// True when a block is reachable from v (a block's data would reach the
// worker while the VM thread may free it).
bool HoldsBlock(Value v, uint32_t depth) {
  if (!IsHeapValue(v) || depth >= FFI_MAX_NESTING) return false;
  const HeapObject* o = AsObject(v);
  if (o->type == TYPE_BLOCK) return true;
  if (o->type == TYPE_OBJECT) {
    PropertyMap* map = reinterpret_cast<PropertyMap*>(o->payload);
    uint32_t position = 0;
    while (MapEntry* e = MapNextEntry(map, &position))
      if (HoldsBlock(e->value, depth + 1)) return true;
    return false;
  }
  // Arrays of raw integers or floats hold no values to follow, so just the others are searched
  // item by item.
  if (IsArray(v) && !ArrayHasRawItems(o)) {
    for (uint32_t i = 0; i < o->length; i++)
      if (HoldsBlock(ArrayValues(o)[i], depth + 1)) return true;
  }
  return false;
}

// The lent scope must be popped before this. FreeFfiValue spares buffers it finds in a linked
// scope, so the argument copies would otherwise leak.
void FreeAsyncJob(FfiAsyncJob* job) {
  for (uint32_t i = 0; i < job->count; i++) FreeFfiValue(&job->args[i]);
  FreeLent(&job->lent);
  std::free(job->name);
  std::free(job);
}

// Touches nothing but the job's records. The result stays a record here, and turning it into a
// script value is left to AsyncDone.
void AsyncWork(void* arg, uint64_t*) {
  FfiAsyncJob* job = static_cast<FfiAsyncJob*>(arg);
  SetFfiAsyncBody(true);
  job->result = reinterpret_cast<FfiPluginFunction>(job->symbol)(job->args, static_cast<int32_t>(job->count));
  SetFfiAsyncBody(false);
}

Value AsyncDone(uint64_t word) {
  FfiAsyncJob* job = reinterpret_cast<FfiAsyncJob*>(word);
  // The plug-in may return memory it got as an argument. With the scope linked again, the
  // conversion copies such memory instead of adopting or freeing it, and FreeAsyncJob can then
  // free it once.
  PushLent(&job->lent);
  Value v = FfiValueToScript(&job->result);
  PopLent(&job->lent);
  if (!ResultMatchesReturnType(v, job->return_type)) {
    LogInfo("[FFI] async '%s': declared return type does not match plugin result\n", job->name ? job->name : "?");
    ReleaseValue(v);
    v = NilValue();
  }
  FreeAsyncJob(job);
  return v;
}

Value FfiCallAsync(Value* args, int32_t) {
  if (!RequirePermission(PERM_UNSAFE | PERM_FFI)) return NilValue();
  const FfiFunctionDescriptor* d = IsHeapOfType(args[0], TYPE_FFI_FUNCTION)
                                       ? reinterpret_cast<const FfiFunctionDescriptor*>(AsObject(args[0])->payload)
                                       : nullptr;
  const HeapObject* list = IsArray(args[1]) ? AsObject(args[1]) : nullptr;
  // A param_count of 255 means no declared count, so a list of up to 16 items passes; a function
  // declared with two parameters refuses a list of three.
  if (!d || !d->symbol || !list || list->length > FFI_MAX_ASYNC_ARGS ||
      (d->param_count != 255 && list->length != d->param_count) || HoldsBlock(args[1], 0)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  FfiAsyncJob* job = static_cast<FfiAsyncJob*>(AllocZeroed(sizeof(FfiAsyncJob)));
  if (!job) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return NilValue();
  }
  job->symbol = d->symbol;
  job->return_type = d->return_type;
  job->name = d->symbol_name ? DupString(d->symbol_name) : nullptr;
  job->count = list->length;
  // Copies that stay valid on the worker: nothing is borrowed.
  BeginLent(&job->lent);
  for (uint32_t i = 0; i < job->count; i++) {
    FfiValue* r = &job->args[i];
    if (list->flags & HEAP_INT_ITEMS) {
      *r = FfiValue{KESTRO_FFI_INT, 0, {.int_value = ArrayInts(list)[i]}};
    } else if (list->flags & HEAP_FLOAT_ITEMS) {
      *r = FfiValue{KESTRO_FFI_FLOAT, 0, {.float_value = ArrayFloats(list)[i]}};
    } else {
      ScriptToFfiValue(ArrayValues(list)[i], r, 0);
    }
  }
  // Unlinked while the worker runs, since other calls begin and end scopes of their own meanwhile.
  // The lists stay in the job for AsyncDone.
  PopLent(&job->lent);
  return StartAsyncJob(AsyncWork, AsyncDone, job);
}

Value FfiLastError(Value*, int32_t) {
  if (!RequirePermission(PERM_UNSAFE | PERM_FFI) || !g_last_error[0]) return NilValue();
  return MakeStringCopy(g_last_error);
}

constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t P = TYPE_POINTER;
constexpr TypeSignature kLoad = {P, {S, S, TYPE_INT}, 0};
constexpr TypeSignature kGetFunction = {TYPE_FFI_FUNCTION, {P, S, S}, 0};
constexpr TypeSignature kSetCallback = {TYPE_BOOL, {P, S, TYPE_FUNCTION}, 0};
constexpr TypeSignature kBoolPS = {TYPE_BOOL, {P, S}, 0};
constexpr TypeSignature kVersion = {TYPE_INT, {P}, 0};
constexpr TypeSignature kCall = {TYPE_ANY, {P, S, TYPE_ANY, TYPE_ANY, TYPE_ANY, TYPE_ANY}, 0};
constexpr TypeSignature kCallAsync = {TYPE_ANY, {TYPE_FFI_FUNCTION, TYPE_ARRAY}, 0};
constexpr TypeSignature kLastError = {TYPE_NIL | S, {}, 0};

// kNames runs parallel to this table, so a new entry needs its name at the same index. The
// assertions compare the counts, not the order.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(FfiLoad, 2, 1, 0, &kLoad),                    // 0
    BuiltinFunctionEntry(FfiGetFunction, 2, 1, 0, &kGetFunction),      // 1
    BuiltinFunctionEntry(FfiSetCallback, 3, 0, 0, &kSetCallback),      // 2
    BuiltinFunctionEntry(FfiHasFunction, 2, 0, 0, &kBoolPS),           // 3
    BuiltinFunctionEntry(FfiRemoveCallback, 2, 0, 0, &kBoolPS),        // 4
    BuiltinFunctionEntry(FfiGetVersion, 1, 0, 0, &kVersion),           // 5
    BuiltinFunctionEntry(FfiCall, 2, 4, 0, &kCall),                    // 6
    BuiltinFunctionEntry(FfiCallAsync, 2, 0, 0, &kCallAsync),          // 7
    BuiltinFunctionEntry(FfiLastError, 0, 0, 0, &kLastError),          // 8
    BuiltinIntConstant(RTLD_LAZY),                                     // 9
    BuiltinIntConstant(RTLD_NOW),                                      // 10
    BuiltinIntConstant(RTLD_GLOBAL),                                   // 11
};

constexpr const char* kNames[] = {
    "Load", "GetFunction", "SetCallback", "HasFunction", "RemoveCallback", "GetVersion",
    "Call", "CallAsync",   "LastError",   "LAZY",        "NOW",            "GLOBAL",
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 12);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 12);

}  // namespace

const BuiltinModule FfiModule = {"Ffi", kEntries, kNames, 12};

void UnloadNativePlugins() {
  // Callbacks and cached addresses go before the libraries are closed, as both would otherwise
  // outlive the code they refer to.
  FreeFfiCallbacks();
  MapFree(g_symbols);
  g_symbols = nullptr;
  PropertyMap* libraries = g_libraries;
  // Cleared before the first dlclose, because closing can run a library's own destructors, and
  // IsLoadedLibrary then already answers false.
  g_libraries = nullptr;
  if (!libraries) return;
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(libraries, &position)) dlclose(reinterpret_cast<void*>(e->value));
  MapFree(libraries);
}

}  // namespace kestro
