// The Debug module through an embedded VM (host mode): the exact bytes of
// the assertion report, its error 6 that a script catches, the exit status
// 3 outside host mode, Refs, Here and the one-shot watch address.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "core/heap.h"
#include "core/alloc.h"
#include "vm/builtins.h"
#include "embed/embed_fixture.h"

namespace kestro::test {
namespace {

// Runs small scripts in a fresh VM and context and compares both what they print and what they
// return. SetUp prepares the VM with debug names on. Printed then loads a program that must define
// T, calls it under capture and turns its result or error into text. The watch-address test works
// below the script level: it calls the native entry from module table 11 and probes memory with
// CheckRawAccess.
class DebugModuleTest : public EmbedTest {
 protected:
  void SetUp() override {
    EmbedTest::SetUp();
    KestroConfig config = kestroConfigDefaults;
    config.debug_names = 1;
    ASSERT_EQ(Init(&config), KESTRO_OK);
    ASSERT_EQ(KestroCreateContext(nullptr, &ctx_), KESTRO_OK);
  }
  // Loads the program, calls T() and gives what it printed; *result the
  // result's text.
  std::string Printed(const char* program, std::string* result = nullptr) {
    // Loading happens before the capture starts, so only the output of T itself is compared.
    EXPECT_EQ(KestroLoadSourceText(ctx_, program, "dbg.ks"), KESTRO_OK) << AllLines();
    KestroValue r = 0;
    char err[128] = "";
    testing::internal::CaptureStdout();
    const int rc = KestroCall(ctx_, "T", nullptr, 0, &r, err, sizeof err);
    // Flushed while the capture is on, so buffered text is not lost to the real stdout.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    if (result) {
      size_t n = 0;
      // A string result is taken as it is, any other success becomes the word value, and a failed
      // call becomes raised with the error text.
      const char* text = rc == KESTRO_OK && KestroIsString(r) ? KestroAsString(r, &n) : nullptr;
      *result = text ? std::string(text, n) : (rc == KESTRO_OK ? "value" : std::string("raised ") + err);
    }
    // Released only after the text has been copied, since the pointer from KestroAsString belongs
    // to the value.
    KestroReleaseValue(r);
    return out;
  }
  KestroContext* ctx_ = nullptr;
};

TEST_F(DebugModuleTest, AssertionReportBytes) {
  std::string result;
  const std::string out = Printed(R"(fn T() {
    let ok = Debug.Assert(1, 1.0) && Debug.Assert("a", "a") && Debug.Assert([1, 2], [1, 2]) && Debug.AssertTrue(0.0 / 1.0 == 0.0);
    try {
        Debug.Assert(1, 2, "numbers differ");
    } catch (e) {
        return "caught " + e.Code + " " + e.Error + " " + ok;
    }
    return "passed";
})",
                                  &result);
  EXPECT_EQ(result, "caught 6 assertion failed true");
  // The trace entry's instruction offset is the compiler's business.
  const std::string head =
      "\xE2\x9D\x8C Assertion failed on line 4:\n"
      "  Left  (8): 1\n"
      "  Right (8): 2\n"
      "  Message: numbers differ\n"
      "[at T (dbg.ks) [ip=";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  const std::string tail = ", line=4]]";
  // Without this check a shorter output would make the subtraction below wrap around.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST_F(DebugModuleTest, AssertTrueReportsTheConditionAndSkipsANonStringMessage) {
  std::string result;
  const std::string out = Printed(R"(fn T() {
    let failures = 0;
    try { Debug.AssertTrue(0, 5); } catch (e) { failures = failures + 1; }
    try { Debug.AssertTrue("", 5); } catch (e) { failures = failures + 1; }
    try { Debug.AssertTrue([], 5); } catch (e) { failures = failures + 1; }
    return "failures " + failures;
})",
                                  &result);
  EXPECT_EQ(result, "failures 3");
  // The number in brackets is the value's kind: 8 for an int, 16 for a string, 64 for an array. An
  // empty string leaves nothing after the colon.
  EXPECT_NE(out.find("  Condition (8): 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Condition (16): \n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Condition (64): []\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Message"), std::string::npos) << out;
}

TEST_F(DebugModuleTest, FailedAssertionOutsideHostModeExits3) {
  if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "a forked child does not run under qemu-user";
  EXPECT_EXIT(
      {
        HostMode = false;
        Printed("fn T() { Debug.AssertTrue(false); return 1; }");
        std::exit(0);
      },
      testing::ExitedWithCode(3), "");
}

TEST_F(DebugModuleTest, RefsHereAndStackPtr) {
  std::string result;
  const std::string out = Printed(R"(fn T() {
    let a = [1];
    let b = a;
    Debug.Here("mark");
    Debug.Here();
    return "" + Debug.Refs(a) + " " + Debug.Refs(1) + " " + Debug.Refs(nil) + " " + (Debug.StackPtr() >= 0);
})",
                                  &result);
  // The array is held by a and b, hence 2. A plain int gives -1, and nil gives 4294967294, which
  // is 2 to the power 32 minus 2.
  EXPECT_EQ(result, "2 -1 4294967294 true");
  EXPECT_EQ(out, "[Here] mark | dbg.ks:4 in T\n[Here] dbg.ks:5 in T\n");
}

TEST_F(DebugModuleTest, GuardAddressFiresOnce) {
  testing::internal::CaptureStdout();
  static uint8_t bytes[16];
  const uint64_t address = reinterpret_cast<uint64_t>(bytes);
  // The bytes are registered as a block region before the raw accesses below are checked against
  // them.
  RegisterBlockRegion(address, sizeof bytes);
  const int32_t guard = FindBuiltinIndex(11, "GuardAddress");
  Value arg = MakeInt(static_cast<int64_t>(address));
  BuiltinModuleTable[11]->entries[guard].function.implementation(&arg, 1);
  EXPECT_EQ(g_heap->watch_address, address);
  EXPECT_TRUE(CheckRawAccess(address, 4));
  // The same access again is still allowed but adds no second report, as the first hit used up the
  // watch.
  EXPECT_TRUE(CheckRawAccess(address, 4));
  UnregisterBlockRegion(address);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (size_t at = out.find("[Mem-guard]"); at != std::string::npos; at = out.find("[Mem-guard]", at + 1)) lines++;
  EXPECT_EQ(lines, 1u) << out;
  // All bits set means that no address is watched.
  EXPECT_EQ(g_heap->watch_address, ~uint64_t(0));
}

}  // namespace
}  // namespace kestro::test
