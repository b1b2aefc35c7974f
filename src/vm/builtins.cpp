// The built-in module catalogue (names and entry tables of the 32 modules in
// bytecode-index order), its lookups by name, index and name hash with the
// lazy per-module hash index, display names, and the permission test.
#include "vm/builtins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/hash.h"
#include "lib/data/array_module.h"
#include "lib/data/buffer_entries.h"
#include "lib/data/char_module.h"
#include "lib/data/class_module.h"
#include "lib/data/collections_module.h"
#include "lib/data/convert_module.h"
#include "lib/data/crypto_module.h"
#include "lib/data/hash_module.h"
#include "lib/data/json_module.h"
#include "lib/data/math_module.h"
#include "lib/data/memory_module.h"
#include "lib/data/object_module.h"
#include "lib/data/random_module.h"
#include "lib/data/regex_module.h"
#include "lib/data/string_entries.h"
#include "lib/data/type_module.h"
#include "lib/system/console.h"
#include "lib/system/debug_module.h"
#include "lib/system/directory_module.h"
#include "lib/system/event_module.h"
#include "lib/system/ffi_module.h"
#include "lib/system/fiber_module.h"
#include "lib/system/file_module.h"
#include "lib/system/file_watch_module.h"
#include "lib/system/net_module.h"
#include "lib/system/os_module.h"
#include "lib/system/path_module.h"
#include "lib/system/stream_module.h"
#include "lib/system/time_module.h"
#include "lib/system/timers_module.h"
#include "lib/system/vm_module.h"

namespace kestro {

namespace {

// The module records. A module's entries, names and count are filled in
// here when its functions are built; until then its table is empty.
constexpr BuiltinModule kModules[BUILTIN_MODULE_COUNT] = {
    {"Object", nullptr, nullptr, 0},      // 0
    {"VM", nullptr, nullptr, 0},          // 1
    {"Array", nullptr, nullptr, 0},       // 2
    {"Hash", nullptr, nullptr, 0},        // 3
    {"Json", nullptr, nullptr, 0},        // 4
    {"Math", nullptr, nullptr, 0},        // 5
    {"Net", nullptr, nullptr, 0},         // 6
    {"String", nullptr, nullptr, 0},      // 7
    {"Stream", nullptr, nullptr, 0},      // 8
    {"Timers", nullptr, nullptr, 0},      // 9
    {"Console", nullptr, nullptr, 0},     // 10
    {"Debug", nullptr, nullptr, 0},       // 11
    {"File", nullptr, nullptr, 0},        // 12
    {"Path", nullptr, nullptr, 0},        // 13
    {"Directory", nullptr, nullptr, 0},   // 14
    {"Time", nullptr, nullptr, 0},        // 15
    {"Os", nullptr, nullptr, 0},          // 16
    {"Buffer", nullptr, nullptr, 0},      // 17
    {"Regex", nullptr, nullptr, 0},       // 18
    {"Fiber", nullptr, nullptr, 0},       // 19
    {"Scheduler", nullptr, nullptr, 0},   // 20
    {"Collections", nullptr, nullptr, 0}, // 21
    {"Memory", nullptr, nullptr, 0},      // 22
    {"Event", nullptr, nullptr, 0},       // 23
    {"Crypto", nullptr, nullptr, 0},      // 24
    {"Convert", nullptr, nullptr, 0},     // 25
    {"Class", nullptr, nullptr, 0},       // 26
    {"Ffi", nullptr, nullptr, 0},         // 27
    {"FileWatch", nullptr, nullptr, 0},   // 28
    {"Type", nullptr, nullptr, 0},        // 29
    {"Char", nullptr, nullptr, 0},        // 30
    {"Random", nullptr, nullptr, 0},      // 31
};

// ---- Hash index --------------------------------------------------------------
struct HashSlot {
  uint64_t hash;
  int32_t index;  // -1: empty
};

// One module's open-addressing index: built for `module` (a slot pointed at
// another record is rebuilt), `mask` + 1 slots.
struct HashIndex {
  const BuiltinModule* module;
  HashSlot* slots;
  uint64_t mask;
};

HashIndex g_hash_index[BUILTIN_MODULE_COUNT];

// Builds the index of module slot m; false when the allocation failed (the
// allocator has raised; a later call tries again).
bool BuildHashIndex(int32_t m, const BuiltinModule* module) {
  // The size is the smallest power of two that is at least 16 and at least twice the entry count:
  // 20 entries step through 16 and 32 to 64 slots. A power of two lets the mask stand in for a
  // modulo, and keeping at least half the slots empty guarantees that probing meets an empty one.
  uint64_t size = 16;
  while (size < module->count * 2) size <<= 1;
  HashSlot* slots = static_cast<HashSlot*>(AllocArray(sizeof(HashSlot), size));
  if (!slots) return false;
  // Emptiness needs its own mark because 0 is a valid entry index; this has to be done before the
  // first insertion probes the table.
  for (uint64_t i = 0; i < size; i++) slots[i].index = -1;
  const uint64_t mask = size - 1;
  for (uint64_t e = 0; e < module->count; e++) {
    const uint64_t hash = HashName(module->names[e]);
    // Collisions move to the next slot and wrap at the end: with 16 slots, a hash ending in hex F
    // starts at slot 15 and tries slot 0 next. FindBuiltinByHash must probe in the same order to
    // find what is placed here.
    uint64_t i = hash & mask;
    while (slots[i].index >= 0) i = (i + 1) & mask;
    // The whole hash is kept, since entries sharing a slot run agree only in some low bits or
    // merely sit next to each other. Entries go in by ascending index, so of two with equal hashes
    // the lower index is found first.
    slots[i].hash = hash;
    slots[i].index = static_cast<int32_t>(e);
  }
  HashIndex& index = g_hash_index[m];
  // The old slots are freed only once the new ones are complete, so a failed allocation leaves the
  // previous index intact. On the first build the pointer is null, which free accepts.
  std::free(index.slots);
  index = HashIndex{module, slots, mask};
  return true;
}

// One buffer serves every call of BuiltinDisplayName, so a returned name lasts only until the next
// successful lookup; a caller that needs two names at once must copy the first.
char g_display_name[256];

// A running fiber's own block takes the place of the VM's; the two are not combined.
const PermissionBlock* CurrentPermission() {
  return g_current_fiber ? &g_current_fiber->permission : g_vm_permission;
}

}  // namespace

const BuiltinModule* BuiltinModuleTable[BUILTIN_MODULE_COUNT] = {
    &ObjectModule,     // 0 Object
    &VmModule,         // 1 VM
    &ArrayModule,      // 2 Array
    &HashModule,       // 3 Hash
    &JsonModule,       // 4 Json
    &MathModule,       // 5 Math
    &NetModule,        // 6 Net
    &StringModule,     // 7 String
    &StreamModule,     // 8 Stream
    &TimersModule,     // 9 Timers
    &ConsoleModule,    // 10 Console
    &DebugModule,      // 11 Debug
    &FileModule,       // 12 File
    &PathModule,       // 13 Path
    &DirectoryModule,  // 14 Directory
    &TimeModule,       // 15 Time
    &OsModule,         // 16 Os
    &BufferModule,     // 17 Buffer
    &RegexModule,      // 18 Regex
    &FiberModule,      // 19 Fiber
    &SchedulerModule,  // 20 Scheduler
    &CollectionsModule, // 21 Collections
    &MemoryModule,     // 22 Memory
    &EventModule,      // 23 Event
    &CryptoModule,     // 24 Crypto
    &ConvertModule,    // 25 Convert
    &ClassModule,      // 26 Class
    &FfiModule,        // 27 Ffi
    &FileWatchModule,  // 28 FileWatch
    &TypeModule,       // 29 Type
    &CharModule,       // 30 Char
    &RandomModule,     // 31 Random
};

// ---- Lookups -------------------------------------------------------------------

int32_t FindModuleIndex(const char* name) {
  if (!name) return -1;
  for (int32_t m = 0; m < BUILTIN_MODULE_COUNT; m++) {
    const BuiltinModule* module = BuiltinModuleTable[m];
    if (module && module->name && std::strcmp(module->name, name) == 0) return m;
  }
  return -1;
}

int32_t FindBuiltinIndex(int32_t module, const char* name) {
  if (!name || module < 0 || module >= BUILTIN_MODULE_COUNT) return -1;
  const BuiltinModule* mod = BuiltinModuleTable[module];
  if (!mod) return -1;
  // This scan compares the names themselves and needs no index, so it allocates nothing; with a
  // count of 0 the names array is not touched.
  for (uint64_t e = 0; e < mod->count; e++) {
    if (std::strcmp(mod->names[e], name) == 0) return static_cast<int32_t>(e);
  }
  return -1;
}

int32_t FindBuiltinByHash(int32_t module, uint64_t hash) {
  if (module < 0 || module >= BUILTIN_MODULE_COUNT) return -1;
  const BuiltinModule* mod = BuiltinModuleTable[module];
  // A module without entries is answered here, so no slots are allocated for it.
  if (!mod || mod->count == 0) return -1;
  // This points at the module's global record rather than copying it, so a rebuild shows through
  // it. The slots and mask must be read after the build, which frees the old array.
  const HashIndex* index = &g_hash_index[module];
  if (index->module != mod || !index->slots) {
    if (!BuildHashIndex(module, mod)) return -1;
  }
  const HashSlot* slots = index->slots;
  const uint64_t mask = index->mask;
  // An empty slot proves the hash absent, because slots are never emptied after insertion. The
  // match is on the hash alone; the entry's name is not compared.
  for (uint64_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots[i].index < 0) return -1;
    if (slots[i].hash == hash) return slots[i].index;
  }
}

const char* BuiltinDisplayName(const BuiltinDef* record) {
  // The record may lie in no module's table, and ordering pointers into different arrays is not
  // defined by the language, so the range tests use integers.
  const uintptr_t address = reinterpret_cast<uintptr_t>(record);
  for (int32_t m = 0; record && m < BUILTIN_MODULE_COUNT; m++) {
    const BuiltinModule* mod = BuiltinModuleTable[m];
    if (!mod || !mod->entries || mod->count == 0) continue;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mod->entries);
    if (address < start || address >= start + mod->count * sizeof(BuiltinEntry)) continue;
    // Only an address at the very start of an entry counts. An address two entry sizes past the
    // table's start gives names[2], while one inside an entry leaves a remainder and is passed
    // over.
    if ((address - start) % sizeof(BuiltinEntry) != 0) continue;
    // A longer name is cut to 255 characters and still terminated.
    std::snprintf(g_display_name, sizeof g_display_name, "%s.%s", mod->name,
                  mod->names[(address - start) / sizeof(BuiltinEntry)]);
    return g_display_name;
  }
  return "<unknown builtin>";
}

// ---- Permission test -----------------------------------------------------------

uint32_t CurrentPermissionWord() { return CurrentPermission()->permissions; }

bool RequirePermission(uint32_t bits) {
  // One shared bit is enough: a word of 0x1 passes a request for 0x3. A caller that needs several
  // permissions together must test each separately, and a request of 0 fails.
  if (CurrentPermission()->permissions & bits) return true;
  RaiseError(ERR_UNSAFE_OPERATION);
  return false;
}

}  // namespace kestro
