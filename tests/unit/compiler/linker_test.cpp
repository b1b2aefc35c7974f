// The linker: host calls bound to registered records (also in methods of
// class constants), the argument-count check, the messages for unknown
// modules and functions, and that a linked chunk is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/chunk.h"
#include "compiler/linker.h"
#include "compiler/opcodes.h"
#include "compiler/validator.h"
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/string.h"
#include "kestro.h"
#include "support/heap_fixture.h"
#include "vm/host_modules.h"

namespace kestro {
namespace {

// Builds small chunks by hand, links them against modules registered for the test, and checks both
// the patched bytes and the logged messages. A log handler collects each line in a file-level
// list, which the fixture empties before every test and the tests clear between steps when they
// count lines. Modules are looked up by hash, and a successful link replaces the two hashes of a
// call with the address of the function's record.
std::vector<std::string> g_lines;
void RecordLine(int, const char* message, void*) { g_lines.push_back(message); }

// Only linked, not run, in these tests, so its result does not matter.
KestroValue HostFn(KestroValue*, int32_t) { return 0; }

class LinkerTest : public test::HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    g_lines.clear();
    KestroSetLogHandler(RecordLine, nullptr);
  }
  void TearDown() override {
    KestroSetLogHandler(nullptr, nullptr);
    // Modules are released while the heap of the base fixture still exists, hence before its
    // teardown.
    FreeHostModules();
    HeapTest::TearDown();
  }
  // Registers "Dev" with Read (3 required) and Ping (0..1 arguments).
  void RegisterDev() {
    // Zeroing leaves the counts not set below at 0: Read takes no optional arguments and Ping
    // requires none.
    KestroModuleFunction fns[2] = {};
    fns[0].name = "Read";
    fns[0].function = HostFn;
    fns[0].required = 3;
    fns[1].name = "Ping";
    fns[1].function = HostFn;
    fns[1].optional = 1;
    ASSERT_EQ(RegisterHostModule("Dev", fns, 2), HOST_MODULE_OK);
  }
};

// Narrowed to 32 bits because a call instruction stores each hash in four bytes.
uint32_t Id(const char* name) { return static_cast<uint32_t>(HashName(name)); }

// A chunk of `op` calling module.function, then RETURN.
Chunk* HostCall(uint8_t op, uint32_t module, uint32_t function, int pushes) {
  Chunk* c = NewChunk();
  for (int i = 0; i < pushes; i++) EmitByte(c, OP_NIL);
  EmitByte(c, op);
  // Both hashes go in low byte first, eight bytes in all, which is the room a 64-bit address
  // needs. They start right after the opcode, at offset pushes + 1. The pushes should equal the
  // argument count of the opcode.
  for (int i = 0; i < 4; i++) EmitByte(c, static_cast<uint8_t>(module >> (8 * i)));
  for (int i = 0; i < 4; i++) EmitByte(c, static_cast<uint8_t>(function >> (8 * i)));
  EmitByte(c, OP_RETURN);
  return c;
}

TEST_F(LinkerTest, BindsRecordAddresses) {
  RegisterDev();
  const BuiltinDef* ping = FindHostFunctionByHash(FindHostModuleByHash(Id("Dev")), Id("Ping"));
  ASSERT_NE(ping, nullptr);
  Chunk* c = HostCall(OP_CALL1_HOST, Id("Dev"), Id("Ping"), 1);
  ASSERT_EQ(ValidateAndLinkChunk(c), 1) << (g_lines.empty() ? "" : g_lines[0]);
  EXPECT_EQ(c->linked, 1);
  // The single push takes byte 0 and the opcode byte 1, so the address starts at byte 2.
  EXPECT_EQ(ReadU64At(c->code + 2), reinterpret_cast<uintptr_t>(ping));
  // A second link changes nothing.
  std::vector<uint8_t> before(c->code, c->code + c->code_length);
  // The operands now hold an address, so a pass that took them for hashes again would look up ids
  // that do not exist.
  EXPECT_EQ(LinkChunk(c), 1);
  EXPECT_EQ(std::vector<uint8_t>(c->code, c->code + c->code_length), before);
  FreeChunk(c);
}

TEST_F(LinkerTest, ArgumentCounts) {
  RegisterDev();
  Chunk* two = HostCall(OP_CALL2_HOST, Id("Dev"), Id("Read"), 2);
  EXPECT_EQ(ValidateAndLinkChunk(two), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  // Two one-byte pushes come first, which puts the call at ip 2. Read needs three arguments, so
  // two are refused.
  EXPECT_NE(g_lines[0].find("[Link Chunk] : 'Dev.Read' does not accept 2 argument(s) (call at ip=2)"),
            std::string::npos)
      << g_lines[0];
  FreeChunk(two);
  // This instruction takes the function as a value and passes no arguments, so the count check
  // does not apply even though Read requires three.
  Chunk* push = HostCall(OP_PUSH_HOST, Id("Dev"), Id("Read"), 0);
  EXPECT_EQ(ValidateAndLinkChunk(push), 1);
  FreeChunk(push);
  Chunk* three = HostCall(OP_CALL3_HOST, Id("Dev"), Id("Read"), 3);
  EXPECT_EQ(ValidateAndLinkChunk(three), 1);
  FreeChunk(three);
}

TEST_F(LinkerTest, UnknownModulesAndFunctions) {
  Chunk* none = HostCall(OP_CALL0_HOST, 0x12345678, 1, 0);
  EXPECT_EQ(ValidateAndLinkChunk(none), 0);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_NE(g_lines[0].find("[Link Chunk] : call at ip=0 names host module 12345678, which is not registered."),
            std::string::npos);
  EXPECT_NE(g_lines[1].find("This VM has no host modules at all - register them before loading the chunk."),
            std::string::npos);
  FreeChunk(none);

  RegisterDev();
  KestroModuleFunction other[1] = {};
  other[0].name = "Go";
  other[0].function = HostFn;
  ASSERT_EQ(RegisterHostModule("Net2", other, 1), HOST_MODULE_OK);
  g_lines.clear();
  Chunk* missing = HostCall(OP_CALL0_HOST, 0x12345678, 1, 0);
  EXPECT_EQ(ValidateAndLinkChunk(missing), 0);
  ASSERT_EQ(g_lines.size(), 2u);
  // Modules are listed with the latest registration first, while the exports of a module, checked
  // further down, keep the order of their table.
  EXPECT_NE(g_lines[1].find("               Registered: Net2, Dev"), std::string::npos) << g_lines[1];
  FreeChunk(missing);

  g_lines.clear();
  Chunk* fn = HostCall(OP_CALL0_HOST, Id("Dev"), 0xABCDEF01, 0);
  EXPECT_EQ(ValidateAndLinkChunk(fn), 0);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_NE(g_lines[0].find("[Link Chunk] : call at ip=0 names function abcdef01 in host module 'Dev', which does "
                            "not export it."),
            std::string::npos)
      << g_lines[0];
  EXPECT_NE(g_lines[1].find("               'Dev' exports: Read, Ping"), std::string::npos) << g_lines[1];
  FreeChunk(fn);
}

TEST_F(LinkerTest, MethodsOfClassConstantsAreLinked) {
  RegisterDev();
  Chunk* body = HostCall(OP_CALL0_HOST, Id("Dev"), Id("Ping"), 0);
  Value klass = NewClass();
  ClassMemberSet(klass, HashName("Run"), MEMBER_METHOD, NewFunction("Run", 0, body), MakeStringCopy("Run"));
  Chunk* top = NewChunk();
  EmitByte(top, OP_RETURN_NONE);
  // The outer chunk holds no host call of its own, so the body is linked only if the linker goes
  // from the constants through the class to its methods.
  AddConstant(top, klass);
  ASSERT_EQ(ValidateAndLinkChunk(top), 1);
  EXPECT_EQ(body->linked, 1);
  EXPECT_EQ(ReadU64At(body->code + 1),
            reinterpret_cast<uintptr_t>(FindHostFunctionByHash(FindHostModuleByHash(Id("Dev")), Id("Ping"))));
  // The body hangs on the class constant, so it is inspected before this and not freed separately.
  FreeChunk(top);
}

TEST_F(LinkerTest, NullAndUndecodable) {
  EXPECT_EQ(LinkChunk(nullptr), 1);
  // Linked without validation: a cut-off instruction is not read past.
  Chunk* c = NewChunk();
  EmitByte(c, OP_CALL0_HOST);
  // One of the eight operand bytes is present, so decoding would run past the end of the code.
  EmitByte(c, 1);
  // Set by hand, since this chunk goes straight to the linker without validation.
  c->has_host_calls = 1;
  EXPECT_EQ(LinkChunk(c), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("[Link Chunk] : undecodable instruction at ip=0"), std::string::npos);
  FreeChunk(c);
}

}  // namespace
}  // namespace kestro
