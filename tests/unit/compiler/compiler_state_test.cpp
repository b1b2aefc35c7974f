// The compiler's state and plumbing: local scopes and their limit, scope
// copies, the class table with inherited fields and broken ancestries, the
// current class and name resolution, the node dispatcher's line markers and
// unhandled kinds, jump emission and the 16-bit limits, jump contexts with
// break and continue patching, and the opcode names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/compile_fixture.h"
#include "compiler/compiler.h"
#include "core/log.h"
#include "core/options.h"
#include "frontend/parser.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

// Drives the compiler's internal helpers directly and checks what they leave behind in the shared
// globals: g_compiler, the CompileErrorFlag latch and the options word. Class tests parse a
// script, build the class table from its tree and then query it. Jump and dispatch tests emit into
// a bare chunk and read the bytes back. Errors are observed twice, as text on stderr and as the
// flag. The flag stays set until a test clears it, so a test that provokes several errors resets
// it between steps.
class CompilerStateTest : public test::CompilerFixture {
 protected:
  // Class declarations come out as direct items of the root block, which lets the tests index
  // block.items in source order.
  AstNode* ParseModuleText(const std::string& text) { return ParseScript(text, true); }

  // Looks only at the root's own items and gives nullptr when the name is absent. Callers
  // dereference the result at once, so the name must match a class in the parsed text.
  AstNode* ClassNamed(AstNode* root, const char* name) {
    for (int32_t i = 0; i < root->block.count; i++) {
      AstNode* item = root->block.items[i];
      if (item->kind == AST_CLASS && std::strcmp(item->class_.name, name) == 0) return item;
    }
    return nullptr;
  }

  // Joins the names in table order, so a comparison checks the order as well as the contents. A
  // null name becomes "?", because appending a null pointer to a std::string is undefined.
  static std::string FieldList(const ClassTableEntry* entry) {
    std::string text;
    for (uint32_t i = 0; i < entry->field_count; i++) {
      if (i) text += ",";
      text += entry->field_names[i] ? entry->field_names[i] : "?";
    }
    return text;
  }

};

// Stderr of a call.
template <class F>
std::string Stderr(F f) {
  ::testing::internal::CaptureStderr();
  // GoogleTest allows one stderr capture at a time, so the callable must not start another. An
  // ASSERT that fails inside a lambda returns from that lambda only, and the capture is still
  // ended below.
  f();
  return ::testing::internal::GetCapturedStderr();
}

// Advances one character after each hit, so overlapping matches count separately: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// ---- Scopes -------------------------------------------------------------------

TEST_F(CompilerStateTest, LocalsAreNumberedInOrderAndShadowingIsNoted) {
  char name[] = "a";
  EXPECT_EQ(AddLocal(&scope_, name), 0);
  name[0] = 'z';  // the scope keeps its own copy
  EXPECT_STREQ(scope_.names[0], "a");
  EXPECT_EQ(AddLocal(&scope_, "b"), 1);
  EXPECT_EQ(scope_.shadows, 0);
  EXPECT_EQ(AddLocal(&scope_, "a"), 2);
  EXPECT_EQ(scope_.shadows, 1);
  // With two live locals named "a", the newer slot 2 wins. Marking it dead uncovers slot 0, and
  // once both are dead the lookup gives -1.
  EXPECT_EQ(ResolveLocal(&scope_, "a"), 2);
  scope_.dead[2] = 1;
  EXPECT_EQ(ResolveLocal(&scope_, "a"), 0);
  scope_.dead[0] = 1;
  EXPECT_EQ(ResolveLocal(&scope_, "a"), -1);
  EXPECT_EQ(ResolveLocal(&scope_, "A"), -1);
  EXPECT_EQ(ResolveLocal(nullptr, "a"), -1);
  // A dead local's name is not live, so declaring it again shadows nothing.
  LocalScope other = {};
  AddLocal(&other, "x");
  other.dead[0] = 1;
  AddLocal(&other, "x");
  EXPECT_EQ(other.shadows, 0);
  // This scope belongs to the test rather than to the fixture, so it is released here. FreeLocals
  // also resets the count and the name pointers, leaving an empty scope.
  FreeLocals(&other);
  EXPECT_EQ(other.count, 0);
  EXPECT_EQ(other.names[0], nullptr);
}

TEST_F(CompilerStateTest, AddLocalWithoutScopeIsAnError) {
  // Starts at -1 so that the 0 checked below must have come from AddLocal. The failure value is
  // itself a valid slot number, so callers learn of the error from the flag.
  int32_t slot = -1;
  std::string err = Stderr([&] { slot = AddLocal(nullptr, "v"); });
  EXPECT_EQ(slot, 0);
  EXPECT_NE(err.find("[Compiler] Internal: no local scope for 'v'."), std::string::npos) << err;
  EXPECT_TRUE(CompileErrorFlag);
  // Cleared by hand so that the second failing call starts from a clean flag.
  CompileErrorFlag = false;
  err = Stderr([&] { AddLocal(nullptr, nullptr); });
  EXPECT_NE(err.find("no local scope for '?'."), std::string::npos) << err;
}

TEST_F(CompilerStateTest, The129thLocalFailsAndGives127) {
  char name[16];
  // Fills slots 0 to 127, the last of which is the highest valid slot.
  for (int i = 0; i < MAX_LOCALS; i++) {
    std::snprintf(name, sizeof name, "v%d", i);
    ASSERT_EQ(AddLocal(&scope_, name), i);
  }
  EXPECT_FALSE(CompileErrorFlag);
  int32_t slot = -1;
  std::string err = Stderr([&] { slot = AddLocal(&scope_, "extra"); });
  // The failing call returns the last valid slot and leaves the count alone, so a caller that
  // carries on still indexes inside the scope's arrays.
  EXPECT_EQ(slot, 127);
  EXPECT_EQ(scope_.count, MAX_LOCALS);
  EXPECT_EQ(Count(err, "Too many local variables. Max locals is 128. Re-use or re-strucure code."), 1u) << err;
  EXPECT_TRUE(CompileErrorFlag);
}

// Slots of a finished block are dead but never reused.
TEST_F(CompilerStateTest, SiblingBlocksShareTheLimit) {
  char name[16];
  for (int i = 0; i < 70; i++) {
    std::snprintf(name, sizeof name, "a%d", i);
    AddLocal(&scope_, name);
  }
  for (int i = 0; i < 70; i++) scope_.dead[i] = 1;
  std::string err = Stderr([&] {
    for (int i = 0; i < 70; i++) {
      std::snprintf(name, sizeof name, "b%d", i);
      AddLocal(&scope_, name);
    }
  });
  EXPECT_NE(err.find("Too many local variables"), std::string::npos);
  EXPECT_TRUE(CompileErrorFlag);
}

TEST_F(CompilerStateTest, CopyScopeRenumbersFromTheFirstSlot) {
  AddLocal(&scope_, "this");
  AddLocal(&scope_, "a");
  AddLocal(&scope_, "b");
  AddLocal(&scope_, "a");
  scope_.dead[2] = 1;
  scope_.temporary[3] = 1;
  LocalScope copy;
  // Garbage in the destination shows that CopyScope sets the whole scope up itself and does not
  // read or free what was there. A destination that still owns names must be freed first.
  std::memset(&copy, 0xAB, sizeof copy);
  // Starting at 1 drops "this", and each later slot moves down by one: source slots 1, 2 and 3
  // become 0, 1 and 2.
  CopyScope(&copy, &scope_, 1);
  ASSERT_EQ(copy.count, 3);
  EXPECT_STREQ(copy.names[0], "a");
  EXPECT_STREQ(copy.names[1], "b");
  EXPECT_STREQ(copy.names[2], "a");
  // The name is a separate allocation, so each scope can be freed without touching the other.
  EXPECT_NE(copy.names[0], scope_.names[1]);
  EXPECT_EQ(copy.dead[1], 1);
  // The dead mark travels with its local, from slot 2 to slot 1. The temporary mark set on source
  // slot 3 does not reach slot 2 of the copy.
  EXPECT_EQ(copy.temporary[2], 0);
  EXPECT_EQ(copy.shadows, 1);
  EXPECT_EQ(copy.names[3], nullptr);
  FreeLocals(&copy);

  std::memset(&copy, 0xAB, sizeof copy);
  // A first slot equal to the source's count copies nothing and gives a valid empty scope, as does
  // a null source below.
  CopyScope(&copy, &scope_, 4);
  EXPECT_EQ(copy.count, 0);
  EXPECT_EQ(copy.shadows, 0);
  std::memset(&copy, 0xAB, sizeof copy);
  CopyScope(&copy, nullptr, 0);
  EXPECT_EQ(copy.count, 0);
  EXPECT_EQ(copy.names[0], nullptr);
}

TEST_F(CompilerStateTest, TemporariesAreNumberedPerCompile) {
  // The number in the name comes from the compile-wide temp_counter, not from the slot. They agree
  // here because both the scope and the counter start at zero.
  EXPECT_EQ(NewTempLocal(&scope_), 0);
  EXPECT_EQ(NewTempLocal(&scope_), 1);
  EXPECT_STREQ(scope_.names[0], "__tmp_var_0");
  EXPECT_STREQ(scope_.names[1], "__tmp_var_1");
}

// ---- Class table -----------------------------------------------------------------

TEST_F(CompilerStateTest, ClassTableFlattensInheritedFields) {
  // B is written before its base A, so building must not depend on declaration order. Lost names a
  // base that is not declared, C inherits that problem, and X and Y extend each other.
  AstNode* root = ParseModuleText(
      "class B : A { let b1 = 1; let b2 = \"s\"; }\n"
      "class A { let a1: float = 0; fn M(p, q) {} static fn S() {} const K = 1; }\n"
      "class Lost : Nowhere { let l = 0; }\n"
      "class C : Lost { let c = 0; }\n"
      "class X : Y { let x = 0; }\n"
      "class Y : X { let y = 0; }\n");
  ASSERT_NE(root, nullptr);
  BuildClassTable(root);
  ASSERT_EQ(g_compiler.class_count, 6u);
  EXPECT_STREQ(g_compiler.classes[0].name, "B");
  EXPECT_STREQ(g_compiler.classes[0].base_name, "A");

  // A class's own fields come first and inherited ones follow. Methods, static functions and
  // constants do not enter the field list.
  EXPECT_EQ(FieldList(FindClassEntry("B")), "b1,b2,a1");
  EXPECT_EQ(FindClassEntry("B")->base_missing, 0u);
  EXPECT_EQ(FieldList(FindClassEntry("A")), "a1");
  EXPECT_EQ(FieldList(FindClassEntry("Lost")), "l");
  EXPECT_EQ(FindClassEntry("Lost")->base_missing, 1u);
  EXPECT_EQ(FieldList(FindClassEntry("C")), "c,l");
  // A missing base marks every class below it too: C's direct base exists, but its ancestry is
  // still incomplete.
  EXPECT_EQ(FindClassEntry("C")->base_missing, 1u);
  // A cycle ends where it is met: X resolves Y first, which finds X still
  // resolving and takes nothing from it.
  EXPECT_EQ(FieldList(FindClassEntry("Y")), "y");
  EXPECT_EQ(FieldList(FindClassEntry("X")), "x,y");
  // Classes in the cycle must also end up resolved with the in-progress mark cleared, otherwise a
  // later resolve would mistake them for a cycle.
  for (uint32_t i = 0; i < g_compiler.class_count; i++) {
    EXPECT_EQ(g_compiler.classes[i].resolved, 1u);
    EXPECT_EQ(g_compiler.classes[i].resolving, 0u);
  }

  EXPECT_EQ(ClassIsDeclared("A"), 1);
  EXPECT_EQ(ClassIsDeclared("Nowhere"), 0);
  EXPECT_EQ(ClassFieldType("B", "a1"), TYPE_FLOAT);
  EXPECT_EQ(ClassFieldType("B", "nope"), 0u);
  EXPECT_EQ(ClassFieldType("C", "l"), 0u);  // `l` has no type written or inferred
  // The type is changed on the tree after the table was built and the next lookup sees it. Field
  // types are thus read through the node, so the tree must outlive the table.
  ClassNamed(root, "C")->class_.fields[0]->type = TYPE_INT;
  EXPECT_EQ(ClassFieldType("C", "c"), TYPE_INT);
  EXPECT_EQ(ClassFieldType("C", "missing"), 0u);
  // Functions and constants share one members array in source order: M is 0, S is 1 and K is 2.
  EXPECT_EQ(FindClassMember("B", "M"), ClassNamed(root, "A")->class_.members[0]);
  EXPECT_EQ(FindClassMember("B", "K"), ClassNamed(root, "A")->class_.members[2]);
  EXPECT_EQ(FindClassMember("C", "M"), nullptr);
  EXPECT_EQ(FindClassMember("Nowhere", "M"), nullptr);
  // The cycle is followed no more than 64 classes deep.
  EXPECT_EQ(FindClassMember("X", "none"), nullptr);
  EXPECT_EQ(ClassFieldType("X", "none"), 0u);

  // A null root is accepted and empties the table, so no entry from the earlier build survives.
  BuildClassTable(nullptr);
  EXPECT_EQ(g_compiler.class_count, 0u);
  EXPECT_EQ(ClassIsDeclared("A"), 0);
}

TEST_F(CompilerStateTest, AncestryIsFollowedAtMost64Deep) {
  std::string text;
  // C0 to C65 each extend the next number, and only C66 holds the field and the method.
  for (int i = 0; i < 66; i++) text += "class C" + std::to_string(i) + " : C" + std::to_string(i + 1) + " {}\n";
  text += "class C66 { let deep = 0; fn Deep() {} }\n";
  AstNode* root = ParseModuleText(text);
  BuildClassTable(root);
  ClassNamed(root, "C66")->class_.fields[0]->type = TYPE_INT;
  // The limit counts classes visited, the starting one included. C3 to C66 is exactly 64 classes
  // and is still found, while C0 to C66 is 67 and is not.
  EXPECT_EQ(ClassFieldType("C3", "deep"), TYPE_INT);
  EXPECT_NE(FindClassMember("C3", "Deep"), nullptr);
  EXPECT_EQ(ClassFieldType("C0", "deep"), 0u);
  EXPECT_EQ(FindClassMember("C0", "Deep"), nullptr);
  // The flattened list is built the whole way.
  EXPECT_EQ(FieldList(FindClassEntry("C0")), "deep");
}

TEST_F(CompilerStateTest, CurrentClassLookups) {
  AstNode* root = ParseModuleText(
      "class P { let x: int = 0; let y = 1; fn Move(dx, dy) {} static fn Make() {} const K = 2; }\n");
  BuildClassTable(root);
  EXPECT_EQ(CurrentClassName(), nullptr);
  EXPECT_EQ(CurrentClassFieldType("x"), 0u);
  // The parameter count is an optional output, so a null pointer is allowed.
  EXPECT_EQ(LookupCurrentClassMethod("Move", nullptr), 0);

  // The table has to be built before this call, because the current class keeps a pointer to its
  // table entry.
  SetCurrentClass(root->block.items[0]);
  EXPECT_STREQ(CurrentClassName(), "P");
  EXPECT_EQ(g_compiler.current_class.entry, FindClassEntry("P"));
  EXPECT_EQ(CurrentClassFieldType("x"), TYPE_INT);
  root->block.items[0]->class_.fields[1]->type = TYPE_STRING;
  EXPECT_EQ(CurrentClassFieldType("y"), TYPE_STRING);
  EXPECT_EQ(CurrentClassFieldType("z"), 0u);
  int32_t params = -1;
  EXPECT_EQ(LookupCurrentClassMethod("Move", &params), 1);
  EXPECT_EQ(params, 2);
  // Only instance methods count as methods here. The static function and the constant give 0,
  // though CurrentClassMemberNode below finds both of them.
  EXPECT_EQ(LookupCurrentClassMethod("Make", &params), 0);
  EXPECT_EQ(LookupCurrentClassMethod("K", &params), 0);
  ASSERT_NE(CurrentClassMemberNode("K"), nullptr);
  EXPECT_EQ(CurrentClassMemberNode("K")->kind, AST_CONST);
  EXPECT_EQ(CurrentClassMemberNode("Make")->kind, AST_FUNCTION);
  // Fields are not members, so a field name gives no node.
  EXPECT_EQ(CurrentClassMemberNode("x"), nullptr);

  ClearCurrentClass();
  EXPECT_EQ(CurrentClassName(), nullptr);
  EXPECT_EQ(CurrentClassMemberNode("K"), nullptr);
}

TEST_F(CompilerStateTest, NameResolution) {
  AstNode* root = ParseModuleText("class P { let x = 0; fn m() {} }\n");
  BuildClassTable(root);
  SetCurrentClass(root->block.items[0]);
  // A local called "this" in slot 0 is what marks the scope as an instance method. Without it,
  // field and method names do not resolve through the current class.
  AddLocal(&scope_, "this");
  AddLocal(&scope_, "a");
  struct Case {
    const char* name;
    NameKind kind;
    int32_t slot;
  };
  static const Case kCases[] = {
      {"a", NAME_LOCAL, 1}, {"this", NAME_LOCAL, 0}, {"P", NAME_CLASS, -1},
      {"x", NAME_THIS_FIELD, -1}, {"m", NAME_THIS_MEMBER, -1}, {"g", NAME_GLOBAL, -1},
  };
  for (const Case& c : kCases) {
    // Starts at a value no case expects, which proves that the slot is written even for names that
    // are not locals, where it becomes -1.
    int32_t slot = 99;
    EXPECT_EQ(ResolveNameKind(c.name, &scope_, &slot), c.kind) << c.name;
    EXPECT_EQ(slot, c.slot) << c.name;
  }
  // A local of the field's name wins.
  AddLocal(&scope_, "x");
  EXPECT_EQ(ResolveNameKind("x", &scope_, nullptr), NAME_LOCAL);
  // A static method (no "this" in slot 0), and file level: globals.
  LocalScope plain = {};
  AddLocal(&plain, "p");
  EXPECT_EQ(ResolveNameKind("x", &plain, nullptr), NAME_GLOBAL);
  EXPECT_EQ(ResolveNameKind("m", nullptr, nullptr), NAME_GLOBAL);
  // Class names need no scope, so they resolve at file level as well.
  EXPECT_EQ(ResolveNameKind("P", nullptr, nullptr), NAME_CLASS);
  FreeLocals(&plain);
}

TEST_F(CompilerStateTest, ResetClearsThePerCompileState) {
  AstNode* root = ParseModuleText("class P {}\n");
  BuildClassTable(root);
  SetCurrentClass(root->block.items[0]);
  g_compiler.dynamic_this = true;
  g_compiler.inline_depth = 3;
  g_compiler.expansion_depth = 2;
  g_compiler.self_name = "f";
  g_compiler.last_line = 9;
  g_compiler.temp_counter = 5;
  g_compiler.line_limit_warned = true;
  ResetCompilerState();
  EXPECT_EQ(CurrentClassName(), nullptr);
  EXPECT_FALSE(g_compiler.dynamic_this);
  EXPECT_EQ(g_compiler.inline_depth, 0);
  EXPECT_EQ(g_compiler.expansion_depth, 0);
  EXPECT_EQ(g_compiler.self_name, nullptr);
  // The value -1 matches no source line, so the first node with a line gets its marker even if the
  // previous compile ended on the same line.
  EXPECT_EQ(g_compiler.last_line, -1);
  // The temporary counter and the warned flag outlive a reset, so one compile can go through
  // several resets without repeating temporary names or the line warning.
  EXPECT_EQ(g_compiler.temp_counter, 5u);
  EXPECT_TRUE(g_compiler.line_limit_warned);
  EXPECT_EQ(g_compiler.class_count, 1u);  // the table is the driver's to free
  // Reset leaves this flag set, so it is put back by hand. Left on, it would silence the warning
  // in later compiles.
  g_compiler.line_limit_warned = false;
}

TEST_F(CompilerStateTest, OptionalChainListGrowsAndIsFreed) {
  PrepareNestedCompile();
  for (uint32_t i = 0; i < 20; i++) PushOptionalChainJump(i);
  EXPECT_EQ(g_compiler.chain_count, 20u);
  // Twenty entries do not fit in 16, and 32 is the next power of two. A change to the growth rule
  // shows up here.
  EXPECT_EQ(g_compiler.chain_capacity, 32u);
  EXPECT_EQ(g_compiler.chain_jumps[19], 19u);
  FreeOptionalChainJumps();
  // Pointer, count and capacity are cleared together. A stale capacity would let the next push
  // write through a null pointer.
  EXPECT_EQ(g_compiler.chain_jumps, nullptr);
  EXPECT_EQ(g_compiler.chain_count, 0u);
  EXPECT_EQ(g_compiler.chain_capacity, 0u);
}

TEST_F(CompilerStateTest, OpcodeNames) {
  EXPECT_STREQ(OpcodeName(0), "NOP");
  EXPECT_STREQ(OpcodeName(OP_ARITH_FMA_LLL), "ARITH_FMA_LLL");
  // The last named opcode is 197, so a newly added opcode moves this boundary and the checks on
  // 198 must move with it.
  EXPECT_STREQ(OpcodeName(197), "SET_THIS_ARR_SLOT_LL");
  ::testing::internal::CaptureStdout();
  EXPECT_STREQ(OpcodeName(198), "UNKNOWN_OP");
  EXPECT_STREQ(OpcodeName(255), "UNKNOWN_OP");
  // Unknown opcodes are reported on stdout, not stderr, one line per call. Reading the text also
  // ends the capture.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unknown 198\nunknown 255\n");
}

// ---- Dispatch --------------------------------------------------------------------

AstNode MakeIdentifier(const char* name, uint32_t line) {
  AstNode node = {};
  node.kind = AST_IDENTIFIER;
  node.line = line;
  node.identifier.name = const_cast<char*>(name);
  return node;
}

TEST_F(CompilerStateTest, LineMarkersOnlyWithDebugNames) {
  AddLocal(&scope_, "a");
  AstNode a3 = MakeIdentifier("a", 3);
  AstNode b3 = MakeIdentifier("a", 3);
  AstNode a4 = MakeIdentifier("a", 4);
  AstNode none = MakeIdentifier("a", 0);
  Chunk* chunk = NewChunk();
  // Reset before each run, otherwise a line remembered from earlier could suppress the first
  // marker.
  g_compiler.last_line = -1;
  for (AstNode* n : {&a3, &b3, &a4, &none}) CompileNode(n, chunk, &scope_, nullptr, "t.ks");
  EXPECT_EQ(chunk->code_length, 4u);  // four GET_LOCAL0, no marker
  FreeChunk(chunk);

  g_vm_options->word |= VM_OPTION_DEBUG_NAMES;
  chunk = NewChunk();
  g_compiler.last_line = -1;
  for (AstNode* n : {&a3, &b3, &a4, &none}) CompileNode(n, chunk, &scope_, nullptr, "t.ks");
  const uint8_t expected[] = {OP_LINE, 3, 0, OP_GET_LOCAL0, OP_GET_LOCAL0, OP_LINE, 4, 0, OP_GET_LOCAL0, OP_GET_LOCAL0};
  ASSERT_EQ(chunk->code_length, sizeof expected);
  EXPECT_EQ(std::memcmp(chunk->code, expected, sizeof expected), 0);
  EXPECT_EQ(g_compiler.last_line, 4);
  FreeChunk(chunk);
}

TEST_F(CompilerStateTest, LinesPastTheMarkerLimitAreClampedAndWarnedOnce) {
  g_vm_options->word |= VM_OPTION_DEBUG_NAMES;
  g_compiler.line_limit_warned = false;
  AddLocal(&scope_, "a");
  AstNode far1 = MakeIdentifier("a", 70000);
  AstNode far2 = MakeIdentifier("a", 70001);
  std::string err = Stderr([&] {
    // Two rounds stand for two files in one process: last_line starts afresh, but the warned flag
    // stays set, so the warning appears once in total.
    for (int file = 0; file < 2; file++) {
      Chunk* chunk = NewChunk();
      g_compiler.last_line = -1;
      CompileNode(&far1, chunk, &scope_, nullptr, "t.ks");
      CompileNode(&far2, chunk, &scope_, nullptr, "t.ks");
      // Each node gives a three-byte marker and a one-byte read, so two nodes make 8 bytes.
      ASSERT_EQ(chunk->code_length, 8u);
      EXPECT_EQ(chunk->code[0], OP_LINE);
      EXPECT_EQ(ReadU16At(chunk->code + 1), 65535);
      EXPECT_EQ(chunk->code[4], OP_LINE);  // the unclamped lines differ
      // The comparison line is kept unclamped. Were it clamped to 65535, the second node would
      // look like the same line and get no marker.
      EXPECT_EQ(g_compiler.last_line, 70001);
      FreeChunk(chunk);
    }
  });
  EXPECT_EQ(Count(err, "Source is longer than 65535 lines; stack traces past that point all report line 65535."), 1u)
      << err;
  EXPECT_TRUE(g_compiler.line_limit_warned);
  EXPECT_FALSE(CompileErrorFlag);
  g_compiler.line_limit_warned = false;
}

TEST_F(CompilerStateTest, UnhandledKindsAndTheErrorFlag) {
  Chunk* chunk = NewChunk();
  AstNode odd = {};
  odd.kind = 40;
  odd.line = 12;
  std::string err = Stderr([&] { CompileNode(&odd, chunk, nullptr, nullptr, "t.ks"); });
  EXPECT_NE(err.find("[Compiler] Unhandled AST node type 40 on line 12."), std::string::npos) << err;
  EXPECT_TRUE(CompileErrorFlag);

  // Once the flag is set nothing more is emitted.
  AstNode a = MakeIdentifier("g", 1);
  CompileNode(&a, chunk, nullptr, nullptr, "t.ks");
  // Zero covers both calls: the unhandled kind emitted nothing, and the identifier, which needs no
  // scope to be a global, was skipped because of the flag.
  EXPECT_EQ(chunk->code_length, 0u);
  FreeChunk(chunk);

  // An enum declaration emits nothing.
  CompileErrorFlag = false;
  chunk = NewChunk();
  AstNode e = {};
  e.kind = AST_ENUM;
  CompileNode(&e, chunk, nullptr, nullptr, "t.ks");
  EXPECT_EQ(chunk->code_length, 0u);
  EXPECT_FALSE(CompileErrorFlag);
  FreeChunk(chunk);
}

// ---- Jumps ------------------------------------------------------------------------

void Fill(Chunk* chunk, uint32_t bytes) {
  // A NOP is a single byte, so the number of fills equals the distance a jump has to cover.
  for (uint32_t i = 0; i < bytes; i++) EmitByte(chunk, OP_NOP);
}

TEST_F(CompilerStateTest, ForwardJumpsAndTheirLimit) {
  Chunk* chunk = NewChunk();
  uint32_t at = EmitJump(chunk, OP_JUMP_IF_FALSE);
  // EmitJump returns the position of the operand, not of the opcode, and PatchJump expects that
  // same value.
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(ReadU16At(chunk->code + at), JUMP_PLACEHOLDER);
  Fill(chunk, 10);
  PatchJump(chunk, at);
  // The distance runs from the end of the two-byte operand to the end of the chunk: 13 - 3 = 10.
  EXPECT_EQ(ReadU16At(chunk->code + at), 10);

  // 65535 bytes can be jumped over; one more is an error and the operand
  // keeps its placeholder rather than a wrapped distance.
  uint32_t fits = EmitJump(chunk, OP_JUMP);
  Fill(chunk, 65535);
  PatchJump(chunk, fits);
  EXPECT_EQ(ReadU16At(chunk->code + fits), 65535);
  EXPECT_FALSE(CompileErrorFlag);
  // The chunk is already longer than 65535 bytes here and no error was raised, so the limit
  // applies to a jump's distance and not to the chunk's length.
  uint32_t far = EmitJump(chunk, OP_JUMP);
  Fill(chunk, 65536);
  std::string err = Stderr([&] { PatchJump(chunk, far); });
  EXPECT_NE(err.find("[Compiler] Bytecode offset 65536 exceeds 16-bit addressable limit. "
                     "Too many instructions in chunk. \n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(CompileErrorFlag);
  EXPECT_EQ(ReadU16At(chunk->code + far), JUMP_PLACEHOLDER);
  FreeChunk(chunk);
}

TEST_F(CompilerStateTest, BackwardJumpsAndTheirLimit) {
  Chunk* chunk = NewChunk();
  Fill(chunk, 4);
  uint32_t target = chunk->code_length;
  Fill(chunk, 6);
  EmitLoop(chunk, target);
  ASSERT_EQ(chunk->code_length, 13u);
  EXPECT_EQ(chunk->code[10], OP_LOOP);
  EXPECT_EQ(ReadU16At(chunk->code + 11), 9);  // from the instruction's end back to 4

  Chunk* big = NewChunk();
  // The three bytes of the loop instruction count too: 65532 + 3 = 65535, the largest distance
  // that fits.
  Fill(big, 65532);
  EmitLoop(big, 0);
  EXPECT_EQ(ReadU16At(big->code + 65533), 65535);
  EXPECT_FALSE(CompileErrorFlag);
  // This loop starts at 65535 and ends at 65538, so the distance back to 0 is 65538, the last
  // number in the message.
  std::string err = Stderr([&] { EmitLoop(big, 0); });
  EXPECT_NE(err.find("[Compiler] Bytecode offset 65536 exceeds 16-bit addressable limit. Too many instructions in "
                     "chunk. Target address out of chunk 65538\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(CompileErrorFlag);
  // The instruction is still written in full, so the chunk keeps its layout after the error.
  ASSERT_EQ(big->code_length, 65538u);
  EXPECT_EQ(ReadU16At(big->code + 65536), JUMP_PLACEHOLDER);
  FreeChunk(chunk);
  FreeChunk(big);
}

TEST_F(CompilerStateTest, AbsoluteTargetsAndBadPatches) {
  Chunk* chunk = NewChunk();
  EmitByte(chunk, OP_TRY_LEAVE);
  EmitByte(chunk, TRY_LEAVE_BREAK);
  EmitByte(chunk, 1);
  EmitU16(chunk, JUMP_PLACEHOLDER);
  // The operand of this five-byte instruction sits at 3, and the value is stored as given, with no
  // distance computed.
  PatchAbsolute(chunk, 3, 65535, false);
  EXPECT_EQ(ReadU16At(chunk->code + 3), 65535);
  EXPECT_FALSE(CompileErrorFlag);

  std::string err = Stderr([&] { PatchAbsolute(chunk, 3, 70000, false); });
  EXPECT_NE(err.find("[Compiler] Bytecode address 70000 exceeds 16-bit addressable limit. Too many instructions in "
                     "chunk.\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(CompileErrorFlag);
  CompileErrorFlag = false;
  // The last argument changes the wording from "address" to "offset"; the limit is the same.
  err = Stderr([&] { PatchAbsolute(chunk, 3, 70000, true); });
  EXPECT_NE(err.find("[Compiler] Bytecode offset 70000 exceeds"), std::string::npos) << err;
  // Both refused patches left the earlier value in place.
  EXPECT_EQ(ReadU16At(chunk->code + 3), 65535);

  CompileErrorFlag = false;
  // The operand takes two bytes, so patching at 4 would reach byte 5, one past the end of the
  // chunk.
  err = Stderr([&] { PatchJump(chunk, 4); });
  EXPECT_NE(err.find("[Compiler] Internal: byte patch at 4 outside the 5-byte chunk."), std::string::npos) << err;
  EXPECT_TRUE(CompileErrorFlag);
  FreeChunk(chunk);
}

TEST_F(CompilerStateTest, JumpContextsPatchBreaksAndContinues) {
  JumpContext root;
  InitJumpContext(&root, nullptr, nullptr, 0);
  EXPECT_EQ(root.try_depth, 0u);
  EXPECT_EQ(root.continue_target, -1);
  root.try_depth = 2;
  JumpContext loop;
  // A child context starts with its parent's current try depth and also records it as the depth at
  // entry. The parent's value must therefore be set before the child is initialised.
  InitJumpContext(&loop, &root, "outer", 1);
  EXPECT_EQ(loop.parent, &root);
  EXPECT_STREQ(loop.label, "outer");
  EXPECT_EQ(loop.try_depth, 2u);
  EXPECT_EQ(loop.entry_try_depth, 2u);

  Chunk* chunk = NewChunk();
  Fill(chunk, 3);                                  // 0..2: the loop start at 1
  // With no try block to leave, a plain three-byte JUMP is enough. A nonzero count emits TRY_LEAVE
  // instead: opcode, kind, count and a two-byte address. The two forms go into separate lists
  // because they are patched differently.
  EmitBreakJump(chunk, TRY_LEAVE_CONTINUE, 0, &loop.continue_leaves, &loop.continue_jumps);  // 3: JUMP
  EmitBreakJump(chunk, TRY_LEAVE_BREAK, 0, &loop.break_leaves, &loop.break_jumps);           // 6: JUMP
  EmitBreakJump(chunk, TRY_LEAVE_BREAK, 2, &loop.break_leaves, &loop.break_jumps);           // 9: TRY_LEAVE
  EmitBreakJump(chunk, TRY_LEAVE_CONTINUE, 1, &loop.continue_leaves, &loop.continue_jumps);  // 14: TRY_LEAVE
  Fill(chunk, 2);                                  // end at 21
  ASSERT_EQ(chunk->code_length, 21u);
  EXPECT_EQ(loop.break_jumps.capacity, 4u);
  EXPECT_EQ(chunk->code[9], OP_TRY_LEAVE);
  EXPECT_EQ(chunk->code[10], TRY_LEAVE_BREAK);
  EXPECT_EQ(chunk->code[11], 2);
  // Breaks are sent to the chunk's current end, so this must run once the whole loop has been
  // emitted. Continues go to the target passed in.
  PatchJumpContext(chunk, &loop, 1);
  // continue before the jump: rewritten to LOOP back to 1.
  EXPECT_EQ(chunk->code[3], OP_LOOP);
  // LOOP measures back from the end of its own instruction: 6 - 1 = 5.
  EXPECT_EQ(ReadU16At(chunk->code + 4), 5);
  // break: forward to the end.
  EXPECT_EQ(chunk->code[6], OP_JUMP);
  // This jump ends at 9 and the loop ends at 21, so the distance is 12.
  EXPECT_EQ(ReadU16At(chunk->code + 7), 12);
  // leaves: absolute.
  EXPECT_EQ(ReadU16At(chunk->code + 12), 21);
  EXPECT_EQ(ReadU16At(chunk->code + 17), 1);
  // Patching also releases the lists, so a context cannot be patched a second time.
  EXPECT_EQ(loop.break_jumps.data, nullptr);
  EXPECT_EQ(loop.continue_leaves.capacity, 0u);
  FreeChunk(chunk);

  // A continue target after the jump (a `for` step) stays a forward JUMP.
  JumpContext forward;
  InitJumpContext(&forward, nullptr, nullptr, 1);
  chunk = NewChunk();
  EmitBreakJump(chunk, TRY_LEAVE_CONTINUE, 0, &forward.continue_leaves, &forward.continue_jumps);
  Fill(chunk, 7);
  PatchJumpContext(chunk, &forward, 10);
  EXPECT_EQ(chunk->code[0], OP_JUMP);
  // The instruction ends at 3 and the target is 10, which gives 7.
  EXPECT_EQ(ReadU16At(chunk->code + 1), 7);
  FreeChunk(chunk);
}

// `a && <more than 64 KiB>`: the skip over the right side cannot be encoded.
TEST_F(CompilerStateTest, ExpressionJumpsOverTheLimitAreErrors) {
  std::string text = "a && [";
  // Each element is a two-byte read, so 33000 of them make 66000 bytes, more than the 65535 a jump
  // can cover.
  for (int i = 0; i < 33000; i++) text += i ? ", b" : "b";
  text += "];";
  ParserState state = {};
  InitParser(&state, text.c_str(), "t.ks");
  AstNode* root = ParseMainScript(&state);
  FreeParser(&state);
  ASSERT_NE(root, nullptr);
  roots_.push_back(root);
  // In a main script the top-level statements are gathered into a function, which is the last item
  // of the root block.
  AstNode* main = root->block.items[root->block.count - 1];
  AstNode* expr = main->function.body->block.items[0]->expression_statement.expr;
  // The padding takes slots 0 to 4 and "a" takes 5, which pushes "b" to slot 6.
  for (int i = 0; i < 5; i++) AddLocal(&scope_, "pad");
  AddLocal(&scope_, "a");
  AddLocal(&scope_, "b");  // slot 6: two bytes per read
  Chunk* chunk = NewChunk();
  std::string err = Stderr([&] { CompileNode(expr, chunk, &scope_, nullptr, "t.ks"); });
  EXPECT_NE(err.find("exceeds 16-bit addressable limit"), std::string::npos) << err;
  EXPECT_TRUE(CompileErrorFlag);
  // The skip over the right side has its operand at 3, and the failed patch leaves the placeholder
  // there.
  EXPECT_EQ(ReadU16At(chunk->code + 3), JUMP_PLACEHOLDER);
  FreeChunk(chunk);
}

}  // namespace
}  // namespace kestro
