// The lifetimes behind the embedding interface: a context namespace lives
// as long as the function values made in it (its variables go with the
// context), handles resolve only while their context lives, and a
// built-in record is found in the modules a mask disables.
#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/heap_maintenance.h"
#include "embed_fixture.h"
#include "vm/builtins.h"
#include "vm/embedding.h"
#include "vm/host_sandbox.h"

namespace kestro::test {
namespace {

class EmbeddingLifetimesTest : public EmbedTest {};

TEST_F(EmbeddingLifetimesTest, FunctionValuesHoldTheirNamespace) {
  ASSERT_EQ(Init(), KESTRO_OK);
  KestroContext* ctx = nullptr;
  ASSERT_EQ(KestroCreateContext(nullptr, &ctx), KESTRO_OK);
  ASSERT_EQ(KestroLoadSourceText(ctx, "global g_n = 3;\nfn F() { return g_n; }\nfn G() { return 1; }\n", "held.ks"),
            KESTRO_OK);
  Environment* ns = ContextOfHandle(ctx)->ns;
  // The context and its two functions.
  EXPECT_EQ(ns->ref_count, 3);
  const KestroValue f = KestroGetFunction(ctx, "F");
  EXPECT_EQ(FunctionOf(f)->globals, ns);
  EXPECT_EQ(FunctionOf(f)->holds_globals, 1);
  ASSERT_EQ(KestroDestroyContext(ctx), KESTRO_OK);
  DrainDeferredFrees();
  // Only F holds it now, emptied: G went with the variables.
  EXPECT_EQ(ns->ref_count, 1);
  EXPECT_EQ(ns->count, 0u);
  EXPECT_EQ(ContextOfHandle(ctx), nullptr);
  KestroReleaseValue(f);  // frees the namespace (AddressSanitizer checks it)
}

TEST_F(EmbeddingLifetimesTest, OtherNamespacesAreNotCounted) {
  ASSERT_EQ(Init(), KESTRO_OK);
  Environment* root_child = NewChildEnvironment(GlobalEnvironment);
  FunctionObject f = {};
  SetFunctionGlobals(&f, root_child);
  EXPECT_EQ(f.holds_globals, 0);
  EXPECT_EQ(root_child->ref_count, 1);
  root_child->counted = 1;
  SetFunctionGlobals(&f, root_child);  // the same namespace, counted now: held once
  SetFunctionGlobals(&f, root_child);
  EXPECT_EQ(root_child->ref_count, 2);
  SetFunctionGlobals(&f, nullptr);
  EXPECT_EQ(root_child->ref_count, 1);
  EXPECT_EQ(f.holds_globals, 0);
  ReleaseEnvironment(root_child);
}

TEST_F(EmbeddingLifetimesTest, RecordsOfDisabledModules) {
  ASSERT_EQ(Init(), KESTRO_OK);
  const int32_t string_module = FindModuleIndex("String");
  const int32_t array_module = FindModuleIndex("Array");
  ASSERT_GE(string_module, 0);
  ASSERT_GE(array_module, 0);
  const BuiltinDef* to_upper =
      &BuiltinModuleTable[string_module]->entries[FindBuiltinIndex(string_module, "ToUpper")].function;
  const struct {
    const char* what;
    uint64_t mask;
    bool denied;
  } cases[] = {
      {"nothing disabled", 0, false},
      {"its module", uint64_t(1) << string_module, true},
      {"another module", uint64_t(1) << array_module, false},
      {"every module", ~uint64_t(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RecordInDisabledModule(to_upper, c.mask), c.denied);
  }
  // A record outside every module table (a host's) is never denied.
  const BuiltinDef outside = {};
  EXPECT_FALSE(RecordInDisabledModule(&outside, ~uint64_t(0)));
}

}  // namespace
}  // namespace kestro::test
