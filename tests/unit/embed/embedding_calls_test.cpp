// Loading, running and calling through the embedding interface: the
// argument checks of KestroCall and KestroCallValue, the error buffer, the
// interrupt flag, function lookup, script arguments, the package paths of
// KestroRunFile and the loaders, and the pump.
//
// The cases named Scheduled* run script functions on the scheduler's call
// fiber and ready queue.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/array.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/hash.h"
#include "embed_fixture.h"
#include "vm/embedding.h"
#include "vm/scheduler.h"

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
  DefineVariable(ContextOfHandle(ctx_)->ns, HashName("items"), NewArray(0));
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
  const Value array = LookupLocalVariable(ContextOfHandle(ctx_)->ns, HashName("items"));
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
  EXPECT_EQ(ContextOfHandle(ctx_)->interrupt, 1u);
  KestroInterrupt(nullptr);
  EXPECT_EQ(KestroCall(ctx_, "Missing", nullptr, 0, nullptr, nullptr, 0), KESTRO_ENOTFOUND);
  EXPECT_EQ(ContextOfHandle(ctx_)->interrupt, 0u);
  KestroInterrupt(ctx_);
  // The pump leaves it set.
  KestroPump(ctx_, 0);
  EXPECT_EQ(ContextOfHandle(ctx_)->interrupt, 1u);
  // A load clears it before the top level runs.
  KestroLoadSourceText(ctx_, "global x = 1;", nullptr);
  EXPECT_EQ(ContextOfHandle(ctx_)->interrupt, 0u);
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

TEST_F(EmbeddingCallsTest, PackagePathsGoToThePackageReaderAndOtherPathsReadAsSource) {
  const char* reader = "Failed to open file: ";
  // No such file either way: the package reader says so in the log, the
  // source reader is never asked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(KestroRunFile("/nonexistent/prog.ksc"), KESTRO_ELOAD);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(CountLines("Failed to open file: /nonexistent/prog.ksc"), 1) << AllLines();

  lines_.clear();
  EXPECT_EQ(KestroLoadBytecode(ctx_, "/nonexistent/lib.ksc"), KESTRO_ELOAD);
  EXPECT_EQ(CountLines("Failed to open file: /nonexistent/lib.ksc"), 1) << AllLines();
  EXPECT_EQ(KestroLoadBytecode(ctx_, nullptr), KESTRO_EINVAL);
  EXPECT_EQ(KestroLoadBytecode(nullptr, "x.ksc"), KESTRO_EINVAL);

  // ".ksc" followed by more text is a source path: compiled, and a
  // program without Main is refused by the analyser as such.
  lines_.clear();
  const std::string source = WriteFile(".ksc.src", "global x = 1;\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(KestroRunFile(source.c_str()), KESTRO_ELOAD);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("1012: The program has no Main-function"), std::string::npos);
  EXPECT_EQ(CountLines(reader), 0) << AllLines();

  testing::internal::CaptureStderr();
  EXPECT_EQ(KestroRunFile("/nonexistent/prog.ks"), KESTRO_ELOAD);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not open file: /nonexistent/prog.ks"),
            std::string::npos);
  EXPECT_EQ(KestroRunFile(nullptr), KESTRO_ELOAD);
}

// Only a path whose last extension is exactly ".ksc" is taken for a
// package; every other name is compiled as source and its Main runs.
TEST_F(EmbeddingCallsTest, RunFileExtensions) {
  const std::string dir = "/tmp/kestro_call_" + std::to_string(getpid()) + ".ksc";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* text;
    int expected;
  } const cases[] = {
      {WriteFile(".ksc.ks", "fn Main() { return 11; }\n"), nullptr, 11},
      {WriteFile(".KSC", "fn Main() { return 12; }\n"), nullptr, 12},
      {WriteFile(".ksc2", "fn Main() { return 13; }\n"), nullptr, 13},
      {WriteFile("", "fn Main() { return 14; }\n"), nullptr, 14},
      {WriteFile(".ks", "#!/usr/bin/env kestro\nfn Main() { return 15; }\n"), nullptr, 15},
      // The last '.' is in a folder name: still source.
      {dir + "/prog", "fn Main() { return 16; }\n", 16},
      {WriteFile(".ksc", "fn Main() { return 17; }\n"), nullptr, KESTRO_ELOAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.text) {
      FILE* f = std::fopen(c.path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs(c.text, f);
      std::fclose(f);
      paths_.push_back(c.path);
    }
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    EXPECT_EQ(KestroRunFile(c.path.c_str()), c.expected) << AllLines();
  }
  std::remove((dir + "/prog").c_str());
  rmdir(dir.c_str());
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

TEST_F(EmbeddingCallsTest, ScheduledCallReturnsAResultAndAnExceptionText) {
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

// Callables that scripts hand to the host: a closure keeps what it
// captured after the call that made it has returned.
TEST_F(EmbeddingCallsTest, ScheduledCallValueOnClosures) {
  ASSERT_EQ(KestroLoadSourceText(ctx_,
                                 "fn Scale(k) { return fn(x) { return x * k; }; }\n"
                                 "fn Counter() { let box = {n: 0}; return fn() { box.n = box.n + 1; return box.n; }; }\n",
                                 "closures.ks"),
            KESTRO_OK)
      << AllLines();
  KestroValue k = KestroInt(3);
  KestroValue scale = 0;
  ASSERT_EQ(KestroCall(ctx_, "Scale", &k, 1, &scale, nullptr, 0), KESTRO_OK);
  ASSERT_EQ(KestroIsCallable(scale), 1);
  KestroValue counter = 0;
  ASSERT_EQ(KestroCall(ctx_, "Counter", nullptr, 0, &counter, nullptr, 0), KESTRO_OK);
  const struct {
    KestroValue fn;
    int64_t arg;
    int argc;
    int64_t expected;
  } cases[] = {{scale, 5, 1, 15}, {scale, -2, 1, -6}, {counter, 0, 0, 1}, {counter, 0, 0, 2}, {counter, 0, 0, 3}};
  for (const auto& c : cases) {
    KestroValue arg = KestroInt(c.arg);
    KestroValue result = 0;
    char err[64] = "";
    EXPECT_EQ(KestroCallValue(ctx_, c.fn, &arg, c.argc, &result, err, sizeof err), KESTRO_OK) << err;
    EXPECT_EQ(KestroAsInt(result), c.expected);
  }
  KestroReleaseValue(scale);
  KestroReleaseValue(counter);
}

// Values a script makes, read through the value functions: an instance
// with its class name and fields, an object, and an array of mixed items;
// a host-made object passed in is read by the script.
TEST_F(EmbeddingCallsTest, ScheduledScriptValuesThroughTheInterface) {
  ASSERT_EQ(KestroLoadSourceText(ctx_,
                                 "class Point { let x = 0; let y = 0; fn Constructor(a, b) { this.x = a; this.y = b; } }\n"
                                 "fn MakePoint() { return new Point(3, 4); }\n"
                                 "fn MakeRecord() { return {name: \"rec\", size: 2.5, items: [1, \"two\", 3.5]}; }\n"
                                 "fn Describe(o) { return o.label + \"=\" + o.count; }\n",
                                 "values.ks"),
            KESTRO_OK)
      << AllLines();
  KestroValue point = 0;
  ASSERT_EQ(KestroCall(ctx_, "MakePoint", nullptr, 0, &point, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(KestroIsInstance(point), 1);
  ASSERT_NE(KestroClassName(point), nullptr);
  EXPECT_STREQ(KestroClassName(point), "Point");
  EXPECT_EQ(KestroObjectLen(point), 2);
  EXPECT_EQ(KestroAsInt(KestroObjectGet(point, "x")), 3);
  EXPECT_EQ(KestroAsInt(KestroObjectGet(point, "y")), 4);
  std::string fields;
  int cursor = 0;
  const char* key = nullptr;
  size_t key_len = 0;
  KestroValue out = 0;
  while (KestroObjectNext(point, &cursor, &key, &key_len, &out))
    fields += std::string(key ? key : "?", key_len) + "=" + std::to_string(KestroAsInt(out)) + " ";
  EXPECT_EQ(fields, "x=3 y=4 ");
  KestroReleaseValue(point);

  KestroValue record = 0;
  ASSERT_EQ(KestroCall(ctx_, "MakeRecord", nullptr, 0, &record, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(KestroIsObject(record), 1);
  EXPECT_EQ(KestroObjectLen(record), 3);
  EXPECT_STREQ(KestroAsString(KestroObjectGet(record, "name"), nullptr), "rec");
  EXPECT_EQ(KestroAsFloat(KestroObjectGet(record, "size")), 2.5);
  const KestroValue items = KestroObjectGet(record, "items");
  ASSERT_EQ(KestroArrayLen(items), 3);
  EXPECT_EQ(KestroArrayGetInt(items, 0), 1);
  EXPECT_EQ(KestroArrayGetInt(items, 1), 0);
  EXPECT_EQ(KestroArrayGetFloat(items, 2), 3.5);
  KestroReleaseValue(record);

  KestroValue o = KestroObjectNew();
  KestroObjectSet(o, "label", KestroString("count"));
  KestroObjectSet(o, "count", KestroInt(9));
  KestroValue text = 0;
  char err[64] = "";
  EXPECT_EQ(KestroCall(ctx_, "Describe", &o, 1, &text, err, sizeof err), KESTRO_OK) << err;
  EXPECT_STREQ(KestroAsString(text, nullptr), "count=9");
  KestroReleaseValue(text);
  KestroReleaseValue(o);
}

KestroValue StopVmFromScript(KestroValue*, int32_t) {
  return KestroInt(KestroShutdownVM(0) * 100 + KestroInitVM(nullptr));
}

TEST_F(EmbeddingCallsTest, ScheduledVmCannotBeStoppedFromAHostFunction) {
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

// Three fibers of async calls made by the context's top level, queued as
// the scheduler queues a fiber; each table row starts from a fresh VM.
TEST_F(EmbeddingCallsTest, ScheduledPumpCountsSlices) {
  struct Case {
    const char* what;
    bool own_context;  // pump through the fibers' context, else another one
    bool no_context;
    int maximum;
    int slices;
    uint32_t left_queued;
  } const cases[] = {
      {"no context, maximum 0: every ready fiber", false, true, 0, 3, 0},
      {"no context, maximum 2", false, true, 2, 2, 1},
      {"no context, maximum above the queue", false, true, 10, 3, 0},
      {"another context: put back, none run", false, false, 0, 0, 3},
      {"the fibers' context, maximum 0", true, false, 0, 3, 0},
      {"the fibers' context, maximum 1", true, false, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    ASSERT_EQ(KestroCreateContext(nullptr, &ctx_), KESTRO_OK);
    ASSERT_EQ(KestroLoadSourceText(ctx_,
                                   "global ran = 0;\n"
                                   "async fn Work() { ran = ran + 1; return 0; }\n"
                                   "global a = Work();\nglobal b = Work();\nglobal c = Work();\n",
                                   "pump.ks"),
              KESTRO_OK)
        << AllLines();
    for (const char* name : {"a", "b", "c"}) {
      const Value fiber = LookupLocalVariable(ContextOfHandle(ctx_)->ns, HashName(name));
      ASSERT_TRUE(IsFiber(fiber)) << name;
      ASSERT_EQ(EnqueueFiber(fiber), 1);
    }
    KestroContext* other = nullptr;
    ASSERT_EQ(KestroCreateContext(nullptr, &other), KESTRO_OK);
    EXPECT_EQ(KestroHasWork(ctx_), 1);
    EXPECT_EQ(KestroHasWork(other), 0);
    KestroContext* pumped = c.no_context ? nullptr : (c.own_context ? ctx_ : other);
    EXPECT_EQ(KestroPump(pumped, c.maximum), c.slices);
    EXPECT_EQ(ReadyQueueCount(), c.left_queued);
    EXPECT_EQ(KestroAsInt(LookupLocalVariable(ContextOfHandle(ctx_)->ns, HashName("ran"))), c.slices);
  }
  // Nothing queued: nothing runs.
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  EXPECT_EQ(KestroPump(nullptr, 0), 0);

  // Destroying a context finishes its queued fibers: none of them runs
  // afterwards, and the context's namespace is gone without a fault.
  ASSERT_EQ(KestroCreateContext(nullptr, &ctx_), KESTRO_OK);
  ASSERT_EQ(KestroLoadSourceText(ctx_,
                                 "async fn Work() { return 0; }\n"
                                 "global a = Work();\nglobal b = Work();\n",
                                 "doomed.ks"),
            KESTRO_OK);
  for (const char* name : {"a", "b"}) ASSERT_EQ(EnqueueFiber(LookupLocalVariable(ContextOfHandle(ctx_)->ns, HashName(name))), 1);
  EXPECT_EQ(KestroDestroyContext(ctx_), KESTRO_OK);
  ctx_ = nullptr;
  EXPECT_EQ(KestroPump(nullptr, 0), 0);
  EXPECT_EQ(KestroHasWork(nullptr), 0);
}

// A host function that interrupts the context it is called from: the
// running call stops with "Execution interrupted by the host application"
// and KestroCall reports the interrupt, not a plain exception.
KestroContext* g_interrupted_context = nullptr;
int g_interrupt_after = 0;
int g_ticks = 0;

KestroValue InterruptAfterTicks(KestroValue*, int32_t) {
  if (++g_ticks == g_interrupt_after) KestroInterrupt(g_interrupted_context);
  return KestroInt(g_ticks);
}

TEST_F(EmbeddingCallsTest, ScheduledInterruptFromAHostFunction) {
  KestroModuleFunction fns[1] = {};
  fns[0].name = "Tick";
  fns[0].function = &InterruptAfterTicks;
  ASSERT_EQ(KestroRegisterModule("Clock", fns, 1), KESTRO_OK);
  ASSERT_EQ(KestroLoadSourceText(ctx_,
                                 "fn Spin() { while (true) { Clock.Tick(); } return 0; }\n"
                                 "fn Once() { return Clock.Tick(); }\n"
                                 "fn Guarded() {\n"
                                 "  try { Spin(); } catch (e) { return \"caught \" + e.Code; }\n"
                                 "  return \"not interrupted\";\n"
                                 "}\n",
                                 "spin.ks"),
            KESTRO_OK)
      << AllLines();
  g_interrupted_context = ctx_;
  struct Case {
    const char* fn;
    int after;
    int expected;
    const char* error;
  } const cases[] = {
      // An endless loop is not sliced: only the interrupt ends it.
      {"Spin", 1000, KESTRO_EINTERRUPTED, "27: Execution interrupted by the host application"},
      {"Spin", 1, KESTRO_EINTERRUPTED, "27: Execution interrupted by the host application"},
      // Interrupting as the last act of a call that then returns at once.
      {"Once", 1, KESTRO_EINTERRUPTED, "27: Execution interrupted by the host application"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " after " + std::to_string(c.after));
    g_ticks = 0;
    g_interrupt_after = c.after;
    char err[96] = "";
    KestroValue result = 0;
    EXPECT_EQ(KestroCall(ctx_, c.fn, nullptr, 0, &result, err, sizeof err), c.expected);
    EXPECT_STREQ(err, c.error);
    EXPECT_EQ(result, KestroNil());
    EXPECT_EQ(g_ticks, c.after);
  }
  // The next call clears the flag and runs normally.
  g_ticks = 0;
  g_interrupt_after = -1;
  KestroValue result = 0;
  EXPECT_EQ(KestroCall(ctx_, "Once", nullptr, 0, &result, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(KestroAsInt(result), 1);
  EXPECT_EQ(KestroHasWork(ctx_), 0);
}

// A host function that calls back into the same context while a call is
// running: the inner call stacks on the same call fiber, and both return.
KestroContext* g_reentered_context = nullptr;
int g_inner_rc = 99;

KestroValue CallTwiceAgain(KestroValue* args, int32_t argc) {
  KestroValue inner = 0;
  g_inner_rc = KestroCall(g_reentered_context, "Twice", args, argc, &inner, nullptr, 0);
  const int64_t n = KestroAsInt(inner);
  KestroReleaseValue(inner);
  return KestroInt(n + 1);
}

TEST_F(EmbeddingCallsTest, ScheduledNestedAndUnfinishedHostCalls) {
  KestroModuleFunction fns[1] = {};
  fns[0].name = "Again";
  fns[0].function = &CallTwiceAgain;
  fns[0].required = 1;
  ASSERT_EQ(KestroRegisterModule("Host", fns, 1), KESTRO_OK);
  ASSERT_EQ(KestroLoadSourceText(ctx_,
                                 "fn Twice(n) { return n * 2; }\n"
                                 "fn Outer(n) { let before = n * 10; return before + Host.Again(n); }\n"
                                 "async fn Later() { return 5; }\n"
                                 "fn WaitsOnAFiber() { return await Later(); }\n",
                                 "nested.ks"),
            KESTRO_OK)
      << AllLines();
  g_reentered_context = ctx_;
  KestroValue arg = KestroInt(4);
  KestroValue result = 0;
  EXPECT_EQ(KestroCall(ctx_, "Outer", &arg, 1, &result, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(g_inner_rc, KESTRO_OK);
  EXPECT_EQ(KestroAsInt(result), 40 + 8 + 1);

  // Waiting on another fiber leaves the call without a result; the fiber
  // it waited on is queued and runs at the next pump.
  EXPECT_EQ(KestroCall(ctx_, "WaitsOnAFiber", nullptr, 0, &result, nullptr, 0), KESTRO_EINCOMPLETE);
  EXPECT_EQ(result, KestroNil());
  EXPECT_EQ(KestroPump(nullptr, 0), 1);
  EXPECT_EQ(KestroHasWork(nullptr), 0);
  // The call fiber is usable again.
  EXPECT_EQ(KestroCall(ctx_, "Twice", &arg, 1, &result, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(KestroAsInt(result), 8);

  // A loaded top level that waits on a fiber does not run to its end: the
  // rest of it never runs, and the fiber it waited on runs at the pump.
  EXPECT_EQ(KestroLoadSourceText(ctx_,
                                 "global started = 1;\n"
                                 "global got = await Later();\n"
                                 "global finished = 1;\n",
                                 "waits.ks"),
            KESTRO_EINCOMPLETE);
  EXPECT_EQ(KestroAsInt(LookupLocalVariable(ContextOfHandle(ctx_)->ns, HashName("started"))), 1);
  EXPECT_EQ(KestroPump(ctx_, 0), 1);
  EXPECT_EQ(KestroHasWork(nullptr), 0);
  EXPECT_EQ(LookupLocalVariable(ContextOfHandle(ctx_)->ns, HashName("finished")), VALUE_NONE);
  EXPECT_EQ(KestroCall(ctx_, "Twice", &arg, 1, &result, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(KestroAsInt(result), 8);
}

// Nobody can resume the call fiber or a loaded top level: a yield in them
// (or in what they call) goes straight on, and the call runs to its end.
TEST_F(EmbeddingCallsTest, YieldsInHostCallsAndTopLevelsGoStraightOn) {
  ASSERT_EQ(KestroLoadSourceText(ctx_,
                                 "global steps = 0;\n"
                                 "fn Start() { yield; steps = 1; return 1; }\n"
                                 "global started = Start();\n"
                                 "fn Inner() { yield 5; steps = steps + 10; return 2; }\n"
                                 "fn Yields(n) { yield; let r = Inner(); for (let i = 0; i < n; i++) yield i; return n * r; }\n",
                                 "yields.ks"),
            KESTRO_OK)
      << AllLines();
  EXPECT_EQ(KestroAsInt(LookupLocalVariable(ContextOfHandle(ctx_)->ns, HashName("started"))), 1);
  EXPECT_EQ(KestroAsInt(LookupLocalVariable(ContextOfHandle(ctx_)->ns, HashName("steps"))), 1);
  KestroValue arg = KestroInt(3);
  KestroValue result = 0;
  EXPECT_EQ(KestroCall(ctx_, "Yields", &arg, 1, &result, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(KestroAsInt(result), 6);
  EXPECT_EQ(KestroAsInt(LookupLocalVariable(ContextOfHandle(ctx_)->ns, HashName("steps"))), 11);
  EXPECT_EQ(KestroHasWork(nullptr), 0);
}

// A context's frame limit holds for calls through it: the same recursion
// runs in a context with the VM's limit and overflows in a small one.
TEST_F(EmbeddingCallsTest, ScheduledContextFrameLimitHoldsInCalls) {
  KestroOptions small = kestroOptionsDefaults;
  small.max_frames = 8;
  KestroContext* tight = nullptr;
  ASSERT_EQ(KestroCreateContext(&small, &tight), KESTRO_OK);
  const char* source = "fn Depth(n) { if (n <= 1) { return 1; } return 1 + Depth(n - 1); }\n";
  for (KestroContext* c : {ctx_, tight}) ASSERT_EQ(KestroLoadSourceText(c, source, "depth.ks"), KESTRO_OK);
  struct Case {
    KestroContext* ctx;
    int depth;
    int expected;
  } const cases[] = {
      {ctx_, 7, KESTRO_OK}, {ctx_, 20, KESTRO_OK}, {tight, 7, KESTRO_OK}, {tight, 20, KESTRO_EEXCEPTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ctx == tight ? "8 frames" : "VM frames") + ", depth " + std::to_string(c.depth));
    KestroValue arg = KestroInt(c.depth);
    KestroValue result = 0;
    char err[96] = "";
    EXPECT_EQ(KestroCall(c.ctx, "Depth", &arg, 1, &result, err, sizeof err), c.expected) << err;
    if (c.expected == KESTRO_OK) EXPECT_EQ(KestroAsInt(result), c.depth);
    else EXPECT_NE(err[0], '\0');
  }
  // The overflow left the call fiber usable for the next call.
  KestroValue arg = KestroInt(5);
  KestroValue result = 0;
  EXPECT_EQ(KestroCall(ctx_, "Depth", &arg, 1, &result, nullptr, 0), KESTRO_OK);
  EXPECT_EQ(KestroAsInt(result), 5);
}

// Main's own result, or the code of the exception that escaped it, is
// what KestroRunFile returns.
TEST_F(EmbeddingCallsTest, ScheduledFailedRunIsNeverSuccess) {
  struct Case {
    const char* source;
    int expected;
  };
  const Case cases[] = {
      {"fn Main() { return 3; }\n", 3},
      {"fn Main() { return 0; }\n", 0},
      {"fn Main() { throw(5, \"unhandled\"); }\n", 5},
      // Only Exception instances can be thrown: any other value becomes a
      // TypeMismatch (22) of its own.
      {"fn Text(t) { return t; }\nfn Main() { throw Text(\"no code\"); }\n", 22},
      // An exception that escapes an awaited fiber ends Main as well.
      {"async fn Inner() { throw(9, \"deep\"); }\nfn Main() { await Inner(); return 0; }\n", 9},
      // A top level that raises never reaches Main.
      {"global g = 1;\nfn Boom() { throw(4, \"top\"); }\nglobal h = Boom();\nfn Main() { return 0; }\n", -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    const std::string path = WriteFile(".ks", c.source);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = KestroRunFile(path.c_str());
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.expected) << out << AllLines();
  }
}

// The script arguments are in place while the program runs: a host
// function called from Main sees the vector the host handed over.
KestroValue ArgCount(KestroValue*, int32_t) { return KestroInt(g_script_argc); }
KestroValue ArgAt(KestroValue* args, int32_t argc) {
  const int64_t i = argc > 0 ? KestroAsInt(args[0]) : -1;
  if (i < 0 || i >= g_script_argc) return KestroNil();
  return KestroString(g_script_argv[i]);
}

TEST_F(EmbeddingCallsTest, ScheduledScriptArgumentsReachTheProgram) {
  KestroModuleFunction fns[2] = {};
  fns[0].name = "Count";
  fns[0].function = &ArgCount;
  fns[1].name = "At";
  fns[1].function = &ArgAt;
  fns[1].required = 1;
  ASSERT_EQ(KestroRegisterModule("Args", fns, 2), KESTRO_OK);
  static char a0[] = "--port=80";
  static char a1[] = "two";
  char* argv[] = {a0, a1, nullptr};
  KestroSetArgs(2, argv);
  const std::string path = WriteFile(".ks",
                                     "fn Main() {\n"
                                     "  if (Args.At(0) != \"--port=80\") { return 100; }\n"
                                     "  if (Args.At(1) != \"two\") { return 101; }\n"
                                     "  return Args.Count();\n"
                                     "}\n");
  EXPECT_EQ(KestroRunFile(path.c_str()), 2) << AllLines();
  KestroSetArgs(0, nullptr);
}

}  // namespace
}  // namespace kestro::test
