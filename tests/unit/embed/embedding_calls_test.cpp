// Loading, running and calling through the embedding interface: the
// argument checks of KestroCall and KestroCallValue, the error buffer, the
// interrupt flag, function lookup, script arguments, the package paths of
// KestroRunFile and the loaders, and the pump.
//
// The cases named Scheduled* run script functions on the scheduler's call
// fiber and ready queue; they are disabled until the scheduler and the
// function compiler are part of this build.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/array.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/hash.h"
#include "embed_fixture.h"
#include "vm/embedding.h"

namespace kestro::test {
namespace {

class EmbeddingCallsTest : public EmbedTest {
 protected:
  void SetUp() override {
    EmbedTest::SetUp();
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    ASSERT_EQ(KestroCreateContext(nullptr, &ctx_), KESTRO_OK);
  }
  void TearDown() override {
    for (const std::string& p : paths_) std::remove(p.c_str());
    EmbedTest::TearDown();
  }
  std::string WriteFile(const std::string& suffix, const std::string& text) {
    std::string path = "/tmp/kestro_call_" + std::to_string(getpid()) + "_" + std::to_string(paths_.size()) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    paths_.push_back(path);
    return path;
  }
  KestroContext* ctx_ = nullptr;
  std::vector<std::string> paths_;
};

TEST_F(EmbeddingCallsTest, CallArgumentChecks) {
  DefineVariable(ctx_->ns, HashName("items"), NewArray(0));
  DefineVariable(GlobalEnvironment, HashName("RootOnly"), MakeInt(1));
  KestroValue args[17] = {};
  for (KestroValue& a : args) a = KestroInt(1);
  struct Case {
    const char* what;
    KestroContext* ctx;
    const char* name;
    const KestroValue* args;
    int argc;
    int expected;
  };
  const Case cases[] = {
      {"null context", nullptr, "F", args, 0, KESTRO_EINVAL},
      {"null name", ctx_, nullptr, args, 0, KESTRO_EINVAL},
      {"negative count", ctx_, "F", args, -1, KESTRO_EINVAL},
      {"17 arguments", ctx_, "F", args, 17, KESTRO_EINVAL},
      {"null arguments with a count", ctx_, "F", nullptr, 2, KESTRO_EINVAL},
      {"missing name", ctx_, "Missing", args, 0, KESTRO_ENOTFOUND},
      {"16 arguments, missing name", ctx_, "Missing", args, 16, KESTRO_ENOTFOUND},
      {"a global that is an array", ctx_, "items", args, 0, KESTRO_ENOTFOUND},
      {"only in the root namespace", ctx_, "RootOnly", args, 0, KESTRO_ENOTFOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char err[32] = "stale text";
    KestroValue result = 12345;
    EXPECT_EQ(KestroCall(c.ctx, c.name, c.args, c.argc, &result, err, sizeof err), c.expected);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(result, KestroNil());
  }
  const Value array = LookupLocalVariable(ctx_->ns, HashName("items"));
  const struct {
    const char* what;
    KestroContext* ctx;
    KestroValue fn;
    int argc;
    int expected;
  } value_cases[] = {
      {"null context", nullptr, array, 0, KESTRO_EINVAL},
      {"17 arguments", ctx_, array, 17, KESTRO_EINVAL},
      {"an array", ctx_, array, 0, KESTRO_ENOTCALLABLE},
      {"the zero word", ctx_, 0, 0, KESTRO_ENOTCALLABLE},
      {"an immediate", ctx_, KestroInt(3), 0, KESTRO_ENOTCALLABLE},
      {"nil", ctx_, KestroNil(), 0, KESTRO_ENOTCALLABLE},
  };
  for (const auto& c : value_cases) {
    SCOPED_TRACE(c.what);
    char err[8] = "x";
    EXPECT_EQ(KestroCallValue(c.ctx, c.fn, args, c.argc, nullptr, err, sizeof err), c.expected);
    EXPECT_STREQ(err, "");
  }
  EXPECT_EQ(KestroHasFunction(ctx_, "items"), 0);
  EXPECT_EQ(KestroHasFunction(ctx_, nullptr), 0);
  EXPECT_EQ(KestroHasFunction(nullptr, "items"), 0);
  EXPECT_EQ(KestroGetFunction(ctx_, "items"), KestroNil());
}

TEST_F(EmbeddingCallsTest, CallsClearTheInterruptFlagFirst) {
  KestroInterrupt(ctx_);
  EXPECT_EQ(ctx_->interrupt, 1u);
  KestroInterrupt(nullptr);
  EXPECT_EQ(KestroCall(ctx_, "Missing", nullptr, 0, nullptr, nullptr, 0), KESTRO_ENOTFOUND);
  EXPECT_EQ(ctx_->interrupt, 0u);
  KestroInterrupt(ctx_);
  // The pump leaves it set.
  KestroPump(ctx_, 0);
  EXPECT_EQ(ctx_->interrupt, 1u);
  // A load clears it before the top level runs.
  KestroLoadSourceText(ctx_, "global x = 1;", nullptr);
  EXPECT_EQ(ctx_->interrupt, 0u);
}

TEST_F(EmbeddingCallsTest, ScriptArguments) {
  static char arg[] = "--port=80";
  char* argv[200];
  for (char*& a : argv) a = arg;
  KestroSetArgs(200, argv);
  EXPECT_EQ(g_script_argc, 128);
  EXPECT_EQ(g_script_argv, argv);
  KestroSetArgs(3, argv);
  EXPECT_EQ(g_script_argc, 3);
  KestroSetArgs(-4, argv);
  EXPECT_EQ(g_script_argc, 0);
  KestroSetArgs(5, nullptr);
  EXPECT_EQ(g_script_argc, 0);
}

TEST_F(EmbeddingCallsTest, PackagesAreRefusedAndOtherPathsReadAsSource) {
  const char* refusal = "compiled packages (.ksc) are not supported yet";
  // No such file either way: the package path never reaches the reader.
  testing::internal::CaptureStderr();
  EXPECT_EQ(KestroRunFile("/nonexistent/prog.ksc"), KESTRO_ELOAD);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(CountLines(refusal), 1) << AllLines();

  lines_.clear();
  EXPECT_EQ(KestroLoadBytecode(ctx_, "/nonexistent/lib.ksc"), KESTRO_ELOAD);
  EXPECT_EQ(CountLines(refusal), 1) << AllLines();
  EXPECT_EQ(KestroLoadBytecode(ctx_, nullptr), KESTRO_EINVAL);
  EXPECT_EQ(KestroLoadBytecode(nullptr, "x.ksc"), KESTRO_EINVAL);

  // ".ksc" followed by more text is a source path: compiled, and a
  // program without Main is reported as such.
  lines_.clear();
  const std::string source = WriteFile(".ksc.src", "global x = 1;\n");
  EXPECT_EQ(KestroRunFile(source.c_str()), -1);
  EXPECT_EQ(CountLines(refusal), 0) << AllLines();

  testing::internal::CaptureStderr();
  EXPECT_EQ(KestroRunFile("/nonexistent/prog.ks"), KESTRO_ELOAD);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not open file: /nonexistent/prog.ks"),
            std::string::npos);
  EXPECT_EQ(KestroRunFile(nullptr), KESTRO_ELOAD);
}

TEST_F(EmbeddingCallsTest, LoaderArgumentsAndFailures) {
  EXPECT_EQ(KestroLoadSource(nullptr, "x.ks"), KESTRO_EINVAL);
  EXPECT_EQ(KestroLoadSource(ctx_, nullptr), KESTRO_EINVAL);
  EXPECT_EQ(KestroLoadSourceText(ctx_, nullptr, "n"), KESTRO_EINVAL);
  EXPECT_EQ(KestroLoadSourceText(nullptr, "global x = 1;", "n"), KESTRO_EINVAL);
  testing::internal::CaptureStderr();
  EXPECT_EQ(KestroLoadSourceText(ctx_, "global = ;", "bad.ks"), KESTRO_ELOAD);
  EXPECT_EQ(KestroLoadSource(ctx_, "/nonexistent/lib.ks"), KESTRO_ELOAD);
  testing::internal::GetCapturedStderr();
}

TEST_F(EmbeddingCallsTest, NothingRunsWithoutAVm) {
  KestroShutdownVM(0);
  EXPECT_EQ(KestroPump(nullptr, 0), 0);
  EXPECT_EQ(KestroHasWork(nullptr), 0);
  KestroRunToCompletion();
  EXPECT_EQ(KestroRunFile("/nonexistent/x.ks"), KESTRO_ENOVM);
  KestroContext* ctx = nullptr;
  EXPECT_EQ(KestroCreateContext(nullptr, &ctx), KESTRO_ENOVM);
}

// ---- Cases that need the scheduler and the function compiler ----------------

TEST_F(EmbeddingCallsTest, DISABLED_ScheduledCallReturnsAResultAndAnExceptionText) {
  ASSERT_EQ(KestroLoadSourceText(ctx_,
                                 "fn Twice(n) { return n * 2; }\n"
                                 "fn Fail() { throw(5, \"went wrong\"); }\n",
                                 "calls.ks"),
            KESTRO_OK)
      << AllLines();
  EXPECT_EQ(KestroHasFunction(ctx_, "Twice"), 1);
  KestroValue arg = KestroInt(21);
  KestroValue result = 0;
  char err[64] = "";
  EXPECT_EQ(KestroCall(ctx_, "Twice", &arg, 1, &result, err, sizeof err), KESTRO_OK);
  EXPECT_EQ(KestroAsInt(result), 42);
  EXPECT_EQ(KestroCall(ctx_, "Fail", nullptr, 0, &result, err, sizeof err), KESTRO_EEXCEPTION);
  EXPECT_STREQ(err, "5: went wrong");
  EXPECT_EQ(result, KestroNil());
  char tiny[4] = "";
  EXPECT_EQ(KestroCall(ctx_, "Fail", nullptr, 0, nullptr, tiny, sizeof tiny), KESTRO_EEXCEPTION);
  EXPECT_STREQ(tiny, "5: ");
  const KestroValue fn = KestroGetFunction(ctx_, "Twice");
  EXPECT_EQ(KestroCallValue(ctx_, fn, &arg, 1, &result, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(KestroAsInt(result), 42);
  KestroReleaseValue(fn);
}

KestroValue StopVmFromScript(KestroValue*, int32_t) {
  return KestroInt(KestroShutdownVM(0) * 100 + KestroInitVM(nullptr));
}

TEST_F(EmbeddingCallsTest, DISABLED_ScheduledVmCannotBeStoppedFromAHostFunction) {
  KestroModuleFunction fns[1] = {};
  fns[0].name = "Stop";
  fns[0].function = &StopVmFromScript;
  ASSERT_EQ(KestroRegisterModule("Embedder", fns, 1), KESTRO_OK);
  ASSERT_EQ(KestroLoadSourceText(ctx_, "fn CallStop() { return Embedder.Stop(); }\n", "stop.ks"), KESTRO_OK);
  KestroValue result = 0;
  EXPECT_EQ(KestroCall(ctx_, "CallStop", nullptr, 0, &result, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(KestroAsInt(result), KESTRO_ERUNNING * 100 + KESTRO_ERUNNING);
  EXPECT_NE(g_current_vm, nullptr);
}

TEST_F(EmbeddingCallsTest, DISABLED_ScheduledPumpCountsSlices) {
  // Fibers made by Fiber.New start when sent a message: three are queued.
  ASSERT_EQ(KestroLoadSourceText(ctx_,
                                 "fn Work() { return 0; }\n"
                                 "global a = Fiber.New(Work);\nglobal b = Fiber.New(Work);\n"
                                 "global c = Fiber.New(Work);\n"
                                 "global sa = Fiber.SendMessage(a, 1);\nglobal sb = Fiber.SendMessage(b, 1);\n"
                                 "global sc = Fiber.SendMessage(c, 1);\n",
                                 "pump.ks"),
            KESTRO_OK)
      << AllLines();
  KestroContext* other = nullptr;
  ASSERT_EQ(KestroCreateContext(nullptr, &other), KESTRO_OK);
  // Fibers of another context are put back, not run.
  EXPECT_EQ(KestroPump(other, 0), 0);
  EXPECT_EQ(KestroPump(nullptr, 0), 3);
}

TEST_F(EmbeddingCallsTest, DISABLED_ScheduledFailedRunIsNeverSuccess) {
  struct Case {
    const char* source;
    int expected;
  };
  const Case cases[] = {
      {"fn Main() { return 3; }\n", 3},
      {"fn Main() { throw(5, \"unhandled\"); }\n", 5},
      {"fn Main() { throw \"no code\"; }\n", 6},
      // In host mode a failed assertion raises RuntimeError (6).
      {"fn Main() { Debug.Assert(1, 2); return 0; }\n", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    const std::string path = WriteFile(".ks", c.source);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KestroRunFile(path.c_str()), c.expected);
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
}  // namespace kestro::test
