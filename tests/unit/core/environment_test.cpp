// Variable environments: definition and replacement with their reference
// counts, bucket growth, lookups through the parent chain and the global
// fallback, assignment where the name lives, the undefined-name warning,
// the item limit, module exports and the captured-parent references that
// keep closure scopes alive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/environment.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/string.h"
#include "kestro.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

struct LogLine {
  int level;
  std::string text;
};
std::vector<LogLine> g_lines;

void RecordLine(int level, const char* message, void*) { g_lines.push_back({level, message}); }

class EnvironmentTest : public test::HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    saved_global_ = GlobalEnvironment;
    GlobalEnvironment = nullptr;
    g_lines.clear();
    KestroSetLogHandler(RecordLine, nullptr);
    live_at_start_ = heap_->live_count;
  }
  void TearDown() override {
    KestroSetLogHandler(nullptr, nullptr);
    GlobalEnvironment = saved_global_;
    EXPECT_EQ(heap_->live_count, live_at_start_) << "cells leaked by this test";
    HeapTest::TearDown();
  }
  // A new string the test holds one reference to.
  static Value Str(const char* text) { return MakeStringCopy(text); }

  Environment* saved_global_ = nullptr;
  uint32_t live_at_start_ = 0;
};

TEST_F(EnvironmentTest, ANewEnvironmentIsAnEmptyRootWithInlineBuckets) {
  Environment* env = NewEnvironment();
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->parent, nullptr);
  EXPECT_EQ(env->ref_count, 1);
  EXPECT_EQ(env->count, 0u);
  EXPECT_EQ(env->bucket_count, 8u);
  EXPECT_EQ(env->buckets, env->inline_buckets);
  EXPECT_EQ(env->exports, nullptr);
  ReleaseEnvironment(env);
  ReleaseEnvironment(nullptr);  // nothing
}

TEST_F(EnvironmentTest, RedefiningReplacesTheValueAndReleasesTheOldOne) {
  Environment* env = NewEnvironment();
  Value first = Str("first value");
  RetainValue(first);  // the test keeps watching it
  DefineVariable(env, 0x51, first);
  EXPECT_EQ(AsObject(first)->ref_count, 2u);

  Value second = Str("second value");
  DefineVariable(env, 0x51, second);
  EXPECT_EQ(env->count, 1u);
  EXPECT_EQ(AsObject(first)->ref_count, 1u) << "the replaced value keeps a reference";
  EXPECT_EQ(LookupLocalVariable(env, 0x51), second);
  ReleaseValue(first);
  ReleaseEnvironment(env);
}

TEST_F(EnvironmentTest, DefiningTheStoredValueAgainDropsOnlyTheExtraReference) {
  Environment* env = NewEnvironment();
  Value v = Str("kept alive");
  DefineVariable(env, 7, v);
  RetainValue(v);  // the caller's new reference, handed over below
  DefineVariable(env, 7, v);
  EXPECT_EQ(AsObject(v)->ref_count, 1u);
  EXPECT_EQ(AsObject(v)->type, TYPE_STRING) << "the stored reference must survive";
  EXPECT_EQ(LookupLocalVariable(env, 7), v);
  EXPECT_EQ(env->count, 1u);
  ReleaseEnvironment(env);
}

// Hashes that all share bucket 0 of 8 buckets (and of 16), so that growth
// must really move nodes between chains.
uint64_t CollidingHash(uint32_t i) { return uint64_t(i) << 5 | (i & 1) << 3; }

TEST_F(EnvironmentTest, BucketsDoubleWhenTheEighthVariableIsAdded) {
  struct Case {
    uint32_t variables;
    uint32_t buckets;
  };
  // Growth happens when count x 4 > bucket_count x 3, with the count taken
  // before the insertion.
  const Case cases[] = {{1, 8}, {7, 8}, {8, 16}, {13, 16}, {14, 32}, {25, 32}, {26, 64}};
  for (const Case& c : cases) {
    Environment* env = NewEnvironment();
    for (uint32_t i = 0; i < c.variables; i++) DefineVariable(env, CollidingHash(i), MakeInt(i));
    EXPECT_EQ(env->count, c.variables);
    EXPECT_EQ(env->bucket_count, c.buckets) << c.variables << " variables";
    EXPECT_EQ(env->buckets == env->inline_buckets, c.buckets == 8) << c.variables << " variables";
    for (uint32_t i = 0; i < c.variables; i++) {
      EXPECT_EQ(LookupLocalVariable(env, CollidingHash(i)), MakeInt(i)) << "variable " << i << " of " << c.variables;
    }
    ReleaseEnvironment(env);
  }
}

TEST_F(EnvironmentTest, GrowthKeepsHeapValuesAndReleaseFreesThemAll) {
  Environment* env = NewEnvironment();
  for (uint32_t i = 0; i < 40; i++) {
    std::string text = "variable number " + std::to_string(i);
    DefineVariable(env, HashName(text.c_str()), Str(text.c_str()));
  }
  EXPECT_EQ(heap_->live_count, live_at_start_ + 40);
  Value v = LookupLocalVariable(env, HashName("variable number 17"));
  ASSERT_TRUE(IsString(v));
  EXPECT_STREQ(StringText(AsObject(v)), "variable number 17");
  ReleaseEnvironment(env);  // the fixture checks every string was released
}

TEST_F(EnvironmentTest, LookupsWalkTheParentChain) {
  Environment* grandparent = NewEnvironment();
  Environment* parent = NewChildEnvironment(grandparent);
  Environment* child = NewChildEnvironment(parent);
  DefineVariable(grandparent, 100, MakeInt(1));
  DefineVariable(grandparent, 200, MakeInt(2));
  DefineVariable(parent, 200, MakeInt(20));  // shadows the grandparent's
  DefineVariable(child, 300, MakeInt(300));

  struct Case {
    Environment* from;
    uint64_t hash;
    Value chain;  // LookupVariable
    Value local;  // LookupLocalVariable
  };
  const Case cases[] = {
      {child, 100, MakeInt(1), VALUE_NONE},   // found only in the grandparent
      {child, 200, MakeInt(20), VALUE_NONE},  // the nearest definition wins
      {child, 300, MakeInt(300), MakeInt(300)},
      {parent, 300, NilValue(), VALUE_NONE},  // children are not searched
      {grandparent, 200, MakeInt(2), MakeInt(2)},
      {child, 999, NilValue(), VALUE_NONE},  // absent everywhere
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookupVariable(c.from, c.hash), c.chain) << "hash " << c.hash;
    EXPECT_EQ(LookupLocalVariable(c.from, c.hash), c.local) << "hash " << c.hash;
  }
  EXPECT_EQ(LookupLocalVariable(nullptr, 100), VALUE_NONE);
  ReleaseEnvironment(child);
  ReleaseEnvironment(parent);
  ReleaseEnvironment(grandparent);
}

// A lookup answers from the environment itself when it holds the name and
// searches the ancestors otherwise: a definition made or cleared in the
// child later is seen by the next lookup, and a name sharing the child's
// bucket with one it holds still comes from the parent.
TEST_F(EnvironmentTest, LookupsSeeDefinitionsMadeAndClearedLater) {
  Environment* parent = NewEnvironment();
  Environment* child = NewChildEnvironment(parent);
  DefineVariable(parent, 7, MakeInt(70));
  EXPECT_EQ(LookupVariable(child, 7), MakeInt(70));
  DefineVariable(child, 7, MakeInt(700));
  EXPECT_EQ(LookupVariable(child, 7), MakeInt(700)) << "the child's new definition shadows the parent's";
  const uint64_t same_bucket = 7 + child->bucket_count;
  DefineVariable(parent, same_bucket, MakeInt(1));
  EXPECT_EQ(LookupVariable(child, same_bucket), MakeInt(1)) << "a bucket neighbour in the child is no hit";
  ClearEnvironment(child);
  EXPECT_EQ(LookupVariable(child, 7), MakeInt(70)) << "cleared in the child: the parent's again";
  EXPECT_EQ(LookupVariable(child, 8), NilValue());
  ReleaseEnvironment(child);
  ReleaseEnvironment(parent);
}

TEST_F(EnvironmentTest, ANullEnvironmentLooksInTheGlobalEnvironment) {
  EXPECT_EQ(LookupVariable(nullptr, 42), NilValue()) << "no global environment at all";
  GlobalEnvironment = NewEnvironment();
  DefineVariable(GlobalEnvironment, 42, MakeInt(4242));
  EXPECT_EQ(LookupVariable(nullptr, 42), MakeInt(4242));
  EXPECT_EQ(LookupVariable(nullptr, 43), NilValue());
  ReleaseEnvironment(GlobalEnvironment);
  GlobalEnvironment = nullptr;
}

TEST_F(EnvironmentTest, AssignmentChangesTheVariableWhereItIsDefined) {
  Environment* parent = NewEnvironment();
  Environment* child = NewChildEnvironment(parent);
  Value old_value = Str("before assignment");
  RetainValue(old_value);
  DefineVariable(parent, 0xAB, old_value);

  EXPECT_EQ(AssignVariable(child, 0xAB, MakeInt(5)), 1);
  EXPECT_EQ(child->count, 0u) << "nothing is added to the child";
  EXPECT_EQ(LookupLocalVariable(child, 0xAB), VALUE_NONE);
  EXPECT_EQ(LookupLocalVariable(parent, 0xAB), MakeInt(5));
  EXPECT_EQ(parent->count, 1u);
  EXPECT_EQ(AsObject(old_value)->ref_count, 1u) << "the replaced value is released";
  EXPECT_TRUE(g_lines.empty());

  // Assigning the value already stored keeps it.
  Value same = Str("same");
  DefineVariable(child, 0xCD, same);
  RetainValue(same);
  EXPECT_EQ(AssignVariable(child, 0xCD, same), 1);
  EXPECT_EQ(AsObject(same)->ref_count, 1u);
  ReleaseValue(old_value);
  ReleaseEnvironment(child);
  ReleaseEnvironment(parent);
}

TEST_F(EnvironmentTest, AssigningAnUndefinedNameWarnsAndReleasesTheValue) {
  Environment* parent = NewEnvironment();
  Environment* child = NewChildEnvironment(parent);
  DefineVariable(parent, 1, MakeInt(1));

  EXPECT_EQ(AssignVariable(child, 0x1F2E3D, Str("dropped value")), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, LOG_LEVEL_WARNING);
  EXPECT_EQ(g_lines[0].text, "Attempt to set undefined variable with hash 1F2E3D");
  EXPECT_EQ(child->count, 0u);
  EXPECT_EQ(parent->count, 1u);
  EXPECT_FALSE(HasPendingError()) << "no exception is raised";

  g_lines.clear();
  EXPECT_EQ(AssignVariable(nullptr, 1, Str("also dropped")), 0) << "a null environment finds nothing";
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "Attempt to set undefined variable with hash 1");
  ReleaseEnvironment(child);
  ReleaseEnvironment(parent);
}

TEST_F(EnvironmentTest, AFullEnvironmentRefusesANewNameWithSizeLimit) {
  Environment* env = NewEnvironment();
  DefineVariable(env, 5, MakeInt(5));
  env->count = MAX_ITEMS;  // stands for ten million variables
  DefineVariable(env, 6, Str("refused"));
  EXPECT_EQ(TakePendingCode(), ERR_SIZE_LIMIT);
  EXPECT_EQ(LookupLocalVariable(env, 6), VALUE_NONE);
  // An existing name can still be replaced.
  DefineVariable(env, 5, MakeInt(55));
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(LookupLocalVariable(env, 5), MakeInt(55));
  env->count = 1;
  ReleaseEnvironment(env);  // the fixture checks the refused string was released
}

// The module value owns the exports' keys and values and releases them
// before the environment (which frees only the map).
void ReleaseModuleEnvironment(Environment* env) {
  MapClear(env->exports, MAP_CLEAR_RELEASE);
  ReleaseEnvironment(env);
}

TEST_F(EnvironmentTest, ExportsAreStoredUnderStringKeysAndReplacedWithRelease) {
  Environment* env = NewEnvironment();
  Value value = Str("exported value");
  Value key = Str("Answer");
  RetainValue(key);  // watched
  SetModuleExport(env, key, value);
  ASSERT_NE(env->exports, nullptr);
  EXPECT_EQ(MapCount(env->exports), 1u);
  EXPECT_EQ(MapGet(env->exports, HashName("Answer")), value);
  EXPECT_EQ(AsObject(value)->ref_count, 2u) << "the map holds its own reference";
  EXPECT_EQ(AsObject(key)->ref_count, 2u) << "the map took over the key";

  // The same name again, through another key string: the old value and key
  // are released.
  SetModuleExport(env, Str("Answer"), MakeInt(42));
  EXPECT_EQ(MapCount(env->exports), 1u);
  EXPECT_EQ(MapGet(env->exports, HashName("Answer")), MakeInt(42));
  EXPECT_EQ(AsObject(value)->ref_count, 1u);
  EXPECT_EQ(AsObject(key)->ref_count, 1u);
  EXPECT_FALSE(HasPendingError());
  ReleaseValue(value);
  ReleaseValue(key);
  ReleaseModuleEnvironment(env);
}

TEST_F(EnvironmentTest, AnExportKeyThatIsNoStringRaisesInvalidArguments) {
  Environment* env = NewEnvironment();
  Value value = Str("never exported");
  // The zero word, an immediate, and heap keys of other kinds (released).
  const Value keys[] = {VALUE_NONE, MakeInt(3), MakeChar('k'), VALUE_TRUE, MakeFloat(1.5), NewObject()};
  for (Value key : keys) {
    SetModuleExport(env, key, value);
    EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS) << "key " << key;
    EXPECT_EQ(MapCount(env->exports), 0u);
    EXPECT_EQ(AsObject(value)->ref_count, 1u) << "the value is not retained";
  }
  ReleaseValue(value);
  ReleaseModuleEnvironment(env);  // the fixture checks the float and object keys were released
}

TEST_F(EnvironmentTest, AncestryFollowsParentLinks) {
  Environment* root = NewEnvironment();
  Environment* mid = NewChildEnvironment(root);
  Environment* leaf = NewChildEnvironment(mid);
  Environment* other = NewEnvironment();
  struct Case {
    const Environment* a;
    const Environment* b;
    bool expected;
  };
  const Case cases[] = {
      {leaf, leaf, true}, {leaf, mid, true},     {leaf, root, true},    {root, leaf, false},
      {leaf, other, false}, {nullptr, root, false}, {leaf, nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEnvironmentAncestor(c.a, c.b), c.expected);
  ReleaseEnvironment(leaf);
  ReleaseEnvironment(mid);
  ReleaseEnvironment(root);
  ReleaseEnvironment(other);
}

// How the interpreter makes a closure scope: a child of the enclosing
// globals holding the captured values, then marked captured.
Environment* CaptureScope(Environment* enclosing, uint64_t hash, Value captured_value) {
  Environment* env = NewChildEnvironment(enclosing);
  DefineVariable(env, hash, captured_value);
  env->captured = 1;
  return env;
}

TEST_F(EnvironmentTest, ANestedClosureKeepsTheOuterClosureScopeAlive) {
  Environment* module = NewEnvironment();
  DefineVariable(module, 1, MakeInt(10));
  Value outer_value = Str("captured by the outer closure");
  RetainValue(outer_value);  // watched
  Environment* outer = CaptureScope(module, 2, outer_value);
  EXPECT_EQ(outer->holds_parent, 0) << "the module globals are not captured";
  EXPECT_EQ(module->ref_count, 1);

  Environment* inner = CaptureScope(outer, 3, MakeInt(30));
  EXPECT_EQ(inner->holds_parent, 1);
  EXPECT_EQ(outer->ref_count, 2);

  // The outer closure's function record goes away first.
  ReleaseEnvironment(outer);
  EXPECT_EQ(AsObject(outer_value)->ref_count, 2u) << "the outer scope must still hold its capture";
  EXPECT_EQ(LookupVariable(inner, 2), outer_value);
  EXPECT_EQ(LookupVariable(inner, 1), MakeInt(10));
  EXPECT_EQ(LookupVariable(inner, 3), MakeInt(30));

  ReleaseEnvironment(inner);  // frees the outer scope as well
  EXPECT_EQ(AsObject(outer_value)->ref_count, 1u);
  EXPECT_EQ(module->ref_count, 1) << "the module globals were never held";
  ReleaseValue(outer_value);
  ReleaseEnvironment(module);
}

TEST_F(EnvironmentTest, OnlyChildrenMadeAfterTheCaptureMarkHoldTheParent) {
  Environment* scope = NewEnvironment();
  Value v = Str("scope value");
  RetainValue(v);
  DefineVariable(scope, 9, v);
  Environment* early = NewChildEnvironment(scope);  // before the mark: holds nothing
  scope->captured = 1;
  Environment* late = NewChildEnvironment(scope);
  EXPECT_EQ(early->holds_parent, 0);
  EXPECT_EQ(late->holds_parent, 1);
  EXPECT_EQ(scope->ref_count, 2);

  ReleaseEnvironment(early);
  EXPECT_EQ(scope->ref_count, 2) << "a child without a reference releases nothing";
  ReleaseEnvironment(scope);  // the owner's reference
  EXPECT_EQ(scope->ref_count, 1);
  EXPECT_EQ(LookupVariable(late, 9), v);
  ReleaseEnvironment(late);  // the last reference: the scope goes too
  EXPECT_EQ(AsObject(v)->ref_count, 1u);
  ReleaseValue(v);
}

}  // namespace
}  // namespace kestro
