// The module tests' fixture: a PackageTest whose VM restarts with the
// permissions and library path a test asks for, on a host fiber of its own
// (module top levels run on the calling fiber); packages compiled from
// source; imports whose module values it releases; exports read as ints.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "compiler/compile_driver.h"
#include "compiler/module_loader.h"
#include "core/callable_values.h"
#include "core/fiber.h"
#include "core/hash.h"
#include "core/value_stack.h"
#include "package_fixture.h"
#include "vm/builtins.h"
#include "vm/host_calls.h"

namespace kestro::test {

class ModuleTest : public PackageTest {
 protected:
  void TearDown() override {
    LeaveFiber();
    ReleaseOwned();
    PackageTest::TearDown();
  }
  // Restarts the VM with library_path_, and with these permissions unless
  // 0 (the defaults), on a fresh fiber.
  void Start(uint32_t permissions = 0) {
    LeaveFiber();
    KestroShutdownVM(0);
    config_ = KestroConfig{};
    config_.library_path = library_path_.c_str();
    ASSERT_EQ(Init(&config_), KESTRO_OK);
    if (permissions) g_vm_permission->permissions = permissions;
    g_vm_options->word |= VM_OPTION_VERBOSE | VM_OPTION_DETAIL;
    fiber_ = NewHostFiber(4242);
    ASSERT_TRUE(IsFiber(fiber_));
    Fiber* f = FiberOf(fiber_);
    g_current_fiber = f;
    g_value_stack = ValueStack{f->value_stack, 0, f->capacity};
    lines_.clear();
  }
  void LeaveFiber() {
    if (!fiber_) return;
    g_current_fiber = nullptr;
    g_value_stack = ValueStack{nullptr, 0, 0};
    ReleaseValue(fiber_);
    fiber_ = 0;
  }
  // The package image of a module compiled from source.
  std::vector<uint8_t> ModuleImage(const std::string& name, const char* source, uint32_t version = 0x01020300) {
    Out main = CompileToMain(source);
    HeaderFields fields;
    fields.module_version = version;
    fields.module_name = name;
    return PackageImage(main, fields);
  }
  // The same written as dir/name.ksc; its path.
  std::string Module(const std::string& dir, const std::string& name, const char* source,
                     uint32_t version = 0x01020300) {
    return WritePackageFile(dir, name + ".ksc", ModuleImage(name, source, version));
  }
  Out CompileToMain(const char* source) {
    AnalysisOptions options = DefaultAnalysisOptions();
    options.disabled_warnings |= 1u;
    Chunk* chunk = CompileSource(source, "module.ks", 0, &options);
    EXPECT_NE(chunk, nullptr) << AllLines();
    Out main;
    if (chunk) main = ChunkSerializer(false).MainSectionOf(chunk);
    FreeChunk(chunk);
    return main;
  }
  Value Import(const std::string& spec, const char* request = "1.2", const char* pin = nullptr) {
    Value m = ImportModule(spec.c_str(), request, pin);
    owned_.push_back(m);
    return m;
  }
  // An export of a module value, as an int (or -1).
  static int64_t ExportInt(Value module, const char* name) {
    ModuleRecord* m = reinterpret_cast<ModuleRecord*>(AsObject(module)->payload);
    const Value v = MapGet(m->exports, Xxh64(name, std::strlen(name), 0));
    return IsInt(v) ? ValueToInt(v) : -1;
  }
  void ReleaseOwned() {
    for (Value v : owned_) ReleaseValue(v);
    owned_.clear();
  }

  std::string library_path_;
  KestroConfig config_{};
  Value fiber_ = 0;
  std::vector<Value> owned_;
};

}  // namespace kestro::test
