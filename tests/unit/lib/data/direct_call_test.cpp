// Every entry of the Object, Class, Type and Convert modules called the way
// compiled code and direct callbacks call them: no argument check, any kind
// in any slot. None may crash or return the null word, only the entries
// that raise may leave an error, and the Object and Class entries must
// treat an argument of a kind their signature does not name exactly as
// nil.
#include <set>
#include <string>

#include "lib/data/data_module_fixture.h"

namespace kestro::test {
namespace {

constexpr int32_t kModules[] = {0, 26, 29, 25};  // Object, Class, Type, Convert

struct Outcome {
  std::string shown;
  int32_t code;
};

class DirectCallTest : public DataModuleTest {
 protected:
  Outcome Try(const BuiltinDef* b, const char* name, std::vector<Value> args) {
    const Value r = b->implementation(args.data(), static_cast<int32_t>(args.size()));
    EXPECT_NE(r, VALUE_NONE) << name;
    Keep(r ? r : NilValue());
    return {Show(r ? r : NilValue()), TakePendingCode()};
  }
  // The first value of the kinds (nil and the null word left out) that the
  // mask admits: a baseline argument for a slot.
  Value Fitting(const std::vector<Value>& kinds, uint32_t mask) {
    for (Value v : kinds)
      if (v && !IsNil(v) && (mask == 0 || (ValueKind(v) & mask))) return v;
    return NilValue();
  }
};

// Entries that may leave an error when called with arbitrary values here
// (frozen targets, callbacks that cannot run without a fiber, the
// assertion, Define's refusals).
bool MayRaise(const std::string& name) {
  static const std::set<std::string> kRaising = {
      "Object.Merge", "Object.Delete", "Object.Clear", "Object.Select", "Object.Where", "Object.Reduce",
      "Object.Any",   "Object.All",    "Object.MapKeys", "Class.Invoke", "Class.New",  "Class.Define",
      "Type.Assert",
  };
  return kRaising.count(name) != 0;
}

TEST_F(DirectCallTest, EveryEntryTakesEveryKind) {
  const std::vector<Value> kinds = EveryKind();
  int calls = 0;
  for (int32_t m : kModules) {
    const BuiltinModule* module = BuiltinModuleTable[m];
    for (uint64_t e = 0; e < module->count; e++) {
      if (module->entries[e].function.type != TYPE_BUILTIN) continue;
      const BuiltinDef* b = &module->entries[e].function;
      const std::string name = std::string(module->name) + "." + module->names[e];
      const int32_t most = b->optional == BUILTIN_VARIADIC ? b->required + 2 : b->required + b->optional;
      for (int32_t argc = b->required; argc <= most; argc++) {
        for (Value k : kinds) {
          // Every slot of that kind, then the kind in the first slot beside
          // each kind in the second.
          std::vector<Value> args(static_cast<size_t>(argc), k);
          Outcome o = Try(b, name.c_str(), args);
          calls++;
          if (!MayRaise(name)) {
            EXPECT_EQ(o.code, -1) << name << " with " << Show(k);
          }
          if (argc < 2) continue;
          for (Value j : kinds) {
            args[1] = j;
            o = Try(b, name.c_str(), args);
            calls++;
            if (!MayRaise(name)) {
              EXPECT_EQ(o.code, -1) << name << " with " << Show(k) << ", " << Show(j);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(calls, 10000);
}

TEST_F(DirectCallTest, ObjectAndClassReadWrongKindsAsNil) {
  const std::vector<Value> kinds = EveryKind();
  for (int32_t m : {0, 26}) {
    const BuiltinModule* module = BuiltinModuleTable[m];
    for (uint64_t e = 0; e < module->count; e++) {
      const BuiltinDef* b = &module->entries[e].function;
      const std::string name = std::string(module->name) + "." + module->names[e];
      const int32_t argc = b->required;
      std::vector<Value> base(static_cast<size_t>(argc));
      for (int32_t p = 0; p < argc; p++) base[p] = Fitting(kinds, p < SIGNATURE_ARGS ? b->signature->args[p] : 0);
      for (int32_t p = 0; p < argc && p < SIGNATURE_ARGS; p++) {
        const uint32_t mask = b->signature->args[p];
        if (mask == 0 || mask == TYPE_ANY) continue;
        std::vector<Value> args = base;
        args[p] = NilValue();
        const Outcome as_nil = Try(b, name.c_str(), args);
        for (Value k : kinds) {
          if (k == 0 || IsNil(k) || (ValueKind(k) & mask)) continue;
          args[p] = k;
          const Outcome o = Try(b, name.c_str(), args);
          EXPECT_EQ(o.shown, as_nil.shown) << name << " argument " << p + 1 << " " << ValueTypeName(k);
          EXPECT_EQ(o.code, as_nil.code) << name << " argument " << p + 1 << " " << ValueTypeName(k);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestro::test
