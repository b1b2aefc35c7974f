// The VM module through an embedded VM: Compile and Eval (counter, size
// limit, the quiet expression attempt, raising bodies), Import's path
// refusals and fingerprint check (a mismatch outside host mode ends the
// process with 7), signature texts, PatchFunction's permission, shape test
// and every call path, and RaiseSignal's refusals.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/error.h"
#include "core/print.h"
#include "embed/embed_fixture.h"
#include "compiler/module_loader.h"
#include "lib/system/vm_module.h"
#include "vm/builtins.h"

namespace kestro::test {
namespace {

// Index of the VM module in BuiltinModuleTable, used where a test calls an entry directly because
// a script could not make the same call.
constexpr int32_t kVm = 1;

class VmModuleTest : public EmbedTest {
 protected:
  // Not done in SetUp because permissions are fixed at Init and differ between tests. Each test
  // calls it first; without an argument no permission is granted.
  void Start(uint32_t grant = 0) {
    KestroConfig config = kestroConfigDefaults;
    config.grant_permissions = grant;
    ASSERT_EQ(Init(&config), KESTRO_OK);
    ASSERT_EQ(KestroCreateContext(nullptr, &ctx_), KESTRO_OK);
  }
  // Loads `fn T(code) { BODY }` and calls it with the text; the result's
  // short text, or "raised CODE: message".
  std::string Run(const std::string& body, const std::string& code = "") {
    const std::string source = "fn T(code) {\n" + body + "\n}\n";
    if (KestroLoadSourceText(ctx_, source.c_str(), "vm_test.ks") != KESTRO_OK) return "load failed";
    KestroValue arg = KestroString(code.c_str());
    KestroValue result = 0;
    char err[256] = "";
    const int rc = KestroCall(ctx_, "T", &arg, 1, &result, err, sizeof err);
    // Released before the result code is looked at, so the raised path does not leak it. The
    // result is released only after a successful call.
    KestroReleaseValue(arg);
    if (rc != KESTRO_OK) return std::string("raised ") + err;
    char buffer[256];
    std::string text = KestroIsNil(result) ? "nil" : FormatValue(result, buffer, sizeof buffer);
    KestroReleaseValue(result);
    return text;
  }
  KestroContext* ctx_ = nullptr;
};

TEST_F(VmModuleTest, CompileAndEvalTable) {
  Start();
  // Compile's second argument is the number of parameters, named arg0 upwards: 2 with (4, 5) makes
  // arg1 equal 5. 16 is the largest count accepted. Eval names its further arguments the same way,
  // so with 1 to 15 arg0 + arg14 is 1 + 15 = 16. Text that does not compile gives nil, while an
  // error raised by the running body reaches the caller's catch.
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {"return VM.Eval(\"1 + 2\");", "3"},
      {"return VM.Eval(\"arg0 * 2\", 21);", "42"},
      {"return VM.Eval(\"let x = 5; return x + 1;\");", "6"},
      {"return VM.Eval(\"let x = 5;\");", "nil"},
      {"return VM.Eval(\"arg0 + arg14\", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);", "16"},
      {"return VM.Compile(\"return arg1;\", 2)(4, 5);", "5"},
      {"return VM.Compile(\"return 1;\", 16) != nil;", "true"},
      {"return VM.Compile(\"return 1;\", 17);", "nil"},
      {"return VM.Compile(\"return 1;\", -1);", "nil"},
      {"return VM.Compile(\"return (;\");", "nil"},
      {"try { VM.Eval(\"10 / arg0\", 0); return \"none\"; } catch (e) { return e.Code; }", "1"},
      {"try { VM.Compile(\"return 10 / arg0;\", 1)(0); return \"none\"; } catch (e) { return e.Code; }", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.body), c.expected) << c.body;
  // 17 further arguments (more than a script call can pass) give nil.
  const int32_t eval = FindBuiltinIndex(kVm, "Eval");
  // The code text plus 17 arguments makes 18 values. Only the string is released afterwards; the
  // rest are plain integers.
  Value args[18];
  args[0] = KestroString("1");
  for (int i = 1; i < 18; i++) args[i] = MakeInt(i);
  EXPECT_TRUE(IsNil(BuiltinModuleTable[kVm]->entries[eval].function.implementation(args, 18)));
  KestroReleaseValue(args[0]);
}

TEST_F(VmModuleTest, AnonymousNamesCountOnlyAcceptedCompiles) {
  Start();
  // The counter belongs to the process, so the test works from its current value and does not
  // assume 0.
  const uint32_t first = g_anonymous_function_counter;
  // The two refused counts, 17 and -1, must not use up a number. Only the last Compile does, and
  // it takes `first`.
  EXPECT_EQ(Run("VM.Compile(\"return 1;\", 17); VM.Compile(\"return 1;\", -1); return VM.Compile(code);",
                "return 1;") != "nil",
            true);
  // The second accepted function is therefore named with first + 1, and the counter then stands at
  // first + 2. A refusal that counted would shift both.
  EXPECT_EQ(Run("return VM.GetFunctionInfo(VM.Compile(code)).Name;", "return 2;"),
            "__anon__" + std::to_string(first + 1));
  EXPECT_EQ(g_anonymous_function_counter, first + 2);
}

TEST_F(VmModuleTest, CodeSizeLimitIs10240Bytes) {
  Start();
  std::string code = "return 7;";
  // Pads the 9 bytes of code with spaces to exactly the limit. The padding does not change the
  // result, so only the length can decide.
  code.resize(10240, ' ');
  EXPECT_EQ(Run("let f = VM.Compile(code); return f();", code), "7");
  EXPECT_EQ(Run("return VM.Eval(code);", code), "7");
  // One more space, 10241 bytes, turns both calls to nil.
  code.push_back(' ');
  EXPECT_EQ(Run("return VM.Compile(code);", code), "nil");
  EXPECT_EQ(Run("return VM.Eval(code);", code), "nil");
}

TEST_F(VmModuleTest, EvalOfStatementsPrintsNothingForTheExpressionAttempt) {
  Start();
  // Reports can go to stderr or to the lines the fixture collects, so both places are checked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run("return VM.Eval(\"let y = 2; return y * 3;\");"), "6");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  // Without its first letter the text matches both "Error" and "error".
  EXPECT_EQ(CountLines("rror"), 0) << AllLines();
  // Code that fails both forms is reported once, by the statement form.
  testing::internal::CaptureStderr();
  // Eval tries the text as an expression first and as statements second. This text fails both
  // ways, and only the second failure may be reported.
  EXPECT_EQ(Run("return VM.Eval(\"let = ;\");"), "nil");
  const std::string both = testing::internal::GetCapturedStderr() + AllLines();
  size_t reports = 0;
  // Counts occurrences, not lines. The search resumes one character past each hit and so cannot
  // find the same one twice.
  for (size_t at = both.find("<eval>:"); at != std::string::npos; at = both.find("<eval>:", at + 1)) reports++;
  EXPECT_EQ(reports, 1u) << both;
}

TEST_F(VmModuleTest, ImportRefusesEscapingPaths) {
  Start();
  // Both separators and drive letters are refused whatever the platform, so a module path means
  // the same everywhere. A leading dot is refused too unless it starts "./", as the accepted list
  // below shows.
  const char* refused[] = {"", "../up", "a/../b", "a\\..\\b", "/abs", "\\abs", "C:mod", "c:\\mod", ".hidden"};
  for (const char* path : refused) {
    EXPECT_FALSE(ImportPathAllowed(path)) << path;
    // Drops the lines of the previous path, so the counts below belong to this one alone.
    lines_.clear();
    // The path goes in as `code`, so its backslashes are not read as escapes in the script's
    // string literal.
    EXPECT_EQ(Run("try { VM.Import(code, \"1\"); return \"none\"; } catch (e) { return e.Code; }", path), "6");
    EXPECT_EQ(CountLines(std::string("Invalid module path: ") + path), 1) << AllLines();
  }
  // "a/.../b" and "a..b" contain two dots in a row but no component that is exactly "..", so a
  // plain substring search would refuse them wrongly.
  for (const char* path : {"./mod", "a/.../b", "lib/x.ksc", "a..b"}) {
    EXPECT_TRUE(ImportPathAllowed(path)) << path;
    lines_.clear();
    // The path passes and the module search runs; nothing is found.
    EXPECT_EQ(Run("try { return VM.Import(code, \"1\"); } catch (e) { return e.Code; }", path), "nil");
    EXPECT_EQ(CountLines("Invalid module path"), 0) << path;
    EXPECT_EQ(CountLines("Cannot find module"), 1) << AllLines();
  }
}

constexpr char kHex[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST_F(VmModuleTest, FingerprintComparesWithoutCase) {
  Start();
  std::string upper = std::string("SHA256:") + kHex;
  // toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The digest matches in upper case and with or without the "SHA256:" prefix; an empty or null
  // fingerprint means nothing was asked for and passes. The cast on nullptr gives all elements of
  // the braced list one type, which the loop needs.
  for (const char* given : {upper.c_str(), kHex, "", static_cast<const char*>(nullptr)})
    EXPECT_TRUE(CheckModuleFingerprint("m", given, kHex)) << (given ? given : "null");
  // Under a host a mismatch fails the load.
  EXPECT_FALSE(CheckModuleFingerprint("lib/m", "sha256:00ff", kHex));
  EXPECT_EQ(CountLines("Library hash mismatch for 'lib/m'"), 1) << AllLines();
}

TEST_F(VmModuleTest, FingerprintMismatchOutsideHostModeExitsWith7) {
  if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "a forked child does not run under qemu-user";
  Start();
  // The block runs in a child process, so clearing HostMode there does not affect later tests.
  // exit(0) is reached only if the check returns, and that status fails the expected 7.
  EXPECT_EXIT(
      {
        HostMode = false;
        CheckModuleFingerprint("m", "sha256:00", kHex);
        std::exit(0);
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(VmModuleTest, SignatureTexts) {
  Start();
  EXPECT_EQ(Run("return VM.GetFunctionInfo(VM.NotifyHost).Signature;"), "fn VM.NotifyHost(int, any?) - bool");
  EXPECT_EQ(Run("return VM.GetFunctionInfo(VM.Eval).Signature;"),
            "fn VM.Eval(string, any?, any?, any?, any?, any?) - any");
  // 4294967295 is a mask with all 32 bits set, which the signature text shows as "any". Index 5 is
  // the last of Eval's six parameters. The leading \"\" turns the sum into text concatenation.
  EXPECT_EQ(Run("let i = VM.GetFunctionInfo(VM.Eval); return \"\" + i.Optional + \" \" + i.ArgTypes[5];"),
            "64 4294967295");
  // nil is no function, yet it gets a complete record with neutral values instead of an error, so
  // a script can read its fields unchecked.
  EXPECT_EQ(Run("return VM.GetFunctionInfo(nil).Signature;"), "fn() - any");
  EXPECT_EQ(Run("let i = VM.GetFunctionInfo(nil); return i.Kind + \" \" + i.ReturnType + \" \" + i.Returns;"),
            "unknown 4294967295 any");
  // T is the very function that Run loads to hold this line.
  EXPECT_EQ(Run("return VM.GetFunctionInfo(T).Signature;"), "fn T(any) - any");
  // The lower-case name finds no module.
  EXPECT_EQ(Run("return VM.GetModuleInfo(\"vm\");"), "nil");
  EXPECT_EQ(Run("return VM.GetModuleInfo(\"Fiber\").Constants[0].Name;"), "Status.New");
  // A record in no module table (a host function's, say).
  static const TypeSignature sig = {TYPE_BOOL, {TYPE_INT}, 0};
  static const BuiltinEntry host = BuiltinFunctionEntry([](Value*, int32_t) { return NilValue(); }, 1, 0, 0, &sig);
  const int32_t info = FindBuiltinIndex(kVm, "GetFunctionInfo");
  // `host` is a valid builtin that no table lists, so its name cannot be found. The argument and
  // return types still come from its own signature.
  Value arg = BuiltinEntryValue(&host);
  Value record = BuiltinModuleTable[kVm]->entries[info].function.implementation(&arg, 1);
  KestroValue text = KestroObjectGet(record, "Signature");
  char buffer[128];
  EXPECT_STREQ(FormatValue(text, buffer, sizeof buffer), "fn <unknown builtin>(int) - bool");
  // The field and the record it was read from are separate references, and each is released.
  KestroReleaseValue(text);
  ReleaseValue(record);
  // Cut at the buffer, never past it.
  uint32_t masks[16];
  // Sixteen parameters with 26 type bits set in each mask give a text far longer than the 40-byte
  // buffer.
  for (uint32_t& m : masks) m = 0x3FFFFFF;
  char small[40];
  FormatFunctionSignature(small, sizeof small, "F", 16, 0, masks, 16, TYPE_INT);
  // 39 characters and the terminating zero fill the buffer exactly.
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST_F(VmModuleTest, PatchFunctionNeedsTheUnsafePermission) {
  // Started without a grant, so even patching a function with itself must raise the permission
  // error.
  Start();
  EXPECT_EQ(Run("fn() {}; try { VM.PatchFunction(T, T); return \"none\"; } catch (e) { return e.Code; }"), "14");
}

TEST_F(VmModuleTest, PatchFunctionHonouredOnEveryCallPath) {
  Start(PERM_UNSAFE);
  // Paths calls its target in three ways: by name, through a variable and through a parameter of
  // another function. A patch applied at only one kind of call site would show as a mix of "orig"
  // and "repl".
  const char* program = R"(
fn Orig(x) { let r = "orig"; return r; }  // not a single returned expression: never inlined
fn Repl(x) { return "repl"; }
fn Two(a, b) { return 0; }
async fn AsyncOne(x) { return 1; }
global log = {text: ""};
fn Note(x) { log.text = log.text + x + " "; return x; }
fn NoteRepl(x) { return Note("repl"); }
fn Hooked(x) { return Note("orig"); }
fn Paths() {
    let out = "";
    out = out + Orig(1) + " ";
    let f = Orig;
    out = out + f(1) + " ";
    let g = fn(h) { return h(1); };
    out = out + g(Orig) + " ";
    return out;
}
)";
  ASSERT_EQ(KestroLoadSourceText(ctx_, program, "patch.ks"), KESTRO_OK) << AllLines();
  EXPECT_EQ(Run("return VM.PatchFunction(Orig, Repl);"), "true");
  // Paths was compiled before the patch, so calls that already exist must pick it up.
  EXPECT_EQ(Run("return Paths();"), "repl repl repl ");
  EXPECT_EQ(Run("return VM.PatchFunction(Orig, Repl);"), "true");  // the same replacement again
  struct Case {
    const char* replacement;
    const char* expected;
  } mismatches[] = {{"Two", "3"}, {"AsyncOne", "3"}, {"String.Length", "true"}, {"String.Split", "3"}};
  for (const Case& c : mismatches) {
    EXPECT_EQ(Run(std::string("try { return VM.PatchFunction(Orig, ") + c.replacement +
                  "); } catch (e) { return e.Code; }"),
              c.expected)
        << c.replacement;
  }
  // Builtins can serve as replacements but not as targets.
  EXPECT_EQ(Run("try { return VM.PatchFunction(String.Length, Orig); } catch (e) { return e.Code; }"), "3");
  // Passing nil removes the patch, whichever replacement was in force, and all three call paths
  // return to the original body.
  EXPECT_EQ(Run("VM.PatchFunction(Orig, nil); return Paths();"), "orig orig orig ");
  // A timer's target and a fiber's entry run their patch too.
  EXPECT_EQ(Run("VM.PatchFunction(Hooked, NoteRepl); Timers.SetTimeout(0, Hooked); return Fiber.Run(Hooked) > 0;"),
            "true");
  // The log is complete only once both the timer and the fiber have run.
  KestroRunToCompletion();
  EXPECT_EQ(Run("return log.text;"), "repl repl ");
}

TEST_F(VmModuleTest, RaiseSignalNeverEndsTheProcess) {
  Start(PERM_UNSAFE);
  // No handler for TERM: refused. KILL and STOP: refused under a host,
  // even with the unsafe permission. Out of range: refused.
  EXPECT_EQ(Run("return \"\" + VM.RaiseSignal(15) + VM.RaiseSignal(9) + VM.RaiseSignal(19) + VM.RaiseSignal(0) + "
                "VM.RaiseSignal(32);"),
            "falsefalsefalsefalsefalse");
  // Names are accepted in any case and without "SIG". On Linux USR1 is 10 and TERM is 15, so 10 *
  // 100 + 15 = 1015 checks both in one number.
  EXPECT_EQ(Run("return VM.SignalNumber(\"usr1\") * 100 + VM.SignalNumber(\"SIGTERM\");"), "1015");
  EXPECT_EQ(Run("return VM.SignalName(12);"), "SIGUSR2");
  // 4 is a real signal number, but the module offers no name for it and answers as it does for an
  // unknown one.
  EXPECT_EQ(Run("return VM.SignalName(4) == nil && VM.SignalName(0) == nil && VM.SignalNumber(\"SIGFOO\") == nil;"),
            "true");
  // Only the first succeeds: 9 cannot be caught, 3 is not open to scripts, and the last passes a
  // number where a function is needed.
  EXPECT_EQ(Run("return \"\" + VM.OnSignal(15, T) + VM.OnSignal(9, T) + VM.OnSignal(3, T) + VM.OnSignal(2, 5);"),
            "truefalsefalsefalse");
  // With a handler it is raised and delivered.
  EXPECT_EQ(Run("return VM.RaiseSignal(15);"), "true");
}

}  // namespace
}  // namespace kestro::test
