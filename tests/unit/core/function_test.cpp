// Script function values: the new record, the signature summary, closure
// copies that keep their source alive, withdrawing JIT IR, and what
// finalisation gives back (patch, native code, argument guards).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>

#include "core/environment.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/namespace.h"
#include "core/object.h"
#include "core/string.h"
#include "value_kinds_fixture.h"

namespace kestro {
namespace {

using test::ValueKindsTest;

// Follows script function values from creation to release. The tests build a function with
// NewFunction, read or edit its record through FunctionOf, and drop the reference with
// ReleaseValue, so that what finalisation gives back can be observed. Several of them plant fields
// by hand, such as a patch, a capture environment or a code mapping, and from then on the function
// owns what was planted. The effects are read from the heap's live count, from environment
// reference counts, or by asking the kernel about a mapping.
class FunctionTest : public ValueKindsTest {};

TEST_F(FunctionTest, NewFunctionFillsTheRecord) {
  Environment* ns = NewEnvironment();
  Environment* saved = g_current_namespace;
  // NewFunction takes the globals from g_current_namespace. The old value is put back before the
  // first assertion, because a failing ASSERT returns at once and would leave the global pointing
  // at this test's environment.
  g_current_namespace = ns;
  Value fn = NewFunction("Main", 2, nullptr);
  g_current_namespace = saved;
  ASSERT_TRUE(IsFunction(fn));
  const FunctionObject* f = FunctionOf(fn);
  ASSERT_TRUE(IsString(f->name));
  EXPECT_STREQ(StringText(AsObject(f->name)), "Main");
  EXPECT_EQ(ValueKey(fn), HashName("Main"));
  EXPECT_EQ(f->param_count, 2u);
  EXPECT_EQ(f->globals, ns);
  EXPECT_EQ(f->flags, 0u);
  EXPECT_EQ(f->return_type, TYPE_ANY);
  for (uint32_t mask : f->param_types) EXPECT_EQ(mask, 0u);
  EXPECT_EQ(f->patch, 0u);
  EXPECT_EQ(f->native_entry, nullptr);
  ReleaseValue(fn);
  ReleaseEnvironment(ns);

  // Without a name both the name and the key are 0. That differs from the key of an empty name,
  // since HashName("") is the nonzero hash of no bytes.
  Value anonymous = NewFunction(nullptr, 0, nullptr);
  EXPECT_EQ(FunctionOf(anonymous)->name, 0u);
  EXPECT_EQ(ValueKey(anonymous), 0u);
  ReleaseValue(anonymous);
}

TEST_F(FunctionTest, SummarizeSignatureCountsOptionalAndTypedParameters) {
  struct Case {
    const char* what;
    uint8_t count;
    uint32_t types[3];
    uint8_t required;
    uint8_t optional;
    bool typed;
  };
  const uint32_t N = TYPE_NULLABLE;
  // A nullable mask makes a parameter optional, and a mask counts as typed when, nullable bit
  // aside, it is neither 0 nor all ones. So {0, N} gives one required, one optional and untyped,
  // while TYPE_INT | N gives none required, one optional and typed.
  const Case cases[] = {
      {"(a, b?) untyped", 2, {0, N}, 1, 1, false},
      {"no parameters", 0, {}, 0, 0, false},
      {"(a: int)", 1, {TYPE_INT}, 1, 0, true},
      {"(a: int?)", 1, {TYPE_INT | N}, 0, 1, true},
      {"(a, b: string, c)", 3, {0, TYPE_STRING, 0}, 3, 0, true},
      {"all ones, nullable ignored", 1, {TYPE_ANY & ~N}, 1, 0, false},
  };
  for (const Case& k : cases) {
    Value fn = NewFunction("f", k.count, nullptr);
    FunctionObject* f = FunctionOf(fn);
    f->flags = FN_TYPED_PARAMS | FN_STATIC;  // a stale bit is recomputed; others stay
    for (int i = 0; i < k.count; i++) f->param_types[i] = k.types[i];
    SummarizeSignature(f);
    EXPECT_EQ(f->required_count, k.required) << k.what;
    EXPECT_EQ(f->optional_count, k.optional) << k.what;
    EXPECT_EQ((f->flags & FN_TYPED_PARAMS) != 0, k.typed) << k.what;
    EXPECT_TRUE(f->flags & FN_STATIC) << k.what;
    ReleaseValue(fn);
  }
}

TEST_F(FunctionTest, ACopySharesNameAndChunkAndKeepsItsSourceAlive) {
  Value source = NewFunction("Counter", 1, nullptr);
  FunctionObject* s = FunctionOf(source);
  s->flags = FN_USES_THIS | FN_HAS_JIT_IR;
  s->param_types[0] = TYPE_INT;
  s->owner_class = NilValue();
  // A made-up address that is only compared: the copy must hold null here and not inherit it.
  s->native_body = reinterpret_cast<void*>(0x1234);
  Value patch = NewFunction("Replacement", 1, nullptr);
  // The function takes over the test's reference to the patch, which is why the patch is never
  // released by itself.
  s->patch = patch;

  Value copy = CopyFunction(source);
  ASSERT_TRUE(IsFunction(copy));
  const FunctionObject* c = FunctionOf(copy);
  EXPECT_EQ(ValueKey(copy), ValueKey(source));
  EXPECT_EQ(c->name, s->name);
  EXPECT_EQ(c->chunk, s->chunk);
  EXPECT_EQ(c->flags, FN_USES_THIS | FN_HAS_JIT_IR | FN_COPY);
  EXPECT_EQ(c->param_types[0], TYPE_INT);
  EXPECT_EQ(c->owner_class, NilValue());
  EXPECT_EQ(c->patch, 0u);
  EXPECT_EQ(c->globals, nullptr);
  EXPECT_EQ(c->source_function, source);
  EXPECT_EQ(c->native_body, nullptr);

  // The last other reference to the source goes; the copy still reads it.
  ReleaseValue(source);
  // The copy's source_function holds a reference, so the source cell may still be inspected after
  // its creator let go.
  EXPECT_TRUE(AsObject(source)->flags & HEAP_LIVE);
  EXPECT_STREQ(StringText(AsObject(c->name)), "Counter");
  // Counted after the source was released, which freed nothing, so the whole chain must fall with
  // the copy. The shared name counts once.
  const uint32_t live = heap_->live_count;
  ReleaseValue(copy);  // copy, source, its name, and the patch with its name
  EXPECT_EQ(heap_->live_count, live - 5);

  EXPECT_EQ(CopyFunction(MakeInt(1)), NilValue());
}

TEST_F(FunctionTest, AClosureCopyReleasesItsCaptureEnvironment) {
  Environment* module = NewEnvironment();
  module->captured = 1;
  Environment* captures = NewChildEnvironment(module);  // holds the module scope
  DefineVariable(captures, HashName("n"), MakeStringCopy("captured by value"));
  Value source = NewFunction("Inner", 0, nullptr);
  Value closure = CopyFunction(source);
  FunctionObject* c = FunctionOf(closure);
  // The closure takes over the test's reference to the captures, so there is no separate release
  // of them. In the first test, with flags 0, the environment stays the test's to release.
  c->globals = captures;
  c->flags |= FN_CLOSURE;
  ReleaseValue(source);
  // One reference is the test's own, the other is held by the child environment.
  EXPECT_EQ(module->ref_count, 2);
  ReleaseValue(closure);  // frees the captures, and with them their value
  EXPECT_EQ(module->ref_count, 1);
  ReleaseEnvironment(module);
}

TEST_F(FunctionTest, WithdrawingJitIrClearsOnlyTheIrFlags) {
  Value fn = NewFunction("Kernel", 1, nullptr);
  FunctionObject* f = FunctionOf(fn);
  const uint32_t kept = FN_ASYNC | FN_USES_THIS | FN_STATIC | FN_JIT_ATTEMPTED | FN_TYPED_PARAMS | FN_OVERRIDDEN |
                        FN_CONSTRUCTOR;
  f->flags = kept | FN_HAS_JIT_IR | FN_JIT_LEAF;
  WithdrawJitIr(f);
  // Comparing the whole word catches both an IR flag left set and an unrelated one, such as
  // FN_JIT_ATTEMPTED, cleared by mistake.
  EXPECT_EQ(f->flags, kept);
  ReleaseValue(fn);
}

TEST_F(FunctionTest, FinalisingGivesBackNativeCodeAndGuards) {
  Value fn = NewFunction("Compiled", 1, nullptr);
  FunctionObject* f = FunctionOf(fn);
  const size_t size = 4096;
  // A real mapping, because finalisation has to unmap the code. It is never executed, so read and
  // write access is enough.
  void* code = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(code, MAP_FAILED);
  f->native_entry = code;
  f->native_body = code;
  f->native_code_size = size;
  f->param_classes = static_cast<Value*>(std::calloc(1, sizeof(Value)));
  ReleaseValue(fn);
  // The mapping is gone: mincore refuses an unmapped range.
  unsigned char residency = 0;
  EXPECT_NE(mincore(code, size, &residency), 0);
}

}  // namespace
}  // namespace kestro
