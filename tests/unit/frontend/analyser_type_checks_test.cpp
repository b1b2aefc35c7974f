// Analyser type, call and member checks: one program that draws every
// check's diagnostic (golden listing), and the cases each check must let
// through.
#include <string>

#include "frontend/analyser_fixture.h"

namespace kestro {
namespace {

using test::AnalyserTest;
using test::kError;
using test::kWarning;
using test::ListingCase;

using AnalyserTypeChecksTest = AnalyserTest;

// Runs all the checks on one program, so the listing also pins how they act together. Diagnostics
// come in source order, and one line may draw several: f(1, 2, 3) reports both the type of its
// second argument and the count. Adding or removing a source line shifts the numbers of every
// expected line after it.
TEST_F(AnalyserTypeChecksTest, EveryCheckReports) {
  const std::string text =
      "fn f(a: int, b?: string) { return a; }\n"
      "class K {\n"
      "    let v = 0;\n"
      "    fn Constructor(a) { v = a; }\n"
      "    fn M(x: int) { return x; }\n"
      "    static fn S() { return 1; }\n"
      "}\n"
      "fn Main() {\n"
      "    let n: int = 2.5;\n"
      "    let fl: float = 2;\n"
      "    let ch: int = 'c';\n"
      "    let s: string = nil;\n"
      "    f(\"x\");\n"
      "    f(1, 2, 3);\n"
      "    f(nil);\n"
      "    let k = new K(1, 2);\n"
      "    k.M();\n"
      "    k.Nope();\n"
      "    k.w;\n"
      "    K.M(1);\n"
      "    String.ToUpper();\n"
      "    String.ToUpper(1);\n"
      "    String.Nope(1);\n"
      "    let o = {a: 1, a: 2};\n"
      "    let arr = [1, 2, 3][3];\n"
      "    let z = 1 / 0;\n"
      "    n = \"s\";\n"
      "    if (n == n) { }\n"
      "    if (\"a\" == 1) { return 1; }\n"
      "    let q = 1.5;\n"
      "    if (q == 2.5) { return 2; }\n"
      "    throw 5;\n"
      "    return -\"s\";\n"
      "}\n"
      "fn r(): int { return \"s\"; }\n"
      "fn t() { switch (1) { case 1: return 1; case 1: return 2; } return 0; }\n";
  EXPECT_EQ(Listing(text),
      kError + "t.ks:9:18: 1000: Type mismatch for 'n' (expected compatible with declared type).\n" +
      kError + "t.ks:13:10: 1000: Argument 1 to 'f': expected int, got string.\n" +
      kError + "t.ks:14:14: 1000: Argument 2 to 'f': expected string, got int.\n" +
      kError + "t.ks:14:14: 1001: Function 'f' expects 1-2 arguments, got 3.\n" +
      kWarning + "t.ks:15:7: 2017: Argument 1 to 'f': nil passed to a parameter typed int, which does not include nil.\n" +
      kError + "t.ks:16:13: 1001: Constructor of 'K' expects 0-1 arguments, got 2.\n" +
      kError + "t.ks:17:9: 1001: Method 'K.M' expects 1 arguments, got 0.\n" +
      kError + "t.ks:18:7: 1014: Class 'K' has no method 'Nope'.\n" +
      kWarning + "t.ks:19:5: 2011: Expression has no effect.\n" +
      kError + "t.ks:19:7: 1014: Class 'K' has no member 'w'. Did you mean 'M'?\n" +
      kError + "t.ks:20:10: 1016: 'K.M' is an instance method and needs a receiver. Call it on an instance, or declare it 'fn static M(...)'.\n" +
      kError + "t.ks:21:20: 1001: String.ToUpper expects at least 1 arguments, got 0.\n" +
      kError + "t.ks:22:20: 1000: Argument 1 to String.ToUpper: expected string, got int.\n" +
      kError + "t.ks:23:12: 1003: Module 'String' has no member 'Nope'.\n" +
      kWarning + "t.ks:24:24: 2013: Duplicate key 'a' in object literal; the first value is kept.\n" +
      kWarning + "t.ks:25:26: 2003: Index 3 is out of bounds for an array of length 3.\n" +
      kError + "t.ks:26:15: 1017: Division by constant zero always raises.\n" +
      kError + "t.ks:27:7: 1000: Cannot assign string to 'n' declared as int.\n" +
      kWarning + "t.ks:28:11: 2020: 'n' is compared with itself; the result is always true.\n" +
      kWarning + "t.ks:28:17: 2009: Empty 'if' body.\n" +
      kWarning + "t.ks:29:13: 2018: Comparing string with int is always false; values of these types never compare equal.\n" +
      kWarning + "t.ks:31:11: 2002: Exact float == comparison; use the approximate operator (≈) instead.\n" +
      kError + "t.ks:32:5: 1007: throw requires an Exception (or subclass) instance.\n" +
      kWarning + "t.ks:33:5: 2006: Unreachable code.\n" +
      kError + "t.ks:33:12: 1000: Operator '-' does not accept string as its operand.\n" +
      kError + "t.ks:35:15: 1000: Return type mismatch: expected int, got string.\n" +
      kWarning + "t.ks:36:46: 2014: Duplicate case value '1'; only the first matching case runs.\n");
}

// Covers the limits of the checks. Rows with an empty listing must pass in full, while the others
// put an accepted form beside a near neighbour that is reported, which shows that the check was
// running and let the first form through on purpose.
TEST_F(AnalyserTypeChecksTest, WhatTheChecksLetThrough) {
  // A float may differ from itself, since NaN does, so y == y draws no warning. The index -4 is an
  // operation on 4 and not a literal, so the bounds check passes over it. Class B may use Hook and
  // extra because its subclass C declares them, while Alone has no subclass and is reported. An
  // untyped parameter may be left out, so g(1) passes and g() does not.
  const ListingCase cases[] = {
      {"widening and nil into references",
       "fn f() {\n    let a: float = 2;\n    let b: int = 'c';\n    let c: string = nil;\n    return a + b + c;\n}\n",
       ""},
      {"a float compared with itself, unknown types compared",
       "fn f(x, o) {\n    let y = 1.5;\n    return [y == y, o == nil, x == \"a\", y < 2];\n}\n", ""},
      {"an index written with a minus is no literal",
       "fn f() {\n    let a = [1, 2, 3][-3];\n    let b = [1, 2, 3][-4];\n    return a + b;\n}\n",
       ""},
      {"one typed and one untyped parameter take one or two",
       "fn g(a: int, b) { return a; }\nfn f() {\n    return [g(1), g(1, 2), g(), g(1, 2, 3)];\n}\n",
       kError + "t.ks:3:30: 1001: Function 'g' expects 1-2 arguments, got 0.\n" + kError +
           "t.ks:3:42: 1001: Function 'g' expects 1-2 arguments, got 3.\n"},
      {"intrinsics take one argument at most",
       "fn f() {\n    return [len(), len(\"a\"), len(\"a\", \"b\")];\n}\n",
       kError + "t.ks:2:42: 1001: Function 'len' expects 0-1 arguments, got 2.\n"},
      {"a local named like a module turns the module checks off",
       "fn f(String) {\n    return String.Nope(1);\n}\n", ""},
      {"a member of a module with a suggestion",
       "fn f() {\n    return String.ToUper(\"a\");\n}\n",
       kError + "t.ks:2:19: 1003: Module 'String' has no member 'ToUper'. Did you mean 'ToUpper'?\n"},
      {"awaiting nil or an unknown value",
       "fn f(x) {\n    let a = await nil;\n    let b = await x;\n    return await 5;\n}\n",
       kError + "t.ks:4:12: 1011: `await` expects a fiber value.\n"},
      {"a base class reaching what its subclasses declare",
       "class B {\n    fn Run() { return this.Hook() + this.extra; }\n}\nclass C : B {\n    let extra = 1;\n"
       "    fn Hook() { return 2; }\n}\nclass Alone {\n    fn Run() { return this.Hook(); }\n}\n",
       kError + "t.ks:9:28: 1014: Class 'Alone' has no method 'Hook'.\n"},
      {"a statement of only an operation has no effect; calls and increments do",
       "fn f(x) {\n    x + 1;\n    f(x);\n    x++;\n    return x;\n}\n",
       kWarning + "t.ks:2:5: 2011: Expression has no effect.\n"},
      {"modulo by a float zero", "fn f(x) {\n    return x % 0.0;\n}\n",
       kError + "t.ks:2:14: 1017: Modulo by constant zero always raises.\n"},
      {"an inequality that always holds", "fn f() {\n    return \"a\" != 1;\n}\n",
       kWarning + "t.ks:2:16: 2018: Comparing string with int is always true; values of these types never compare equal.\n"},
  };
  // The whole listing is compared, so in a mixed row the accepted statements are tested by the
  // absence of any line for them.
  for (const ListingCase& c : cases) EXPECT_EQ(Listing(c.source), c.listing) << c.name;
}

}  // namespace
}  // namespace kestro
