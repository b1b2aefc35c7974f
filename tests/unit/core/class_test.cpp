// Classes and instances: declared members and their references, layouts
// with inheritance (field override, kind conflicts, the field limit, the
// cached constructor), invalidation of subclass layouts, superclass binding
// by name, instances with cloned defaults and classes that grow after
// instances exist, member get and set across the object-like kinds, and
// destructors: order, swallowed throws, the fiber's pending state, and an
// instance a destructor keeps alive.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/environment.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/namespace.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "value_kinds_fixture.h"

namespace kestro {
namespace {

using test::ValueKindsTest;

uint64_t H(const char* name) { return HashName(name); }
Value Str(const char* text) { return MakeStringCopy(text); }

Value Noop(Value*, int32_t) { return 0; }
Value Builtin() { return MakeBuiltin(Noop, 0, 0); }

// A class with a name.
Value Class(const char* name) {
  Value c = NewClass();
  ClassOf(c)->name = Str(name);
  return c;
}
void Field(Value c, const char* name, Value default_value) {
  ClassMemberSet(c, H(name), MEMBER_FIELD, default_value, Str(name));
}
void Method(Value c, const char* name, Value fn) { ClassMemberSet(c, H(name), MEMBER_METHOD, fn, Str(name)); }
// Binds a parent as the loader would after finding it by name.
void Extend(Value child, Value parent) {
  RetainValue(parent);
  ClassOf(child)->parent = parent;
}

class ClassTest : public ValueKindsTest {};

TEST_F(ClassTest, WellKnownMemberHashes) {
  EXPECT_EQ(H("Constructor"), CONSTRUCTOR_HASH);
  EXPECT_EQ(H("Destructor"), DESTRUCTOR_HASH);
}

TEST_F(ClassTest, NewClassesGetTheirOwnIdsAndGiveThemUp) {
  Value a = NewClass();
  Value b = NewClass();
  const uint32_t id_a = ClassOf(a)->class_id;
  const uint32_t id_b = ClassOf(b)->class_id;
  EXPECT_NE(id_a, 0u);
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(ClassById(id_a), a);
  ReleaseValue(a);
  EXPECT_EQ(ClassById(id_a), 0u);
  EXPECT_EQ(ClassById(id_b), b);
  ReleaseValue(b);
}

TEST_F(ClassTest, MemberSetTakesOverAndReplacesReferences) {
  Value c = Class("C");
  Value first = Str("first text, not inline");
  ClassMember* m = ClassMemberSet(c, H("k"), MEMBER_CONSTANT, first, Str("k"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->value, first);
  EXPECT_EQ(AsObject(first)->ref_count, 1u);

  // The same value again: the member keeps one reference, not two.
  RetainValue(first);
  ClassMemberSet(c, H("k"), MEMBER_CONSTANT, first, Str("k"));
  EXPECT_EQ(AsObject(first)->ref_count, 1u);
  EXPECT_EQ(ClassOf(c)->member_count, 1u);

  // Another value: the old one is released.
  const uint32_t live = heap_->live_count;
  ClassMemberSet(c, H("k"), MEMBER_CONSTANT, MakeInt(5), 0);
  EXPECT_EQ(heap_->live_count, live - 2);  // the old text and its key
  EXPECT_EQ(ClassDeclaredMemberFind(c, H("k"))->value, MakeInt(5));

  // Not a class: null, and what was handed over is released.
  EXPECT_EQ(ClassMemberSet(MakeInt(1), H("k"), MEMBER_CONSTANT, Str("dropped text here"), Str("k")), nullptr);
  ReleaseValue(c);
}

TEST_F(ClassTest, SubclassFieldOverrideKeepsTheParentsSlot) {
  Value base = Class("Base");
  Field(base, "a", MakeInt(1));
  Field(base, "b", MakeInt(2));
  Value derived = Class("Derived");
  Extend(derived, base);
  Field(derived, "b", MakeInt(20));
  Field(derived, "c", MakeInt(3));

  struct Case {
    const char* name;
    uint16_t slot;
    int64_t default_value;
  };
  const Case cases[] = {{"a", 0, 1}, {"b", 1, 20}, {"c", 2, 3}};
  for (const Case& k : cases) {
    const ClassMember* e = ClassMemberFind(derived, H(k.name));
    ASSERT_NE(e, nullptr) << k.name;
    EXPECT_EQ(e->kind, MEMBER_FIELD) << k.name;
    EXPECT_EQ(e->slot, k.slot) << k.name;
    EXPECT_EQ(e->value, MakeInt(k.default_value)) << k.name;
  }
  EXPECT_EQ(ClassFieldCount(derived), 3);
  EXPECT_EQ(ClassFieldCount(base), 2);
  EXPECT_EQ(ClassMemberFind(base, H("b"))->value, MakeInt(2));  // the parent's default stays

  Value obj = NewInstance(derived);
  EXPECT_EQ(InstanceFieldCount(AsObject(obj)), 3u);
  EXPECT_EQ(InstanceFieldGetByIndex(obj, 1), MakeInt(20));
  EXPECT_EQ(MemberGet(obj, H("c")), MakeInt(3));
  ReleaseValue(obj);
  ReleaseValue(derived);
  ReleaseValue(base);
}

TEST_F(ClassTest, AMethodOverridingAFieldIsAKindError) {
  CaptureLog();
  Value base = Class("Base");
  Field(base, "x", MakeInt(7));
  Value derived = Class("Derived");
  Extend(derived, base);
  Method(derived, "x", Builtin());
  Method(derived, "y", Builtin());

  ClassFinalizeLayout(derived);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  bool logged = false;
  for (const std::string& line : lines_) {
    if (line == "0:Class member override changes kind (field/method/const mismatch).") logged = true;
  }
  EXPECT_TRUE(logged);
  // The parent's field stays; the rest of the layout is built.
  const ClassMember* x = ClassMemberFind(derived, H("x"));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->kind, MEMBER_FIELD);
  EXPECT_EQ(x->value, MakeInt(7));
  ASSERT_NE(ClassMemberFind(derived, H("y")), nullptr);
  EXPECT_TRUE(ClassOf(derived)->layout_ready);
  ReleaseValue(derived);
  ReleaseValue(base);
}

TEST_F(ClassTest, FieldsPastTheTwoHundredFiftyFifthAreRefusedOnce) {
  CaptureLog();
  Value c = Class("Wide");
  for (int i = 0; i < 300; i++) {
    char name[8];
    std::snprintf(name, sizeof name, "f%d", i);
    ClassDeclareField(c, H(name));
  }
  EXPECT_EQ(ClassFieldCount(c), 255);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(ClassMemberFind(c, H("f254"))->slot, 254u);
  EXPECT_EQ(ClassMemberFind(c, H("f255")), nullptr);
  int logged = 0;
  for (const std::string& line : lines_) logged += line == "0:Class exceeds the maximum of 255 fields.";
  EXPECT_EQ(logged, 1) << "one refusal for the 45 fields left out";
  Value obj = NewInstance(c);
  EXPECT_EQ(InstanceFieldCount(AsObject(obj)), 255u);
  ReleaseValue(obj);
  ReleaseValue(c);
}

TEST_F(ClassTest, TheConstructorIsCachedFromTheLayout) {
  Value base = Class("Base");
  Value base_ctor = Builtin();
  Method(base, "Constructor", base_ctor);
  Value derived = Class("Derived");
  Extend(derived, base);
  ClassFinalizeLayout(derived);
  EXPECT_EQ(ClassOf(derived)->constructor, base_ctor);  // inherited

  Value own_ctor = Builtin();
  Method(derived, "Constructor", own_ctor);
  EXPECT_EQ(ClassOf(derived)->constructor, 0u);  // invalidated
  ClassFinalizeLayout(derived);
  EXPECT_EQ(ClassOf(derived)->constructor, own_ctor);

  // A constant named Constructor is not a constructor.
  Value other = Class("Other");
  ClassMemberSet(other, CONSTRUCTOR_HASH, MEMBER_CONSTANT, MakeInt(1), 0);
  ClassFinalizeLayout(other);
  EXPECT_EQ(ClassOf(other)->constructor, 0u);
  ReleaseValue(other);
  ReleaseValue(derived);
  ReleaseValue(base);
}

TEST_F(ClassTest, SubclassLayoutsFollowChangesOfAnAncestor) {
  Value base = Class("Base");
  Value middle = Class("Middle");
  Value leaf = Class("Leaf");
  Extend(middle, base);
  Extend(leaf, middle);
  Value run1 = Builtin();
  Method(base, "Run", run1);
  ClassMemberSet(base, H("Limit"), MEMBER_CONSTANT, Str("limit one, heap text"), 0);
  Value obj = NewInstance(leaf);  // builds every layout of the chain
  EXPECT_EQ(MemberGet(obj, H("Run")), run1);

  // Replacing the method frees the old record; no subclass may serve it.
  Value run2 = Builtin();
  const uint32_t live = heap_->live_count;
  Method(base, "Run", run2);
  EXPECT_EQ(heap_->live_count, live - 1);  // run1 gone (the new key replaced the old one)
  EXPECT_EQ(MemberGet(leaf, H("Run")), run2);
  EXPECT_EQ(MemberGet(middle, H("Run")), run2);
  EXPECT_EQ(MemberGet(obj, H("Run")), run2);

  MemberSet(base, H("Limit"), Str("limit two, heap text"));
  Value limit = MemberGet(obj, H("Limit"));
  ASSERT_TRUE(IsString(limit));
  EXPECT_STREQ(StringText(AsObject(limit)), "limit two, heap text");

  // A class that does not inherit from the changed one keeps its layout.
  Value unrelated = Class("Unrelated");
  ClassFinalizeLayout(unrelated);
  Method(base, "Other", Builtin());
  EXPECT_TRUE(ClassOf(unrelated)->layout_ready);
  ReleaseValue(unrelated);
  ReleaseValue(obj);
  ReleaseValue(leaf);
  ReleaseValue(middle);
  ReleaseValue(base);
}

TEST_F(ClassTest, SuperclassIsBoundByNameInTheCurrentNamespace) {
  Environment* ns = NewEnvironment();
  ASSERT_NE(ns, nullptr);
  Environment* saved = g_current_namespace;
  g_current_namespace = ns;

  Value base = Class("Base");
  Value base_run = NewFunction("Run", 0, nullptr);
  Method(base, "Run", base_run);
  Method(base, "Keep", NewFunction("Keep", 0, nullptr));
  Field(base, "count", MakeInt(0));
  RetainValue(base);
  DefineVariable(ns, H("Base"), base);

  Value derived = Class("Derived");
  ClassOf(derived)->parent_hash = H("Base");
  Method(derived, "Run", NewFunction("Run", 0, nullptr));
  ClassFinalizeLayout(derived);  // binds the parent on first need
  EXPECT_EQ(ClassOf(derived)->parent, base);
  EXPECT_EQ(ClassMemberFind(derived, H("count"))->slot, 0u);
  EXPECT_TRUE(FunctionOf(base_run)->flags & FN_OVERRIDDEN);
  EXPECT_FALSE(FunctionOf(ClassDeclaredMemberFind(base, H("Keep"))->value)->flags & FN_OVERRIDDEN);

  // A name that resolves to the class itself binds nothing.
  Value selfish = Class("Selfish");
  ClassOf(selfish)->parent_hash = H("Selfish");
  RetainValue(selfish);
  DefineVariable(ns, H("Selfish"), selfish);
  ClassBindSuperclass(selfish);
  EXPECT_EQ(ClassOf(selfish)->parent, 0u);
  // Nor does a missing name, until it is defined.
  Value late = Class("Late");
  ClassOf(late)->parent_hash = H("Missing");
  ClassFinalizeLayout(late);
  EXPECT_EQ(ClassOf(late)->parent, 0u);
  EXPECT_EQ(ClassMemberFind(late, H("count")), nullptr);
  RetainValue(base);
  DefineVariable(ns, H("Missing"), base);
  ClassBindSuperclass(late);
  EXPECT_EQ(ClassOf(late)->parent, base);
  EXPECT_NE(ClassMemberFind(late, H("count")), nullptr);  // the layout was rebuilt

  g_current_namespace = saved;
  ReleaseEnvironment(ns);
  ReleaseValue(late);
  ReleaseValue(selfish);
  ReleaseValue(derived);
  ReleaseValue(base);
}

TEST_F(ClassTest, AFieldAddedLaterReadsNilOnOldInstances) {
  Value c = Class("Point");
  Field(c, "x", MakeInt(1));
  Value old_obj = NewInstance(c);
  Field(c, "y", MakeInt(2));
  Value new_obj = NewInstance(c);

  EXPECT_EQ(InstanceFieldCount(AsObject(old_obj)), 1u);
  EXPECT_EQ(InstanceFieldCount(AsObject(new_obj)), 2u);
  EXPECT_EQ(ClassFieldCount(old_obj), 2);  // the class's count
  EXPECT_EQ(MemberGet(old_obj, H("y")), NilValue());
  EXPECT_EQ(MemberGet(new_obj, H("y")), MakeInt(2));

  // Storing the new field into an old instance stores nothing, raises
  // nothing, and releases the value.
  InstanceFieldSetByName(old_obj, H("y"), Str("not kept anywhere"));
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(MemberGet(old_obj, H("y")), NilValue());
  Value name = 0;
  Value value = 0;
  EXPECT_EQ(FieldInfoAt(old_obj, 1, &name, &value), 1);
  EXPECT_EQ(value, NilValue());
  ASSERT_TRUE(IsString(name));
  EXPECT_STREQ(StringText(AsObject(name)), "y");
  ReleaseValue(old_obj);
  ReleaseValue(new_obj);
  ReleaseValue(c);
}

// A released instance waits in the ring with its fields still held; the
// allocation that takes its cell back finalises it there: the fields and
// the class let go, the field run back on its list, the cell handed out
// live. A string queued behind it still goes through the general path.
TEST_F(ClassTest, AnInstanceTakenBackFromTheRingIsFinalisedThere) {
  ASSERT_TRUE(ConfigureHeapRing(heap_, 8));
  Value c = Class("Node");
  Field(c, "left", NilValue());
  Field(c, "text", NilValue());
  Value child = NewInstance(c);
  Value parent = NewInstance(c);
  HeapObject* p = AsObject(parent);
  HeapObject* run = InstanceCells(p);
  ASSERT_NE(run, nullptr);
  InstanceCells(p)[0].aux = child;  // the parent takes over the child
  InstanceCells(p)[1].aux = Str("a text longer than an inline string holds");
  const uint32_t class_refs = AsObject(c)->ref_count;
  Value queued_string = Str("another text longer than an inline string");

  ReleaseValue(parent);
  ReleaseValue(queued_string);
  ASSERT_EQ(heap_->ring_count, 2u);
  EXPECT_TRUE(p->flags & HEAP_QUEUED);
  EXPECT_EQ(AsObject(child)->ref_count, 1u);  // still held: not finalised yet
  EXPECT_EQ(AsObject(c)->ref_count, class_refs);

  HeapObject* reused = AllocObject();
  EXPECT_EQ(reused, p);
  EXPECT_EQ(reused->flags, HEAP_LIVE);
  EXPECT_EQ(reused->ref_count, 1u);
  EXPECT_EQ(reused->type, TYPE_DEAD);
  EXPECT_EQ(AsObject(c)->ref_count, class_refs - 1);
  EXPECT_TRUE(AsObject(child)->flags & HEAP_QUEUED);  // released in turn
  EXPECT_EQ(heap_->run_free[2], run);
  EXPECT_EQ(run[0].flags, HEAP_FREED);
  EXPECT_EQ(run[1].flags, HEAP_FREED);

  HeapObject* next = AllocObject();  // the queued string, finalised as before
  EXPECT_EQ(next->flags, HEAP_LIVE);
  EXPECT_EQ(next->type, TYPE_DEAD);
  // The child, then the class, finalised as cells are taken.
  std::vector<HeapObject*> taken{reused, next};
  ReleaseValue(c);
  while (heap_->ring_count) taken.push_back(AllocObject());
  for (HeapObject* o : taken) {
    o->type = TYPE_NIL;
    ReleaseValue(ObjectValue(o));
  }
}

TEST_F(ClassTest, ArrayDefaultsAreDistinctPerInstance) {
  Value c = Class("Bag");
  Value items = NewArray(1);
  ArrayAppend(items, MakeInt(1), 0);
  Field(c, "items", items);
  Value a = NewInstance(c);
  Value b = NewInstance(c);
  Value ia = InstanceFieldGetByIndex(a, 0);
  Value ib = InstanceFieldGetByIndex(b, 0);
  ASSERT_TRUE(IsArray(ia));
  ASSERT_TRUE(IsArray(ib));
  EXPECT_NE(ia, ib);
  EXPECT_NE(ia, items);
  ArrayAppend(ia, MakeInt(2), 0);
  EXPECT_EQ(AsObject(ia)->length, 2u);
  EXPECT_EQ(AsObject(ib)->length, 1u);
  EXPECT_EQ(AsObject(items)->length, 1u);
  ReleaseValue(a);
  ReleaseValue(b);
  ReleaseValue(c);
}

TEST_F(ClassTest, InstanceFieldStoresAndTheirErrors) {
  Value c = Class("C");
  Field(c, "f", MakeInt(0));
  Method(c, "M", Builtin());
  ClassMemberSet(c, H("K"), MEMBER_CONSTANT, MakeInt(9), 0);
  Value obj = NewInstance(c);

  InstanceFieldSetByName(obj, H("f"), Str("stored field text"));
  EXPECT_STREQ(StringText(AsObject(MemberGet(obj, H("f")))), "stored field text");
  InstanceFieldSetByIndex(obj, 0, MakeInt(4));  // releases the text
  EXPECT_EQ(MemberGet(obj, H("f")), MakeInt(4));

  // Methods, constants and undeclared names are not fields; the value is released.
  for (const char* name : {"M", "K", "nope"}) {
    InstanceFieldSetByName(obj, H(name), Str("refused text value"));
    EXPECT_EQ(TakePendingCode(), ERR_FIELD_UNDECLARED) << name;
  }
  // Out of range, or not an instance: nothing stored, the value released.
  InstanceFieldSetByIndex(obj, 1, Str("out of range text"));
  InstanceFieldSetByIndex(obj, -1, Str("out of range text"));
  InstanceFieldSetByIndex(c, 0, Str("not an instance text"));
  EXPECT_EQ(InstanceFieldGetByIndex(obj, 1), NilValue());
  EXPECT_EQ(InstanceFieldGetByIndex(MakeInt(3), 0), NilValue());
  EXPECT_FALSE(HasPendingError());

  EXPECT_EQ(MemberGet(obj, H("K")), MakeInt(9));
  EXPECT_EQ(MemberGet(obj, H("nope")), 0u);
  ReleaseValue(obj);
  ReleaseValue(c);
}

TEST_F(ClassTest, MemberSetOnAClassChoosesTheKindByValue) {
  Value c = Class("C");
  Value receiver = NewObject();
  Value fn = NewFunction("f", 0, nullptr);
  struct Case {
    const char* name;
    Value value;
    uint8_t kind;
  };
  const Case cases[] = {
      {"script", fn, MEMBER_METHOD},
      {"builtin", Builtin(), MEMBER_METHOD},
      {"bound", MakeBoundMethod(receiver, fn), MEMBER_CONSTANT},
      {"number", MakeInt(3), MEMBER_CONSTANT},
      {"text", Str("constant text value"), MEMBER_CONSTANT},
  };
  RetainValue(fn);  // the bound method's case shares it
  for (const Case& k : cases) {
    MemberSet(c, H(k.name), k.value);
    const ClassMember* m = ClassDeclaredMemberFind(c, H(k.name));
    ASSERT_NE(m, nullptr) << k.name;
    EXPECT_EQ(m->kind, k.kind) << k.name;
    EXPECT_EQ(MemberGet(c, H(k.name)), k.value) << k.name;
  }
  // A hash with a static key gets it as the member's key.
  MemberSet(c, H("StackTrace"), MakeInt(1));
  Value key = ClassDeclaredMemberFind(c, H("StackTrace"))->key;
  ASSERT_TRUE(IsString(key));
  EXPECT_STREQ(StringText(AsObject(key)), "StackTrace");
  EXPECT_EQ(ClassDeclaredMemberFind(c, H("number"))->key, 0u);

  // By value key: the class keeps the key.
  Value named = Str("namedMember");
  MemberSetByValueKey(c, named, MakeInt(8));
  EXPECT_EQ(ClassDeclaredMemberFind(c, H("namedMember"))->key, named);
  EXPECT_EQ(MemberGetByValueKey(c, named), MakeInt(8));
  ReleaseValue(fn);
  ReleaseValue(receiver);
  ReleaseValue(c);
}

TEST_F(ClassTest, MembersOfObjectsAndOtherKinds) {
  Value obj = NewObject();
  Value key = Str("zorbleKey");
  MemberSetByValueKey(obj, key, MakeInt(1));
  EXPECT_EQ(MemberGet(obj, H("zorbleKey")), MakeInt(1));
  // A store by hash alone keeps the entry's key.
  MemberSet(obj, H("zorbleKey"), MakeInt(2));
  EXPECT_EQ(MemberGetByValueKey(obj, key), MakeInt(2));
  EXPECT_EQ(MapFindEntry(ObjectMapOf(obj), H("zorbleKey"))->key, key);
  MemberSet(obj, H("other"), Str("other value text"));
  EXPECT_EQ(MapCount(ObjectMapOf(obj)), 2u);
  EXPECT_EQ(MemberGet(obj, H("absent")), 0u);

  // An exception-kind object is read the same way.
  Value exc = NewObject();
  AsObject(exc)->type = TYPE_EXCEPTION;
  MemberSet(exc, H("Code"), MakeInt(6));
  EXPECT_EQ(MemberGet(exc, H("Code")), MakeInt(6));

  // Through an instance, the key is released after hashing.
  Value c = Class("C");
  Field(c, "zorbleKey", MakeInt(0));
  Value inst = NewInstance(c);
  MemberSetByValueKey(inst, Str("zorbleKey"), MakeInt(5));
  EXPECT_EQ(MemberGetByValueKey(inst, key), MakeInt(5));

  // The zero word: nothing, no error. Anything else: NullPtr, the value released.
  EXPECT_EQ(MemberGet(0, H("x")), 0u);
  MemberSet(0, H("x"), Str("dropped on the floor"));
  EXPECT_FALSE(HasPendingError());
  const Value others[] = {MakeInt(1), VALUE_TRUE, MakeChar('a'), NilValue(), key};
  for (Value target : others) {
    EXPECT_EQ(MemberGet(target, H("x")), 0u);
    EXPECT_EQ(TakePendingCode(), ERR_NULL_PTR);
    MemberSet(target, H("x"), Str("dropped on the floor"));
    EXPECT_EQ(TakePendingCode(), ERR_NULL_PTR);
    MemberSetByValueKey(target, Str("x"), Str("dropped on the floor"));
    EXPECT_EQ(TakePendingCode(), ERR_NULL_PTR);
  }
  ReleaseValue(inst);
  ReleaseValue(c);
  ReleaseValue(exc);
  ReleaseValue(obj);
}

TEST_F(ClassTest, FieldCountsAndFieldInfo) {
  EXPECT_EQ(ClassFieldCount(MakeInt(3)), -1);
  EXPECT_EQ(ClassFieldCount(NilValue()), -1);
  Value c = Class("C");
  Field(c, "a", MakeInt(1));
  ClassDeclareField(c, H("hidden"));
  Method(c, "M", Builtin());
  Value obj = NewInstance(c);
  InstanceFieldSetByIndex(obj, 0, MakeInt(10));

  Value name = 0;
  Value value = 0;
  EXPECT_EQ(FieldInfoAt(c, 0, &name, &value), 1);
  EXPECT_STREQ(StringText(AsObject(name)), "a");
  EXPECT_EQ(value, MakeInt(1));
  EXPECT_EQ(FieldInfoAt(obj, 0, &name, &value), 1);
  EXPECT_EQ(value, MakeInt(10));
  EXPECT_EQ(FieldInfoAt(obj, 1, &name, &value), 1);
  EXPECT_EQ(name, NilValue());  // declared without a key
  EXPECT_EQ(value, NilValue());
  EXPECT_EQ(FieldInfoAt(c, 2, &name, &value), 0);
  EXPECT_EQ(FieldInfoAt(c, -1, &name, &value), 0);
  EXPECT_EQ(FieldInfoAt(MakeInt(1), 0, &name, &value), 0);

  EXPECT_EQ(ClassOf(c)->layout_count, 3u);
  EXPECT_NE(ClassLayoutEntryAt(c, 2), nullptr);
  EXPECT_EQ(ClassLayoutEntryAt(c, 3), nullptr);
  EXPECT_EQ(ClassLayoutEntryAt(c, -1), nullptr);
  ReleaseValue(obj);
  ReleaseValue(c);
}

TEST_F(ClassTest, AStaticClassWithoutAnIdGetsOneForItsInstances) {
  // A built-in class after a VM restart: static, id 0.
  ClassObject record = {};
  HeapObject cell = {HEAP_STATIC, 0, TYPE_CLASS, 0, 0, reinterpret_cast<uint64_t>(&record)};
  Value c = ObjectValue(&cell);
  Value obj = NewInstance(c);
  EXPECT_NE(record.class_id, 0u);
  EXPECT_EQ(ClassById(record.class_id), c);
  EXPECT_EQ(InstanceClassId(AsObject(obj)), record.class_id);
  ReleaseValue(obj);
  UnregisterClassId(record.class_id);
  std::free(record.layout);
}

// ---- Destructors ------------------------------------------------------------

std::vector<std::string> g_calls;
Value g_kept = 0;

Value DestroyDerived(Value* args, int32_t argc) {
  g_calls.push_back(argc == 1 && IsInstance(args[0]) ? "derived" : "derived?");
  return 0;
}
Value DestroyBase(Value* args, int32_t argc) {
  g_calls.push_back(argc == 1 && IsInstance(args[0]) ? "base" : "base?");
  return Str("a result the caller drops");
}
Value DestroyAndThrow(Value*, int32_t) {
  g_calls.push_back("throw");
  RaiseError(ERR_INVALID_STATE);
  return 0;
}
Value DestroyAndKeep(Value* args, int32_t) {
  g_calls.push_back("keep");
  RetainValue(args[0]);
  g_kept = args[0];
  return 0;
}
Value DestroyAndOverRelease(Value* args, int32_t) {
  g_calls.push_back("over-release");
  ReleaseValue(args[0]);  // a reference this call does not own
  return 0;
}

class DestructorTest : public ValueKindsTest {
 protected:
  void SetUp() override {
    ValueKindsTest::SetUp();
    g_calls.clear();
    g_kept = 0;
    InstallFiber();
  }
  // Base <- Derived, each with the given destructor (null: none).
  void Build(BuiltinFn base_destructor, BuiltinFn derived_destructor) {
    base_ = Class("Base");
    derived_ = Class("Derived");
    Extend(derived_, base_);
    Field(base_, "payload", NilValue());
    if (base_destructor) Method(base_, "Destructor", MakeBuiltin(base_destructor, 0, 0));
    if (derived_destructor) Method(derived_, "Destructor", MakeBuiltin(derived_destructor, 0, 0));
  }
  void TearDown() override {
    ReleaseValue(derived_);
    ReleaseValue(base_);
    ValueKindsTest::TearDown();
  }
  Value base_ = 0;
  Value derived_ = 0;
};

TEST_F(DestructorTest, MostDerivedRunsFirstAndTheInstanceIsFreed) {
  Build(DestroyBase, DestroyDerived);
  Value obj = NewInstance(derived_);
  InstanceFieldSetByIndex(obj, 0, Str("payload released with the instance"));
  const uint32_t live_before = heap_->live_count;
  ReleaseValue(obj);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"derived", "base"}));
  EXPECT_EQ(heap_->live_count, live_before - 2);
  EXPECT_FALSE(HasPendingError());
}

TEST_F(DestructorTest, AThrowingDestructorIsSwallowedAndTheNextStillRuns) {
  CaptureLog();
  Build(DestroyBase, DestroyAndThrow);
  Value obj = NewInstance(derived_);
  ReleaseValue(obj);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"throw", "base"}));
  EXPECT_FALSE(HasPendingError());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "1:[boundary] 'Destructor' callback raised (swallowed)");
}

TEST_F(DestructorTest, TheFibersPendingStateWaitsWhileDestructorsRun) {
  Build(nullptr, DestroyAndThrow);
  Value obj = NewInstance(derived_);
  Value pending = Str("the exception being raised");
  fiber_->pending_exception = pending;
  fiber_->flags = EXCEPTION_PENDING | LEAVE | DETACHED;
  ReleaseValue(obj);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"throw"}));
  EXPECT_EQ(fiber_->flags, EXCEPTION_PENDING | LEAVE | DETACHED);
  EXPECT_EQ(fiber_->pending_exception, pending);
  EXPECT_EQ(AsObject(pending)->ref_count, 1u);
}

TEST_F(DestructorTest, OnlyDeclaredDestructorsRun) {
  // Derived inherits Base's destructor in its layout but declares none:
  // Base's runs once.
  Build(DestroyBase, nullptr);
  ReleaseValue(NewInstance(derived_));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"base"}));
}

TEST_F(DestructorTest, ADestructorAddedAfterInstancesExistRunsForThem) {
  // The layouts (and what they note about destructors) were built before
  // the base class gained its destructor: they must not be trusted after.
  Build(nullptr, nullptr);
  Value early = NewInstance(derived_);
  ReleaseValue(NewInstance(derived_));
  EXPECT_TRUE(g_calls.empty());
  Method(base_, "Destructor", MakeBuiltin(DestroyBase, 0, 0));
  ReleaseValue(early);
  ReleaseValue(NewInstance(derived_));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"base", "base"}));
}

TEST_F(DestructorTest, WithoutAFiberNoDestructorRuns) {
  Build(DestroyBase, DestroyDerived);
  Value obj = NewInstance(derived_);
  g_current_fiber = nullptr;
  const uint32_t live_before = heap_->live_count;
  ReleaseValue(obj);
  g_current_fiber = fiber_;
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(heap_->live_count, live_before - 1);
}

TEST_F(DestructorTest, AnInstanceADestructorStoresStaysAliveAndDiesOnce) {
  Build(DestroyBase, DestroyAndKeep);
  Value obj = NewInstance(derived_);
  InstanceFieldSetByIndex(obj, 0, Str("payload still reachable"));
  ReleaseValue(obj);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"keep", "base"}));
  ASSERT_EQ(g_kept, obj);
  HeapObject* o = AsObject(obj);
  EXPECT_TRUE(o->flags & HEAP_LIVE);
  EXPECT_EQ(o->ref_count, 1u);
  EXPECT_STREQ(StringText(AsObject(MemberGet(obj, H("payload")))), "payload still reachable");

  // The last reference to the kept instance finalises it without running
  // its destructors again.
  const uint32_t live_before = heap_->live_count;
  ReleaseValue(g_kept);
  EXPECT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(heap_->live_count, live_before - 2);
}

TEST_F(DestructorTest, ADestructorGivingUpAReferenceItDoesNotOwnCannotFreeTheInstanceEarly) {
  Build(DestroyBase, DestroyAndOverRelease);
  Value obj = NewInstance(derived_);
  const uint32_t live_before = heap_->live_count;
  ReleaseValue(obj);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"over-release", "base"}));
  EXPECT_EQ(heap_->live_count, live_before - 1);
}

}  // namespace
}  // namespace kestro
