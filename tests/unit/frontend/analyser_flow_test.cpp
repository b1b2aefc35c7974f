// Analyser reachability: unreachable code, never-ending loops, loop labels,
// jumps out of finally bodies and init blocks, break and continue
// placement, declared return types that can fall off the end, and the
// falls_off_end mark.
#include <string>

#include "frontend/analyser_fixture.h"

namespace kestro {
namespace {

using test::AnalyserTest;
using test::kError;
using test::kWarning;
using test::ListingCase;

using AnalyserFlowTest = AnalyserTest;

// Feeds small programs to the analyser and compares the whole listing it writes to standard error,
// so a missing, extra or reordered diagnostic fails the check. The large table holds function
// bodies that one loop wraps in a common header, while the other tests pass complete programs or a
// script. They run with the fixture's focused options, which keep unused names and a missing entry
// point out of the listings. The test of the falls_off_end mark reads the tree after the analysis,
// so it parses and frees that tree itself.
const std::string kUnreachable = ": 2006: Unreachable code.\n";

TEST_F(AnalyserFlowTest, FlowDiagnostics) {
  // Each source is the body of fn f(x, a).
  const ListingCase cases[] = {
      {"code after while (true) and for (;;)",
       "    while (true) { x++; }\n    x = 1;\n}\nfn g(x) {\n    for (;;) { x++; }\n    x = 2;\n",
       kWarning + "t.ks:3:5" + kUnreachable + kWarning + "t.ks:7:5" + kUnreachable},
      {"truthy non-literal-true condition", "    while (1) { x++; }\n    return 0;\n",
       kWarning + "t.ks:2:5: 2004: Truthy loop condition never exits (no break, return or throw).\n" + kWarning +
           "t.ks:3:5" + kUnreachable},
      {"truthy loop left by return, throw or break",
       "    while (1) { return 1; }\n    for (; 2; ) { throw new Exception(1, \"m\"); }\n    while (0x1) { break; }\n"
       "    return 0;\n",
       kWarning + "t.ks:3:5" + kUnreachable},
      {"one warning per block, at the first statement",
       "    return 1;\n    x = 2;\n    x = 3;\n    { x = 4; return 5; x = 6; }\n",
       kWarning + "t.ks:3:5" + kUnreachable},
      {"branches", "    if (x) { return 1; } else { throw new Exception(1, \"m\"); }\n    x = 1;\n",
       kWarning + "t.ks:3:5" + kUnreachable},
      {"if without else falls through", "    if (x) { return 1; }\n    return 2;\n", ""},
      {"do-while whose body always returns", "    do { return 1; } while (x);\n    return 2;\n",
       kWarning + "t.ks:3:5" + kUnreachable},
      {"do-while that continues", "    do { if (x) { continue; } return 1; } while (x);\n    return 2;\n", ""},
      {"switch with a default that returns",
       "    switch (x) {\n        case 1: return 1;\n        default: return 2;\n    }\n    return 3;\n",
       kWarning + "t.ks:6:5" + kUnreachable},
      {"switch with a break", "    switch (x) {\n        case 1: break;\n        default: return 2;\n    }\n    return 3;\n",
       ""},
      {"switch without default", "    switch (x) {\n        case 1: return 1;\n    }\n    return 3;\n", ""},
      {"finally that throws", "    try { x = 1; } finally { throw new Exception(1, \"m\"); }\n    return 3;\n",
       kWarning + "t.ks:3:5" + kUnreachable},
      {"try and catch both return", "    try { return 1; } catch (e) { return 2; }\n    return 3;\n",
       kWarning + "t.ks:3:5" + kUnreachable},
      {"nothing reported inside unreachable blocks", "    return 1;\n    { return 2; x = 1; }\n",
       kWarning + "t.ks:3:5" + kUnreachable},
      {"jumps out of a finally body",
       "    while (x) {\n        try { x = 1; } finally {\n            break;\n            continue;\n            return 1;\n"
       "        }\n    }\n",
       kError + "t.ks:4:13: 1006: Control cannot leave the body of a 'finally' clause ('break').\n" + kError +
           "t.ks:5:13: 1006: Control cannot leave the body of a 'finally' clause ('continue').\n" + kWarning +
           "t.ks:5:13" + kUnreachable + kError +
           "t.ks:6:13: 1006: Control cannot leave the body of a 'finally' clause ('return').\n"},
      {"loops and switches inside a finally body are its own",
       "    try { x = 1; } finally {\n        switch (x) { case 1: break; }\n        while (x) { if (x) { break; } continue; }\n"
       "        foreach (v in a) { continue; }\n        let g = fn() { return 1; };\n    }\n",
       ""},
      {"labels are not seen from a finally body",
       "    outer: while (x) {\n        try { x = 1; } finally { while (x) { break outer; } }\n    }\n",
       kError + "t.ks:3:46: 1006: Unknown or inaccessible loop label 'outer'.\n"},
      {"jumps out of an init block",
       "    while (x) {\n        let o = new Exception(1, \"m\") { Code = 2; break; };\n"
       "        let p = new Exception(1, \"m\") { continue; };\n        let q = new Exception(1, \"m\") { return; };\n    }\n",
       kError + "t.ks:3:51: 1006: Control cannot leave a 'new ... { }' init block ('break').\n" + kError +
           "t.ks:4:41: 1006: Control cannot leave a 'new ... { }' init block ('continue').\n" + kError +
           "t.ks:5:41: 1006: Control cannot leave a 'new ... { }' init block ('return').\n"},
      {"the finally text wins over the init-block text",
       "    try { x = 1; } finally {\n        let o = new Exception(1, \"m\") { try { x = 2; } finally { break; } };\n    }\n",
       kError + "t.ks:3:66: 1006: Control cannot leave the body of a 'finally' clause ('break').\n"},
      {"break and continue outside loops",
       "    break;\n    switch (x) { case 1: continue; }\n    let g = fn() { break; };\n    while (x) { let h = fn() { continue; }; }\n",
       kError + "t.ks:2:5: 1006: break used outside loop/switch.\n" + kWarning + "t.ks:3:5" + kUnreachable + kError +
           "t.ks:3:26: 1006: continue used outside loop.\n" + kError +
           "t.ks:4:20: 1006: break used outside loop/switch.\n" + kError +
           "t.ks:5:32: 1006: continue used outside loop.\n"},
      {"duplicate and unknown labels",
       "    a: while (x) {\n        a: while (x) { break a; }\n        b: foreach (v in a) { continue a; }\n        break c;\n    }\n",
       kError + "t.ks:3:9: 1006: Duplicate enclosing loop label 'a'.\n" + kError +
           "t.ks:5:9: 1006: Unknown or inaccessible loop label 'c'.\n"},
      {"a labelled break leaves an endless loop",
       "    a: while (true) {\n        while (true) { break a; }\n    }\n    return 1;\n", ""},
      {"a label is not seen from a lambda",
       "    a: while (x) {\n        let g = fn() { break a; };\n    }\n",
       kError + "t.ks:3:24: 1006: Unknown or inaccessible loop label 'a'.\n"},
  };
  for (const ListingCase& c : cases) {
    // The source brings its own newlines and indentation, so columns count from the text as
    // written. In the "outer" row, eight spaces, "try { x = 1; } ", "finally { " and "while (x) {
    // " put the break at 3:46. The row's name is printed on failure, since the listing alone does
    // not tell which row it was.
    EXPECT_EQ(Listing("fn f(x, a) {\n" + c.source + "}\n"), c.listing) << c.name;
  }
}

// The error needs both a declared return type and a path that reaches the closing brace; the three
// checks vary one of these conditions or make the function async.
TEST_F(AnalyserFlowTest, DeclaredReturnTypes) {
  // When x is false the if is skipped and the end of the body is reached. The error is placed at
  // the function, 1:1, not at the brace where the path ends.
  EXPECT_EQ(Listing("fn f(x): int {\n    if (x) { return 1; }\n}\n"),
            kError + "t.ks:1:1: 1002: Function 'f' has a declared return type but can finish without returning a "
                     "value.\n");
  // The same body draws nothing once the function is async.
  EXPECT_EQ(Listing("async fn f(x): int {\n    if (x) { return 1; }\n}\n"), "");
  // Three functions that must not draw the error: f returns on both branches, g never gets past
  // its endless loop, and h can fall off the end but declares no type. What remains is the warning
  // for g's empty loop body, whose brace is at 4:28 because f takes the first three lines.
  EXPECT_EQ(Listing("fn f(x): int {\n    if (x) { return 1; } else { return 2; }\n}\n"
                    "fn g(): int { while (true) { } }\nfn h(x) { if (x) { return 1; } }\n"),
            kWarning + "t.ks:4:28: 2009: Empty 'while' body.\n");
}

// The mark is also set on functions without a declared type, where falling off the end draws no
// diagnostic, so it has to be read from the tree.
TEST_F(AnalyserFlowTest, FallsOffEnd) {
  const std::string text =
      "fn a() { return 1; }\nfn b(x) { if (x) { return 1; } }\nfn c() { throw new Exception(1, \"m\"); }\n"
      "fn d() { let y = 0; let g = fn() { y = 1; }; return g; }\n";
  // Analyse would free the tree before returning, so the parse and the analysis are done
  // separately here and the nodes stay readable.
  AstNode* root = ParseClean(text);
  // This call must come before the mark checks below, as they read what the analysis leaves on the
  // nodes.
  EXPECT_EQ(AnalyseTree(root, text).err, "");
  EXPECT_EQ(root->block.items[0]->function.falls_off_end, 0u);
  // With x false, b skips its return and reaches the end; a and c end in a return and a throw, so
  // their marks stay 0.
  EXPECT_EQ(root->block.items[1]->function.falls_off_end, 1u);
  EXPECT_EQ(root->block.items[2]->function.falls_off_end, 0u);
  // d ends in a return while the lambda inside it does not. The two marks must stay apart: 0 for d
  // and 1 for the lambda.
  AstNode* d = root->block.items[3];
  EXPECT_EQ(d->function.falls_off_end, 0u);
  // Item 0 of d's body is "let y" and item 1 is "let g", whose initialiser is the lambda.
  AstNode* lambda = d->function.body->block.items[1]->let.init;
  // The kind is checked before the function fields are read, and a mismatch ends the test here.
  ASSERT_EQ(lambda->kind, AST_FUNCTION);
  EXPECT_EQ(lambda->function.falls_off_end, 1u);
  // ParseClean hands the tree to its caller, so this test releases it.
  FreeAst(root);
}

TEST_F(AnalyserFlowTest, ScriptMainEndingInReturnHasNoUnreachableWarning) {
  // The `return 0` the parser closes a script's Main with is not the user's.
  EXPECT_EQ(Analyse("Console.WriteLine(1);\nreturn 3;\n", nullptr, true).err, "");
  // A statement the user wrote after the return is still reported, at 2:1, so the silence above
  // covers just the return added by the parser.
  EXPECT_EQ(Analyse("return 3;\nConsole.WriteLine(1);\n", nullptr, true).err, kWarning + "t.ks:2:1" + kUnreachable);
}

}  // namespace
}  // namespace kestro
