// The Ffi tests' fixture: the module's entries called directly with the
// plug-in permission granted, the test plug-ins built beside the tests
// (KESTRO_FFI_PLUGIN_DIR), and the loaded libraries unloaded after each
// test.
#pragma once

#include <string>
#include <vector>

#include "core/callable_values.h"
#include "lib/system/temp_dir_fixture.h"
#include "vm/builtins.h"
#include "vm/vm_hooks.h"

namespace kestro::test {

constexpr int32_t kFfi = 27;

inline std::string PluginPath(const char* name = "kestro_test_plugin") {
  return std::string(KESTRO_FFI_PLUGIN_DIR) + "/" + name + ".so";
}

class FfiTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    saved_permissions_ = g_vm_permission->permissions;
    g_vm_permission->permissions |= PERM_FFI;
  }
  void TearDown() override {
    for (Value v : owned_) ReleaseValue(v);
    owned_.clear();
    UnloadNativePlugins();
    g_vm_permission->permissions = saved_permissions_;
    TempDirTest::TearDown();
  }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  Value Ffi(const char* entry, std::vector<Value> args) { return Call(kFfi, entry, args); }
  Value Load(const std::string& path = PluginPath()) { return Ffi("Load", {S(path), NilValue()}); }
  // Ffi.Call of a symbol of the library with the arguments.
  Value Plug(Value library, const char* symbol, std::vector<Value> args = {}) {
    args.insert(args.begin(), {library, S(symbol)});
    return Ffi("Call", args);
  }
  static bool HasPending() { return HasPendingError(); }
  uint32_t saved_permissions_ = 0;
};

}  // namespace kestro::test
