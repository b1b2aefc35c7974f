// Parser declarations: functions with modifiers, parameters and type
// annotations; classes, imports, exports, enums (with 64-bit counting and
// the range check), constants and globals, as golden trees; and their error
// messages.
#include <string>

#include "frontend/ast_printer.h"
#include "frontend/parser.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

using test::ParseOutcome;
using test::ParserTest;

using ParserDeclTest = ParserTest;

struct DeclCase {
  const char* source;
  const char* tree;
};

// Modifiers may stand before or after `fn`, yet `static` followed by `(` is the function's name.
// An `=>` body becomes a block with a single return. In a class, `let` fields are kept apart from
// the members, where functions and constants stay in source order. An enum member without a value
// takes the previous one plus one, so `D = -2, E2` gives E2 -1.
TEST_F(ParserDeclTest, ModuleDeclarations) {
  // Types print as bit masks. A missing annotation and `any` both give 0xFFFFFFFF; a class name
  // gives that mask followed by the name. Unions combine bits, so `i64 | u8` stays 0x8 because
  // both are int. An array adds 0x40 to its element type: [int] is 0x40 + 0x8 = 0x48. Nested
  // arrays collapse, so [[int]] is 0x48 as well. [any] is a case of its own and gives 0xFFFF.
  static const DeclCase kCases[] = {
      {"static fn f() {}", "(block (fn f static (params) ret=0xFFFFFFFF (block)))"},
      {"fn static f() {}", "(block (fn f static (params) ret=0xFFFFFFFF (block)))"},
      {"fn static() {}", "(block (fn static (params) ret=0xFFFFFFFF (block)))"},
      {"async inline fn g() {}", "(block (fn g async inline (params) ret=0xFFFFFFFF (block)))"},
      {"fn f(a, b?, c: int, d?: string | nil, e: Point) {}",
       "(block (fn f (params (a 0xFFFFFFFF) (b 0xFFFFFFFF) (c 0x8) (d 0x10000011) (e 0xFFFFFFFF Point)) "
       "ret=0xFFFFFFFF (block)))"},
      {"fn f(x: any, y: [int], z: [string], w: [any], v: fn, u: [[int]]) {}",
       "(block (fn f (params (x 0xFFFFFFFF) (y 0x48) (z 0x50) (w 0xFFFF) (v 0x930000) (u 0x48)) "
       "ret=0xFFFFFFFF (block)))"},
      {"fn f(from, to, as) {}",
       "(block (fn f (params (from 0xFFFFFFFF) (to 0xFFFFFFFF) (as 0xFFFFFFFF)) ret=0xFFFFFFFF (block)))"},
      {"fn f(): [int] => 1;", "(block (fn f (params) ret=0x48 (block (return 1))))"},
      {"fn f(): Point { return p; }", "(block (fn f (params) ret=0xFFFFFFFF Point (block (return p))))"},
      {"fn f(): i64 | u8 {}", "(block (fn f (params) ret=0x8 (block)))"},
      {"class B : A { let x = 1; fn m() {} const K = 2; static fn s() {} }",
       "(block (class B : A (fields (let x type=0x0 1)) (members (fn m (params) ret=0xFFFFFFFF (block)) "
       "(const K type=0x0 2) (fn s static (params) ret=0xFFFFFFFF (block)))))"},
      {"import { Sleep as S, Now: float } from library(\"time\", \"1.2\", \"sha256:ab\");",
       "(block (import \"time\" \"1.2\" \"sha256:ab\" (Sleep 0xFFFFFFFF as S) (Now 0x4)))"},
      {"import Thing from library(\"m\", \"1\");", "(block (import \"m\" \"1\" (Thing 0xFFFFFFFF)))"},
      {"export a;", "(block (export a))"},
      {"export { a, b as c };", "(block (export a b as c))"},
      {"enum E { A, B = 5, K, D = -2, E2 }", "(block (enum E (A 0) (B 5) (K 6) (D -2) (E2 -1)))"},
      {"enum T { X, Y, }", "(block (enum T (X 0) (Y 1)))"},
      {"enum M { A = 2147483647, B = -2147483648 }", "(block (enum M (A 2147483647) (B -2147483648)))"},
      {"enum H { A = 0x10, B = 0b11 }", "(block (enum H (A 16) (B 3)))"},
      {"enum C { default, iter }", "(block (enum C (default 0) (iter 1)))"},
      {"const A: int = 1;", "(block (const A type=0x8 1))"},
      {"const to = 1;", "(block (const to type=0x0 1))"},
      {"global g: float = 1.5;", "(block (let g global type=0x4 f:1.5))"},
      {"global fn f() {}", "<null>"},
  };
  for (const DeclCase& c : kCases) {
    ParseOutcome out = Parse(c.source, true);
    // A row whose tree is "<null>" is a rejected source, which has to print an error, so the
    // silence check applies only to the other rows.
    if (std::string(c.tree) != "<null>") {
      EXPECT_EQ(out.stderr_text, "") << c.source;
    }
    EXPECT_EQ(out.tree, c.tree) << c.source;
  }
}

// Functions and classes move out to the top level even when they follow a loose statement. Loose
// statements are collected into Main, which comes last and ends with `return 0`. Without any loose
// statement no Main is made, and an empty script gives an empty block, whereas an empty module
// gives no tree.
TEST_F(ParserDeclTest, ScriptModeSynthesisesMain) {
  // A constant's place depends on order. Before the first loose statement it stays at the top
  // level; after one, as in `a(); const A = 1;`, it becomes part of Main and so is local to it.
  static const DeclCase kCases[] = {
      {"print(1); fn f() {}",
       "(block (fn f (params) ret=0xFFFFFFFF (block)) (fn Main (params) ret=0xFFFFFFFF (block (expr "
       "(call print 1)) (return 0))))"},
      {"fn f() {}", "(block (fn f (params) ret=0xFFFFFFFF (block)))"},
      {"", "(block)"},
      {"const A = 1; a();",
       "(block (const A type=0x0 1) (fn Main (params) ret=0xFFFFFFFF (block (expr (call a)) (return 0))))"},
      {"a(); const A = 1;",
       "(block (fn Main (params) ret=0xFFFFFFFF (block (expr (call a)) (const A type=0x0 1) (return 0))))"},
      {"a(); class K {} static fn s() {}",
       "(block (class K (fields) (members)) (fn s static (params) ret=0xFFFFFFFF (block)) (fn Main (params) "
       "ret=0xFFFFFFFF (block (expr (call a)) (return 0))))"},
  };
  for (const DeclCase& c : kCases) {
    ParseOutcome out = Parse(c.source);
    EXPECT_EQ(out.stderr_text, "") << c.source;
    EXPECT_EQ(out.tree, c.tree) << c.source;
  }
  // The synthesised nodes carry no position.
  ParseOutcome out = Parse("a();", false, true);
  // End columns are one past the last character: the four characters of `a();` give 1:1-1:5. The
  // call node is placed at its closing parenthesis, 1:3-1:4, not at the start of the callee.
  EXPECT_EQ(out.tree,
            "(block@0:0-0:0 (fn@0:0-0:0 Main (params) ret=0xFFFFFFFF (block@0:0-0:0 "
            "(expr@1:1-1:5 (call@1:3-1:4 a@1:1-1:2)) (return@0:0-0:0 0@0:0-0:0))))");
}

TEST_F(ParserDeclTest, DeclarationPositions) {
  ParseOutcome out = Parse("static fn f(a) {\n}\nenum E { A }", true, true);
  // A function starts at its first modifier and ends after its closing brace, hence 1:1-2:2, while
  // its block starts at the opening brace in column 16. The enclosing block is synthesised and
  // stays at 0:0 in module mode too.
  EXPECT_EQ(out.tree,
            "(block@0:0-0:0 (fn@1:1-2:2 f static (params (a 0xFFFFFFFF)) ret=0xFFFFFFFF "
            "(block@1:16-2:2)) (enum@3:1-3:13 E (A 0)))");
}

// Each message starts with its line and column; the loop below adds the prefix and file name. Only
// the first reported line is compared, as one mistake may lead to further errors.
TEST_F(ParserDeclTest, ErrorMessages) {
  struct Case {
    const char* source;
    const char* message;
  };
  // A missing token is reported where the parser found something else: `fn f() => 1` has 11
  // characters, so the error is at end of file, column 12. Enum range errors point at the value,
  // including its minus sign. In `A = 2147483647, B` there is no value to point at, so the member
  // B in column 26 is named, as its implied value 2147483648 is out of range.
  static const Case kCases[] = {
      {"static static fn f() {}", "1:8: Duplicate 'static' modifier on function."},
      {"async fn inline inline g() {}", "1:17: Duplicate 'inline' modifier on function."},
      {"static let", "1:8: Expected 'fn'."},
      {"fn 1() {}", "1:4: Expected function name. Found '1'."},
      {"fn f {}", "1:6: Expected '(' after function name. Found '{'."},
      {"fn f(a b) {}", "1:8: Expected ')' after parameters. Found 'b'."},
      {"fn f(1) {}", "1:6: Expected parameter name. Found '1'."},
      {"fn f(a: 5) {}", "1:9: Expected type name"},
      {"fn f(a: [int) {}", "1:13: Expected ']' after array element type. Found ')'."},
      {"fn f() => 1", "1:12: Expected ';' after expression-bodied function. Found end of file."},
      {"fn f() x", "1:8: Expected '{'. Found 'x'."},
      {"class {}", "1:7: Expected class name. Found '{'."},
      {"class A : {}", "1:11: Expected base class name. Found '{'."},
      {"class A x", "1:9: Expected '{' after class name. Found 'x'."},
      {"class A { x = 1; }", "1:11: Only 'let' fields and 'fn' methods are allowed inside a class body."},
      {"class A { fn() {} }", "1:11: Only 'let' fields and 'fn' methods are allowed inside a class body."},
      {"class Q { let y; }", "1:16: Expected '=' and an initial value after the variable name."},
      {"class Q { let y = 1 }", "1:21: Expected ';' after variable declaration. Found '}'."},
      {"class Q { let y = 1;", "1:21: Expected '}' after class body. Found end of file."},
      {"import \"m\" from library(\"m\", \"1\");", "1:8: Expected named import"},
      {"import * from library(\"m\", \"1\");",
       "1:8: Wildcard import '*' is not supported; use a named import: import { Name } from "
       "library(\"mod\", \"1.0\");"},
      {"import { 1 } from library(\"m\", \"1\");", "1:10: Expected name to import. Found '1'."},
      {"import { a: 1 } from library(\"m\", \"1\");", "1:13: Expected import type after ':'. Found '1'."},
      {"import { a as 1 } from library(\"m\", \"1\");", "1:15: Expected alias after 'as'. Found '1'."},
      {"import { a from library(\"m\", \"1\");", "1:12: Expected '}' after import list. Found 'from'."},
      {"import a library(\"m\", \"1\");", "1:10: Expected 'from' after the import list."},
      {"import a from (\"m\", \"1\");", "1:15: Expected 'library' after 'from'."},
      {"import a from library \"m\", \"1\");", "1:23: Expected '(' after 'library'. Found '\"m\"'."},
      {"import a from library(m, \"1\");", "1:23: Expected module name. Found 'm'."},
      {"import a from library(\"m\" \"1\");", "1:27: Expected , after module name. Found '\"1\"'."},
      {"import a from library(\"m\", 1);", "1:28: Expected version string. Found '1'."},
      {"import a from library(\"m\", \"1\", 2);", "1:33: Expected fingerprint string. Found '2'."},
      {"import a from library(\"m\", \"1\";", "1:31: Expected ) after library arguments. Found ';'."},
      {"import a from library(\"m\", \"1\")", "1:32: Expected ';' after import statement. Found end of file."},
      {"export fn f() {}", "1:8: Expected identifier after 'export'. Found 'fn'."},
      {"export { 1 };", "1:10: Expected identifier in export list. Found '1'."},
      {"export { a as 1 };", "1:15: Expected alias after 'as'. Found '1'."},
      {"export { a b };", "1:12: Expected '}' after export list. Found 'b'."},
      {"export a", "1:9: Expected ';' after export. Found end of file."},
      {"enum { A }", "1:6: Expected enum name. Found '{'."},
      {"enum E A }", "1:8: Expected '{' after enum name. Found 'A'."},
      {"enum E { 1 }", "1:10: Expected enum member name. Found '1'."},
      {"enum E { A = }", "1:14: Expected integer literal for enum value."},
      {"enum E { A = x }", "1:14: Enum values must be integer literals."},
      {"enum E { A = 1 + 2 }", "1:14: Enum values must be integer literals."},
      {"enum E { A = 1.5 }", "1:14: Enum values must be integer literals."},
      {"enum F { A = 2147483648 }", "1:14: Enum value out of range."},
      {"enum F { A = -2147483649 }", "1:14: Enum value out of range."},
      {"enum F { A = 0x7FFFFFFFFFFFFFFF }", "1:14: Enum value out of range."},
      {"enum F { A = 2147483647, B }", "1:26: Enum value out of range."},
      {"enum G { A, A }", "1:13: Duplicate enum member 'A'."},
      {"enum G { A B }", "1:12: Expected '}' after enum body. Found 'B'."},
      {"const = 1;", "1:7: Expected constant name. Found '='."},
      {"const A 1;", "1:9: Expected '=' after constant name. Found '1'."},
      {"const A = 1", "1:12: Expected ';' after declaration. Found end of file."},
      {"global g = 1", "1:13: Expected ';' after variable declaration. Found end of file."},
  };
  for (const Case& c : kCases) {
    std::string err = Errors(c.source, true);
    // The newline at the end makes the comparison cover the whole line. Without it "Expected type
    // name" would also match a longer message that merely starts that way.
    std::string want = std::string("\xE2\x9D\x8C Error: t.ks:") + c.message + "\n";
    // The full error text is added to the failure output, so that errors after the first can be
    // seen as well.
    EXPECT_EQ(err.substr(0, want.size()), want) << c.source << "\n" << err;
  }
}

// The two kinds of error differ in how the enum goes on. A duplicate is dropped but parsing
// continues with the next member, while a value out of range ends the list. In both cases the enum
// node is kept.
TEST_F(ParserDeclTest, EnumErrorsKeepTheMembersBefore) {
  // A dropped duplicate still uses up its number: in `A = 3, A, B` the second A would be 4, so B
  // becomes 5. In the last row B reaches 2147483647, the largest value allowed; C fails, and D is
  // not added after it.
  static const DeclCase kCases[] = {
      {"enum G { A, A, B }", "(block (enum G (A 0) (B 2)))"},
      {"enum G { A = 3, A, B }", "(block (enum G (A 3) (B 5)))"},
      {"enum F { A, B = 2147483648, C }", "(block (enum F (A 0)))"},
      {"enum F { A = 2147483646, B, C, D }", "(block (enum F (A 2147483646) (B 2147483647)))"},
  };
  for (const DeclCase& c : kCases) {
    ParseOutcome out = Parse(c.source, true);
    // An error must be recorded although a usable tree comes back, so callers can't take a
    // non-null tree as proof of success.
    EXPECT_TRUE(out.had_error) << c.source;
    EXPECT_EQ(out.tree, c.tree) << c.source;
  }
}

// The repeated modifier costs one error but doesn't end the declaration, and the tree shows
// `static` only once.
TEST_F(ParserDeclTest, ModifiedFunctionStillBuiltAfterDuplicate) {
  ParseOutcome out = Parse("static static fn f() {}", true);
  EXPECT_EQ(out.error_count, 1u);
  EXPECT_EQ(out.tree, "(block (fn f static (params) ret=0xFFFFFFFF (block)))");
}

// One error shows that the rest of the import, up to its semicolon, is passed over without further
// reports. The function on the next line is then parsed as usual.
TEST_F(ParserDeclTest, WildcardImportYieldsNoNode) {
  ParseOutcome out = Parse("import * from library(\"m\", \"1\");\nfn f() {}", true);
  EXPECT_EQ(out.error_count, 1u) << out.stderr_text;
  EXPECT_EQ(out.tree, "(block (fn f (params) ret=0xFFFFFFFF (block)))");
}

// Annotations and casts use separate lookups. A zero cast mask means that the name can't be used
// as a cast: `number` is valid as an annotation, but `(number) x` is read as a parenthesised name
// followed by a stray `x`.
TEST_F(ParserDeclTest, TypeNameTables) {
  struct Case {
    const char* name;
    uint32_t type_mask;
    uint32_t cast_mask;
  };
  // `number` is int and float together, 0x8 + 0x4 = 0xC. Sized integer names such as u16 and i32
  // share the int bit, so the width is lost in the mask. A name not in the tables, such as Point,
  // accepts any value as an annotation but gives no cast, whereas `unknown` is listed and gives
  // zero in both.
  static const Case kCases[] = {
      {"any", 0xFFFFFFFF, 0},     {"unknown", 0, 0},           {"number", 0xC, 0},
      {"nil", 0x1, 0},            {"bool", 0x80, 0x80},        {"int", 0x8, 0x8},
      {"float", 0x4, 0x4},        {"char", 0x2, 0x2},          {"string", 0x10, 0x10},
      {"array", 0x40, 0x40},      {"object", 0x20, 0x20},      {"block", 0x100, 0x100},
      {"fiber", 0x400000, 0},     {"instance", 0x2000000, 0x2000000},
      {"module", 0x40000, 0},     {"stream", 0x4000000, 0x4000000},
      {"exception", 0x80000, 0},  {"fn", 0x930000, 0},         {"ptr", 0x200000, 0},
      {"pointer", 0x200000, 0},   {"u16", 0x8, 0x8},           {"i32", 0x8, 0x8},
      {"Point", 0xFFFFFFFF, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(TypeNameToMask(c.name), c.type_mask) << c.name;
    EXPECT_EQ(CastTypeNameToMask(c.name), c.cast_mask) << c.name;
  }
  // A null name gives zero, unlike a name that isn't found, which gives all bits.
  EXPECT_EQ(TypeNameToMask(nullptr), 0u);
  // This is the same bit that the cast `(class) v` carries in the expression tests.
  EXPECT_EQ(TypeNameToMask("class"), 0x1000000u);
}

}  // namespace
}  // namespace kestro
