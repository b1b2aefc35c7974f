// Timer, signal and file-watch callbacks run as whoever registered them:
// a VM that grants the unsafe permission hosts two contexts, one of which
// revokes it and disables the Path module. Each context's timer, signal
// handler and watch callback probe both; real signals are sent to the test
// process with kill(2), real files in a temporary directory are changed by
// a fiber of the trusted context.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "embed/embed_fixture.h"
#include "lib/system/file_watch_module.h"
#include "vm/builtins.h"

namespace kestro::test {
namespace {

constexpr int32_t kPathModule = 13;

// The probe a context runs from its callbacks: the code each guarded call
// raised, or "ok".
constexpr const char* kProbe = R"(
fn Probe() {
    let out = "";
    try { VM.PatchFunction(Probe, nil); out = out + "patch ok"; } catch (e) { out = out + "patch " + e.Code; }
    try { Path.Normalize("a/b"); out = out + ", path ok"; } catch (e) { out = out + ", path " + e.Code; }
    return out;
}
fn Seen(key) { return seen[key]; }
)";

std::string ContextScript(int signal) {
  return std::string(kProbe) + R"(
global seen = {timer: "none", signal: "none"};
fn Arm() {
    Timers.SetTimeout(0, fn() { seen.timer = Probe(); });
    return VM.OnSignal()" + std::to_string(signal) + R"(, fn(s) { seen.signal = Probe(); });
}
global armed = Arm();
)";
}

class CallbackIdentityTest : public EmbedTest {
 protected:
  // A VM granting the unsafe permission, and two contexts: one revoking it
  // and disabling the Path module, one keeping the VM's rights.
  void OpenContexts(KestroContext** limited, KestroContext** trusted) {
    KestroConfig config = kestroConfigDefaults;
    config.grant_permissions = PERM_UNSAFE;
    ASSERT_EQ(Init(&config), KESTRO_OK);
    KestroOptions narrow = kestroOptionsDefaults;
    narrow.revoke_permissions = PERM_UNSAFE;
    narrow.disabled_modules = uint64_t(1) << kPathModule;
    ASSERT_EQ(KestroCreateContext(&narrow, limited), KESTRO_OK);
    ASSERT_EQ(KestroCreateContext(nullptr, trusted), KESTRO_OK);
  }
  std::string Seen(KestroContext* ctx, const char* key) {
    KestroValue arg = KestroString(key);
    KestroValue result = 0;
    char err[128] = "";
    EXPECT_EQ(KestroCall(ctx, "Seen", &arg, 1, &result, err, sizeof err), KESTRO_OK) << err;
    KestroReleaseValue(arg);
    size_t n = 0;
    const char* text = result ? KestroAsString(result, &n) : nullptr;
    std::string out = text ? std::string(text, n) : "?";
    KestroReleaseValue(result);
    return out;
  }
};

TEST_F(CallbackIdentityTest, CallbacksKeepTheirContextsRights) {
  KestroContext* limited = nullptr;
  KestroContext* trusted = nullptr;
  OpenContexts(&limited, &trusted);
  ASSERT_EQ(KestroLoadSourceText(limited, ContextScript(SIGUSR1).c_str(), "limited.ks"), KESTRO_OK) << AllLines();
  ASSERT_EQ(KestroLoadSourceText(trusted, ContextScript(SIGUSR2).c_str(), "trusted.ks"), KESTRO_OK) << AllLines();

  KestroRunToCompletion();
  EXPECT_EQ(Seen(limited, "timer"), "patch 14, path 25");
  EXPECT_EQ(Seen(trusted, "timer"), "patch ok, path ok");

  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  // The handlers are installed for good: the loop has work only while
  // their fibers are queued, so pump until both have run.
  for (int turn = 0; turn < 200 && (Seen(limited, "signal") == "none" || Seen(trusted, "signal") == "none"); turn++) {
    KestroPump(nullptr, 0);
    usleep(1000);
  }
  EXPECT_EQ(Seen(limited, "signal"), "patch 14, path 25");
  EXPECT_EQ(Seen(trusted, "signal"), "patch ok, path ok");
}

// A context that watches its own file; with `touched` (a script array of
// paths) it also appends to those files from a timer fiber, which then
// sleeps until its own callback has run.
std::string WatchScript(const std::string& watched, const std::string& touched) {
  std::string script = std::string(kProbe) + R"(
global seen = {watch: "none"};
fn Arm(path) { return FileWatch.Open(path, fn(e, id) { seen.watch = Probe(); }); }
global armed = Arm(")" + watched + R"(");
)";
  if (!touched.empty()) {
    script += R"(
fn Touch(paths) {
    return Timers.SetTimeout(0, fn() {
        for (let i = 0; i < len(paths); i = i + 1) { File.AppendText(paths[i], "x"); }
        for (let i = 0; i < 100 && seen.watch == "none"; i = i + 1) { Fiber.Sleep(5); }
        Fiber.Sleep(20);
    });
}
global touching = Touch()" + touched + R"();
)";
  }
  return script;
}

TEST_F(CallbackIdentityTest, FileWatchCallbacksKeepTheirOpenersRights) {
  char name[] = "/tmp/kestro-watch-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const std::string dir = name;
  const std::string a = dir + "/limited.txt";
  const std::string b = dir + "/trusted.txt";
  for (const std::string& f : {a, b}) {
    FILE* out = std::fopen(f.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fclose(out);
  }
  KestroContext* limited = nullptr;
  KestroContext* trusted = nullptr;
  OpenContexts(&limited, &trusted);
  ASSERT_EQ(KestroLoadSourceText(limited, WatchScript(a, "").c_str(), "limited.ks"), KESTRO_OK) << AllLines();
  ASSERT_EQ(KestroLoadSourceText(trusted, WatchScript(b, "[\"" + a + "\", \"" + b + "\"]").c_str(), "trusted.ks"),
            KESTRO_OK)
      << AllLines();
  EXPECT_EQ(OpenFileWatchCount(), 2u);

  // Both changes are seen while the trusted context's fiber runs.
  KestroRunToCompletion();
  EXPECT_EQ(Seen(limited, "watch"), "patch 14, path 25");
  EXPECT_EQ(Seen(trusted, "watch"), "patch ok, path ok");

  // A context's watches go with it; shutdown closes the rest.
  ASSERT_EQ(KestroDestroyContext(limited), KESTRO_OK);
  EXPECT_EQ(OpenFileWatchCount(), 1u);
  KestroShutdownVM(0);
  EXPECT_EQ(OpenFileWatchCount(), 0u);
  const std::string command = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace kestro::test
