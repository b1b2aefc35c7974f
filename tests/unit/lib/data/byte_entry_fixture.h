// Shared by the Hash and Crypto module tests: strings and blocks made from
// byte vectors, results read back as text, and the check of a module's
// entry table against the expected names, counts, flags and result kinds.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/object.h"
#include "lib/builtin_fixture.h"
#include "support/vectors.h"

namespace kestro::test {

struct EntryShape {
  const char* name;
  uint8_t required, optional;
  uint32_t flags, result;
};

class ByteEntryTest : public BuiltinTest {
 protected:
  Value Str(const Bytes& b) { return S(std::string(b.begin(), b.end())); }
  // A block of the bytes as elements of `element_size` bytes.
  Value Blk(const Bytes& b, uint32_t element_size = 1) {
    Value v = Keep(NewBlock(static_cast<uint32_t>(b.size() / element_size), element_size));
    if (!b.empty()) std::memcpy(BlockData(AsObject(v)), b.data(), b.size());
    return v;
  }
  // A string's bytes; anything else as Show renders it.
  static std::string Text(Value v) {
    return IsString(v) ? std::string(StringText(AsObject(v)), AsObject(v)->length) : Show(v);
  }

  static void ExpectTable(const BuiltinModule& module, const std::vector<EntryShape>& want) {
    ASSERT_EQ(module.count, want.size());
    for (size_t i = 0; i < want.size(); i++) {
      const BuiltinDef& d = module.entries[i].function;
      EXPECT_STREQ(module.names[i], want[i].name);
      EXPECT_EQ(d.required, want[i].required) << want[i].name;
      EXPECT_EQ(d.optional, want[i].optional) << want[i].name;
      EXPECT_EQ(d.flags, want[i].flags) << want[i].name;
      EXPECT_EQ(d.signature->result, want[i].result) << want[i].name;
      EXPECT_EQ(d.signature->method_flags, 0u) << want[i].name;
    }
  }
};

}  // namespace kestro::test
