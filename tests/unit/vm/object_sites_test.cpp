// The plain-object sites of the member instructions (GET_PROPERTY,
// GET_LOCAL_PROP, SET_PROPERTY, SET_OBJ_L, SET_OBJ_LL): a site whose noted
// position no longer serves the object it meets (another name there, a
// position past the entries, the entry removed or moved, a name whose hash
// is still pending over an entry of hash 0) falls back to the general
// lookup and gives what it gives; stores keep the references right.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "core/property_map.h"
#include "core/string.h"
#include "vm/class_fixture.h"
#include "vm/member_caches.h"

namespace kestro::test {
namespace {

class ObjectSitesTest : public ClassVmTest {
 protected:
  // One member form over property "x" of local 0; a store stores local 1.
  struct Form {
    const char* name;
    bool store;
    uint32_t site;  // offset of the member instruction
    std::function<void(Assembler&, uint16_t)> emit;
  };
  static const Form* Forms() {
    static const Form forms[] = {
        {"GET_LOCAL_PROP", false, 0,
         [](Assembler& a, uint16_t x) { a.Op(OP_GET_LOCAL_PROP).U8(0).U16(x).Op(OP_RETURN); }},
        {"GET_PROPERTY", false, 2,
         [](Assembler& a, uint16_t x) { a.GetLocal(0).Op(OP_GET_PROPERTY).U16(x).Op(OP_RETURN); }},
        {"SET_PROPERTY", true, 4,
         [](Assembler& a, uint16_t x) { a.GetLocal(0).GetLocal(1).Op(OP_SET_PROPERTY).U16(x).Op(OP_RETURN_NIL); }},
        {"SET_OBJ_L", true, 2,
         [](Assembler& a, uint16_t x) { a.GetLocal(1).Op(OP_SET_OBJ_L).U8(0).U16(x).Op(OP_RETURN_NIL); }},
        {"SET_OBJ_LL", true, 0,
         [](Assembler& a, uint16_t x) { a.Op(OP_SET_OBJ_LL).U8(0).U16(x).U8(1).Op(OP_RETURN_NIL); }},
    };
    return forms;
  }
  static constexpr int kForms = 5;

  Value Build(const Form& form, Value name) {
    Assembler a;
    form.emit(a, a.Const(name));
    return Keep(a.Function(form.name, 2));
  }
  // {y: 1, x: 2, 0: "zero"}: x at position 1, the int key 0 (hash 0) at 2.
  Value Object() {
    Value o = Keep(NewObject());
    MemberSet(o, HashName("y"), MakeInt(1));
    MemberSet(o, HashName("x"), MakeInt(2));
    MemberSet(o, 0, MakeStringCopy("zero"));
    return o;
  }
  static PropertyMap* MapOf(Value o) { return ObjectMapOf(o); }
  // Runs the form on o (storing v); the value read, or x after the store.
  Value Run(const Form& form, Value fn, Value o, Value v) {
    EXPECT_TRUE(RunWithThis(fn, o, 0, {v})) << form.name;
    const Value r = form.store ? MemberGet(o, HashName("x")) : Result();
    DropFiber();
    return r;
  }
};

TEST_F(ObjectSitesTest, SitesThatNoLongerServeTheObjectFallBack) {
  struct State {
    const char* name;
    // Changes the object and the site's noted position after the warm run.
    std::function<void(Value o, uint32_t& at, Value name)> apply;
    bool x_present;  // for reads: x is there (2), else nil
    bool y_removed;
  };
  const State states[] = {
      {"warm", [](Value, uint32_t&, Value) {}, true, false},
      {"another name's entry", [](Value, uint32_t& at, Value) { at = 0; }, true, false},
      {"past the entries", [](Value o, uint32_t& at, Value) { at = MapOf(o)->used_entries + 3; }, true, false},
      {"entry removed", [](Value o, uint32_t&, Value) { MapRemove(MapOf(o), HashName("x"), 1); }, false, false},
      {"removed and re-added",
       [](Value o, uint32_t&, Value) {
         MapRemove(MapOf(o), HashName("x"), 1);
         MemberSet(o, HashName("x"), MakeInt(2));
       },
       true, false},
      {"moved by growth",
       [](Value o, uint32_t&, Value) {
         MapRemove(MapOf(o), HashName("y"), 1);
         for (int k = 0; k < 30; k++) {
           char key[8];
           std::snprintf(key, sizeof key, "k%d", k);
           MemberSet(o, HashName(key), MakeInt(k));
         }
       },
       true, true},
      {"pending name over hash 0",
       [](Value, uint32_t& at, Value name) {
         at = 2;
         AsObject(name)->aux = 0;
         AsObject(name)->flags |= HEAP_HASH_PENDING;
       },
       true, false},
  };
  for (int f = 0; f < kForms; f++) {
    const Form& form = Forms()[f];
    for (const State& s : states) {
      const Value name = Keep(MakeStringCopy("x"));
      const Value fn = Build(form, name);
      const Value o = Object();
      uint32_t& at = ObjectSiteOf(FunctionOf(fn)->chunk->code + form.site);
      at = 0;
      // The first run misses and notes x's position; the second hits.
      for (int run = 0; run < 2; run++) {
        EXPECT_EQ(Run(form, fn, o, MakeInt(5)), form.store ? MakeInt(5) : MakeInt(2)) << form.name << " " << run;
        EXPECT_EQ(at, 1u) << form.name;
      }
      s.apply(o, at, name);
      char label[96];
      std::snprintf(label, sizeof label, "%s / %s", form.name, s.name);
      const Value got = Run(form, fn, o, MakeInt(9));
      if (form.store) {
        EXPECT_EQ(got, MakeInt(9)) << label;
      } else {
        EXPECT_EQ(got, s.x_present ? MakeInt(2) : NilValue()) << label;
      }
      // The other entries are untouched.
      const Value zero = MemberGet(o, 0);
      ASSERT_TRUE(IsString(zero)) << label;
      EXPECT_STREQ(StringText(AsObject(zero)), "zero") << label;
      EXPECT_EQ(MemberGet(o, HashName("y")), s.y_removed ? 0 : MakeInt(1)) << label;
    }
  }
}

TEST_F(ObjectSitesTest, WarmStoresKeepReferencesAndValueSemantics) {
  // Each store form, warm, stores in turn an int, a string, a float cell
  // that local 1 shares with the test, the object itself and an int again;
  // the map must hold its own float cell and release what it replaced.
  for (int f = 0; f < kForms; f++) {
    const Form& form = Forms()[f];
    if (!form.store) continue;
    const Value fn = Build(form, Keep(MakeStringCopy("x")));
    const Value o = Object();
    const Value text = Keep(MakeStringCopy("long enough to be a heap text"));
    const Value cell = Keep(MakeFloat(1.25));
    Run(form, fn, o, MakeInt(3));  // notes the position
    EXPECT_EQ(Run(form, fn, o, MakeInt(4)), MakeInt(4)) << form.name;
    EXPECT_EQ(Run(form, fn, o, text), text) << form.name;
    EXPECT_EQ(AsObject(text)->ref_count, 2u) << form.name;
    const Value stored = Run(form, fn, o, cell);
    ASSERT_TRUE(IsHeapOfType(stored, TYPE_FLOAT)) << form.name;
    EXPECT_NE(stored, cell) << form.name;
    EXPECT_EQ(FloatOf(AsObject(stored)), 1.25) << form.name;
    EXPECT_EQ(AsObject(text)->ref_count, 1u) << form.name;
    EXPECT_EQ(AsObject(cell)->ref_count, 1u) << form.name;
    const uint32_t before = AsObject(o)->ref_count;
    EXPECT_EQ(Run(form, fn, o, o), o) << form.name;
    EXPECT_EQ(AsObject(o)->ref_count, before + 1) << form.name;
    EXPECT_EQ(Run(form, fn, o, MakeInt(6)), MakeInt(6)) << form.name;
    EXPECT_EQ(AsObject(o)->ref_count, before) << form.name;
  }
}

TEST_F(ObjectSitesTest, WarmReadsBindMethodsAndGiveNilForAnEmptyValue) {
  // A callable property is bound by the general path at a warm site; a
  // live entry whose value word is empty reads as nil.
  Assembler body;
  body.Op(OP_IMM8).U8(7).Op(OP_RETURN);
  const Value method = Keep(body.Function("m", 0, -1, FN_USES_THIS));
  for (int f = 0; f < kForms; f++) {
    const Form& form = Forms()[f];
    if (form.store) continue;
    const Value fn = Build(form, Keep(MakeStringCopy("x")));
    const Value o = Object();
    Run(form, fn, o, 0);
    RetainValue(method);
    MemberSet(o, HashName("x"), method);
    ASSERT_TRUE(RunWithThis(fn, o)) << form.name;
    EXPECT_TRUE(IsHeapOfType(Result(), TYPE_BOUND_METHOD)) << form.name;
    DropFiber();
    MapFindEntry(MapOf(o), HashName("x"))->value = 0;
    ReleaseValue(method);
    EXPECT_EQ(Run(form, fn, o, 0), NilValue()) << form.name;
  }
}

}  // namespace
}  // namespace kestro::test
