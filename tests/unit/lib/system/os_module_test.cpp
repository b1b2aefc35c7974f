// The Os module with real /bin/sh, cat, sleep and ls children: shell and
// background output, pins (bare names, metacharacters, mismatches, upper
// case, a file replaced after pinning), the 16 MiB rules, exit codes 127
// and 124, spawn pipes and the child table, waits and their refusals, the
// permission of Kill, Exec in host mode, descriptors leaking into children,
// and the environment. Children do not run under qemu-user: every test
// that starts one skips there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/class.h"
#include "core/clock.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/tracked_files.h"
#include "lib/system/os_process.h"
#include "lib/system/temp_dir_fixture.h"
#include "vm/embedding.h"

namespace kestro::test {
namespace {

constexpr int32_t kOs = 16;

class OsModuleTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "child processes do not run under qemu-user";
  }
  std::string O(const char* entry, std::vector<Value> args) { return Show(Call(kOs, entry, args)); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  std::string Member(Value object, const char* key) { return Show(MemberGetByValueKey(object, S(key))); }
  int64_t IntMember(Value object, const char* key) { return ValueToInt(MemberGetByValueKey(object, S(key))); }
  static std::string Sha256Of(const std::string& path) {
    const std::string bytes = Slurp(path);
    uint8_t digest[32];
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, bytes.data(), bytes.size());
    Sha256Final(&ctx, digest);
    return Sha256Hex(digest);
  }
  // A copy of a system program in the test directory, to pin.
  std::string CopyProgram(const char* from, const std::string& name) {
    const std::string to = At(name);
    EXPECT_EQ(std::system(("cp " + std::string(from) + " '" + to + "'").c_str()), 0);
    return to;
  }
};

TEST_F(OsModuleTest, ShellOutputIsTheSameInBothForms) {
  EXPECT_EQ(O("Execute", {S("echo hi; echo err 1>&2")}), "\"hi\nerr\n\"");
  EXPECT_EQ(O("Execute", {S("printf 'a\\0b'")}), "\"a\"");
  // Over 16 MiB gives nil.
  EXPECT_EQ(O("Execute", {S("yes | head -c 17000000")}), "nil");
}

TEST_F(OsModuleTest, PinsConstrainWhatRuns) {
  const std::string echo = CopyProgram("/bin/echo", "echo");
  const std::string pin = Sha256Of(echo);
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(O("Execute", {S(echo + " pinned words"), S(pin)}), "\"pinned words\n\"");
  EXPECT_EQ(O("Execute", {S(echo + " upper"), S(upper)}), "\"upper\n\"");
  const std::string marker = At("ran");
  const struct {
    std::string command;
    std::string pin;
  } refused[] = {
      {"echo bare", Sha256Of("/bin/echo")},                      // a bare name
      {echo + " ; touch " + marker, pin},                         // metacharacters
      {echo + " $(touch " + marker + ")", pin},
      {echo + " `touch " + marker + "`", pin},
      {echo + " x > " + marker, pin},
      {echo + " x", std::string(64, '0')},                        // a mismatch
      {echo + " x", pin.substr(0, 63)},                           // not 64 digits
  };
  for (const auto& r : refused) EXPECT_EQ(O("Execute", {S(r.command), S(r.pin)}), "nil") << r.command;
  EXPECT_FALSE(Exists(marker));
  // The file replaced after pinning no longer matches.
  ASSERT_EQ(std::system(("cp /bin/true '" + echo + ".new' && mv '" + echo + ".new' '" + echo + "'").c_str()), 0);
  EXPECT_EQ(O("Execute", {S(echo + " x"), S(pin)}), "nil");
}

TEST_F(OsModuleTest, RunExCapturesExitCodesAndTheLimit) {
  Value r = Call(kOs, "RunEx", {S("/bin/sh"), Arr({S("-c"), S("echo out; echo e >&2; exit 3")})});
  ASSERT_TRUE(IsObject(r));
  EXPECT_EQ(Member(r, "Exit"), "3");
  EXPECT_EQ(Member(r, "Stdout"), "\"out\n\"");
  EXPECT_EQ(Member(r, "Stderr"), "\"e\n\"");
  Value missing = Call(kOs, "RunEx", {S("no-such-program-anywhere"), Arr({})});
  EXPECT_EQ(Member(missing, "Exit"), "127");
  EXPECT_EQ(Member(missing, "Stdout"), "\"\"");
  // A capture stops growing just under 16 MiB; the child still finishes.
  Value big = Call(kOs, "RunEx", {S("sh"), Arr({S("-c"), S("yes | head -c 17000000; exit 4")})});
  EXPECT_EQ(Member(big, "Exit"), "4");
  const uint64_t kept = AsObject(MemberGetByValueKey(big, S("Stdout")))->length;
  EXPECT_LT(kept, MAX_PROCESS_OUTPUT);
  EXPECT_GT(kept, MAX_PROCESS_OUTPUT - 8192);
  // Int-items arguments are written in decimal.
  Value ints = Keep(NewIntArray(0));
  ArrayAppend(ints, MakeInt(42), 0);
  EXPECT_EQ(Member(Call(kOs, "RunEx", {S("echo"), ints}), "Stdout"), "\"42\n\"");
}

TEST_F(OsModuleTest, RunExTimeoutKillsTheWholeGroup) {
  for (const char* script : {"sleep 10", "sleep 10 & sleep 10", "(sleep 10 &); sleep 10"}) {
    const double start = MonotonicMillis();
    Value r = Call(kOs, "RunExTimeout", {S("sh"), I(100), Arr({S("-c"), S(script)})});
    const double took = MonotonicMillis() - start;
    EXPECT_EQ(Member(r, "Exit"), "124") << script;
    EXPECT_EQ(Member(r, "TimedOut"), "true") << script;
    EXPECT_LT(took, 1000) << script;
  }
  Value waited = Call(kOs, "RunExTimeout", {S("sh"), I(0), Arr({S("-c"), S("sleep 0.2; exit 5")})});
  EXPECT_EQ(Member(waited, "Exit"), "5");
  EXPECT_EQ(Member(waited, "TimedOut"), "false");
}

TEST_F(OsModuleTest, SpawnPipesWaitsAndTheChildTable) {
  Value c = Call(kOs, "Spawn", {S("cat")});
  ASSERT_TRUE(IsObject(c));
  Value in = MemberGetByValueKey(c, S("Stdin"));
  Value out = MemberGetByValueKey(c, S("Stdout"));
  Value pid = MemberGetByValueKey(c, S("Pid"));
  EXPECT_EQ(O("WritePipe", {in, S("hello")}), "5");
  EXPECT_EQ(O("ClosePipe", {in}), "true");
  EXPECT_EQ(O("ClosePipe", {in}), "false");  // no longer a pipe of ours
  std::string got;
  for (int tries = 0; tries < 2000 && got != "hello"; tries++) {
    Value part = Call(kOs, "ReadPipe", {out});
    if (IsString(part)) got += StringText(AsObject(part));
    usleep(1000);
  }
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(O("Wait", {pid}), "0");
  EXPECT_EQ(O("KillChild", {pid, I(15)}), "false");
  EXPECT_EQ(O("ClosePipe", {out}), "true");
  EXPECT_EQ(O("ClosePipe", {MemberGetByValueKey(c, S("Stderr"))}), "true");
  // A child killed by SIGTERM.
  Value s = Call(kOs, "Spawn", {S("sleep"), Arr({S("10")})});
  Value spid = MemberGetByValueKey(s, S("Pid"));
  Value running = Call(kOs, "TryWait", {spid});
  EXPECT_EQ(Member(running, "Alive"), "true");
  EXPECT_EQ(Member(running, "Exit"), "0");
  EXPECT_EQ(O("KillChild", {spid, I(15)}), "true");
  Value w = Call(kOs, "WaitTimeout", {spid, I(2000)});
  EXPECT_EQ(Member(w, "Exit"), "-15");
  EXPECT_EQ(Member(w, "Alive"), "false");
  for (const char* k : {"Stdin", "Stdout", "Stderr"}) Call(kOs, "ClosePipe", {MemberGetByValueKey(s, S(k))});
  // Waits never take pid 0 or below (any child, the pool's included).
  EXPECT_EQ(O("Wait", {I(0)}), "nil");
  EXPECT_EQ(O("Wait", {I(-1)}), "nil");
  EXPECT_EQ(Member(Call(kOs, "TryWait", {I(-1)}), "Alive"), "false");
  EXPECT_EQ(Member(Call(kOs, "WaitTimeout", {I(0), I(10)}), "Alive"), "false");
}

TEST_F(OsModuleTest, TheTableHolds256Children) {
  std::vector<pid_t> pids;
  for (int i = 0; i < MAX_CHILD_PROCESSES + 1; i++) {
    Value c = Call(kOs, "Spawn", {S("true")});
    ASSERT_TRUE(IsObject(c));
    pids.push_back(static_cast<pid_t>(IntMember(c, "Pid")));
    for (const char* k : {"Stdin", "Stdout", "Stderr"}) Call(kOs, "ClosePipe", {MemberGetByValueKey(c, S(k))});
  }
  EXPECT_EQ(O("KillChild", {I(pids.back()), I(0)}), "false");  // the 257th went unrecorded
  EXPECT_EQ(O("KillChild", {I(pids.front()), I(0)}), "true");
  for (pid_t p : pids) Call(kOs, "Wait", {I(p)});
}

TEST_F(OsModuleTest, PipeEntriesRefuseForeignDescriptors) {
  const std::string f = Write("f", "data");
  FILE* tracked = OpenTrackedFile(f.c_str(), "rb");
  ASSERT_NE(tracked, nullptr);
  for (int64_t fd : {int64_t(0), int64_t(1), int64_t(2), int64_t(fileno(tracked)), int64_t(-1)}) {
    EXPECT_EQ(O("ReadPipe", {I(fd)}), "nil") << fd;
    EXPECT_EQ(O("WritePipe", {I(fd), S("x")}), "-1") << fd;
    EXPECT_EQ(O("ClosePipe", {I(fd)}), "false") << fd;
  }
  EXPECT_GE(fcntl(fileno(tracked), F_GETFD), 0);  // still open
  CloseTrackedFile(tracked);
}

TEST_F(OsModuleTest, NoRuntimeDescriptorReachesAChild) {
  // Every descriptor that was open before stays as it is; what the runtime
  // opens meanwhile must not appear in the child.
  std::set<std::string> before;
  Value listing = Call(kOs, "RunEx", {S("ls"), Arr({S("/proc/self/fd")})});
  const std::string baseline = Member(listing, "Stdout");
  const std::string f = Write("f", "data");
  FILE* tracked = OpenTrackedFile(f.c_str(), "rb");
  Value c = Call(kOs, "Spawn", {S("sleep"), Arr({S("5")})});
  Value again = Call(kOs, "RunEx", {S("ls"), Arr({S("/proc/self/fd")})});
  EXPECT_EQ(Member(again, "Stdout"), baseline);
  const int64_t pid = IntMember(c, "Pid");
  // Until the child has run exec, it still holds the parent's descriptors
  // that close on exec: wait for it to become `sleep` (under load this can
  // take a while).
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/comm", static_cast<long long>(pid));
  std::string comm;
  for (int i = 0; i < 500 && comm != "sleep\n"; i++) {
    if (i) usleep(10000);
    comm.clear();
    if (FILE* cf = std::fopen(path, "r")) {
      char line[64];
      if (std::fgets(line, sizeof line, cf)) comm = line;
      std::fclose(cf);
    }
  }
  EXPECT_EQ(comm, "sleep\n");
  std::snprintf(path, sizeof path, "/proc/%lld/fd", static_cast<long long>(pid));
  const std::string child_fds = Member(Call(kOs, "RunEx", {S("ls"), Arr({S(path)})}), "Stdout");
  EXPECT_EQ(child_fds.find(std::to_string(fileno(tracked)) + "\n"), std::string::npos) << child_fds;
  Call(kOs, "KillChild", {I(pid), I(9)});
  Call(kOs, "Wait", {I(pid)});
  for (const char* k : {"Stdin", "Stdout", "Stderr"}) Call(kOs, "ClosePipe", {MemberGetByValueKey(c, S(k))});
  CloseTrackedFile(tracked);
}

TEST_F(OsModuleTest, KillNeedsThePermissionAndExecRaisesInHostMode) {
  EXPECT_EQ(O("Kill", {I(getpid()), I(0)}), "nil");
  EXPECT_EQ(TakePendingCode(), 14);
  EXPECT_EQ(O("Exec", {S("/bin/true"), Arr({})}), "nil");
  EXPECT_EQ(TakePendingCode(), 6);
}

TEST_F(OsModuleTest, EnvironmentAndArguments) {
  EXPECT_EQ(O("Setenv", {S("KESTRO_OS_TEST"), S("v1")}), "true");
  EXPECT_EQ(O("Getenv", {S("KESTRO_OS_TEST")}), "\"v1\"");
  Value all = Call(kOs, "GetEnvAll", {});
  EXPECT_EQ(Member(all, "KESTRO_OS_TEST"), "\"v1\"");
  // Each entry is keyed by its name's string: the object lists its names.
  bool listed = false;
  for (MapIterator it = MapIterBegin(ObjectMapOf(all)); MapIterNext(&it);)
    if (Show(it.key) == "\"KESTRO_OS_TEST\"") listed = true;
  EXPECT_TRUE(listed);
  unsetenv("KESTRO_OS_TEST");
  char a0[] = "--port=80";
  char a1[] = "--import=x";
  char* argv[] = {a1, a0};
  g_script_argc = 2;
  g_script_argv = argv;
  EXPECT_EQ(O("GetArgValue", {S("port")}), "\"x\"");  // a substring of "--import=x" comes first
  EXPECT_EQ(O("GetArgValue", {S("--port")}), "\"80\"");
  EXPECT_EQ(O("GetArgValue", {S("host"), I(8080)}), "8080");
  EXPECT_EQ(O("Args", {}), "[\"--import=x\", \"--port=80\"]");
  g_script_argc = 0;
  g_script_argv = nullptr;
  EXPECT_EQ(O("Name", {}), "\"Linux\"");
  EXPECT_EQ(O("Bits", {}), "64");
}

}  // namespace
}  // namespace kestro::test
