// Timer and signal callbacks run as whoever registered them: a VM that
// grants the unsafe permission hosts two contexts, one of which revokes it
// and disables the Path module. Each context's timer and signal handler
// probe both; real signals are sent to the test process with kill(2).
#include <signal.h>
#include <unistd.h>

#include <string>

#include "embed/embed_fixture.h"
#include "vm/builtins.h"

namespace kestro::test {
namespace {

constexpr int32_t kPathModule = 13;

// The probe a context runs from its callbacks: the code each guarded call
// raised, or "ok".
std::string ContextScript(int signal) {
  return R"(
global seen = {timer: "none", signal: "none"};
fn Probe() {
    let out = "";
    try { VM.PatchFunction(Probe, nil); out = out + "patch ok"; } catch (e) { out = out + "patch " + e.Code; }
    try { Path.Normalize("a/b"); out = out + ", path ok"; } catch (e) { out = out + ", path " + e.Code; }
    return out;
}
fn Seen(key) { return seen[key]; }
fn Arm() {
    Timers.SetTimeout(0, fn() { seen.timer = Probe(); });
    return VM.OnSignal()" + std::to_string(signal) + R"(, fn(s) { seen.signal = Probe(); });
}
global armed = Arm();
)";
}

class CallbackIdentityTest : public EmbedTest {
 protected:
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
  KestroConfig config = kestroConfigDefaults;
  config.grant_permissions = PERM_UNSAFE;
  ASSERT_EQ(Init(&config), KESTRO_OK);
  KestroOptions narrow = kestroOptionsDefaults;
  narrow.revoke_permissions = PERM_UNSAFE;
  narrow.disabled_modules = uint64_t(1) << kPathModule;
  KestroContext* limited = nullptr;
  KestroContext* trusted = nullptr;
  ASSERT_EQ(KestroCreateContext(&narrow, &limited), KESTRO_OK);
  ASSERT_EQ(KestroCreateContext(nullptr, &trusted), KESTRO_OK);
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

}  // namespace
}  // namespace kestro::test
