// The class compiler: the class value a declaration compiles into (fields,
// constants, methods, static methods, constructors, inheritance), method
// function records and listings, field defaults that every instance gets
// its own copy of, the JIT hand-off of methods, `new` with and without an
// init block, and the class compiler's error messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compiler/compile_fixture.h"
#include "compiler/fold.h"
#include "core/array.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/layer_services.h"
#include "core/object.h"

namespace kestro {
namespace {

// Compiles class declarations from source text and inspects the class values that come out,
// without running any bytecode. CompileClasses parses, folds and registers the script, compiles
// each top-level class and leaves the chunk in chunk_; ClassNamed, Member and Method then dig
// class values, member records and function objects out of that chunk's constants. chunks_ keeps
// earlier chunks alive until TearDown, so values fetched before a second compile stay usable.
// Tests that provoke errors or install JIT hooks change process-wide state and set it themselves
// around each compile.
class ClassCompilerTest : public test::CompilerFixture {
 protected:
  void TearDown() override {
    // Unstatic has to run before FreeChunk, because it reaches the class members through the
    // chunk's own constants.
    for (Chunk* chunk : chunks_) {
      // Class constants are static cells; let the test's chunk free them.
      for (uint32_t i = 0; i < chunk->const_count; i++) Unstatic(chunk->constants[i]);
      FreeChunk(chunk);
    }
    chunks_.clear();
    test::CompilerFixture::TearDown();
  }

  // Clears the static mark from the heap-allocated constants of one class. Chunk constants that
  // are not classes, such as names, are passed over, and so are fields and methods.
  static void Unstatic(Value v) {
    if (!IsClass(v)) return;
    ClassObject* c = ClassOf(v);
    for (uint32_t i = 0; i < c->member_count; i++) {
      Value m = c->members[i].value;
      // A constant like true or 'c' is an immediate with no object header, so the heap test must
      // come before AsObject.
      if (c->members[i].kind == MEMBER_CONSTANT && IsHeapValue(m)) AsObject(m)->flags &= ~HEAP_STATIC;
    }
  }

  // Parses, folds and compiles a script's top-level classes (and only
  // those) into one chunk; its listing, with the errors logged.
  std::string CompileClasses(const std::string& text, std::string* errors = nullptr) {
    // When parsing fails the function returns before chunk_ is replaced, so ClassNamed would still
    // search the previous chunk.
    AstNode* root = ParseScript(text);
    if (!root) return "<no script>";
    Annotate(root);
    // Folding may hand back a different root, so later steps must use the returned one. The class
    // table is then built from the folded tree and covers the whole script before the first class
    // is compiled.
    root = FoldConstants(root);
    BuildClassTable(root);
    chunk_ = NewChunk();
    chunks_.push_back(chunk_);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Compiled with no enclosing scope and no jump context, which is what a top-level declaration
    // has.
    for (int32_t i = 0; i < root->block.count; i++) {
      AstNode* item = root->block.items[i];
      if (item && item->kind == AST_CLASS) CompileNode(item, chunk_, nullptr, nullptr, "t.ks");
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Both streams are joined, since messages may arrive on either. A caller that passes no string
    // is promising a silent compile: any output at all then fails the test.
    if (errors) *errors = out + err;
    else EXPECT_EQ(out + err, "");
    return Listing(chunk_);
  }

  // The class constant of that name in the last compiled chunk, or 0.
  Value ClassNamed(const char* name) {
    // The name is checked to be a string before its text is read. Zero serves as "not found", so
    // callers assert on it before using ClassOf.
    for (uint32_t i = 0; i < chunk_->const_count; i++) {
      Value v = chunk_->constants[i];
      if (!IsClass(v)) continue;
      Value n = ClassOf(v)->name;
      if (IsString(n) && std::strcmp(StringText(AsObject(n)), name) == 0) return v;
    }
    return 0;
  }

  // Looks up by name hash among the members the class itself declares; an inherited member gives
  // null.
  static ClassMember* Member(Value cls, const char* name) { return ClassDeclaredMemberFind(cls, HashName(name)); }

  // Null covers three cases: no such member, a member that is a field or constant, and a method
  // whose value is no function. Callers assert before dereferencing.
  static FunctionObject* Method(Value cls, const char* name) {
    ClassMember* m = Member(cls, name);
    if (!m || m->kind != MEMBER_METHOD || !IsFunction(m->value)) return nullptr;
    return FunctionOf(m->value);
  }

  // Borrowed from chunks_, never freed through this pointer. ClassNamed reads it unchecked, so a
  // test must compile something first.
  Chunk* chunk_ = nullptr;
  std::vector<Chunk*> chunks_;
};

TEST_F(ClassCompilerTest, ADeclarationIsOneClassValueBoundToItsName) {
  std::string listing = CompileClasses("class Point { let x = 1; let y = 2 * 3; fn Sum() { return x + y; } }");
  // The method is printed ahead of the two fields although it is declared last, and y already
  // shows 6, the result of 2 * 3.
  EXPECT_EQ(listing,
            "CONSTANT [const 0] Class: Point, {<fn(0) Flags:2 Hash:FE6F8819EEDF8A98>, 1, 6}; "
            "DEFINE_GLOBAL [const 1] Point");
  Value cls = ClassNamed("Point");
  ASSERT_NE(cls, 0u);
  // A parent hash of 0 stands for a class without a parent.
  EXPECT_EQ(ClassOf(cls)->parent_hash, 0u);

  struct FieldCase {
    const char* name;
    int64_t value;
  };
  for (FieldCase fc : {FieldCase{"x", 1}, FieldCase{"y", 6}}) {
    SCOPED_TRACE(fc.name);
    ClassMember* m = Member(cls, fc.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, MEMBER_FIELD);
    EXPECT_EQ(ValueToInt(m->value), fc.value);
    ASSERT_TRUE(IsString(m->key));
    EXPECT_STREQ(StringText(AsObject(m->key)), fc.name);
  }
  FunctionObject* sum = Method(cls, "Sum");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->owner_class, cls);
  // Masking with all three flags and comparing with one proves that the method takes a receiver
  // and is neither static nor a constructor; other flags are ignored.
  EXPECT_EQ(sum->flags & (FN_USES_THIS | FN_STATIC | FN_CONSTRUCTOR), FN_USES_THIS);
  // Sum has no parameters or variables, so its single local is the receiver in slot 0.
  EXPECT_EQ(sum->local_count, 1);
  // Bare field names in a method read this.
  EXPECT_EQ(Listing(sum->chunk).find("GET_GLOBAL"), std::string::npos) << Listing(sum->chunk);
  EXPECT_NE(Listing(sum->chunk).find("RETURN"), std::string::npos);
}

TEST_F(ClassCompilerTest, MethodKindsAndTheirFunctionRecords) {
  CompileClasses(
      "class Shape {"
      "  fn Constructor(a, b, c) { }"
      "  static fn Make(n) { return n; }"
      "  async fn Load() { }"
      "  fn Area(w: int, h: int): int { let k = w * h; return k; }"
      "}");
  Value cls = ClassNamed("Shape");
  ASSERT_NE(cls, 0u);
  // The locals column counts the receiver, the parameters and the variables, while params leaves
  // the receiver out. Constructor has 1 + 3 = 4 locals, Area 1 + 2 + 1 for k = 4, and the static
  // Make just its one parameter.
  struct MethodCase {
    const char* name;
    uint32_t flags;       // of FN_USES_THIS | FN_STATIC | FN_CONSTRUCTOR | FN_ASYNC
    uint8_t params;
    uint8_t locals;
  };
  static const MethodCase kCases[] = {
      {"Constructor", FN_USES_THIS | FN_CONSTRUCTOR, 3, 4},
      {"Make", FN_STATIC, 1, 1},
      {"Load", FN_USES_THIS | FN_ASYNC, 0, 1},
      {"Area", FN_USES_THIS, 2, 4},
  };
  for (const MethodCase& mc : kCases) {
    SCOPED_TRACE(mc.name);
    FunctionObject* f = Method(cls, mc.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->flags & (FN_USES_THIS | FN_STATIC | FN_CONSTRUCTOR | FN_ASYNC), mc.flags);
    EXPECT_EQ(f->param_count, mc.params);
    EXPECT_EQ(f->local_count, mc.locals);
    EXPECT_EQ(f->owner_class, cls);
  }
  FunctionObject* area = Method(cls, "Area");
  EXPECT_EQ(area->return_type, TYPE_INT);
  EXPECT_EQ(area->param_types[0], TYPE_INT);
  // Neither parameter has a default, so both are required.
  EXPECT_EQ(area->required_count, 2);
  // Slot 0 is n here because a static method has no receiver in front of it. The closing
  // RETURN_NIL is emitted even though the body has already returned.
  EXPECT_EQ(Listing(Method(cls, "Make")->chunk), "RETURN_L slot=0; RETURN_NIL");
}

TEST_F(ClassCompilerTest, ConstantsAreStaticValuesOfTheirKind) {
  CompileClasses("class K { const N = 3; const T = true; const C = 'c'; const S = \"s\"; const F = 1.5; "
                 "let ints: [int] = [1, 2]; let floats = [1.5, 2.5]; let mixed = [1, \"a\"]; "
                 "let obj = { a: 1, b: [true] }; }");
  Value cls = ClassNamed("K");
  ASSERT_NE(cls, 0u);
  ClassMember* n = Member(cls, "N");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->kind, MEMBER_CONSTANT);
  ASSERT_TRUE(IsHeapOfType(n->value, TYPE_INT));  // boxed, even though 3 fits an immediate
  EXPECT_EQ(ValueToInt(n->value), 3);
  EXPECT_TRUE(AsObject(n->value)->flags & HEAP_STATIC);
  // true and 'c' are immediates, so they are compared as whole values and have no static flag to
  // look at.
  EXPECT_EQ(Member(cls, "T")->value, VALUE_TRUE);
  EXPECT_EQ(Member(cls, "C")->value, MakeChar('c'));
  EXPECT_TRUE(IsString(Member(cls, "S")->value));
  EXPECT_TRUE(AsObject(Member(cls, "S")->value)->flags & HEAP_STATIC);
  EXPECT_TRUE(IsFloat(Member(cls, "F")->value));

  struct ArrayCase {
    const char* name;
    uint32_t type;
    uint32_t length;
  };
  // The annotated ints and the unannotated floats both become typed arrays, while the int and
  // string in mixed force the general array type.
  for (ArrayCase ac : {ArrayCase{"ints", TYPE_INT_ARRAY, 2}, ArrayCase{"floats", TYPE_FLOAT_ARRAY, 2},
                       ArrayCase{"mixed", TYPE_ARRAY, 2}}) {
    SCOPED_TRACE(ac.name);
    ClassMember* m = Member(cls, ac.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, MEMBER_FIELD);
    ASSERT_TRUE(IsArray(m->value));
    EXPECT_EQ(AsObject(m->value)->type, ac.type);
    EXPECT_EQ(AsObject(m->value)->length, ac.length);
  }
  // The typed arrays are read through their element pointers, so the elements compare as plain
  // numbers with no ValueToInt in between.
  EXPECT_EQ(ArrayInts(AsObject(Member(cls, "ints")->value))[1], 2);
  EXPECT_EQ(ArrayFloats(AsObject(Member(cls, "floats")->value))[0], 1.5);
  Value obj = Member(cls, "obj")->value;
  ASSERT_TRUE(IsObject(obj));
  EXPECT_EQ(ValueToInt(MemberGet(obj, HashName("a"))), 1);
  EXPECT_TRUE(IsArray(MemberGet(obj, HashName("b"))));
}

// The class member holds only a template value. If NewInstance shared it, an append to one bag
// would show up in every other bag and in the class itself.
TEST_F(ClassCompilerTest, EveryInstanceGetsItsOwnFieldDefaults) {
  CompileClasses("class Bag { let items = []; let tags = { a: 1 }; let count = 0; }");
  Value cls = ClassNamed("Bag");
  ASSERT_NE(cls, 0u);
  Value first = NewInstance(cls);
  Value second = NewInstance(cls);
  ASSERT_TRUE(IsInstance(first));
  ASSERT_TRUE(IsInstance(second));
  // Field indexes follow the declaration: items is 0 and tags is 1.
  Value items1 = InstanceFieldGetByIndex(first, 0);
  Value items2 = InstanceFieldGetByIndex(second, 0);
  ASSERT_TRUE(IsArray(items1));
  ASSERT_TRUE(IsArray(items2));
  EXPECT_NE(items1, items2);
  // After this append the lengths must be 1 for the first bag, 0 for the second and 0 for the
  // template in the class.
  ArrayAppend(items1, MakeInt(7), 0);
  EXPECT_EQ(AsObject(items1)->length, 1u);
  EXPECT_EQ(AsObject(items2)->length, 0u);
  EXPECT_EQ(AsObject(Member(cls, "items")->value)->length, 0u);
  // For the object default, distinct values are enough to show that each instance has its own.
  EXPECT_NE(InstanceFieldGetByIndex(first, 1), InstanceFieldGetByIndex(second, 1));
  // The test owns both instances and releases them before TearDown frees the chunk that holds
  // their class.
  ReleaseValue(first);
  ReleaseValue(second);
}

TEST_F(ClassCompilerTest, InheritanceNamesTheParentByHash) {
  std::string errors;
  CompileClasses("class Base { let a = 1; fn Get() { return a; } } class Derived : Base { let b = 2; }", &errors);
  Value derived = ClassNamed("Derived");
  ASSERT_NE(derived, 0u);
  // Compiling Derived records just the hash of the name Base, so the two class values are not
  // linked at this stage.
  EXPECT_EQ(ClassOf(derived)->parent_hash, HashName("Base"));
  EXPECT_EQ(ClassOf(derived)->parent, 0u);  // bound by name when first needed
  EXPECT_EQ(ClassOf(ClassNamed("Base"))->parent_hash, 0u);
  EXPECT_NE(Member(derived, "b"), nullptr);
  EXPECT_EQ(Member(derived, "a"), nullptr);  // inherited, not declared
  // Passing a string switches off the silence check inside CompileClasses, so it is repeated here.
  EXPECT_EQ(errors, "");
}

TEST_F(ClassCompilerTest, ErrorsNameTheClassAndMember) {
  // The message is searched for as a substring; its trailing newline pins down where the text
  // ends.
  struct ErrorCase {
    const char* source;
    const char* message;
  };
  // A constant clashing with a later member gets the same wording as a method would: `const K`
  // then `let K` is reported as a conflict with an existing method. In the initialiser rows, one
  // call or name nested inside an array or object is enough to make the whole value non-constant.
  static const ErrorCase kCases[] = {
      {"class A { fn area() { } fn area() { } }", "Duplicate method 'A.area'.\n"},
      {"class A { const K = 1; fn K() { } }", "Duplicate method 'A.K'.\n"},
      {"class A { fn size() { } let size = 1; }", "Class field 'A.size' conflicts with an existing method.\n"},
      {"class A { const K = 1; let K = 2; }", "Class field 'A.K' conflicts with an existing method.\n"},
      {"class A { let x = 1; let x = 2; }", "Duplicate class field 'A.x'.\n"},
      {"class A { let x = f(); }", "Class field 'A.x' initializer must be a constant expression.\n"},
      {"class A { let x = [1, f()]; }", "Class field 'A.x' initializer must be a constant expression.\n"},
      {"class A { let x = { k: y }; }", "Class field 'A.x' initializer must be a constant expression.\n"},
      {"class A { const K = f(); }", "Class constant 'A.K' initializer must be a constant expression.\n"},
  };
  for (const ErrorCase& ec : kCases) {
    SCOPED_TRACE(ec.source);
    // Without this reset, the flag left by the previous row would satisfy the check at the end of
    // the loop even if this row raised nothing.
    CompileErrorFlag = false;
    std::string errors;
    CompileClasses(ec.source, &errors);
    EXPECT_NE(errors.find(ec.message), std::string::npos) << errors;
    EXPECT_TRUE(CompileErrorFlag);
  }
  // The first declaration stays.
  CompileErrorFlag = false;
  std::string errors;
  CompileClasses("class A { fn area(a) { } fn area() { } }", &errors);
  Value cls = ClassNamed("A");
  ASSERT_NE(cls, 0u);
  ASSERT_NE(Method(cls, "area"), nullptr);
  // The first area takes one parameter and the second none, so a count of 1 tells which of them
  // was kept.
  EXPECT_EQ(Method(cls, "area")->param_count, 1);
  CompileErrorFlag = false;
}

// What the JIT stand-in saw.
struct JitSeen {
  std::vector<std::string> scope_names;
  int candidates = 0;
  AstNode* owner = nullptr;
};
// A global, because the hooks are plain functions with no argument through which a test could pass
// its own state.
JitSeen g_seen;

// Records the names in the scope it is given and reports success by parameter count. M(a, b, c)
// has three names, so ir_length becomes 1 and the result is non-zero; One(z) has one name, so
// ir_length stays 0 and the result is 0.
int FakeLower(AstNode*, Chunk* chunk, const LocalScope* scope) {
  g_seen.scope_names.clear();
  for (int32_t i = 0; i < scope->count; i++) g_seen.scope_names.push_back(scope->names[i]);
  chunk->ir_length = 0;
  chunk->ir_register_count = 5;
  // Pretend IR came out for methods of two or more parameters.
  if (scope->count >= 2) chunk->ir_length = 1;
  return chunk->ir_length != 0;
}

// Counts the methods that were queued and remembers the class node passed as their owner.
void FakeCandidate(AstNode*, Chunk*, Value, const LocalScope*, AstNode* owner) {
  g_seen.candidates++;
  g_seen.owner = owner;
}

TEST_F(ClassCompilerTest, MethodsReachTheJitWithoutTheirReceiver) {
  // The hooks are process-wide, so the old set is kept and put back at the end of the test.
  JitCompilerHooks saved = g_jit_hooks;
  g_jit_hooks.lower_function_to_ir = FakeLower;
  g_jit_hooks.add_jit_candidate = FakeCandidate;
  g_vm_options->word |= VM_OPTION_JIT;
  AstNode* root = ParseScript("class J { fn M(a, b, c) { } static fn S(p, q) { } fn One(z) { } }");
  ASSERT_NE(root, nullptr);
  AstNode* cls_node = root->block.items[0];
  // The nodes are marked eligible by hand, and the tree is compiled directly rather than through
  // CompileClasses, so that the same nodes can be examined afterwards.
  for (int32_t i = 0; i < cls_node->class_.member_count; i++) cls_node->class_.members[i]->function.jit_eligible = 1;
  BuildClassTable(root);
  chunk_ = NewChunk();
  chunks_.push_back(chunk_);

  struct JitCase {
    int member;
    std::vector<std::string> names;
    bool ir;
  };
  const JitCase kCases[] = {
      {0, {"a", "b", "c"}, true},
      {1, {"p", "q"}, true},
      {2, {"z"}, false},
  };
  g_seen = JitSeen();
  CompileNode(cls_node, chunk_, nullptr, nullptr, "t.ks");
  // The last method lowered is One; check each through its record.
  Value cls = ClassNamed("J");
  ASSERT_NE(cls, 0u);
  EXPECT_EQ(g_seen.scope_names, kCases[2].names);
  // M and S produced IR and were queued; One was lowered without result and must not be.
  EXPECT_EQ(g_seen.candidates, 2);
  EXPECT_EQ(g_seen.owner, cls_node);
  for (const JitCase& jc : kCases) {
    AstNode* m = cls_node->class_.members[jc.member];
    SCOPED_TRACE(m->function.name);
    FunctionObject* f = Method(cls, m->function.name);
    ASSERT_NE(f, nullptr);
    // The function record and the syntax node have to agree: where lowering gave no IR, the flag
    // is absent and the node's eligibility is cleared to 0.
    EXPECT_EQ((f->flags & FN_HAS_JIT_IR) != 0, jc.ir);
    EXPECT_EQ(m->function.jit_eligible, jc.ir ? 1u : 0u);
    if (jc.ir) {
      EXPECT_EQ(f->jit_register_count, 5);
    }
  }
  // Without the option nothing is handed over.
  g_vm_options->word &= static_cast<uint16_t>(~VM_OPTION_JIT);
  g_seen = JitSeen();
  CompileClasses("class L { fn M(a, b) { } }");
  EXPECT_EQ(g_seen.candidates, 0);
  EXPECT_TRUE(g_seen.scope_names.empty());
  g_jit_hooks = saved;
}

TEST_F(ClassCompilerTest, NewExpressions) {
  struct NewCase {
    const char* source;
    const char* listing;
  };
  // Arguments are pushed left to right, then the class, then OP_NEW. With an init block, DUP keeps
  // the instance as the result while its copy becomes the receiver of the closure call, and POP
  // drops what that call returns.
  static const NewCase kCases[] = {
      {"new Point(1, 2)", "IMM8 1; IMM8 2; GET_GLOBAL [const 0] Point; OP_NEW argc=2"},
      {"new Point()", "GET_GLOBAL [const 0] Point; OP_NEW argc=0"},
      {"new Q() { count = 1; }",
       "GET_GLOBAL [const 0] Q; OP_NEW argc=0; DUP; FN_CAPTURE fn=1 captures=0; CALL_WITH_THIS argc=0; POP"},
  };
  for (const NewCase& nc : kCases) {
    SCOPED_TRACE(nc.source);
    EXPECT_EQ(Expr(nc.source), nc.listing);
  }
}

TEST_F(ClassCompilerTest, InitBlocksRunAsMethodsOfTheNewInstance) {
  // A class outside the table: bare names assigned in the block become
  // properties of the instance.
  Local("n", TYPE_INT);
  AstNode* node = ParseExpr("new Q() { count = n; }");
  ASSERT_NE(node, nullptr);
  Chunk* chunk = NewChunk();
  chunks_.push_back(chunk);
  // Compiled into a chunk the test holds, because the block's function must be fetched from its
  // constants afterwards.
  CompileNode(node, chunk, scope_ptr_, nullptr, "t.ks");
  std::string listing = Listing(chunk);
  EXPECT_NE(listing.find("FN_CAPTURE fn=1 captures=1 [0] name_const=2 slot=0; CALL_WITH_THIS argc=0; POP"),
            std::string::npos)
      << listing;
  FunctionObject* init = nullptr;
  for (uint32_t i = 0; i < chunk->const_count; i++)
    if (IsFunction(chunk->constants[i])) init = FunctionOf(chunk->constants[i]);
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->flags & FN_USES_THIS, FN_USES_THIS);
  // The captured n is not counted as a parameter.
  EXPECT_EQ(init->param_count, 0);
  std::string body = Listing(init->chunk);
  // The captured n reads the closure's own environment; count is stored on
  // the instance.
  EXPECT_EQ(body, "GET_GLOBAL [const 1] n; SET_THIS_PROP this.count; RETURN_NIL");
  // Compiling the block changes how bare names resolve. Both settings must be back to their outer
  // state afterwards, or later code would treat its names as properties.
  EXPECT_FALSE(g_compiler.dynamic_this);
  EXPECT_EQ(CurrentClassName(), nullptr);
}

TEST_F(ClassCompilerTest, AnInitBlockInsideAMethodLeavesTheMethodsClassCurrent) {
  // B declares y and A declares x, so the two bare names must resolve against different classes
  // within one method.
  CompileClasses(
      "class B { let y = 0; }"
      "class A { let x = 1; fn M() { let o = new B() { y = 2; }; return x; } }");
  Value a = ClassNamed("A");
  ASSERT_NE(a, 0u);
  std::string listing = Listing(Method(a, "M")->chunk);
  // x after the new still reads this.x, not a global.
  EXPECT_NE(listing.find("POP; SET_LOCAL1; GET_THIS_PROP this.x; RETURN"), std::string::npos) << listing;
}

TEST_F(ClassCompilerTest, TooManyConstructorArguments) {
  std::string args;
  // Builds "0, 1, ..., 16", seventeen arguments and so one over the limit.
  for (int i = 0; i < 17; i++) args += (i ? ", " : "") + std::to_string(i);
  std::string errors;
  std::string listing = Expr("new P(" + args + ")", &errors);
  // The error leaves no partial bytecode behind: not even the arguments are listed.
  EXPECT_EQ(listing, "");
  EXPECT_NE(errors.find("[Compiler] Too many constructor arguments (17) on line 1. Maximum is 16.\n"),
            std::string::npos)
      << errors;
  EXPECT_TRUE(CompileErrorFlag);
}

TEST_F(ClassCompilerTest, ConstantInitialisersEvaluate) {
  struct EvalCase {
    const char* source;
    bool constant;
  };
  // nil counts as constant, which shows that a nil result is different from the 0 meaning "not
  // constant".
  static const EvalCase kCases[] = {
      {"1", true},           {"\"s\"", true},        {"nil", true},      {"[1, [2, 3]]", true},
      {"({ a: { b: 1 } })", true}, {"x", false},      {"f()", false},     {"[1, x]", false},
      {"({ a: [x] })", false}, {"1 + x", false},
  };
  for (const EvalCase& ec : kCases) {
    SCOPED_TRACE(ec.source);
    AstNode* node = ParseExpr(ec.source);
    ASSERT_NE(node, nullptr);
    Value v = EvalConstExpr(node);
    EXPECT_EQ(v != 0, ec.constant);
    // The caller owns the evaluated value and releases it.
    ReleaseValue(v);
  }
  EXPECT_EQ(EvalConstExpr(nullptr), 0u);
}

}  // namespace
}  // namespace kestro
