// Analyser scopes and symbols: redeclarations and shadowing, the parameter
// limit, exports, base classes, inheritance cycles, override arity, imports
// checked against a module's exports, the scopes of loop bodies and switch
// arms, and class-typed signatures.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/value.h"
#include "frontend/analyser_fixture.h"

namespace kestro {
namespace {

using test::AnalyserTest;
using test::kError;
using test::kWarning;
using test::ListingCase;

using AnalyserSymbolsTest = AnalyserTest;

// Builds the text of a parameter list with count distinct names, so that a case about the
// parameter limit draws no redeclaration error as well. The first name gets no comma: Params(3)
// gives "p0, p1, p2", and Params(0) gives an empty string.
std::string Params(int count) {
  std::string text;
  for (int i = 0; i < count; i++) text += (i ? ", p" : "p") + std::to_string(i);
  return text;
}

// Each row pairs a source with its whole expected listing, compared as one string, so an extra
// diagnostic or a changed order fails the row too. An empty listing means that the source must
// draw nothing.
TEST_F(AnalyserSymbolsTest, DeclarationDiagnostics) {
  // Some rows also pin what stays silent. In the cycle row, D derives from A but no chain leads
  // back to D, so only A, B and S are reported. In the arity row, the differing Constructor counts
  // draw no 2015, and C.n is reported against 'B.n', the direct base, although A is the class that
  // declares n. The limit row puts 17 parameters next to 16, the highest count allowed.
  const ListingCase cases[] = {
      {"duplicate parameter", "fn f(a, a) { return a; }\n", kError + "t.ks:1:1: 1004: Redeclaration of 'a'.\n"},
      {"local shadows a global", "global x = 1;\nfn f() {\n    let x = 2;\n    return x;\n}\n",
       kWarning + "t.ks:3:5: 2008: 'x' shadows declaration at line 1.\n"},
      {"only the nearest outer declaration",
       "fn f() {\n    let x = 1;\n    {\n        let x = 2;\n        { let x = 3; }\n    }\n    return x;\n}\n",
       kWarning + "t.ks:4:9: 2008: 'x' shadows declaration at line 2.\n" + kWarning +
           "t.ks:5:11: 2008: 'x' shadows declaration at line 4.\n"},
      {"parameters and predeclared names never shadow",
       "global x = 1;\nfn f(x) {\n    let len = 1;\n    let Math = 2;\n    let Exception = 3;\n    return x + len + "
       "Math + Exception;\n}\n",
       ""},
      {"method and field of one name", "class A {\n    let v = 1;\n    fn v() { return 1; }\n}\n",
       kError + "t.ks:2:5: 1004: Redeclaration of 'v'.\n"},
      {"a global function named like an intrinsic", "fn len(s) { return 0; }\n",
       kError + "t.ks:1:1: 1004: Redeclaration of 'len'.\n"},
      {"a method named like a module is no redeclaration", "class A {\n    fn Math() { return 1; }\n}\n", ""},
      {"a function over the limit", "fn f(" + Params(17) + ") { return 0; }\nfn g(" + Params(16) + ") { return 0; }\n",
       kError + "t.ks:1:1: 1001: Function 'f' has 17 parameters; the maximum is 16.\n"},
      {"a lambda over the limit", "fn g() {\n    return fn(" + Params(18) + ") => 0;\n}\n",
       kError + "t.ks:2:12: 1001: Function '<anonymous>' has 18 parameters; the maximum is 16.\n"},
      {"exports", "fn f() { return 1; }\nexport { f, g as h };\n",
       kError + "t.ks:2:1: 1003: Exported symbol 'g' is not declared.\n"},
      {"base classes", "class A : Missing {}\nclass E : Exception {}\nclass B : A {}\n",
       kError + "t.ks:1:1: 1003: Base class 'Missing' not found.\n"},
      {"inheritance cycle", "class A : B {}\nclass B : A {}\nclass D : A {}\nclass S : S {}\n",
       kError + "t.ks:1:1: 1015: Class 'A' is part of a circular inheritance chain.\n" + kError +
           "t.ks:2:1: 1015: Class 'B' is part of a circular inheritance chain.\n" + kError +
           "t.ks:4:1: 1015: Class 'S' is part of a circular inheritance chain.\n"},
      {"override arity",
       "class A {\n    fn m(x) { return x; }\n    fn Constructor(a) { }\n    fn n() { return 1; }\n}\n"
       "class B : A {\n    fn m() { return 0; }\n    fn Constructor() { }\n}\n"
       "class C : B {\n    fn m(a) { return a; }\n    fn n(z) { return z; }\n}\n",
       kWarning + "t.ks:3:5: 2009: Empty function body.\n" + kWarning +
           "t.ks:7:5: 2015: 'B.m' takes 0 parameter(s) but overrides 'A.m' which takes 1.\n" + kWarning +
           "t.ks:8:5: 2009: Empty function body.\n" + kWarning + "t.ks:11:5: 2015: 'C.m' takes 1 parameter(s) but overrides 'B.m' which takes 0.\n" + kWarning +
           "t.ks:12:5: 2015: 'C.n' takes 1 parameter(s) but overrides 'B.n' which takes 0.\n"},
      {"classes declared after their subclasses", "class B : A {\n    fn m() { return 0; }\n}\nclass A {\n    fn m(x) { return x; }\n}\n",
       kWarning + "t.ks:2:5: 2015: 'B.m' takes 0 parameter(s) but overrides 'A.m' which takes 1.\n"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row, and c.name
  // tells which row it was.
  for (const ListingCase& c : cases) EXPECT_EQ(Listing(c.source), c.listing) << c.name;
}

// Reaches the analyser's own check for a const without a value by editing the tree: the source
// parses without errors, then the value is taken out before the analysis.
TEST_F(AnalyserSymbolsTest, ConstWithoutValue) {
  const std::string text = "const K = 1;\n";
  AstNode* root = ParseClean(text);
  // Stops the test if the first item is of another kind, before the const_ fields are read and
  // changed.
  ASSERT_EQ(root->block.items[0]->kind, AST_CONST);
  // The value must be freed here. Once the pointer is null, the FreeAst of the root below can no
  // longer reach that node.
  FreeAst(root->block.items[0]->const_.value);
  root->block.items[0]->const_.value = nullptr;
  EXPECT_EQ(AnalyseTree(root, text).err, kError + "t.ks:1:1: 1006: const 'K' must have an initializer.\n");
  FreeAst(root);
}

// The variable names i, v and w come back in sibling loops and, for i and v, in plain lets after
// them. If a loop left its variable in the function's scope, the second iter or the later let
// would be reported, so the empty listing proves that the scope closes with the loop.
TEST_F(AnalyserSymbolsTest, LoopVariablesEndWithTheirLoop) {
  // A single-statement body has a scope of its own, like a block body.
  EXPECT_EQ(Listing("fn f(a) {\n    let n = 0;\n    iter (i from 0 to 3) n++;\n    iter (i from 0 to 3) n++;\n"
                    "    iter (i from 0 to 3) { n++; }\n    foreach (v in a) n++;\n    foreach (v, w in a) { n++; }\n"
                    "    let i = 1;\n    let v = 2;\n    return n + i + v;\n}\n"),
            "");
}

TEST_F(AnalyserSymbolsTest, ScopesInsideLoopsStillShadow) {
  EXPECT_EQ(Listing("fn f(a) {\n    let i = 0;\n    foreach (i in a) { }\n    iter (k from 0 to 1) foreach (k in a) { }\n"
                    "    try { } catch (i) { }\n    return i;\n}\n"),
            kWarning + "t.ks:3:5: 2008: 'i' shadows declaration at line 2.\n" + kWarning +
                "t.ks:4:26: 2008: 'k' shadows declaration at line 4.\n" + kWarning +
                "t.ks:5:5: 2008: 'i' shadows declaration at line 2.\n" + kWarning +
                "t.ks:5:9: 2009: Empty 'try' body.\n" + kWarning + "t.ks:5:23: 2009: Empty 'catch' body.\n");
}

// Three arms each declare t without a conflict, even case 2, which has no break before the default
// arm. Only the second t within the default arm, at column 29, meets a name already in its own
// scope.
TEST_F(AnalyserSymbolsTest, SwitchArmsHaveScopesOfTheirOwn) {
  EXPECT_EQ(Listing("fn f(x) {\n    let r = 0;\n    switch (x) {\n        case 1: let t = 1; r = t; break;\n"
                    "        case 2: let t = 2; r = t;\n        default: let t = 3; let t = 4; r = t;\n    }\n"
                    "    return r;\n}\n"),
            kError + "t.ks:6:29: 1004: Redeclaration of 't'.\n");
}

// The fake module search: "lib" exports these names.
std::vector<std::string> g_fake_exports;

// Replaces the real lister: returns the number of exports and hands the entries out through out.
// The array and the copied names are allocated here and no pointer to them is kept, so they belong
// to the caller.
int32_t FakeExports(const char* module, ModuleExportEntry** out) {
  *out = nullptr;
  // The remote name lists the same exports as "lib". An import of 'Foo' from it would therefore
  // fail if it were checked, and the clean listing of the remote case shows that remote modules
  // are not.
  if (std::strcmp(module, "lib") != 0 && std::strcmp(module, "https://example/lib") != 0) return 0;
  const int32_t count = static_cast<int32_t>(g_fake_exports.size());
  // An empty list returns before the allocation and leaves out null, the same answer as for an
  // unknown module.
  if (count == 0) return 0;
  *out = static_cast<ModuleExportEntry*>(std::calloc(count, sizeof(ModuleExportEntry)));
  // The first export gets the type int and the others 0, so a test that needs a typed export must
  // put it first.
  for (int32_t i = 0; i < count; i++) {
    (*out)[i].name = strdup(g_fake_exports[i].c_str());
    (*out)[i].attributes = i == 0 ? TYPE_INT : 0;
  }
  return count;
}

// Points the analyser's export lister at FakeExports for the length of one test. A test fills
// g_fake_exports before it analyses anything.
class AnalyserImportTest : public AnalyserTest {
 protected:
  void SetUp() override {
    AnalyserTest::SetUp();
    // The old lister has to be saved before the next line overwrites it, or TearDown would have
    // nothing to put back.
    saved_ = g_module_export_lister;
    g_module_export_lister = FakeExports;
  }
  void TearDown() override {
    g_module_export_lister = saved_;
    // The list is a global that outlives the fixture, so it is emptied here to keep one test's
    // exports from reaching the next.
    g_fake_exports.clear();
    AnalyserTest::TearDown();
  }
  ModuleExportLister saved_ = nullptr;
};

TEST_F(AnalyserImportTest, ImportsCheckedAgainstExports) {
  g_fake_exports = {"foo", "bar"};
  // A name that differs only in case is still an error, but gets a suggestion. In the last row the
  // import takes the name x, not foo, in the file's scope, which makes the global x a
  // redeclaration.
  const ListingCase cases[] = {
      {"found", "import { foo, bar as b } from library(\"lib\", \"1\");\n", ""},
      {"case-insensitive match", "import { Foo } from library(\"lib\", \"1\");\n",
       kError + "t.ks:1:1: 1009: Library 'lib' has no export 'Foo' - did you mean 'foo'? (exports: foo, bar)\n"},
      {"no match", "import { baz } from library(\"lib\", \"1\");\n",
       kError + "t.ks:1:1: 1009: Library 'lib' has no export 'baz'. Exports: foo, bar\n"},
      {"remote module", "import { Foo } from library(\"https://example/lib\", \"1\");\n", ""},
      {"module that lists nothing", "import { anything } from library(\"other\", \"1\");\n", ""},
      {"alias is the local name", "import { foo as x } from library(\"lib\", \"1\");\nglobal x = 1;\n",
       kError + "t.ks:2:1: 1004: Redeclaration of 'x'.\n"},
  };
  for (const ListingCase& c : cases) EXPECT_EQ(Listing(c.source), c.listing) << c.name;
}

// An export name is listed whole or not at all. Each name here has 101 characters: two with their
// separator make 204 and fit, the third would make 307 and gives way to the ellipsis.
TEST_F(AnalyserImportTest, LongExportListsEndInEllipsis) {
  const std::string long_name(100, 'n');
  g_fake_exports = {long_name + "1", long_name + "2", long_name + "3"};
  EXPECT_EQ(Listing("import { q } from library(\"lib\", \"1\");\n"),
            kError + "t.ks:1:1: 1009: Library 'lib' has no export 'q'. Exports: " + long_name + "1, " + long_name +
                "2, ...\n");
  // A single name of 300 characters does not fit even as the first, so the ellipsis stands alone.
  g_fake_exports = {std::string(300, 'm')};
  EXPECT_EQ(Listing("import { q } from library(\"lib\", \"1\");\n"),
            kError + "t.ks:1:1: 1009: Library 'lib' has no export 'q'. Exports: ...\n");
}

TEST_F(AnalyserSymbolsTest, ClassTypedSignatures) {
  const std::string text =
      "class P {}\nfn f(p: P, q: Q, r: int, s?: int): P { return p; }\nfn g(): Q { return 1; }\n";
  AstNode* root = ParseClean(text);
  // Item 0 is class P, so f and g are items 1 and 2. The pointers stay usable until the root is
  // freed, and the analysis writes the resolved types into these same nodes.
  AstNode* f = root->block.items[1];
  AstNode* g = root->block.items[2];
  // The parser has recorded the name Q. Without this check, the null expected after the analysis
  // could also mean that the name was never there.
  ASSERT_NE(f->function.param_type_names[1], nullptr);
  EXPECT_EQ(AnalyseTree(root, text).err, "");
  EXPECT_EQ(f->function.return_type, TYPE_INSTANCE);
  EXPECT_EQ(f->function.param_types[0], TYPE_INSTANCE);
  EXPECT_STREQ(f->function.param_type_names[0], "P");
  // An unknown class in a signature is no error: the parameter falls back to any type and loses
  // its type name, whereas p keeps "P".
  EXPECT_EQ(f->function.param_types[1], TYPE_ANY);
  EXPECT_EQ(f->function.param_type_names[1], nullptr);
  EXPECT_EQ(f->function.param_types[2], TYPE_INT);
  // The question mark after s adds the nullable flag to the declared int.
  EXPECT_EQ(f->function.param_types[3], TYPE_INT | TYPE_NULLABLE);
  // Q names no class, so g counts as written without a return type, which
  // its one return gives.
  EXPECT_EQ(g->function.return_type, TYPE_INT);
  FreeAst(root);
}

}  // namespace
}  // namespace kestro
