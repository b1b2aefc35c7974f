// The disabled-module test of built-in records called as values: finding
// the module whose entry table holds a record.
#include "vm/host_sandbox.h"

#include <cstdint>

#include "vm/builtins.h"

namespace kestro {

bool RecordInDisabledModule(const BuiltinDef* record, uint64_t disabled_modules) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(record);
  for (int32_t m = 0; m < BUILTIN_MODULE_COUNT && disabled_modules >> m; m++) {
    if (!((disabled_modules >> m) & 1)) continue;
    const BuiltinModule* mod = BuiltinModuleTable[m];
    if (!mod || !mod->entries) continue;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mod->entries);
    if (address >= start && address < start + mod->count * sizeof(BuiltinEntry)) return true;
  }
  return false;
}

}  // namespace kestro
