// Deep copies: numbers, strings, typed and generic arrays, objects (with
// entries that carry no key), classes and instances, shared kinds, the
// unsupported kinds' line, and the nesting guard on a self-containing
// array.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/array.h"
#include "core/class.h"
#include "core/clone.h"
#include "core/compare.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "value_kinds_fixture.h"

namespace kestro {
namespace {

using test::ValueKindsTest;

// The caller owns the returned reference; the tests below hand it straight to a container or a
// class field, so they never release it themselves.
Value Str(const char* text) { return MakeStringCopy(text); }

class CloneTest : public ValueKindsTest {};

TEST_F(CloneTest, ScalarsAndStrings) {
  // The zero word is distinct from nil, yet its clone is nil, so a copy never passes the zero word
  // on. The nesting table at the end also tells them apart: depth 0 for zero, 1 for nil.
  EXPECT_EQ(CloneValue(0), NilValue());
  EXPECT_EQ(CloneValue(NilValue()), NilValue());
  EXPECT_EQ(CloneValue(MakeInt(-3)), MakeInt(-3));
  EXPECT_EQ(CloneValue(VALUE_TRUE), VALUE_TRUE);
  EXPECT_EQ(CloneValue(MakeChar(0x263A)), MakeChar(0x263A));

  // A boxed int that fits the small range comes back immediate.
  Value boxed = MakeBoxedInt(5);
  // The result is an immediate word that owns no cell, so only the box is released.
  EXPECT_EQ(CloneValue(boxed), MakeInt(5));
  ReleaseValue(boxed);
  Value f = MakeFloat(2.5);
  Value g = CloneValue(f);
  // Differing words show that the clone got its own cell. 2.5 is exact in binary, so the value can
  // be compared without a tolerance.
  EXPECT_NE(g, f);
  EXPECT_EQ(FloatOf(AsObject(g)), 2.5);
  ReleaseValue(f);
  ReleaseValue(g);

  for (const char* text : {"short", "a text well beyond the inline size"}) {
    // The source string's hash is left uncomputed, to see what the clone does with a pending one.
    Value s = MakeStringLazyHash(text, static_cast<uint32_t>(std::strlen(text)));
    Value c = CloneValue(s);
    ASSERT_TRUE(IsString(c));
    EXPECT_NE(c, s);
    EXPECT_STREQ(StringText(AsObject(c)), text);
    // The copy must arrive with its hash finished: aux holds the value and the pending flag is
    // clear, even though the source was created without it.
    EXPECT_EQ(AsObject(c)->aux, HashName(text));
    EXPECT_FALSE(AsObject(c)->flags & HEAP_HASH_PENDING);
    ReleaseValue(s);
    ReleaseValue(c);
  }
}

TEST_F(CloneTest, ArraysLoseTheirElementHintButTypedArraysKeepTheirType) {
  Value names = NewArray(2);
  // NewArray gives a generic array, so the string hint is set by hand. It is a label over ordinary
  // value slots, and the clone falls back to TYPE_ARRAY.
  AsObject(names)->type = TYPE_STRING_ARRAY;
  ArrayAppend(names, Str("first name text"), 0);
  ArrayAppend(names, Str("second name text"), 0);
  Value copy = CloneValue(names);
  ASSERT_TRUE(IsArray(copy));
  EXPECT_EQ(AsObject(copy)->type, TYPE_ARRAY);
  ASSERT_EQ(AsObject(copy)->length, 2u);
  EXPECT_EQ(ArrayCapacity(AsObject(copy)), 2u);
  // The elements are cloned too: a shallow copy would hold the same string words in both arrays.
  EXPECT_NE(ArrayValues(AsObject(copy))[0], ArrayValues(AsObject(names))[0]);
  EXPECT_STREQ(StringText(AsObject(ArrayValues(AsObject(copy))[1])), "second name text");
  ReleaseValue(copy);
  ReleaseValue(names);

  Value ints = NewIntArray(3);
  for (int i = 0; i < 3; i++) ArrayInts(AsObject(ints))[i] = 10 * i;
  Value int_copy = CloneValue(ints);
  EXPECT_EQ(AsObject(int_copy)->type, TYPE_INT_ARRAY);
  // Unlike the hint above, the int layout has to survive: the elements are raw integers, and
  // reading them as values would misinterpret them.
  EXPECT_TRUE(AsObject(int_copy)->flags & HEAP_INT_ITEMS);
  EXPECT_EQ(ArrayInts(AsObject(int_copy))[2], 20);
  ReleaseValue(ints);
  ReleaseValue(int_copy);

  Value empty = NewFloatArray(0);
  Value empty_copy = CloneValue(empty);
  EXPECT_EQ(AsObject(empty_copy)->length, 0u);
  // Even with no elements, the copy has room for one, so capacity and length differ here, while
  // the two-element copy above is sized exactly.
  EXPECT_EQ(ArrayCapacity(AsObject(empty_copy)), 1u);
  ReleaseValue(empty);
  ReleaseValue(empty_copy);
}

TEST_F(CloneTest, ASelfContainingArrayStopsAtTheNestingLimit) {
  Value a = NewArray(1);
  // The last argument 1 makes the array take a reference of its own, where 0 hands over the
  // caller's. The array now holds itself and has two references.
  ArrayAppend(a, a, 1);
  Value copy = CloneValue(a);
  EXPECT_EQ(TakePendingCode(), ERR_NESTING);
  // The counter is global, so it must be back at zero even after a refused copy; a leftover would
  // shorten the nesting available to later clones.
  EXPECT_EQ(g_clone_depth, 0u);
  // The copy is a finite chain of MAX_CLONE_DEPTH arrays ending in nil.
  uint32_t depth = 0;
  Value v = copy;
  while (IsArray(v) && AsObject(v)->length == 1) {
    depth++;
    v = ArrayValues(AsObject(v))[0];
  }
  EXPECT_EQ(depth, MAX_CLONE_DEPTH);
  EXPECT_EQ(v, NilValue());
  ReleaseValue(copy);
  // Setting the length to zero forgets the element without releasing it. That reference is still
  // outstanding, hence two releases: one for it and one for the creation.
  AsObject(a)->length = 0;  // break the cycle
  ReleaseValue(a);
  ReleaseValue(a);
}

TEST_F(CloneTest, ASelfContainingObjectStopsAtTheNestingLimit) {
  Value o = NewObject();
  // The object takes over the reference passed as the member value, so this extra one keeps the
  // test's own alive.
  RetainValue(o);
  MemberSetByValueKey(o, Str("self"), o);
  Value copy = CloneValue(o);
  EXPECT_EQ(TakePendingCode(), ERR_NESTING);
  EXPECT_EQ(g_clone_depth, 0u);
  // A finite chain of distinct objects, at most MAX_CLONE_DEPTH deep.
  uint32_t depth = 0;
  for (Value v = copy; IsObject(v); depth++) {
    // The bound ends the walk with a failure if the copy were itself cyclic; the next check
    // catches a copy that links back to the source.
    ASSERT_LE(depth, MAX_CLONE_DEPTH);
    ASSERT_NE(v, o);
    v = MapGet(ObjectMapOf(v), HashName("self"));
  }
  EXPECT_GE(depth, 1u);
  ReleaseValue(copy);
  // Removing the entry gives back the reference the map held, so a single release remains, unlike
  // the array case.
  MapRemove(ObjectMapOf(o), HashName("self"), 1);  // break the cycle
  ReleaseValue(o);
}

TEST_F(CloneTest, ObjectsCopyEntriesAndUnsupportedKindsBecomeNil) {
  Value obj = NewObject();
  MemberSetByValueKey(obj, Str("list"), NewArray(0));
  MemberSetByValueKey(obj, Str("data"), NewBlock(4, 1));
  MemberSet(obj, HashName("unkeyedMember"), Str("an entry stored by hash"));
  // Only the clone runs while stdout is captured, so the comparison below sees its diagnostic line
  // and nothing else.
  testing::internal::CaptureStdout();
  Value copy = CloneValue(obj);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "clone_object: unknown or unsupported type 256\n");
  ASSERT_TRUE(IsObject(copy));
  // The unsupported member keeps its entry with a nil value, so the count stays at three.
  EXPECT_EQ(MapCount(ObjectMapOf(copy)), 3u);
  EXPECT_NE(MemberGet(copy, HashName("list")), MemberGet(obj, HashName("list")));
  EXPECT_EQ(MemberGet(copy, HashName("data")), NilValue());
  // The entry without a key keeps its hash, and no key.
  Value unkeyed = MemberGet(copy, HashName("unkeyedMember"));
  ASSERT_TRUE(IsString(unkeyed));
  EXPECT_EQ(MapFindEntry(ObjectMapOf(copy), HashName("unkeyedMember"))->key, 0u);
  ReleaseValue(copy);
  ReleaseValue(obj);
}

TEST_F(CloneTest, SharedKindsGainAReference) {
  Value fn = NewFunction("f", 0, nullptr);
  Value exc = NewObject();
  // Relabelling a plain object is enough to make it an exception here, since the clone chooses by
  // the type field. As TYPE_OBJECT it would be copied.
  AsObject(exc)->type = TYPE_EXCEPTION;
  for (Value v : {fn, exc}) {
    EXPECT_EQ(CloneValue(v), v);
    EXPECT_EQ(AsObject(v)->ref_count, 2u);
    // One release is for the creation and one for the reference the clone added.
    ReleaseValue(v);
    ReleaseValue(v);
  }
}

TEST_F(CloneTest, AClassCopyIsANewClassWithCopiedMembers) {
  Value base = NewClass();
  Value c = NewClass();
  ClassOf(c)->name = Str("Original");
  ClassOf(c)->parent_hash = HashName("Base");
  // The class field needs a reference of its own, because the test also releases base at the end.
  RetainValue(base);
  ClassOf(c)->parent = base;
  ClassMemberSet(c, HashName("items"), MEMBER_FIELD, NewArray(0), Str("items"));
  Value copy = CloneValue(c);
  ASSERT_TRUE(IsClass(copy));
  const ClassObject* k = ClassOf(copy);
  EXPECT_NE(k->class_id, ClassOf(c)->class_id);
  // The parent is shared, not cloned: the copy still derives from the very same class, while its
  // members are copied.
  EXPECT_EQ(k->parent, base);
  EXPECT_EQ(k->parent_hash, HashName("Base"));
  EXPECT_STREQ(StringText(AsObject(k->name)), "Original");
  const ClassMember* m = ClassDeclaredMemberFind(copy, HashName("items"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, MEMBER_FIELD);
  EXPECT_NE(m->value, ClassDeclaredMemberFind(c, HashName("items"))->value);

  Value a = NewInstance(c);
  Value b = NewInstance(copy);
  // Instances carry the id of their class, so those of the copy are distinguishable from those of
  // the original.
  EXPECT_NE(InstanceClassId(AsObject(a)), InstanceClassId(AsObject(b)));
  ReleaseValue(a);
  ReleaseValue(b);
  ReleaseValue(copy);
  ReleaseValue(c);
  ReleaseValue(base);
}

TEST_F(CloneTest, AnInstanceCopyHasItsOwnFieldValues) {
  Value c = NewClass();
  ClassDeclareField(c, HashName("tags"));
  ClassDeclareField(c, HashName("count"));
  Value obj = NewInstance(c);
  Value tags = NewArray(1);
  ArrayAppend(tags, Str("a tag text value"), 0);
  // The instance takes over the array, so tags is not released separately; it stays readable for
  // the comparison below while obj lives.
  InstanceFieldSetByIndex(obj, 0, tags);
  InstanceFieldSetByIndex(obj, 1, MakeInt(4));
  Value copy = CloneValue(obj);
  ASSERT_TRUE(IsInstance(copy));
  Value copied_tags = InstanceFieldGetByIndex(copy, 0);
  ASSERT_TRUE(IsArray(copied_tags));
  EXPECT_NE(copied_tags, tags);
  EXPECT_EQ(AsObject(copied_tags)->length, 1u);
  EXPECT_EQ(InstanceFieldGetByIndex(copy, 1), MakeInt(4));
  ReleaseValue(copy);
  ReleaseValue(obj);
  ReleaseValue(c);
}

}  // namespace
}  // namespace kestro

// The depth guard at its exact edge, deep equality of copies, and the
// nesting measure of literals.

namespace kestro {
namespace {

class CloneDepthTest : public test::ValueKindsTest {};

// [[[...[0]...]]] with `depth` arrays.
Value NestedArrays(uint32_t depth) {
  // Built from the leaf outwards: each pass hands the previous value to a new array, so releasing
  // the outermost frees the whole chain. A depth of 2 gives [[0]], and 0 gives the bare int.
  Value v = MakeInt(0);
  for (uint32_t i = 0; i < depth; i++) {
    Value a = NewArray(1);
    ArrayAppend(a, v, 0);
    v = a;
  }
  return v;
}

TEST_F(CloneDepthTest, TheGuardAllowsExactlyMaxCloneDepthNestedCopies) {
  // 511 arrays and their leaf: 512 nested copies, all allowed.
  Value fits = NestedArrays(MAX_CLONE_DEPTH - 1);
  Value copy = CloneValue(fits);
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(ValuesEqual(copy, fits), 1);
  ReleaseValue(copy);
  ReleaseValue(fits);
  // One more level: the leaf's copy is refused and becomes nil.
  Value deep = NestedArrays(MAX_CLONE_DEPTH);
  Value partial = CloneValue(deep);
  EXPECT_EQ(TakePendingCode(), ERR_NESTING);
  EXPECT_EQ(g_clone_depth, 0u);
  // The two differ only at the innermost slot, where the copy has nil in place of 0, so the
  // comparison must descend all the way to notice.
  EXPECT_EQ(ValuesEqual(partial, deep), 0);
  ReleaseValue(partial);
  ReleaseValue(deep);
}

TEST_F(CloneDepthTest, CopiesAreDeeplyEqualAndShareNoMutableCell) {
  Value inner = NewObject();
  MemberSetByValueKey(inner, MakeStringCopy("ratio"), MakeFloat(0.25));
  // INT64_MIN does not fit the small immediate range, so it lives in a boxed cell, and the copy is
  // expected to have a different one.
  MemberSetByValueKey(inner, MakeStringCopy("big"), MakeInt(INT64_MIN));
  Value floats = NewFloatArray(2);
  ArrayFloats(AsObject(floats))[1] = -1.5;
  Value source = NewArray(3);
  ArrayAppend(source, inner, 0);
  ArrayAppend(source, floats, 0);
  ArrayAppend(source, MakeStringCopy("a string of some length"), 0);
  Value copy = CloneValue(source);
  ASSERT_TRUE(IsArray(copy));
  EXPECT_EQ(ValuesEqual(copy, source), 1);
  const Value copied_inner = ArrayValues(AsObject(copy))[0];
  EXPECT_NE(copied_inner, inner);
  EXPECT_NE(MemberGet(copied_inner, HashName("ratio")), MemberGet(inner, HashName("ratio")))
      << "floats change in place, so a copy needs its own cell";
  EXPECT_NE(MemberGet(copied_inner, HashName("big")), MemberGet(inner, HashName("big")));
  const HeapObject* copied_floats = AsObject(ArrayValues(AsObject(copy))[1]);
  EXPECT_EQ(copied_floats->type, TYPE_FLOAT_ARRAY);
  EXPECT_EQ(ArrayFloats(copied_floats)[1], -1.5);
  ReleaseValue(copy);
  ReleaseValue(source);
}

TEST_F(CloneDepthTest, NestingDepthCountsLevelsUpToTheLimit) {
  Value nested = NewArray(1);
  ArrayAppend(nested, NestedArrays(1), 0);  // [[0]]
  Value empty_object = NewObject();
  Value object = NewObject();
  MemberSetByValueKey(object, MakeStringCopy("list"), NestedArrays(2));
  Value ints = NewIntArray(3);
  Value deep = NestedArrays(100);
  Value c = NewClass();
  ClassDeclareField(c, HashName("child"));
  Value instance = NewInstance(c);
  InstanceFieldSetByIndex(instance, 0, NestedArrays(1));
  // Each value counts as a level, scalars included: an object holding [[0]] is object, array,
  // array, int, so 4. A typed array counts 1 whatever its length. The result is capped at the
  // limit: 100 arrays plus their leaf give 101 under a limit of 1000, but 64 under 64.
  struct Case {
    const char* what;
    Value v;
    int32_t limit;
    int32_t depth;
  } cases[] = {
      {"zero word", 0, 64, 0},
      {"limit 0", MakeInt(1), 0, 0},
      {"int", MakeInt(1), 64, 1},
      {"nil", NilValue(), 64, 1},
      {"[[1]]", nested, 64, 3},
      {"empty object", empty_object, 64, 1},
      {"object holding [[0]]", object, 64, 4},
      {"typed array", ints, 64, 1},
      {"instance holding [0]", instance, 64, 3},
      {"100 arrays, limit 64", deep, 64, 64},
      {"100 arrays, limit 1000", deep, 1000, 101},
      {"[[1]] with limit 2", nested, 2, 2},
  };
  for (const Case& k : cases) EXPECT_EQ(ValueNestingDepth(k.v, k.limit), k.depth) << k.what;
  // Values placed inside others belong to their containers, so only the outer ones are released.
  for (Value v : {nested, empty_object, object, ints, deep, instance, c}) ReleaseValue(v);
}

}  // namespace
}  // namespace kestro
