// Object module entries without callbacks: the Part's edge cases and the
// table of what each entry gives for nil, merging (into itself too), frozen
// targets, the field slots of classes and instances, the transforms that
// build objects from arrays, and deep copies at the nesting limit and of a
// cycle.
#include <string>

#include "core/array.h"
#include "core/clone.h"
#include "lib/data/data_module_fixture.h"

namespace kestro::test {
namespace {

// Calls entries by name and compares the result, written out as text, with what is expected; most
// tests are tables of entry, arguments and text. There are two routes in: the checked one that
// scripts take, and a direct one that skips the argument check and so lets wrong kinds reach the
// entry's own code. Object results are written out in map order, which makes the order of keys
// part of what is tested. After a call the pending code is taken, and -1 means that none was set,
// so a quiet nil or false is told apart from a raised error.
constexpr int32_t kObject = 0;

class ObjectModuleTest : public DataModuleTest {
 protected:
  // The checked route: an argument of the wrong kind is refused before the entry runs.
  std::string Run(const char* entry, std::vector<Value> args) { return Show(Call(kObject, entry, args)); }
  // The route of direct callbacks, without the argument check. It shows what an entry does by
  // itself with a wrong kind.
  std::string RunDirect(const char* entry, std::vector<Value> args) { return Show(Direct(kObject, entry, args)); }
  // An object's entries as "k=v,..." in order.
  std::string Entries(Value o) {
    // Values that are no objects are shown as they are, so a refusal ("nil") stays distinct from
    // an empty result ("{}").
    if (!IsObject(o)) return Show(o);
    std::string out;
    PropertyMap* map = reinterpret_cast<PropertyMap*>(AsObject(o)->payload);
    uint32_t position = 0;
    // The position is the walk's own cursor: it starts at 0, moves on with each call, and a null
    // entry ends the walk.
    while (MapEntry* e = MapNextEntry(map, &position)) {
      if (!out.empty()) out += ",";
      out += (e->key ? Show(e->key) : "?") + "=" + Show(e->value);
    }
    return "{" + out + "}";
  }
  std::string RunObject(const char* entry, std::vector<Value> args) { return Entries(Call(kObject, entry, args)); }
};

TEST_F(ObjectModuleTest, NilInPlaceOfTheObject) {
  // Any callable will do for the callback entries here, since a nil object has no elements to call
  // it with.
  Value fn = BuiltinEntryValue(&BuiltinModuleTable[kObject]->entries[FindBuiltinIndex(kObject, "IsNil")]);
  Value nil = NilValue();
  // The answers follow the kind of entry. Readers such as Keys and Count give nil, changers such
  // as Delete and Merge give false, and the transforms give an empty object. Reduce returns its
  // start value and TryGet its default, while Any is false and All is true, as over an empty set.
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* shown;
  } cases[] = {
      {"Keys", {nil}, "nil"},
      {"Values", {nil}, "nil"},
      {"Entries", {nil}, "nil"},
      {"Count", {nil}, "nil"},
      {"HasKey", {nil, S("k")}, "nil"},
      {"Clear", {nil}, "nil"},
      {"Delete", {nil, S("k")}, "false"},
      {"Freeze", {nil}, "false"},
      {"IsFrozen", {nil}, "false"},
      {"TryGet", {nil, S("k"), MakeInt(9)}, "9"},
      {"Merge", {nil, Obj({{"a", MakeInt(1)}})}, "false"},
      {"Merge", {Obj({}), nil}, "false"},
      {"Select", {nil, fn}, "{}"},
      {"Where", {nil, fn}, "{}"},
      {"MapKeys", {nil, fn}, "{}"},
      {"Invert", {nil}, "{}"},
      {"Pick", {nil, Arr({S("a")})}, "{}"},
      {"Reduce", {nil, fn, MakeInt(5)}, "5"},
      {"Any", {nil, fn}, "false"},
      {"All", {nil, fn}, "true"},
      {"IsNil", {nil}, "true"},
      {"NotNil", {nil}, "false"},
      {"Clone", {nil}, "nil"},
  };
  for (const auto& c : cases) {
    Value r = Call(kObject, c.entry, c.args);
    EXPECT_EQ(Entries(r), c.shown) << c.entry;
    // None of these is an error: nil in place of the object is answered quietly.
    EXPECT_EQ(TakePendingCode(), -1) << c.entry;
  }
  // VALUE_NONE counts as nil for both tests. It is passed by the direct route here.
  EXPECT_EQ(RunDirect("IsNil", {VALUE_NONE}), "true");
  EXPECT_EQ(RunDirect("NotNil", {VALUE_NONE}), "false");
}

TEST_F(ObjectModuleTest, QueriesAndEdgeCases) {
  // The key "k" holds nil on purpose, to tell a missing key from one whose value is nil.
  Value o = Obj({{"a", MakeInt(1)}, {"b", S("two")}, {"k", NilValue()}});
  // TryGet gives its default for the missing "z" but the stored nil for "k". Arrays and strings in
  // place of the object read as nil, or as false for the two freezing entries.
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* shown;
  } cases[] = {
      {"Keys", {o}, "[\"a\", \"b\", \"k\"]"},
      {"Values", {o}, "[1, \"two\", nil]"},
      {"Entries", {o}, "[[\"a\", 1], [\"b\", \"two\"], [\"k\", nil]]"},
      {"Count", {o}, "3"},
      {"HasKey", {o, S("k")}, "true"},  // a key holding nil is there
      {"HasKey", {o, S("z")}, "false"},
      {"TryGet", {o, S("b"), MakeInt(0)}, "\"two\""},
      {"TryGet", {o, S("z"), MakeInt(0)}, "0"},
      {"TryGet", {o, S("k"), MakeInt(0)}, "nil"},
      {"Freeze", {Arr({})}, "false"},
      {"IsFrozen", {Arr({})}, "false"},
      {"Keys", {Arr({MakeInt(1)})}, "nil"},
      {"Count", {S("abc")}, "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunDirect(c.entry, c.args), c.shown) << c.entry;
  // The checked route gives the same answers as the direct one when the arguments are of the right
  // kind.
  EXPECT_EQ(Run("Count", {o}), "3");
  EXPECT_EQ(Run("HasKey", {o, S("k")}), "true");
  // Wrong kinds that only direct callbacks pass read as nil.
  EXPECT_EQ(RunDirect("TryGet", {o, MakeInt(5), S("d")}), "\"d\"");
  EXPECT_EQ(RunDirect("HasKey", {o, MakeInt(5)}), "nil");
  EXPECT_EQ(RunDirect("Delete", {o, MakeInt(5)}), "false");
  // From scripts the argument check refuses them.
  EXPECT_EQ(Run("TryGet", {o, MakeInt(5), S("d")}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
  // An array given to Freeze stays writable.
  Value a = Arr({MakeInt(1)});
  Call(kObject, "Freeze", {a});
  EXPECT_EQ(AsObject(a)->flags & HEAP_FROZEN, 0u);
}

TEST_F(ObjectModuleTest, DeleteClearAndMerge) {
  Value o = Obj({{"a", MakeInt(1)}, {"b", MakeInt(2)}});
  // The result says whether the key was there, so deleting it again gives false without an error.
  EXPECT_EQ(Run("Delete", {o, S("a")}), "true");
  EXPECT_EQ(Run("Delete", {o, S("a")}), "false");
  EXPECT_EQ(Entries(o), "{\"b\"=2}");

  Value target = Obj({{"x", MakeInt(1)}, {"y", MakeInt(2)}});
  // A key both objects have takes the source's value but keeps its place in the target; a new key
  // goes to the end.
  EXPECT_EQ(Run("Merge", {target, Obj({{"y", S("new")}, {"z", MakeInt(3)}})}), "true");
  EXPECT_EQ(Entries(target), "{\"x\"=1,\"y\"=\"new\",\"z\"=3}");
  // Merging an object into itself changes nothing and succeeds.
  EXPECT_EQ(Run("Merge", {target, target}), "true");
  EXPECT_EQ(Entries(target), "{\"x\"=1,\"y\"=\"new\",\"z\"=3}");
  // A target that is not a plain object takes nothing: false, not true.
  Value c = FieldClass("C", {{"f", MakeInt(1)}});
  EXPECT_EQ(RunDirect("Merge", {Keep(NewInstance(c)), target}), "false");
  EXPECT_EQ(RunDirect("Merge", {Arr({}), target}), "false");
  // Nothing to copy still counts as success, unlike a target of the wrong kind.
  EXPECT_EQ(Run("Merge", {target, Obj({})}), "true");

  // The object stays usable after Clear: Count gives 0, not the nil it gives for something that is
  // no object.
  EXPECT_EQ(Run("Clear", {target}), "true");
  EXPECT_EQ(Run("Count", {target}), "0");
  EXPECT_EQ(TakePendingCode(), -1);
}

TEST_F(ObjectModuleTest, FrozenTargetsRefuseChanges) {
  Value o = Obj({{"x", MakeInt(1)}});
  EXPECT_EQ(Run("Freeze", {o}), "true");
  EXPECT_EQ(Run("IsFrozen", {o}), "true");
  // The frozen state is tested before the other arguments count. Deleting an absent key and
  // merging nil would change nothing, yet both raise the same error as a real change; on an
  // unfrozen target, merging nil gives false quietly.
  const struct {
    const char* entry;
    std::vector<Value> args;
  } cases[] = {
      {"Clear", {o}},
      {"Delete", {o, S("x")}},
      {"Delete", {o, S("absent")}},
      {"Merge", {o, Obj({{"y", MakeInt(2)}})}},
      {"Merge", {o, NilValue()}},
  };
  // All of them return false and leave an error pending, and the object below is still as it was.
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.entry, c.args), "false") << c.entry;
    EXPECT_EQ(TakePendingCode(), ERR_CONST_ASSIGN) << c.entry;
  }
  EXPECT_EQ(Entries(o), "{\"x\"=1}");
  // Reading and copying stay open; the copy is not frozen.
  Value copy = Call(kObject, "Clone", {o});
  EXPECT_EQ(Entries(copy), "{\"x\"=1}");
  EXPECT_EQ(Run("IsFrozen", {copy}), "false");
  EXPECT_EQ(Run("Merge", {Obj({}), o}), "true");
  EXPECT_EQ(Run("Freeze", {o}), "true");  // again: still frozen, still true
}

TEST_F(ObjectModuleTest, FieldSlotsOfClassesAndInstances) {
  Value base = FieldClass("Base", {{"a", MakeInt(1)}});
  Value derived = FieldClass("Derived", {{"b", S("bee")}});
  // The parent link is set by hand here, so the reference it stands for has to be taken by hand
  // too. It is set before the instance is made, so that the inherited field gets its slot.
  ClassOf(derived)->parent = base;
  RetainValue(base);
  // A method is a member but no field slot.
  ClassMemberSet(derived, HashName("M"), MEMBER_METHOD,
                 BuiltinEntryValue(&BuiltinModuleTable[kObject]->entries[0]), MakeStringCopy("M"));
  Value inst = Keep(NewInstance(derived));
  // Inherited fields come first: slot 0 is "a" from the base and slot 1 is "b".
  InstanceFieldSetByIndex(inst, 1, MakeInt(7));
  // The class still shows "bee" where the instance shows 7, so an instance has its own field
  // values and the class keeps the defaults. The method appears in no list and no count.
  const struct {
    const char* entry;
    Value v;
    const char* shown;
  } cases[] = {
      {"Keys", derived, "[\"a\", \"b\"]"},
      {"Values", derived, "[1, \"bee\"]"},
      {"Count", derived, "2"},
      {"Keys", inst, "[\"a\", \"b\"]"},
      {"Values", inst, "[1, 7]"},
      {"Entries", inst, "[[\"a\", 1], [\"b\", 7]]"},
      {"Count", inst, "2"},
      {"Count", base, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.entry, {c.v}), c.shown) << c.entry << " " << c.shown;
}

TEST_F(ObjectModuleTest, TransformsFromArraysAndValues) {
  // Two keys share the value 1, which forces a collision when the object is inverted.
  Value o = Obj({{"a", MakeInt(1)}, {"b", MakeInt(1)}, {"c", F(2.5)}});
  // Invert turns values into text keys, and of equal ones the later wins: a and b both hold 1,
  // leaving "1"="b". Pick follows the order of the key list and skips absent keys. One wrong
  // element, such as a key that is no string or a pair that is too short, makes the whole result
  // nil and not a partial object. In FromEntries a third item is ignored, and a repeated key keeps
  // its first place with the last value. Typed number arrays pass just when empty.
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* shown;
  } cases[] = {
      {"Invert", {Obj({{"a", MakeInt(1)}, {"b", MakeInt(1)}})}, "{\"1\"=\"b\"}"},
      {"Invert", {o}, "{\"1\"=\"b\",\"2.5\"=\"c\"}"},
      {"Invert", {Obj({{"s", S("t")}, {"n", NilValue()}, {"x", Obj({})}})}, "{\"t\"=\"s\",\"null\"=\"n\",\"[object]\"=\"x\"}"},
      {"Pick", {o, Arr({S("c"), S("zz"), S("a")})}, "{\"c\"=2.5,\"a\"=1}"},
      {"Pick", {o, Arr({})}, "{}"},
      {"Pick", {o, Arr({S("a"), MakeInt(1)})}, "nil"},
      {"Pick", {o, Keep(NewIntArray(0))}, "{}"},
      {"Pick", {o, Keep(NewIntArray(1))}, "nil"},
      {"Pick", {Obj({}), Arr({S("a")})}, "{}"},
      {"FromKeys", {Arr({S("x"), S("y")}), MakeInt(0)}, "{\"x\"=0,\"y\"=0}"},
      {"FromKeys", {Arr({S("x"), MakeChar('y')}), MakeInt(0)}, "nil"},
      {"FromKeys", {Keep(NewFloatArray(0)), MakeInt(0)}, "{}"},
      {"FromKeys", {Keep(NewFloatArray(2)), MakeInt(0)}, "nil"},
      {"FromEntries", {Arr({Arr({S("a"), MakeInt(1)}), Arr({S("b"), MakeInt(2), MakeInt(99)}), Arr({S("a"), MakeInt(3)})})},
       "{\"a\"=3,\"b\"=2}"},
      {"FromEntries", {Arr({Arr({S("a"), MakeInt(1)}), Arr({MakeInt(2), MakeInt(3)})})}, "nil"},
      {"FromEntries", {Arr({Arr({S("a")})})}, "nil"},
      {"FromEntries", {Arr({S("a")})}, "nil"},
      {"FromEntries", {Arr({Keep(NewIntArray(2))})}, "nil"},
      {"FromEntries", {Arr({})}, "{}"},
      {"FromEntries", {Keep(NewIntArray(0))}, "{}"},
      {"FromEntries", {Keep(NewIntArray(1))}, "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunObject(c.entry, c.args), c.shown) << c.entry << " " << c.shown;
  // The nil results in the table are quiet ones; no case left an error pending.
  EXPECT_EQ(TakePendingCode(), -1);
  // FromKeys shares the one value among its keys.
  Value shared = Arr({MakeInt(1)});
  Value made = Call(kObject, "FromKeys", {Arr({S("p"), S("q")}), shared});
  // Compares the values themselves, not their contents, so a copied array would fail here.
  EXPECT_EQ(MemberGet(made, HashName("p")), shared);
  EXPECT_EQ(MemberGet(made, HashName("q")), shared);
}

// A chain of n nested arrays (the innermost empty); the caller releases it.
Value NestedArrays(int n) {
  Value v = NewArray(0);
  for (int i = 1; i < n; i++) {
    Value outer = NewArray(1);
    // The reference to v is handed to the outer array and not released here. The caller's one
    // release of the outermost array then takes the whole chain with it.
    ArrayAppend(outer, v, 0);
    v = outer;
  }
  return v;
}

TEST_F(ObjectModuleTest, CloneAtTheNestingLimitAndOfACycle) {
  // Exactly the limit must still work; one level more, further down, must not.
  Value deep = Keep(NestedArrays(static_cast<int>(MAX_CLONE_DEPTH)));
  Value copy = Call(kObject, "Clone", {deep});
  EXPECT_TRUE(IsArray(copy));
  EXPECT_NE(copy, deep);
  // Measures the copy itself, so one cut short at some level would be noticed.
  EXPECT_EQ(ValueNestingDepth(copy, 1000), static_cast<int32_t>(MAX_CLONE_DEPTH));
  EXPECT_EQ(TakePendingCode(), -1);

  Value deeper = Keep(NestedArrays(static_cast<int>(MAX_CLONE_DEPTH) + 1));
  EXPECT_EQ(Run("Clone", {deeper}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_NESTING);
  // The depth counter must be back at zero after a failed copy too, or later copies would start
  // with part of the limit used up.
  EXPECT_EQ(g_clone_depth, 0u);

  // An object that holds itself: the copy stops at the limit, nothing is
  // left half-made.
  Value cycle = NewObject();
  // The object needs a second reference for its place inside itself; the first stays with the
  // test.
  RetainValue(cycle);
  MemberSetByValueKey(cycle, MakeStringCopy("self"), cycle);
  EXPECT_EQ(Run("Clone", {cycle}), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_NESTING);
  EXPECT_EQ(g_clone_depth, 0u);
  // Drops the reference the object holds to itself. Without this, the release below would leave
  // one reference behind and the object would not be freed.
  Call(kObject, "Clear", {cycle});  // breaks the cycle
  ReleaseValue(cycle);

  // A copy is deep: the nested array is a new one.
  Value inner = Arr({MakeInt(1)});
  Value o = Obj({{"list", inner}});
  Value c = Call(kObject, "Clone", {o});
  // A different value with equal contents: the list was copied, not shared, so changing one would
  // leave the other alone.
  EXPECT_NE(MemberGet(c, HashName("list")), inner);
  EXPECT_EQ(Show(MemberGet(c, HashName("list"))), "[1]");
}

}  // namespace
}  // namespace kestro::test
