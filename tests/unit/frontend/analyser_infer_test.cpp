// Analyser type and return inference: the type of each expression form,
// the types variables are given (nil joined, never replaced; loops typed
// to a fixpoint), nil narrowing, return inference with its repeats, the
// calls it binds and the typed calls it proves.
#include <cstring>
#include <string>
#include <vector>

#include "frontend/analyser_fixture.h"

namespace kestro {
namespace {

using test::AnalyserTest;

class AnalyserInferTest : public AnalyserTest {
 protected:
  void TearDown() override {
    if (root_) FreeAst(root_);
    AnalyserTest::TearDown();
  }

  // Parses and analyses the text, which must draw no error.
  AstNode* Analysed(const std::string& text) {
    if (root_) FreeAst(root_);
    root_ = ParseClean(text);
    const test::AnalysisOutcome outcome = AnalyseTree(root_, text);
    EXPECT_EQ(outcome.errors, 0u) << text << "\n" << outcome.err;
    return root_;
  }

  // The function declared at file level under that name.
  AstNode* Function(const char* name) {
    for (int32_t i = 0; root_ && i < root_->block.count; i++) {
      AstNode* item = root_->block.items[i];
      if (item->kind == AST_FUNCTION && item->function.name && std::strcmp(item->function.name, name) == 0) return item;
    }
    return nullptr;
  }

  // Every call of the named function, in walk order.
  static void CollectCalls(AstNode* node, const char* name, std::vector<AstNode*>* out) {
    if (!node) return;
    if (node->kind == AST_CALL && node->call.callee && node->call.callee->kind == AST_IDENTIFIER &&
        std::strcmp(node->call.callee->identifier.name, name) == 0) {
      out->push_back(node);
    }
    struct Search {
      const char* name;
      std::vector<AstNode*>* out;
    } search = {name, out};
    ForEachAstChild(
        node,
        [](AstNode* child, void* data) {
          Search* s = static_cast<Search*>(data);
          CollectCalls(child, s->name, s->out);
        },
        &search);
  }

  std::vector<AstNode*> Calls(const char* name) {
    std::vector<AstNode*> out;
    CollectCalls(root_, name, &out);
    return out;
  }

  // The types of the first argument of every see(...) call.
  std::vector<uint32_t> Seen(const std::string& text) {
    Analysed("fn see(v) { return v; }\n" + text);
    std::vector<uint32_t> types;
    for (AstNode* call : Calls("see")) types.push_back(call->call.args[0]->type);
    return types;
  }

  // The type of `expression` returned from a function after `prelude`.
  uint32_t TypeOf(const std::string& prelude, const std::string& expression) {
    Analysed(prelude + "fn probe(p) {\n    return " + expression + ";\n}\n");
    const AstNode* body = Function("probe")->function.body;
    return body->block.items[body->block.count - 1]->return_.value->type;
  }

  AstNode* root_ = nullptr;
};

TEST_F(AnalyserInferTest, ExpressionTypes) {
  const struct {
    const char* expression;
    uint32_t type;
  } cases[] = {
      {"\"a\" + 1", TYPE_STRING},
      {"1 + 2.5", TYPE_FLOAT},
      {"7 / 2", TYPE_INT},
      {"'a' + 'b'", TYPE_STRING},
      {"'a' + 1", TYPE_INT},
      {"true + 1", TYPE_NUMBER},
      {"[1] + [2]", TYPE_ARRAY},
      {"{} + {}", TYPE_OBJECT},
      {"1 + p", TYPE_UNKNOWN},
      {"7 % 2.0", TYPE_FLOAT},
      {"1 < 2", TYPE_BOOL},
      {"p && p", TYPE_BOOL},
      {"p is Exception", TYPE_BOOL},
      {"p ^ 3", TYPE_INT},
      {"-2.5", TYPE_FLOAT},
      {"-(p ? 1 : 2.5)", TYPE_NUMBER},
      {"-p", TYPE_UNKNOWN},
      {"!p", TYPE_BOOL},
      {"~p", TYPE_INT},
      {"nil ?? 1", TYPE_NIL | TYPE_INT},
      {"p ? 1 : \"s\"", TYPE_INT | TYPE_STRING},
      {"[1, \"a\"]", TYPE_ARRAY},
      {"{a: 1}", TYPE_OBJECT},
      {"\"ab\"[0]", TYPE_CHAR},
      {"[1][0]", TYPE_UNKNOWN},
      {"p[0]", TYPE_UNKNOWN},
      {"len(\"x\")", TYPE_INT},
      {"str(1)", TYPE_STRING},
      {"fn() => 1", TYPE_FUNCTION},
      {"new Exception()", TYPE_INSTANCE},
      {"Array.Create(10, Type.Float)", TYPE_ARRAY | TYPE_FLOAT},
      {"Array.Create(10, Type.String)", TYPE_ARRAY | TYPE_STRING},
      {"Array.Create(10, Type.Int)[3]", TYPE_INT},
      {"Char.IsDigit('1')", TYPE_BOOL},
      {"p.q", TYPE_UNKNOWN},
      {"1 in p", TYPE_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeOf("", c.expression), c.type) << c.expression;
}

TEST_F(AnalyserInferTest, ModuleCallsAndShadowedModules) {
  EXPECT_EQ(TypeOf("", "Array.Create(10, Type.Float)"), TYPE_ARRAY | TYPE_FLOAT);
  // A local named Type: the signature's own result.
  const uint32_t shadowed = TypeOf("", "Array.Create(10, (fn() { let Type = p; return Type.Float; })())");
  EXPECT_EQ(shadowed & TYPE_FLOAT, 0u);
  Analysed("fn probe(Type) { return Array.Create(10, Type.Float); }\n");
  const AstNode* value = Function("probe")->function.body->block.items[0]->return_.value;
  EXPECT_NE(value->type, TYPE_ARRAY | TYPE_FLOAT);
  EXPECT_EQ(value->type & TYPE_ARRAY, TYPE_ARRAY);
  // A pure built-in marks its call.
  Analysed("fn probe(c) { return Char.IsDigit(c); }\n");
  const AstNode* call = Function("probe")->function.body->block.items[0]->return_.value;
  EXPECT_EQ(call->call.pure_call, 1u);
}

TEST_F(AnalyserInferTest, VariablesJoinWhatTheyAreGiven) {
  // nil is joined, not replaced; a later kind is joined too.
  EXPECT_EQ(Seen("fn f(c) {\n    let x = nil;\n    x = 5;\n    see(x);\n    let y = 1;\n    y = \"s\";\n"
                 "    see(y);\n    let z: int = 1;\n    see(z);\n}\n"),
            (std::vector<uint32_t>{TYPE_NIL | TYPE_INT, TYPE_INT | TYPE_STRING, TYPE_INT}));
  // A read in a loop sees what the rest of the loop assigns.
  EXPECT_EQ(Seen("fn f(c) {\n    let y = 1;\n    while (c) {\n        see(y);\n        y = \"s\";\n    }\n"
                 "    for (let i = 0; i < 3; i++) {\n        see(i);\n    }\n}\n"),
            (std::vector<uint32_t>{TYPE_INT | TYPE_STRING, TYPE_INT}));
  // Compound assignments follow the operator's rule.
  EXPECT_EQ(Seen("fn f(c) {\n    let s = \"a\";\n    s += 1;\n    see(s);\n    let n = 1;\n    n *= 2.0;\n"
                 "    see(n);\n}\n"),
            (std::vector<uint32_t>{TYPE_STRING, TYPE_INT | TYPE_FLOAT}));
}

TEST_F(AnalyserInferTest, NilNarrowing) {
  const std::string maybe = "fn f(c) {\n    let x = nil;\n    if (c) { x = 5; }\n    let y = nil;\n    if (c) { y = \"s\"; }\n";
  const uint32_t kMaybeInt = TYPE_NIL | TYPE_INT;
  // The then part only.
  EXPECT_EQ(Seen(maybe + "    if (x != nil) { see(x); } else { see(x); }\n    see(x);\n}\n"),
            (std::vector<uint32_t>{TYPE_INT, kMaybeInt, kMaybeInt}));
  // An early return narrows the rest of the block, not what follows it.
  EXPECT_EQ(Seen(maybe + "    if (c) {\n        if (x == nil) { return 0; }\n        see(x);\n    }\n    see(x);\n}\n"),
            (std::vector<uint32_t>{TYPE_INT, kMaybeInt}));
  // && joins facts; a negated is_nil is one.
  EXPECT_EQ(Seen(maybe + "    if (!is_nil(x) && y != nil) { see(x); see(y); }\n"
                         "    if (x == nil || y == nil) { } else { see(x); see(y); }\n}\n"),
            (std::vector<uint32_t>{TYPE_INT, TYPE_STRING, TYPE_INT, TYPE_STRING}));
  // An assignment inside the narrowed part is kept once it ends.
  EXPECT_EQ(Seen(maybe + "    if (x != nil) { x = \"t\"; }\n    see(x);\n}\n"),
            (std::vector<uint32_t>{TYPE_NIL | TYPE_INT | TYPE_STRING}));
}

TEST_F(AnalyserInferTest, ReturnInference) {
  Analysed("fn f() { return 1; }\nfn g(c) { if (c) { return 1; } }\nfn h(c) { if (c) { return 1; } return \"s\"; }\n"
           "async fn k() { return 1; }\nfn b(c) { if (c) { return; } return 1; }\nfn w(): string { return \"s\"; }\n");
  EXPECT_EQ(Function("f")->function.return_type, TYPE_INT);
  EXPECT_EQ(Function("g")->function.return_type, TYPE_ANY);
  EXPECT_EQ(Function("h")->function.return_type, TYPE_ANY);
  EXPECT_EQ(Function("k")->function.return_type, TYPE_ANY);
  EXPECT_EQ(Function("b")->function.return_type, TYPE_ANY);
  EXPECT_EQ(Function("w")->function.return_type, TYPE_STRING);
  // a needs b's type, known only after the first run; c needs a's.
  Analysed("fn a() { return b(); }\nfn b() { return 1.5; }\nfn c() { return a(); }\nfn d() { return c(); }\n");
  EXPECT_EQ(Function("b")->function.return_type, TYPE_FLOAT);
  EXPECT_EQ(Function("a")->function.return_type, TYPE_FLOAT);
  EXPECT_EQ(Function("c")->function.return_type, TYPE_FLOAT);
  // Known only in the last run: its callers keep their types.
  EXPECT_EQ(Function("d")->function.return_type, TYPE_ANY);
}

TEST_F(AnalyserInferTest, FieldsAndThis) {
  Analysed("class K {\n    let count: int = 0;\n    let name = \"n\";\n    fn Get() { return this.count; }\n"
           "    fn Name() { return name; }\n    static fn S() { return count; }\n}\n");
  const AstNode* cls = root_->block.items[0];
  const AstNode* get = cls->class_.members[0];
  const AstNode* name = cls->class_.members[1];
  EXPECT_EQ(get->function.body->block.items[0]->return_.value->type, TYPE_INT);
  EXPECT_EQ(name->function.body->block.items[0]->return_.value->type, TYPE_STRING);
  // `this` in a static method is refused and has no type.
  const std::string text = "class K {\n    let count: int = 0;\n    static fn S() { return this.count; }\n}\n";
  AstNode* root = ParseClean(text);
  AnalyseTree(root, text);
  EXPECT_EQ(root->block.items[0]->class_.members[0]->function.body->block.items[0]->return_.value->type, TYPE_UNKNOWN);
  FreeAst(root);
}

TEST_F(AnalyserInferTest, CallsAreBoundOnlyToNamesThatCannotChange) {
  Analysed("fn f(a: int) { return a; }\nfn g(a: int) { return a; }\n"
           "class K {\n    fn m(a: int) { return a; }\n    fn n() { return m(1); }\n}\n"
           "fn Main() {\n    g = fn(s) => s;\n    return f(1) + g(\"x\");\n}\n");
  const std::vector<AstNode*> f = Calls("f");
  const std::vector<AstNode*> g = Calls("g");
  const std::vector<AstNode*> m = Calls("m");
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(g.size(), 1u);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(f[0]->call.resolved_callee, Function("f"));
  EXPECT_EQ(g[0]->call.resolved_callee, nullptr);
  // A method by its bare name runs on `this`: never expanded as a free call.
  EXPECT_EQ(m[0]->call.resolved_callee, nullptr);
}

TEST_F(AnalyserInferTest, TypedCallsAreProvenOrChecked) {
  Analysed("fn f(a: int) { return a; }\nfn s(a: string, b: int) { return a + b; }\nfn u(a) { return a; }\n"
           "fn down(n: int): int { if (n < 1) { return 0; } return down(n - 1); }\n"
           "fn Main(c, q) {\n"
           "    f(1);\n"                                   // a literal
           "    let x = nil;\n    if (c) { x = 5; }\n    f(x);\n"  // may still be nil
           "    let y = 2;\n    f(y);\n"                  // written once by a literal
           "    let w = 2;\n    w = q;\n    f(w);\n"      // written again
           "    let z: int = q;\n    f(z);\n"             // declared, not proven
           "    s(\"a\", 1 + 2);\n    u(q);\n"
           "    f(q * 2);\n"
           "    return 0;\n}\n");
  const std::vector<AstNode*> f = Calls("f");
  ASSERT_EQ(f.size(), 6u);
  const uint32_t expected[] = {1, 0, 1, 0, 0, 0};
  for (size_t i = 0; i < f.size(); i++) EXPECT_EQ(f[i]->call.typed_args_proven, expected[i]) << i;
  EXPECT_EQ(Calls("s")[0]->call.typed_args_proven, 1u);
  EXPECT_EQ(Calls("u")[0]->call.typed_args_proven, 1u);
  // Recursion on a typed parameter that is never written.
  const std::vector<AstNode*> down = Calls("down");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]->call.typed_args_proven, 1u);
  // The nil-joined x keeps nil all the way to the argument.
  EXPECT_EQ(f[1]->call.args[0]->type, TYPE_NIL | TYPE_INT);
}

}  // namespace
}  // namespace kestro
