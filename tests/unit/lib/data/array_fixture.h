// Array entries called on a running fiber of a VM-like setting (scheduler,
// events, worker pool), so that callbacks through the value stack, kernels
// and events run for real. Values made here are released at the end.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/array.h"
#include "lib/builtin_fixture.h"
#include "lib/data/array_entries.h"
#include "lib/data/array_module.h"
#include "vm/async_fixture.h"
#include "vm/io_pool.h"

namespace kestro::test {

inline constexpr int32_t kArrayModule = 2;

class ArrayVmTest : public AsyncTest {
 protected:
  void SetUp() override {
    AsyncTest::SetUp();
    StartFiber(Fn("main"));
  }
  void TearDown() override {
    StopIoPool();
    AsyncTest::TearDown();
  }

  Value Call(const char* entry, std::vector<Value> args) { return Keep(CallBuiltinEntry(kArrayModule, entry, args)); }
  std::string Run(const char* entry, std::vector<Value> args) { return ShowValue(Call(entry, args)); }
  // The record of an Array entry, as a callable value.
  static Value Entry(const char* name) {
    return BuiltinEntryValue(&ArrayModule.entries[FindBuiltinIndex(kArrayModule, name)]);
  }
  // The code of the pending exception, cleared; -1 when none is pending.
  int32_t Code() {
    const int32_t code = PendingErrorCode();
    ClearPendingError();
    return code;
  }

  Value I(int64_t n) { return Keep(MakeInt(n)); }
  Value F(double d) { return Keep(MakeFloat(d)); }
  Value S(const std::string& text) { return Keep(MakeStringLazyHash(text.data(), static_cast<uint32_t>(text.size()))); }
  Value Arr(std::initializer_list<Value> items) {
    Value a = NewArray(static_cast<uint32_t>(items.size()));
    for (Value v : items) ArrayAppend(a, v, 1);
    return Keep(a);
  }
  Value Ints(std::initializer_list<int64_t> items) {
    Value a = Keep(NewIntArray(static_cast<uint32_t>(items.size())));
    uint32_t i = 0;
    for (int64_t v : items) ArrayInts(AsObject(a))[i++] = v;
    return a;
  }
  Value Floats(std::initializer_list<double> items) {
    Value a = Keep(NewFloatArray(static_cast<uint32_t>(items.size())));
    uint32_t i = 0;
    for (double v : items) ArrayFloats(AsObject(a))[i++] = v;
    return a;
  }
  // A script function of `params` parameters that returns its first one.
  Value Identity(uint8_t params = 1) {
    Assembler a;
    a.GetLocal(0).Op(OP_RETURN);
    return Keep(a.Function("identity", params));
  }
};

}  // namespace kestro::test
