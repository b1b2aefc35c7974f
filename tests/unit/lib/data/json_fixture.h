// Calling the Json entries from tests: values made from JSON text, the
// compact text of a value (or "nil" when an entry gave nil), and the code of
// the error an entry left pending.
#pragma once

#include <string>
#include <vector>

#include "lib/builtin_fixture.h"

namespace kestro::test {

class JsonTest : public BuiltinTest {
 protected:
  static constexpr int32_t kJson = 4;

  Value J(const char* entry, std::vector<Value> args) { return Call(kJson, entry, args); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  // The value of a JSON text (must parse).
  Value Parse(const std::string& text) {
    Value v = J("Parse", {S(text)});
    EXPECT_TRUE(!IsNil(v) || text == "null") << text;
    return v;
  }
  // The compact text of a value; "nil" when Stringify gave nil.
  std::string Text(Value v) {
    Value s = J("Stringify", {v});
    if (!IsString(s)) return "nil";
    return std::string(StringText(AsObject(s)), AsObject(s)->length);
  }
  // The text of a string value as it is, else "nil" or "<not a string>".
  static std::string Str(Value s) {
    if (IsNil(s)) return "nil";
    if (!IsString(s)) return "<not a string>";
    return std::string(StringText(AsObject(s)), AsObject(s)->length);
  }
  // What an entry returns, as compact JSON text ("nil" for nil).
  std::string Run(const char* entry, std::vector<Value> args) {
    Value v = J(entry, args);
    if (IsNil(v)) return "nil";
    return Text(v);
  }
  int32_t Code() { return TakePendingCode(); }
  static void Freeze(Value v) { AsObject(v)->flags |= HEAP_FROZEN; }
};

}  // namespace kestro::test
