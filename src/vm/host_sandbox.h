// The disabled-module test of built-in records that are called as values
// (a function fetched from a module and stored, passed in by the host, or
// called through KestroCallValue), made by the argument check that every
// call of a built-in record goes through. The module operands of the
// built-in call instructions have their own test.
//
// VM thread only.
#pragma once

#include "core/builtin_record.h"
#include "core/callable_values.h"
#include "core/fiber.h"

namespace kestro {

// Whether the record belongs to a built-in module in the mask.
bool RecordInDisabledModule(const BuiltinDef* record, uint64_t disabled_modules);

// Whether the running fiber (or the VM, when none runs) has the record's
// module disabled. Nothing but a load and a test when no module is.
inline bool BuiltinRecordDenied(const BuiltinDef* record) {
  const PermissionBlock* permission = g_current_fiber ? &g_current_fiber->permission : g_vm_permission;
  return permission && permission->disabled_modules &&
         RecordInDisabledModule(record, permission->disabled_modules);
}

}  // namespace kestro
