// Analyser name, member and statement checks: undefined names and calls
// with suggestions (inherited names included), `this`, `super` and bare
// returns, writes to constants, undeclared instance fields, module members,
// calls of values that are no functions, assignments as conditions,
// expressions without effect, self-assignment and methods hiding a module.
#include <string>

#include "frontend/analyser_fixture.h"

namespace kestro {
namespace {

using test::AnalyserTest;
using test::kError;
using test::kWarning;
using test::ListingCase;

using AnalyserChecksTest = AnalyserTest;

// Each row runs one small program through the analyser and compares the whole listing, so a
// missing diagnostic, an extra one or a shifted column fails the row. The column depends on the
// finding: an undefined name is reported at its first letter, an assignment at its operator and a
// module member at the member name. A direct call is reported one column past its opening
// parenthesis: in the row calling `Totl()` the name starts at column 12 and the parenthesis is at
// 16, hence 17.
TEST_F(AnalyserChecksTest, CheckDiagnostics) {
  // The expected listing is in source order with errors and warnings mixed, so a new expectation
  // must be placed by line and column. An empty listing asserts silence, as where a local `String`
  // replaces the module. Several rows put accepted code beside rejected code to pin the limit:
  // `this.a` in class B passes because A declares it, loop variables may be written while `K` may
  // not, and `new k()` on a parameter accepts `anything` because no class is known for it.
  // Suggestions depend on closeness: `j` is offered 'f', while `zzzzzz` gets nothing.
  const ListingCase cases[] = {
      {"undefined name with a suggestion", "fn f(count) {\n    return cont + 1;\n}\n",
       kError + "t.ks:2:12: 1003: 'cont' is not defined. Did you mean 'count'?\n"},
      {"undefined name without one", "fn f(count) {\n    return zzzzzz;\n}\n",
       kError + "t.ks:2:12: 1003: 'zzzzzz' is not defined.\n"},
      {"undefined call with a suggestion", "fn Total() { return 1; }\nfn f() {\n    return Totl();\n}\n",
       kError + "t.ks:3:17: 1003: Call to undefined function 'Totl'. Did you mean 'Total'?\n"},
      {"an undefined name in a for step", "fn f() {\n    for (let i = 0; i < 3; j++) { }\n    return 0;\n}\n",
       kError + "t.ks:2:28: 1003: 'j' is not defined. Did you mean 'f'?\n" + kWarning +
           "t.ks:2:33: 2009: Empty 'for' body.\n"},
      {"inherited names must go through this",
       "class A {\n    let size = 1;\n    fn Grow() { return size; }\n}\nclass B : A {\n"
       "    fn Twice() { return size + Grow() + this.size + this.Grow(); }\n}\n",
       kError + "t.ks:6:25: 1003: 'size' is not defined.\n" + kError +
           "t.ks:6:37: 1003: Call to undefined function 'Grow'.\n"},
      {"this and super outside instance methods",
       "fn f() { return this; }\nclass A {\n    static fn S() { return this; }\n    fn M() { return super.M; }\n}\n"
       "fn g() { return super.x; }\n",
       kError + "t.ks:1:17: 1010: `this` is not available here.\n" + kError +
           "t.ks:3:28: 1010: `this` is not available here.\n" + kError +
           "t.ks:6:17: 1006: `super` is not available here.\n"},
      {"super in an init block", "class A {\n    let v = 0;\n    fn M() { return new A() { v = super.v; }; }\n}\n",
       kError + "t.ks:3:35: 1006: `super` is not available in a `new ... { }` init block. Call the method through "
                "`this`, or move the work into a constructor.\n"},
      {"a bare return in a typed function", "fn f(): int {\n    return;\n}\nfn g() { return; }\n",
       kError + "t.ks:2:5: 1002: Function expects return type int but got nothing.\n"},
      {"writes to constants and their properties",
       "const K = [1];\nimport { Thing } from library(\"lib\", \"1\");\nfn f(a) {\n    K[0] = 2;\n    K = 3;\n"
       "    Thing.x = 1;\n    Math = 1;\n    foreach (v in a) { v = 1; }\n    iter (i from 0 to 3) { i += 1; }\n"
       "    return 0;\n}\n",
       kError + "t.ks:4:10: 1005: Cannot modify const 'K' or its properties.\n" + kError +
           "t.ks:5:7: 1005: Cannot modify const 'K' or its properties.\n" + kError +
           "t.ks:6:13: 1005: Cannot modify const 'Thing' or its properties.\n" + kError +
           "t.ks:7:10: 1005: Cannot modify const 'Math' or its properties.\n"},
      {"undeclared instance fields",
       "class A {\n    let a = 1;\n    fn M() { this.b = 2; this.a = 3; }\n}\nclass B : A {\n"
       "    fn N() { this.a = 4; }\n}\n",
       kError + "t.ks:3:19: 1014: Instance field 'this.b' is not declared in class 'A'. Declare it with var/let in the "
                "class body.\n"},
      {"module members", "fn f() {\n    String.ToUpperr(\"a\");\n    return Console.Nothing;\n}\n",
       kError + "t.ks:2:12: 1003: Module 'String' has no member 'ToUpperr'. Did you mean 'ToUpper'?\n" + kError +
           "t.ks:3:20: 1003: Module 'Console' has no member 'Nothing'.\n"},
      {"a module constant is no function", "fn f() { return String.Empty(); }\n",
       kError + "t.ks:1:24: 1000: 'String.Empty' is not a function.\n"},
      {"a declaration hides the module", "fn f() {\n    let String = {};\n    return String.Nope;\n}\n", ""},
      {"the last modules built are checked too", "fn f() { return Directory.Whatever(1); }\n",
       kError + "t.ks:1:27: 1003: Module 'Directory' has no member 'Whatever'.\n"},
      {"calls of values that are no functions",
       "class P {}\nenum E { A }\nfn f(x) {\n    try { P(); } catch (e) { e(); }\n    E();\n    x();\n    return 0;\n}\n",
       kError + "t.ks:4:13: 1000: 'P' is not a function.\n" + kError + "t.ks:4:32: 1000: 'e' is not a function.\n" +
           kError + "t.ks:5:7: 1000: 'E' is not a function.\n"},
      {"assignments as conditions",
       "fn f(x) {\n    if (x = 1) { }\n    while (x = 2) { }\n    for (; x = 3; ) { }\n    return x;\n}\n",
       kError + "t.ks:2:11: 1013: Assignment used as the 'if' condition; use '==' to compare.\n" + kWarning +
           "t.ks:2:16: 2009: Empty 'if' body.\n" + kError +
           "t.ks:3:14: 1013: Assignment used as the 'while' condition; use '==' to compare.\n" + kWarning +
           "t.ks:3:19: 2009: Empty 'while' body.\n" + kError +
           "t.ks:4:14: 1013: Assignment used as the 'for' condition; use '==' to compare.\n" + kWarning +
           "t.ks:4:21: 2009: Empty 'for' body.\n"},
      {"expressions without effect",
       "fn f(x, o) {\n    x + 1;\n    o.p;\n    [x, -x];\n    x++;\n    f(x, o);\n    o.p = 1;\n    return 0;\n}\n",
       kWarning + "t.ks:2:5: 2011: Expression has no effect.\n" + kWarning +
           "t.ks:3:5: 2011: Expression has no effect.\n" + kWarning + "t.ks:4:5: 2011: Expression has no effect.\n"},
      {"self-assignment", "fn f(a, o) {\n    a = a;\n    o.p.q = o.p.q;\n    a += a;\n    o.p = o.q;\n    return a;\n}\n",
       kWarning + "t.ks:2:7: 2019: 'a' is assigned to itself.\n" + kWarning +
           "t.ks:3:11: 2019: 'o.p.q' is assigned to itself.\n"},
      {"a method hiding a module the class calls",
       "class A {\n    fn String() { return 1; }\n    fn Up(s) { return String.ToUpper(s); }\n    static fn Console() { return Console.WriteLine(1); }\n}\n",
       kWarning + "t.ks:2:5: 2016: method 'String' hides the built-in namespace 'String', which this class also calls - "
                  "'String.<fn>(...)' here resolves to the method, not the namespace, and yields nil. Make it static, "
                  "rename it, or reach the namespace from a module-level function.\n"},
      {"init block members", "class P {\n    let v = 0;\n}\nfn f(k) {\n    let a = new P() { v = 1; };\n"
       "    let b = new k() { anything = 2; };\n    return new P() { w = 3; };\n}\n",
       kError + "t.ks:7:22: 1003: 'w' is not defined. Did you mean 'P'?\n"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows each row that differs, and
  // the name printed with it tells which one it was.
  for (const ListingCase& c : cases) EXPECT_EQ(Listing(c.source), c.listing) << c.name;
}

// The analysis writes the types of exported symbols into the export node itself, so this test
// keeps the tree and inspects it afterwards instead of comparing a listing.
TEST_F(AnalyserChecksTest, ExportAttributesTakeTheSymbolTypes) {
  const std::string text = "fn f() { return 1; }\nclass C {}\nconst K: int = 3;\nexport { f, C as D, K };\n";
  AstNode* root = ParseClean(text);
  // AnalyseTree leaves the tree with the caller, so its nodes can still be read here and are
  // released at the end of the test. The empty error text shows that the exported names resolved
  // without a diagnostic.
  EXPECT_EQ(AnalyseTree(root, text).err, "");
  // Statements are indexed from zero: f is 0, C is 1, K is 2 and the export is 3. A statement
  // added to the source before the export moves this index.
  AstNode* ex = root->block.items[3];
  // This check is an ASSERT because the export_ data has meaning only on an export node, so the
  // test must stop before reading it from another kind.
  ASSERT_EQ(ex->kind, AST_EXPORT);
  // Attributes stand in the order of the export list, one for each name.
  EXPECT_EQ(ex->export_.export_attributes[0], TYPE_FUNCTION);
  // The type is looked up through C, the declared name; the alias D has no declaration of its own.
  EXPECT_EQ(ex->export_.export_attributes[1], TYPE_CLASS);
  // For a constant the attribute is the type of its value, here int as annotated, not a general
  // marker for constants.
  EXPECT_EQ(ex->export_.export_attributes[2], TYPE_INT);
  FreeAst(root);
}

}  // namespace
}  // namespace kestro
