// Analyser marks: pure functions and the calls that reach them,
// single-assignment lets, the entry-point error, unused names, and the JIT
// signature marks with every decline reason.
#include <cstring>
#include <string>
#include <vector>

#include "frontend/analyser_fixture.h"

namespace kestro {
namespace {

using test::AnalyserTest;
using test::kError;
using test::kWarning;
using test::ListingCase;

// Analyses small programs and checks the marks left on their trees, or the listing where unused
// names and the entry point are concerned. The fixture keeps the latest tree in root_, so a node
// pointer is good until the next Analysed call or TearDown frees that tree. The signature test
// gets its results through a global recorder instead: it points g_rows at its own vector and
// installs RecordRow before the marking pass, and TearDown clears both pointers.
struct JitRow {
  std::string name;
  std::string reason;  // empty for an eligible function
};
// The recorder receives a function and a reason but no destination, so the vector to fill is
// passed through this global. It must be set before RecordRow can run, which dereferences it
// without a check.
std::vector<JitRow>* g_rows = nullptr;

void RecordRow(AstNode* function, const char* reason) {
  // A null reason means the function was accepted and becomes an empty string, the form the
  // expected rows use. A function without a name is recorded as "<anon>".
  g_rows->push_back({function->function.name ? function->function.name : "<anon>", reason ? reason : ""});
}

class AnalyserMarksTest : public AnalyserTest {
 protected:
  // The vector behind g_rows is a local of the test body and is gone by now, so both globals are
  // reset here; GoogleTest runs this even after a failed ASSERT.
  void TearDown() override {
    if (root_) FreeAst(root_);
    g_jit_eligibility_recorder = nullptr;
    g_rows = nullptr;
    AnalyserTest::TearDown();
  }

  // Frees the previous tree first, which ends the life of nodes taken from it. The outcome is
  // dropped, so a program used for its marks may draw diagnostics without failing the test.
  AstNode* Analysed(const std::string& text) {
    if (root_) FreeAst(root_);
    root_ = ParseClean(text);
    AnalyseTree(root_, text);
    return root_;
  }

  // Searches file-level functions alone: a class method or a lambda is not found, and the result
  // is then null.
  AstNode* Item(const char* name) {
    for (int32_t i = 0; root_ && i < root_->block.count; i++) {
      AstNode* item = root_->block.items[i];
      if (item->kind == AST_FUNCTION && item->function.name && std::strcmp(item->function.name, name) == 0) return item;
    }
    return nullptr;
  }

  // Unlike the focused options, these leave the unused-name warnings on, while still asking for no
  // entry point.
  static AnalysisOptions UsageOptions() {
    AnalysisOptions options = DefaultAnalysisOptions();
    options.require_entry = 0;
    return options;
  }

  // Owned by the fixture; null until the first Analysed call.
  AstNode* root_ = nullptr;
};

TEST_F(AnalyserMarksTest, PureFunctions) {
  Analysed("const LIMIT = 3;\n"
           "fn sq(x: int): int { return x * x; }\n"
           "fn capped(x) { return x < LIMIT; }\n"
           "fn named(len) { return len; }\n"
           "fn down(n) { if (n < 1) { return 0; } return down(n - 1); }\n"
           "fn digit(c) { let d = Char.IsDigit(c); return d; }\n"
           "fn loops(n) { let s = 0; for (let i = 0; i < n; i++) { s += i; } return s; }\n"
           "fn twice(x) { return sq(x) + sq(x); }\n"
           "fn ping(n) { return pong(n); }\nfn pong(n) { return ping(n); }\n"
           "fn member(o) { return o.v; }\n"
           "async fn later(x) { return x; }\n"
           "fn user(o) { o.v = 1; return sq(2); }\n");
  // Writing locals, as loops does, or calling itself, as down does, keeps a function pure. Reading
  // the file-level LIMIT, reading or writing a member, being async, and ping and pong calling each
  // other each give 0. So does a parameter that takes the name of the built-in len.
  const struct {
    const char* name;
    uint32_t pure;
  } cases[] = {{"sq", 1},   {"capped", 0}, {"named", 0}, {"down", 1},   {"digit", 1}, {"loops", 1},
               {"twice", 1}, {"ping", 0},  {"pong", 0},  {"member", 0}, {"later", 0}, {"user", 0}};
  for (const auto& c : cases) EXPECT_EQ(Item(c.name)->function.is_pure, c.pure) << c.name;
  // A pure callee marks its calls, even in an impure caller.
  const AstNode* user = Item("user");
  // Item 0 of the body is the write to o.v, which makes user impure; item 1 returns sq(2).
  const AstNode* call = user->function.body->block.items[1]->return_.value;
  EXPECT_EQ(call->call.pure_call, 1u);
}

TEST_F(AnalyserMarksTest, SingleAssignment) {
  Analysed("global g = 1;\nfn f(a) {\n    let once = 1;\n    let twice = 1;\n    twice = 2;\n    let later = nil;\n"
           "    later = 3;\n    return once + twice + later + a;\n}\n");
  const AstNode* body = Item("f")->function.body;
  EXPECT_EQ(body->block.items[0]->let.single_assignment, 1u);
  EXPECT_EQ(body->block.items[1]->let.single_assignment, 0u);
  // Index 3 is "let later", because the assignment to twice takes index 2. Its initial nil counts
  // as a value given, so the later 3 is a second one.
  EXPECT_EQ(body->block.items[3]->let.single_assignment, 0u);
  // The global is not reassigned in this program, yet its mark is 0.
  EXPECT_EQ(root_->block.items[0]->let.single_assignment, 0u);
}

// The sources here are whole programs, so positions count from their own first line. A parameter
// is reported at its function, as with p at 3:1, and names starting with an underscore stay quiet.
TEST_F(AnalyserMarksTest, EntryPointAndUnusedNames) {
  const AnalysisOptions usage = UsageOptions();
  const ListingCase cases[] = {
      {"unused of every kind",
       "global g = 1;\nconst K = 2;\nfn helper(p, _q) {\n    let local = 1;\n    let _tmp = 2;\n    return 0;\n}\n"
       "class C {\n    fn m() { return 1; }\n}\nenum E { A }\nfn Main() { return 0; }\n",
       kWarning + "t.ks:1:1: 2000: Global 'g' is never read.\n" + kWarning + "t.ks:2:1: 2000: Global 'K' is never read.\n" +
           kWarning + "t.ks:3:1: 2000: Function 'helper' is never used.\n" + kWarning +
           "t.ks:3:1: 2000: Parameter 'p' is never used (prefix with '_' to suppress).\n" + kWarning +
           "t.ks:4:5: 2000: Local 'local' is never read (prefix with '_' to suppress).\n" + kWarning +
           "t.ks:8:1: 2000: Class 'C' is never used.\n" + kWarning + "t.ks:11:1: 2000: Enum 'E' is never used.\n"},
      {"used and exported names are quiet",
       "fn f(a) { return a; }\nglobal g = f(1);\nexport { g };\n", ""},
      {"a name only written is never read", "fn Main() {\n    let x = 1;\n    x = 2;\n    return 0;\n}\n",
       kWarning + "t.ks:2:5: 2000: Local 'x' is never read (prefix with '_' to suppress).\n"},
  };
  for (const ListingCase& c : cases) EXPECT_EQ(Listing(c.source, &usage), c.listing) << c.name;

  // Starts from the defaults to keep the entry-point check on, then turns off the unused-name
  // warnings, which would otherwise add the unused f to the listing.
  AnalysisOptions entry = DefaultAnalysisOptions();
  entry.disabled_warnings |= 1u;
  // The error concerns the program as a whole, so its position is 0:0. Either an export or a Main
  // is enough to avoid it, as the next two checks show.
  EXPECT_EQ(Listing("fn f() { return 1; }\n", &entry),
            kError + "t.ks:0:0: 1012: The program has no Main-function (fn Main) and no export-statements ( export "
                     "{...} ) - no entry-point defined or library structure\n");
  EXPECT_EQ(Listing("fn f() { return 1; }\nexport { f };\n", &entry), "");
  EXPECT_EQ(Listing("fn Main() { return 1; }\n", &entry), "");
  // VM.Compile asks for no entry point.
  entry.require_entry = 0;
  EXPECT_EQ(Listing("fn f() { return 1; }\n", &entry), "");
}

TEST_F(AnalyserMarksTest, JitSignatures) {
  std::vector<JitRow> rows;
  g_rows = &rows;
  // Must be in place before the marking pass below, which reports through it.
  g_jit_eligibility_recorder = RecordRow;
  Analysed("class P { fn M(x: int): int { return x; } }\n"
           "fn add(a: int, b: int): int { return a + b; }\n"
           "fn untyped(a: int, b): int { return a + b; }\n"
           "fn nullable(a?: int): int { return 1; }\n"
           "fn either(a: int | fn): int { return 1; }\n"
           "fn inst(p: P): int { return 1; }\n"
           "fn floats(a: [float]): float { return a[0]; }\n"
           "async fn later(a: int): int { return a; }\n"
           "fn values(a: int, o) { return o; }\n"
           "fn plain(a: int) { a = 2; }\n"
           "fn falls(a: int): int { if (a) { return 1; } }\n"
           "fn objects(a: int): object { return {}; }\n"
           "fn none() { }\n"
           "fn Main() { let inner = fn(x: int): int => x; return inner(1); }\n");
  // A separate step after the analysis. The function falls also draws an error there for its
  // missing return, but Analysed ignores it and the tree can still be marked.
  MarkJitEligibleFunctions(root_);
  const std::string ret =
      "return type not annotated, or not a JIT type (int/float/bool/char/string/block, or a typed array)";
  const std::string param =
      "a parameter is untyped, or not a JIT type (int/float/bool/char/string/block, or a typed array)";
  // Rows follow source order, with the method M ahead of the functions after its class. A missing
  // return type is accepted for plain and none, which return no value, but declined for values and
  // Main, which do. A nullable int and a class instance are accepted as parameters.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"M", ""},
      {"add", ""},
      {"untyped", param},
      {"nullable", ""},
      {"either", param},
      {"inst", ""},
      {"floats", ""},
      {"later", "async function"},
      {"values", ret},
      {"plain", ""},
      {"falls", "a code path can fall off the end (implicit nil return) - end every path with return/throw"},
      {"objects", ret},
      {"none", ""},
      {"Main", ret},
  };
  // The loop indexes both lists by the number of rows, so a difference must stop the test first.
  // The count also shows that the lambda inside Main gets no row of its own.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].name, expected[i].first);
    EXPECT_EQ(rows[i].reason, expected[i].second) << rows[i].name;
  }
  // The mark on the node must agree with what the recorder was told, checked for one accepted and
  // one declined function.
  EXPECT_EQ(Item("add")->function.jit_eligible, 1u);
  EXPECT_EQ(Item("untyped")->function.jit_eligible, 0u);
}

}  // namespace
}  // namespace kestro
