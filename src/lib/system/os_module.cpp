// The Os module's entries and table. Everything blocks the VM thread while
// it waits, except ExecuteAsync, whose command runs on an I/O worker.
#include "lib/system/os_module.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/class.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/object.h"
#include "core/string.h"
#include "lib/data/string_text.h"
#include "lib/system/os_process.h"
#include "lib/system/path_utils.h"
#include "platform/arch_name.h"
#include "vm/async_jobs.h"
#include "vm/embedding.h"
#include "vm/io.h"

// Native functions through which scripts run programs, deal with the children they start, and read
// or change process state such as the environment. Failure comes back as nil, false, -1 or an
// object with default fields, and Os.Exec in host mode also raises an exception. Os.Spawn enters
// its pid and descriptors in tables kept by os_process.cpp; pipe calls and Os.KillChild consult
// them, and a successful wait or a close removes the entry. At the end, two parallel tables pair
// each function with its script name by position.
extern char** environ;

namespace kestro {

namespace {

// Null when StringBytes refuses the value. The length is dropped, so callers see the text up to
// its first NUL byte; Os.WritePipe calls StringBytes itself because it needs the length.
const char* TextOf(Value v) {
  TextArg t;
  return StringBytes(v, &t) ? t.bytes : nullptr;
}

Value Text(const char* s) { return s ? MakeStringCopy(s) : NilValue(); }

// The capture as a string ending at its first NUL byte.
Value CaptureText(const Capture& c) { return c.data ? StringFromBytes(c.data, std::strlen(c.data)) : EmptyStringValue(); }

void Put(Value object, const char* key, Value value) { MemberSetByValueKey(object, MakeStringCopy(key), value); }

Value NewResult() {
  Value o = NewObject();
  return IsObject(o) ? o : 0;
}

// ---- Shell commands ----------------------------------------------------------

Value OsExecute(Value* args, int32_t argc) {
  // Without a second argument, or with nil there, the command goes through the shell. Otherwise
  // the second is a pin, the program file's SHA-256 in hex, and the program runs without a shell.
  // The output text is returned whatever the exit code; a failed run or output that reaches the
  // limit gives nil.
  const char* command = TextOf(args[0]);
  if (!command) return NilValue();
  Capture out{nullptr, 0, 0};
  bool ok = false;
  if (argc > 1 && !IsNil(args[1])) {
    const char* pin = TextOf(args[1]);
    PinnedCommand pinned;
    // A pin that is not a string or does not match ends the call; the command does not fall back
    // to the shell.
    if (!pin || !PreparePinnedCommand(command, pin, &pinned)) return NilValue();
    ok = RunPinnedCommand(pinned, &out);
    FreePinnedCommand(&pinned);
  } else {
    ok = RunShellCommand(command, &out);
  }
  Value v = ok ? CaptureText(out) : NilValue();
  FreeCapture(&out);
  return v;
}

// Carries one Os.ExecuteAsync call. It owns all it needs, so the worker touches no script values,
// and ShellDone frees it.
struct ShellJob {
  char* command;         // null: a pin that failed, nothing runs
  PinnedCommand pinned;  // fd >= 0 for a pinned command
  Capture out;
  bool ok;
};

// With neither a descriptor nor a command nothing runs, and ok stays false from the zeroed
// allocation, which ShellDone turns into nil.
void ShellWork(void* arg, uint64_t*) {
  ShellJob* job = static_cast<ShellJob*>(arg);
  if (job->pinned.fd >= 0) {
    job->ok = RunPinnedCommand(job->pinned, &job->out);
  } else if (job->command) {
    job->ok = RunShellCommand(job->command, &job->out);
  }
}

// The word is the job pointer. The text is made before the capture is freed, and the job is gone
// after this call.
Value ShellDone(uint64_t word) {
  ShellJob* job = reinterpret_cast<ShellJob*>(word);
  Value v = job->ok ? CaptureText(job->out) : NilValue();
  FreeCapture(&job->out);
  FreePinnedCommand(&job->pinned);
  std::free(job->command);
  std::free(job);
  return v;
}

Value OsExecuteAsync(Value* args, int32_t argc) {
  const char* command = TextOf(args[0]);
  if (!command) return NilValue();
  ShellJob* job = static_cast<ShellJob*>(AllocZeroed(sizeof(ShellJob)));
  if (!job) return NilValue();
  // Zeroed memory would leave 0 here, a valid descriptor: ShellWork would try to run it and
  // ShellDone would close standard input.
  job->pinned.fd = -1;
  if (argc > 1 && !IsNil(args[1])) {
    const char* pin = TextOf(args[1]);
    // The result can be ignored: failure leaves fd at -1 and command null, so the job still starts
    // and yields nil. The file is hashed here, before the worker takes over.
    if (pin) PreparePinnedCommand(command, pin, &job->pinned);
  } else {
    job->command = DupString(command);
  }
  return StartAsyncJob(ShellWork, ShellDone, job);
}

// ---- Environment, identity, arguments ------------------------------------------

Value OsSetenv(Value* args, int32_t) {
  const char* name = TextOf(args[0]);
  const char* value = TextOf(args[1]);
  if (!name || !value) return MakeBool(false);
  LockEnvironment();
  const int rc = setenv(name, value, 1);
  UnlockEnvironment();
  return MakeBool(rc == 0);
}

Value OsGetenv(Value* args, int32_t) {
  const char* name = TextOf(args[0]);
  if (!name) return NilValue();
  LockEnvironment();
  // getenv returns a pointer into the environment, which a later setenv can invalidate, so the
  // text is copied before the unlock.
  Value v = Text(std::getenv(name));
  UnlockEnvironment();
  return v;
}

Value OsGetEnvAll(Value*, int32_t) {
  Value o = NewResult();
  if (!o) return NilValue();
  LockEnvironment();
  for (char** e = environ; e && *e; e++) {
    const char* eq = std::strchr(*e, '=');
    // The split is at the first '=', so "A=b=c" gives key "A" and value "b=c". An entry without
    // '=' is skipped.
    if (!eq) continue;
    // Keyed by the name's own string, so the object lists and prints.
    Value key = StringFromBytes(*e, static_cast<uint64_t>(eq - *e));
    MemberSetByValueKey(o, key, MakeStringCopy(eq + 1));
  }
  UnlockEnvironment();
  return o;
}

Value OsName(Value*, int32_t) { return MakeStringCopy("Linux"); }
Value OsArch(Value*, int32_t) { return MakeStringCopy(GetArchName()); }
Value OsBits(Value*, int32_t) { return MakeInt(64); }
Value OsTempDir(Value*, int32_t) { return MakeStringCopy(GetTempDirectory()); }
Value OsPid(Value*, int32_t) { return MakeInt(getpid()); }
Value OsPpid(Value*, int32_t) { return MakeInt(getppid()); }
Value OsUid(Value*, int32_t) { return MakeInt(getuid()); }
Value OsGid(Value*, int32_t) { return MakeInt(getgid()); }
// Tests the real user id, not the effective one.
Value OsIsRoot(Value*, int32_t) { return MakeBool(getuid() == 0); }

Value OsArgs(Value*, int32_t) {
  Value a = NewArray(static_cast<uint32_t>(g_script_argc));
  if (!IsArray(a)) return NilValue();
  for (int32_t i = 0; i < g_script_argc; i++) ArrayAppend(a, MakeStringCopy(g_script_argv[i] ? g_script_argv[i] : ""), 0);
  return a;
}

// Takes the first script argument that contains the key anywhere and also has an '=', and returns
// what follows that '='. With key "port", "--port=80" gives "80", and so would "--export=80"; a
// bare "--port" is passed over. Without a match the second argument is the default, or nil if
// absent.
Value OsGetArgValue(Value* args, int32_t argc) {
  const char* key = TextOf(args[0]);
  if (key) {
    for (int32_t i = 0; i < g_script_argc; i++) {
      const char* arg = g_script_argv[i];
      if (!arg || !std::strstr(arg, key)) continue;
      if (const char* eq = std::strchr(arg, '=')) return MakeStringCopy(eq + 1);
    }
  }
  if (argc > 1) {
    // The returned default needs a reference of its own besides the one the argument holds.
    RetainValue(args[1]);
    return args[1];
  }
  return NilValue();
}

Value OsChdir(Value* args, int32_t) {
  const char* path = TextOf(args[0]);
  return MakeBool(path && chdir(path) == 0);
}

Value OsGetCwd(Value*, int32_t) {
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? MakeStringCopy(cwd) : NilValue();
}

Value OsSleep(Value* args, int32_t) {
  const int32_t ms = static_cast<int32_t>(static_cast<uint32_t>(ValueToInt(args[0])));
  SleepMillis(ms < 0 ? 0 : ms);
  return MakeBool(true);
}

// ---- Signals and waits -----------------------------------------------------------

Value OsKill(Value* args, int32_t) {
  // The pid is passed on as given, and 0 or a negative one addresses process groups, so the unsafe
  // permission is required. Os.KillChild needs none because it is limited to recorded children.
  if (!RequirePermission(PERM_UNSAFE)) return NilValue();
  return MakeBool(kill(static_cast<pid_t>(ValueToInt(args[0])), static_cast<int>(ValueToInt(args[1]))) == 0);
}

Value OsKillChild(Value* args, int32_t) {
  const pid_t pid = static_cast<pid_t>(ValueToInt(args[0]));
  // The waits in this module drop a pid from the table once it is reaped, since the kernel may
  // then give the number to an unrelated process.
  if (pid <= 0 || !IsRecordedChild(pid)) return MakeBool(false);
  return MakeBool(kill(pid, static_cast<int>(ValueToInt(args[1]))) == 0);
}

Value OsIsAlive(Value* args, int32_t) {
  const int64_t pid = ValueToInt(args[0]);
  // Signal 0 delivers nothing and just checks that the pid can be signalled. A child that has
  // exited but is not yet reaped still counts as alive; a process the caller may not signal gives
  // false.
  return MakeBool(pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0);
}

// A pid of 0 or below would reap any child (the pool's and the host's too):
// refused.
bool WaitablePid(Value v, pid_t* pid) {
  const int64_t n = ValueToInt(v);
  // The range is tested before narrowing: 4294967297 cast to a 32-bit pid would become 1.
  if (n <= 0 || n > 0x7FFFFFFF) return false;
  *pid = static_cast<pid_t>(n);
  return true;
}

Value OsWait(Value* args, int32_t) {
  pid_t pid = 0;
  if (!WaitablePid(args[0], &pid)) return NilValue();
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return NilValue();
  ForgetChild(pid);
  return MakeInt(EncodeWaitStatus(status));
}

// A timed_out of -1 leaves the field out, for Os.TryWait; 0 and 1 become false and true, for
// Os.WaitTimeout.
Value WaitObject(bool alive, int64_t exit, int timed_out) {
  Value o = NewResult();
  if (!o) return NilValue();
  Put(o, "Alive", MakeBool(alive));
  Put(o, "Exit", MakeInt(exit));
  if (timed_out >= 0) Put(o, "TimedOut", MakeBool(timed_out));
  return o;
}

// One non-blocking wait: true when it ended (reaped or failed), with the code.
bool WaitOnce(pid_t pid, int64_t* code) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  // Zero means the child is still running. A negative result, as for a pid that is not our child,
  // counts as ended with code 0.
  if (r == 0) return false;
  *code = EncodeWaitStatus(r > 0 ? status : 0);
  if (r > 0) ForgetChild(pid);
  return true;
}

Value OsTryWait(Value* args, int32_t) {
  pid_t pid = 0;
  if (!WaitablePid(args[0], &pid)) return WaitObject(false, 0, -1);
  int64_t code = 0;
  if (WaitOnce(pid, &code)) return WaitObject(false, code, -1);
  return WaitObject(true, 0, -1);
}

Value OsWaitTimeout(Value* args, int32_t) {
  pid_t pid = 0;
  if (!WaitablePid(args[0], &pid)) return WaitObject(false, 0, 0);
  int64_t code = 0;
  // The first check comes before the timeout is looked at, so a finished child is reaped even with
  // a timeout of 0. If it still runs, a timeout below 1 gives Alive true and TimedOut false.
  if (WaitOnce(pid, &code)) return WaitObject(false, code, 0);
  const int64_t ms = ValueToInt(args[1]);
  if (ms < 1) return WaitObject(true, 0, 0);
  const double deadline = MonotonicMillis() + static_cast<double>(static_cast<uint32_t>(ms));
  while (MonotonicMillis() < deadline) {
    SleepMillis(1);
    if (WaitOnce(pid, &code)) return WaitObject(false, code, 0);
  }
  return WaitObject(true, 0, 1);
}

// ---- Argument-vector children ----------------------------------------------------

Value OsExec(Value* args, int32_t argc) {
  const char* program = TextOf(args[0]);
  if (!program) return NilValue();
  if (HostMode) {
    // Replacing the process would take the host with it.
    char text[300];
    // The text before the name is 22 characters, the name at most 255 and the bracket 1: 278 plus
    // the NUL fits in 300.
    std::snprintf(text, sizeof text, "script called Os.Exec(%.255s)", program);
    RaiseException(ERR_RUNTIME, text);
    return NilValue();
  }
  ArgVector v;
  if (!BuildArgVector(program, argc > 1 ? args[1] : 0, &v)) return NilValue();
  // A successful execve discards unwritten stdio buffers with the rest of the memory, so they are
  // flushed first. The lines after execve run just when no program file was found or the exec
  // failed.
  std::fflush(nullptr);
  if (v.path) execve(v.path, v.argv, environ);
  FreeArgVector(&v);
  return NilValue();
}

Value OsSpawn(Value* args, int32_t argc) {
  const char* program = TextOf(args[0]);
  ArgVector v;
  if (!program || !BuildArgVector(program, argc > 1 ? args[1] : 0, &v)) return NilValue();
  pid_t pid = 0;
  int fds[3];
  const bool ok = SpawnWithPipes(v, &pid, fds);
  FreeArgVector(&v);
  if (!ok) return NilValue();
  Value o = NewResult();
  if (!o) return NilValue();
  // The descriptors are the script's ends: it writes to Stdin and reads from Stdout and Stderr. A
  // program that cannot be found still gives an object, because the child is forked and then ends
  // with 127.
  Put(o, "Pid", MakeInt(pid));
  Put(o, "Stdin", MakeInt(fds[0]));
  Put(o, "Stdout", MakeInt(fds[1]));
  Put(o, "Stderr", MakeInt(fds[2]));
  return o;
}

Value RunObject(const RunResult& r, bool with_timeout) {
  Value o = NewResult();
  if (!o) return NilValue();
  Put(o, "Exit", MakeInt(r.exit));
  Put(o, "Stdout", CaptureText(r.out));
  Put(o, "Stderr", CaptureText(r.err));
  if (with_timeout) Put(o, "TimedOut", MakeBool(r.timed_out));
  return o;
}

// RunCaptured resets r before anything can fail, so both captures can be freed whether or not it
// succeeded.
Value RunWith(Value program_arg, Value args, uint32_t timeout_ms, bool with_timeout) {
  const char* program = TextOf(program_arg);
  ArgVector v;
  if (!program || !BuildArgVector(program, args, &v)) return NilValue();
  RunResult r;
  const bool ok = RunCaptured(v, timeout_ms, &r);
  FreeArgVector(&v);
  Value o = ok ? RunObject(r, with_timeout) : NilValue();
  FreeCapture(&r.out);
  FreeCapture(&r.err);
  return o;
}

Value OsRunEx(Value* args, int32_t argc) { return RunWith(args[0], argc > 1 ? args[1] : 0, 0, false); }

Value OsRunExTimeout(Value* args, int32_t argc) {
  const int64_t t = ValueToInt(args[1]);
  // RunCaptured takes 0 as no limit, so a timeout below 1 waits as long as it takes, and TimedOut
  // is then false.
  return RunWith(args[0], argc > 2 ? args[2] : 0, t >= 1 ? static_cast<uint32_t>(t) : 0, true);
}

// ---- Spawn pipes -----------------------------------------------------------------

// A descriptor Os.Spawn handed out and that is still open; any other
// (standard streams, tracked files, the runtime's own pipes) is refused.
bool PipeArg(Value v, int* fd) {
  const int64_t n = ValueToInt(v);
  if (n < 0 || n > 0x7FFFFFFF || !IsScriptPipe(static_cast<int>(n))) return false;
  *fd = static_cast<int>(n);
  return true;
}

Value OsReadPipe(Value* args, int32_t) {
  int fd = -1;
  if (!PipeArg(args[0], &fd)) return NilValue();
  char buffer[4096];
  ssize_t got;
  do {
    got = read(fd, buffer, 4095);
  } while (got < 0 && errno == EINTR);
  // Nil covers end of file, an error and, because SpawnWithPipes makes the output ends
  // non-blocking, a pipe that is empty for now.
  if (got <= 0) return NilValue();
  buffer[got] = '\0';
  return StringFromBytes(buffer, std::strlen(buffer));
}

Value OsWritePipe(Value* args, int32_t) {
  int fd = -1;
  TextArg t;
  if (!PipeArg(args[0], &fd) || !StringBytes(args[1], &t)) return MakeInt(-1);
  ssize_t w;
  do {
    // The input end is blocking, so a full pipe holds the VM thread until the child reads. The
    // count can fall short of the text if a signal interrupts the write.
    w = write(fd, t.bytes, t.length);
  } while (w < 0 && errno == EINTR);
  return MakeInt(w < 0 ? -1 : w);
}

Value OsClosePipe(Value* args, int32_t) {
  int fd = -1;
  if (!PipeArg(args[0], &fd)) return MakeBool(false);
  // Forgotten before the close, because the kernel may hand the number out again and Os.ReadPipe
  // must not accept it then. Closing the Stdin end lets the child see end of file.
  ForgetScriptPipe(fd);
  return MakeBool(close(fd) == 0);
}

// Signature names read as result, underscore, parameters: kO_SIA returns an object and takes a
// string, an int and an array. N after the underscore means no parameters, X any type.
constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t A = TYPE_ARRAY;
constexpr uint32_t ANY = TYPE_ANY;
constexpr TypeSignature kS_SS = {S, {S, S}, 0};
constexpr TypeSignature kB_SS = {TYPE_BOOL, {S, S}, 0};
constexpr TypeSignature kS_S = {S, {S}, 0};
constexpr TypeSignature kS_N = {S, {}, 0};
constexpr TypeSignature kA_N = {A, {}, 0};
constexpr TypeSignature kB_I = {TYPE_BOOL, {I}, 0};
constexpr TypeSignature kS_SX = {S, {S, ANY}, 0};
constexpr TypeSignature kI_N = {I, {}, 0};
constexpr TypeSignature kB_N = {TYPE_BOOL, {}, 0};
constexpr TypeSignature kB_S = {TYPE_BOOL, {S}, 0};
constexpr TypeSignature kB_II = {TYPE_BOOL, {I, I}, 0};
constexpr TypeSignature kI_I = {I, {I}, 0};
constexpr TypeSignature kO_II = {TYPE_OBJECT, {I, I}, 0};
constexpr TypeSignature kN_SA = {TYPE_NIL, {S, A}, 0};
constexpr TypeSignature kF_SS = {TYPE_FIBER, {S, S}, 0};
constexpr TypeSignature kO_SA = {TYPE_OBJECT, {S, A}, 0};
constexpr TypeSignature kS_I = {S, {I}, 0};
constexpr TypeSignature kI_IS = {I, {I, S}, 0};
constexpr TypeSignature kO_SIA = {TYPE_OBJECT, {S, I, A}, 0};
constexpr TypeSignature kO_N = {TYPE_OBJECT, {}, 0};
constexpr TypeSignature kO_I = {TYPE_OBJECT, {I}, 0};

// The first two numbers are the required and optional argument counts. Functions read their
// required arguments without testing argc, so raising or lowering a count means checking the
// function too.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(OsExecute, 1, 1, 0, &kS_SS),        // 0
    BuiltinFunctionEntry(OsSetenv, 2, 0, 0, &kB_SS),         // 1
    BuiltinFunctionEntry(OsGetenv, 1, 0, 0, &kS_S),          // 2
    BuiltinFunctionEntry(OsName, 0, 0, 0, &kS_N),            // 3
    BuiltinFunctionEntry(OsArgs, 0, 0, 0, &kA_N),            // 4
    BuiltinFunctionEntry(OsTempDir, 0, 0, 0, &kS_N),         // 5
    BuiltinFunctionEntry(OsSleep, 1, 0, 0, &kB_I),           // 6
    BuiltinFunctionEntry(OsGetArgValue, 1, 1, 0, &kS_SX),    // 7
    BuiltinFunctionEntry(OsPid, 0, 0, 0, &kI_N),             // 8
    BuiltinFunctionEntry(OsPpid, 0, 0, 0, &kI_N),            // 9
    BuiltinFunctionEntry(OsUid, 0, 0, 0, &kI_N),             // 10
    BuiltinFunctionEntry(OsGid, 0, 0, 0, &kI_N),             // 11
    BuiltinFunctionEntry(OsIsRoot, 0, 0, 0, &kB_N),          // 12
    BuiltinFunctionEntry(OsChdir, 1, 0, 0, &kB_S),           // 13
    BuiltinFunctionEntry(OsKill, 2, 0, 0, &kB_II),           // 14
    BuiltinFunctionEntry(OsWait, 1, 0, 0, &kI_I),            // 15
    BuiltinFunctionEntry(OsWaitTimeout, 2, 0, 0, &kO_II),    // 16
    BuiltinFunctionEntry(OsExec, 1, 1, 0, &kN_SA),           // 17
    BuiltinFunctionEntry(OsArch, 0, 0, 0, &kS_N),            // 18
    BuiltinFunctionEntry(OsBits, 0, 0, 0, &kI_N),            // 19
    BuiltinFunctionEntry(OsExecuteAsync, 1, 1, 0, &kF_SS),   // 20
    BuiltinFunctionEntry(OsSpawn, 1, 1, 0, &kO_SA),          // 21
    BuiltinFunctionEntry(OsReadPipe, 1, 0, 0, &kS_I),        // 22
    BuiltinFunctionEntry(OsWritePipe, 2, 0, 0, &kI_IS),      // 23
    BuiltinFunctionEntry(OsClosePipe, 1, 0, 0, &kB_I),       // 24
    BuiltinFunctionEntry(OsIsAlive, 1, 0, 0, &kB_I),         // 25
    BuiltinFunctionEntry(OsRunEx, 1, 1, 0, &kO_SA),          // 26
    BuiltinFunctionEntry(OsRunExTimeout, 2, 1, 0, &kO_SIA),  // 27
    BuiltinFunctionEntry(OsGetEnvAll, 0, 0, 0, &kO_N),       // 28
    BuiltinFunctionEntry(OsTryWait, 1, 0, 0, &kO_I),         // 29
    BuiltinFunctionEntry(OsKillChild, 2, 0, 0, &kB_II),      // 30
    BuiltinFunctionEntry(OsGetCwd, 0, 0, 0, &kS_N),          // 31
};

// An entry and its name must sit at the same index; the asserts below catch a missing one, not two
// that are swapped.
constexpr const char* kNames[] = {
    "Execute", "Setenv", "Getenv",  "Name",        "Args",      "TempDir",    "Sleep",   "GetArgValue",
    "Pid",     "Ppid",   "Uid",     "Gid",         "IsRoot",    "Chdir",      "Kill",    "Wait",
    "WaitTimeout", "Exec", "Arch",  "Bits",        "ExecuteAsync", "Spawn",   "ReadPipe", "WritePipe",
    "ClosePipe", "IsAlive", "RunEx", "RunExTimeout", "GetEnvAll", "TryWait",  "KillChild", "GetCwd",
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 32);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 32);

}  // namespace

const BuiltinModule OsModule = {"Os", kEntries, kNames, 32};

}  // namespace kestro
