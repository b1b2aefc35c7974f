// Calling built-in module entries directly from tests: a fresh heap, calls
// by entry name with the interpreter's argument check, and a compact
// rendering of results ("s" quoted strings, [..] arrays, 'c' chars).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/array.h"
#include "core/print.h"
#include "core/string.h"
#include "support/heap_fixture.h"
#include "vm/builtins.h"
#include "vm/call.h"

namespace kestro::test {

// Calls module.entry as the interpreter does: the argument check, then the
// implementation on retained copies of the arguments; its result (a new
// reference), nil when the check failed.
inline Value CallBuiltinEntry(int32_t module, const char* entry, const std::vector<Value>& args) {
  const int32_t index = FindBuiltinIndex(module, entry);
  EXPECT_GE(index, 0) << entry;
  if (index < 0) return NilValue();
  const BuiltinEntry* e = &BuiltinModuleTable[module]->entries[index];
  Value callee = BuiltinEntryValue(e);
  std::vector<Value> copy = args;
  for (Value v : copy) RetainValue(v);
  Value result = NilValue();
  if (CheckArguments(callee, copy.data(), static_cast<int32_t>(copy.size())))
    result = e->function.implementation(copy.data(), static_cast<int32_t>(copy.size()));
  ReleaseValueArray(copy.data(), static_cast<int32_t>(copy.size()));
  return result ? result : NilValue();
}

// A compact rendering of a value: "s" quoted strings, [..] arrays, 'c'
// chars by code, everything else as the runtime formats it.
inline std::string ShowValue(Value v) {
  std::string out;
  if (IsNil(v)) return "nil";
  if (IsString(v)) {
    out.push_back('"');
    out.append(StringText(AsObject(v)), AsObject(v)->length);
    out.push_back('"');
    return out;
  }
  if (IsChar(v)) {
    out.push_back('\'');
    out.append(std::to_string(ValueToChar(v)));
    out.push_back('\'');
    return out;
  }
  if (IsArray(v)) {
    out = "[";
    for (uint32_t i = 0; i < AsObject(v)->length; i++) {
      Value item = ArrayGetElement(v, i);
      if (i) out += ", ";
      out += ShowValue(item);
      ReleaseValue(item);
    }
    return out + "]";
  }
  char buffer[64];
  return FormatValue(v, buffer, sizeof buffer);
}

class BuiltinTest : public HeapTest {
 protected:
  void TearDown() override {
    for (Value v : owned_) ReleaseValue(v);
    owned_.clear();
    HeapTest::TearDown();
  }

  // A value the fixture releases at the end.
  Value Keep(Value v) {
    owned_.push_back(v);
    return v;
  }
  Value S(const std::string& text) { return Keep(MakeStringLazyHash(text.data(), static_cast<uint32_t>(text.size()))); }
  Value F(double d) { return Keep(MakeFloat(d)); }
  Value Arr(std::initializer_list<Value> items) {
    Value a = NewArray(static_cast<uint32_t>(items.size()));
    for (Value v : items) ArrayAppend(a, v, 1);
    return Keep(a);
  }

  // Calls module.entry through CheckArguments; the result is kept.
  Value Call(int32_t module, const char* entry, std::vector<Value> args) {
    return Keep(CallBuiltinEntry(module, entry, args));
  }

  static std::string Show(Value v) { return ShowValue(v); }

  std::vector<Value> owned_;
};

}  // namespace kestro::test
