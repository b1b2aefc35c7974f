// Class module entries on classes built here: Define's field classes (the
// 255-field limit, defaults copied per instance, keys that are not strings,
// a default too deep to copy), field reads and writes (a frozen instance
// refuses silently), the eight-class subclass walk, names, bases and field
// lists in layout order.
#include <cstdio>
#include <string>

#include "core/clone.h"
#include "lib/data/class_module.h"
#include "lib/data/data_module_fixture.h"

namespace kestro::test {
namespace {

constexpr int32_t kClass = 26;

std::string Name(const char* prefix, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%d", prefix, i);
  return text;
}

class ClassModuleTest : public DataModuleTest {
 protected:
  std::string Run(const char* entry, std::vector<Value> args) { return Show(Call(kClass, entry, args)); }
  // Makes `child` inherit from `parent` (bound at once).
  void Inherit(Value child, Value parent) {
    RetainValue(parent);
    ClassOf(child)->parent = parent;
    ClassOf(child)->parent_hash = ValueKey(ClassOf(parent)->name);
  }
};

TEST_F(ClassModuleTest, DefineMakesFieldClasses) {
  Value list = Arr({MakeInt(1)});
  Value fields = Obj({{"x", MakeInt(1)}, {"y", list}});
  MemberSetByValueKey(fields, MakeInt(7), MakeStringCopy("skipped"));  // a key that is not a string
  Value p = Call(kClass, "Define", {S("P"), fields});
  ASSERT_TRUE(IsClass(p));
  EXPECT_EQ(Run("Name", {p}), "\"P\"");
  EXPECT_EQ(Run("GetBase", {p}), "nil");
  Value a = Keep(NewInstance(p)), b = Keep(NewInstance(p));
  EXPECT_EQ(Run("Fields", {a}), "[\"x\", \"y\"]");
  // Every instance, and the class, have their own copy of the array.
  Value ya = MemberGet(a, HashName("y"));
  EXPECT_NE(ya, list);
  EXPECT_NE(ya, MemberGet(b, HashName("y")));
  ArrayAppend(ya, MakeInt(2), 0);
  EXPECT_EQ(Show(MemberGet(b, HashName("y"))), "[1]");
  EXPECT_EQ(Show(list), "[1]");
  EXPECT_EQ(TakePendingCode(), -1);
}

TEST_F(ClassModuleTest, DefineRefusals) {
  auto fields_of = [&](int n) {
    Value o = Obj({});
    for (int i = 0; i < n; i++) MemberSetByValueKey(o, MakeStringCopy(Name("f", i).c_str()), MakeInt(i));
    return o;
  };
  Value c = Call(kClass, "Define", {S("Wide"), fields_of(255)});
  ASSERT_TRUE(IsClass(c));
  EXPECT_EQ(ClassFieldCount(c), 255);
  Value inst = Keep(NewInstance(c));
  EXPECT_EQ(Show(Call(kClass, "GetField", {inst, S("f254")})), "254");
  EXPECT_EQ(TakePendingCode(), -1);

  const struct {
    const char* what;
    std::vector<Value> args;
    int32_t code;
  } cases[] = {
      {"256 entries", {S("Wider"), fields_of(256)}, ERR_INVALID_ARGUMENTS},
      {"nil name", {NilValue(), Obj({})}, ERR_INVALID_ARGUMENTS},
      {"nil fields", {S("N"), NilValue()}, ERR_INVALID_ARGUMENTS},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Run("Define", k.args), "nil") << k.what;
    EXPECT_EQ(TakePendingCode(), k.code) << k.what;
  }
  // A default too deep to copy: nil and NestingError, nothing left behind
  // (the fixture counts the cells).
  Value deep = NewArray(0);
  for (uint32_t i = 0; i < MAX_CLONE_DEPTH; i++) {
    Value outer = NewArray(1);
    ArrayAppend(outer, deep, 0);
    deep = outer;
  }
  Keep(deep);
  EXPECT_EQ(Run("Define", {S("Deep"), Obj({{"ok", MakeInt(1)}, {"deep", deep}})}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_NESTING);
}

TEST_F(ClassModuleTest, FieldReadsAndWrites) {
  Value base = FieldClass("Base", {{"a", MakeInt(1)}});
  Value derived = FieldClass("Derived", {{"b", MakeInt(2)}});
  Inherit(derived, base);
  ClassMemberSet(derived, HashName("K"), MEMBER_CONSTANT, MakeInt(9), MakeStringCopy("K"));
  Value inst = Keep(NewInstance(derived));
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* shown;
  } cases[] = {
      {"Fields", {inst}, "[\"a\", \"b\"]"},  // inherited fields first
      {"GetField", {inst, S("a")}, "1"},
      {"GetField", {inst, S("K")}, "nil"},   // a constant is no field
      {"GetField", {inst, S("zz")}, "nil"},
      {"SetField", {inst, S("b"), S("new")}, "true"},
      {"GetField", {inst, S("b")}, "\"new\""},
      {"SetField", {inst, S("K"), MakeInt(1)}, "false"},
      {"SetField", {inst, S("zz"), MakeInt(1)}, "false"},
      {"SetField", {derived, S("a"), MakeInt(1)}, "nil"},  // the argument check: a class is no instance
      {"GetName", {inst}, "\"Derived\""},
      {"Name", {derived}, "\"Derived\""},
      {"IsInstance", {inst}, "true"},
      {"IsClass", {inst}, "false"},
      {"InstanceOf", {inst, base}, "true"},
      {"InstanceOf", {inst, derived}, "true"},
      {"InstanceOf", {NilValue(), base}, "false"},
      {"SubclassOf", {derived, base}, "true"},
      {"SubclassOf", {base, derived}, "false"},
      {"SubclassOf", {base, base}, "true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.entry, c.args), c.shown) << c.entry << " " << c.shown;
    ClearPendingError();
  }
  EXPECT_EQ(Call(kClass, "GetBase", {inst}), derived);
  EXPECT_EQ(Call(kClass, "GetBase", {derived}), base);
  EXPECT_EQ(Call(kClass, "Of", {inst}), derived);
  // A frozen instance refuses writes without an error.
  AsObject(inst)->flags |= HEAP_FROZEN;
  EXPECT_EQ(Run("SetField", {inst, S("b"), MakeInt(3)}), "false");
  EXPECT_EQ(TakePendingCode(), -1);
  EXPECT_EQ(Run("GetField", {inst, S("b")}), "\"new\"");
}

// A1 (the root) .. A10: the class and eight generations of ancestors count.
TEST_F(ClassModuleTest, SubclassWalkReachesEightClasses) {
  std::vector<Value> chain;
  for (int i = 1; i <= 10; i++) {
    Value c = FieldClass(Name("A", i).c_str(), {});
    if (!chain.empty()) Inherit(c, chain.back());
    chain.push_back(c);
  }
  const struct {
    int from, to;
    bool expected;
  } cases[] = {
      {10, 1, false}, {9, 1, true}, {10, 2, true}, {1, 1, true}, {1, 2, false}, {5, 3, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run("SubclassOf", {chain[c.from - 1], chain[c.to - 1]}), c.expected ? "true" : "false")
        << "A" << c.from << " of A" << c.to;
    Value inst = Keep(NewInstance(chain[c.from - 1]));
    EXPECT_EQ(Run("InstanceOf", {inst, chain[c.to - 1]}), c.expected ? "true" : "false")
        << "instance of A" << c.from << " of A" << c.to;
  }
  EXPECT_TRUE(IsSubclassOf(chain[7], chain[0]));   // eight classes compared
  EXPECT_FALSE(IsSubclassOf(chain[8], chain[0]));  // the ninth is not reached
  EXPECT_FALSE(IsSubclassOf(0, chain[0]));
}

}  // namespace
}  // namespace kestro::test
