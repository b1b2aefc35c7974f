// Calling the Collections constructors and their instances' methods
// directly: methods are found on the instance by name and called with the
// receiver as argument 0, as the interpreter calls them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/class.h"
#include "core/hash.h"
#include "core/log.h"
#include "lib/builtin_fixture.h"
#include "lib/data/collections_kinds.h"

namespace kestro::test {

inline constexpr int32_t kCollections = 21;

class CollectionsTest : public BuiltinTest {
 protected:
  // The errors these tests raise on purpose are not logged.
  void SetUp() override {
    BuiltinTest::SetUp();
    QuietDiagnostics = true;
  }
  void TearDown() override {
    QuietDiagnostics = false;
    BuiltinTest::TearDown();
  }

  Value New(const char* kind, std::vector<Value> args = {}) { return Call(kCollections, kind, std::move(args)); }

  // Calls a method with the receiver in front of the arguments; the
  // result is kept.
  Value M(Value self, const char* method, std::vector<Value> args = {}) {
    const Value m = MemberGet(self, HashName(method));
    EXPECT_TRUE(IsHeapOfType(m, TYPE_BUILTIN)) << method;
    if (!IsHeapOfType(m, TYPE_BUILTIN)) return NilValue();
    args.insert(args.begin(), self);
    return CallRecord(BuiltinOf(m)->implementation, args);
  }
  // Calls an implementation with exactly these arguments; the result is kept.
  Value CallRecord(BuiltinFn fn, std::vector<Value> args) {
    for (Value v : args) RetainValue(v);
    Value r = fn(args.data(), static_cast<int32_t>(args.size()));
    EXPECT_NE(r, VALUE_NONE);
    ReleaseValueArray(args.data(), static_cast<int32_t>(args.size()));
    return Keep(r ? r : NilValue());
  }

  static int64_t I(Value v) { return ValueToInt(v); }
  Value Int(int64_t n) { return MakeInt(n); }
  // The items of an array as ints.
  static std::vector<int64_t> Ints(Value array) {
    std::vector<int64_t> out;
    if (!IsArray(array)) return out;
    for (uint32_t i = 0; i < AsObject(array)->length; i++) out.push_back(ValueToInt(ArrayValues(AsObject(array))[i]));
    return out;
  }
};

}  // namespace kestro::test
