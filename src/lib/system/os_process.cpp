// Child processes, captures, pinned commands and the process tables of the
// Os module. Children are forked with everything they need prepared: after
// fork they only duplicate descriptors, set their process group and exec
// (or _exit), all async-signal-safe.
#include "lib/system/os_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/clock.h"
#include "core/hash.h"
#include "core/print.h"

// Starts child processes, collects their output and keeps the lists of spawned children and open
// pipes. An argument vector or pinned command is prepared first, then handed to a runner that
// forks, redirects the child's streams and execs, and is freed by the caller afterwards. Runners
// that capture output read until end of file or a limit and then reap the child; a spawned child
// is left running and recorded instead. The shell and pinned runners leave the two lists alone,
// which matters because they also run on an I/O worker and the lists have no lock.
extern char** environ;

namespace kestro {

namespace {

// setenv can move the environ array, so it must not run while another thread reads it or forks a
// shell or pinned command that inherits it.
pthread_mutex_t g_environment_lock = PTHREAD_MUTEX_INITIALIZER;

// The first g_child_count slots are in use, in no fixed order.
pid_t g_children[MAX_CHILD_PROCESSES];
int32_t g_child_count = 0;

int* g_pipes = nullptr;
int32_t g_pipe_count = 0;
int32_t g_pipe_capacity = 0;

void RememberPipe(int fd) {
  if (g_pipe_count == g_pipe_capacity) {
    const int32_t capacity = g_pipe_capacity ? g_pipe_capacity * 2 : 16;
    // The result is kept apart from g_pipes so that a failed realloc does not lose the old table.
    int* grown = static_cast<int*>(std::realloc(g_pipes, sizeof(int) * static_cast<size_t>(capacity)));
    if (!grown) return;
    g_pipes = grown;
    g_pipe_capacity = capacity;
  }
  g_pipes[g_pipe_count++] = fd;
}

// The first executable regular file called `name` in the PATH directories.
char* SearchPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
  const uint64_t n = std::strlen(name);
  for (const char* p = path;;) {
    const char* end = std::strchr(p, ':');
    const uint64_t dir = end ? static_cast<uint64_t>(end - p) : std::strlen(p);
    char* candidate = static_cast<char*>(std::malloc(dir + n + 2));
    if (!candidate) return nullptr;
    std::memcpy(candidate, dir ? p : ".", dir ? dir : 1);
    const uint64_t d = dir ? dir : 1;
    candidate[d] = '/';
    std::memcpy(candidate + d + 1, name, n + 1);
    struct stat st;
    if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0) return candidate;
    std::free(candidate);
    if (!end) return nullptr;
    p = end + 1;
  }
}

void CloseBoth(int fds[2]) {
  if (fds[0] >= 0) close(fds[0]);
  if (fds[1] >= 0) close(fds[1]);
  fds[0] = fds[1] = -1;
}

// fork with every signal blocked across it. The child sets every handler
// back to the default (the runtime's handlers and its ignored SIGPIPE are
// not the program's) and restores the mask; nothing but async-signal-safe
// calls.
pid_t ForkForExec() {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
    // The signal mask survives exec, so it must be restored here, and after the handlers are
    // reset: a pending signal would otherwise run one of the runtime's handlers in the child.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return 0;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

// In the child: exec the prepared vector, or end with 127.
[[noreturn]] void ExecChild(const ArgVector& v) {
  if (v.path) execve(v.path, v.argv, environ);
  // _exit skips exit handlers and leaves alone the stdio buffers copied from the parent, which
  // exit would write a second time.
  _exit(127);
}

// Reads everything the descriptor gives into the capture; false when the
// capture reached the limit (reading then stops).
bool DrainAll(int fd, Capture* out) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    // Uses the same bound as CaptureAppend, which would drop the piece. With a limit of 100 and 90
    // bytes held, 9 more fit, while 10 more end the read with false.
    if (out->length + static_cast<uint64_t>(got) >= MAX_PROCESS_OUTPUT) return false;
    CaptureAppend(out, buffer, static_cast<uint64_t>(got));
  }
}

pid_t WaitRetrying(pid_t pid, int* status) {
  for (;;) {
    const pid_t r = waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Quotes, $, ;, | and wildcards are refused, so splitting at blanks is all the parsing a pinned
// command needs. Callers stop at the NUL, which strchr would count as a match.
inline bool PlainWordByte(unsigned char c) {
  return std::isalnum(c) || c == ' ' || c == '\t' || std::strchr("/._-+=,:@%", c) != nullptr;
}

}  // namespace

// ---- Argument vectors --------------------------------------------------------

bool BuildArgVector(const char* program, Value args, ArgVector* out) {
  *out = ArgVector{nullptr, 0, nullptr};
  uint32_t items = 0;
  const HeapObject* array = IsArray(args) ? AsObject(args) : nullptr;
  if (array && !(array->flags & HEAP_FLOAT_ITEMS)) items = array->length;
  // One slot for the program and one for the closing null: "ls" with two arguments allocates 4
  // slots and ends with a count of 3. A value that is not an array adds no arguments.
  char** argv = static_cast<char**>(std::calloc(items + 2, sizeof(char*)));
  if (!argv) return false;
  argv[0] = DupString(program);
  int32_t count = 1;
  for (uint32_t i = 0; i < items && argv[0]; i++) {
    char number[32];
    const char* text = nullptr;
    if (array->flags & HEAP_INT_ITEMS) {
      std::snprintf(number, sizeof number, "%lld", static_cast<long long>(ArrayInts(array)[i]));
      text = number;
    } else {
      text = ValueToCString(ArrayValues(array)[i]);
    }
    argv[count] = DupString(text ? text : "");
    if (!argv[count]) break;
    count++;
  }
  out->argv = argv;
  out->count = count;
  // A failed copy stops the loop early and leaves count short, so a partial vector is freed rather
  // than run.
  if (!argv[0] || count != static_cast<int32_t>(items) + 1) {
    FreeArgVector(out);
    return false;
  }
  // The path may stay null while the call succeeds; the child then ends with 127, as it does when
  // exec fails.
  out->path = std::strchr(program, '/') ? DupString(program) : SearchPath(program);
  return true;
}

void FreeArgVector(ArgVector* v) {
  if (v->argv) {
    for (int32_t i = 0; i < v->count; i++) std::free(v->argv[i]);
    std::free(v->argv);
  }
  std::free(v->path);
  *v = ArgVector{nullptr, 0, nullptr};
}

// ---- Captures ------------------------------------------------------------------

void CaptureAppend(Capture* c, const char* bytes, uint64_t n) {
  // A piece that would reach the limit is dropped whole. RunCaptured goes on reading after that,
  // so the child does not block on a full pipe.
  if (c->length + n >= MAX_PROCESS_OUTPUT) return;
  if (c->length + n + 1 > c->capacity) {
    // Doubles until the bytes and a NUL fit: 200 held plus 100 new need 301, so 256 becomes 512.
    uint64_t capacity = c->capacity ? c->capacity : 256;
    while (capacity < c->length + n + 1) capacity *= 2;
    char* grown = static_cast<char*>(std::realloc(c->data, capacity));
    if (!grown) return;
    c->data = grown;
    c->capacity = capacity;
  }
  std::memcpy(c->data + c->length, bytes, n);
  c->length += n;
  c->data[c->length] = '\0';
}

void FreeCapture(Capture* c) {
  std::free(c->data);
  *c = Capture{nullptr, 0, 0};
}

// ---- Running -------------------------------------------------------------------

int64_t EncodeWaitStatus(int status) {
  // An exit with 3 arrives as 0x0300 and gives 3; death by signal 9 gives -9. The mask leaves out
  // the core-dump bit, so 0x8B gives -11. A stopped child, marked 0x7F, gives 0.
  const int low = status & 0x7F;
  if (low == 0x7F) return 0;
  if (low != 0) return -static_cast<int64_t>(low);
  return (status >> 8) & 0xFF;
}

bool RunCaptured(const ArgVector& v, uint32_t timeout_ms, RunResult* result) {
  *result = RunResult{0, false, {nullptr, 0, 0}, {nullptr, 0, 0}};
  // A timeout of 0 means no limit. False means a pipe or the fork failed; a program that could not
  // be executed still gives true, with exit code 127.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    CloseBoth(out);
    return false;
  }
  // With a timeout the child leads its own process group, so one kill can reach what it started as
  // well.
  const bool grouped = timeout_ms > 0;
  const pid_t pid = ForkForExec();
  if (pid < 0) {
    CloseBoth(out);
    CloseBoth(err);
    return false;
  }
  if (pid == 0) {
    if (grouped) setpgid(0, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    ExecChild(v);
  }
  if (grouped) setpgid(pid, pid);  // either side may win; both ask the same
  // While the parent held a write end, the pipes would not report end of file and the loop below
  // would not finish.
  close(out[1]);
  close(err[1]);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  Capture* captures[2] = {&result->out, &result->err};
  const double start = MonotonicMillis();
  double deadline = grouped ? start + timeout_ms : 0;
  bool killed = false;
  int open_ends = 2;
  while (open_ends > 0) {
    int wait_ms = -1;
    if (deadline > 0) {
      const double left = deadline - MonotonicMillis();
      // Rounds up, so 0.3 ms left waits 1 ms instead of spinning with a wait of 0.
      wait_ms = left > 0 ? static_cast<int>(left + 0.999) : 0;
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (!grouped) continue;
      if (killed) break;  // the grace period is over: stop reading
      // The deadline: the child and whatever it started go, then the
      // output they left is read for a short while only (a grandchild that
      // escaped the group may hold the pipes open).
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      deadline = MonotonicMillis() + 100;
      continue;
    }
    for (int k = 0; k < 2; k++) {
      // poll ignores entries whose fd is -1, which is how a finished stream drops out. A hangup
      // counts as readable, since the read that returns 0 closes the stream.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        open_ends--;
        continue;
      }
      CaptureAppend(captures[k], buffer, static_cast<uint64_t>(got));
    }
  }
  // Closed before the wait, so a child still writing gets an error instead of blocking on a full
  // pipe.
  for (struct pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  const pid_t reaped = WaitRetrying(pid, &status);
  result->timed_out = killed;
  // A timeout reports 124 in place of the -9 the kill would give. If the child could not be
  // reaped, the code is 0.
  result->exit = killed ? 124 : (reaped == pid ? EncodeWaitStatus(status) : 0);
  return true;
}

bool SpawnWithPipes(const ArgVector& v, pid_t* pid_out, int fds[3]) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // The chain stops at the first failure; pairs not yet opened hold -1, which CloseBoth skips.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    CloseBoth(in);
    CloseBoth(out);
    CloseBoth(err);
    return false;
  }
  const pid_t pid = ForkForExec();
  if (pid < 0) {
    CloseBoth(in);
    CloseBoth(out);
    CloseBoth(err);
    return false;
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    ExecChild(v);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Lets Os.ReadPipe return at once when there is no output. This affects the parent's read ends;
  // the child's writes still block, and so do the parent's writes to its input.
  fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
  fcntl(err[0], F_SETFL, fcntl(err[0], F_GETFL) | O_NONBLOCK);
  RecordChild(pid);
  fds[0] = in[1];
  fds[1] = out[0];
  fds[2] = err[0];
  for (int k = 0; k < 3; k++) RememberPipe(fds[k]);
  *pid_out = pid;
  return true;
}

// ---- Shell commands ----------------------------------------------------------

bool RunShellCommand(const char* command, Capture* out) {
  const uint64_t n = std::strlen(command);
  char* line = static_cast<char*>(std::malloc(n + 16));
  if (!line) return false;
  // The brackets make the redirection cover the whole command: "a; b" becomes "( a; b ) 2>&1".
  // They add 9 characters and the NUL, within the 16 spare.
  std::snprintf(line, n + 16, "( %s ) 2>&1", command);
  LockEnvironment();
  FILE* p = popen(line, "re");
  // The lock covers the start alone, so a long command does not hold up Os.Setenv or Os.Getenv.
  UnlockEnvironment();
  std::free(line);
  if (!p) return false;
  const bool within = DrainAll(fileno(p), out);
  const int status = pclose(p);
  // A non-zero exit code is no failure here; hitting the output limit or a failed pclose is.
  return within && status != -1;
}

bool PreparePinnedCommand(const char* command, const char* pin, PinnedCommand* out) {
  *out = PinnedCommand{-1, nullptr};
  // The pin is a SHA-256 digest, 32 bytes as 64 hex digits, of the program file alone, not of its
  // arguments. The descriptor that was hashed is the one later executed, so another file renamed
  // onto the path in between does not change what runs. On success the caller owns the descriptor
  // and the words.
  if (std::strlen(pin) != 64) return false;
  for (const char* c = pin; *c; c++)
    if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
  for (const char* c = command; *c; c++)
    if (!PlainWordByte(static_cast<unsigned char>(*c))) return false;
  // The words, split at blanks and tabs.
  const uint64_t n = std::strlen(command);
  // Words need a blank between them, so "a b c", 5 bytes, has at most 3; 5 / 2 + 2 gives 4 slots,
  // the last for the null.
  char** argv = static_cast<char**>(std::calloc(n / 2 + 2, sizeof(char*)));
  if (!argv) return false;
  int32_t count = 0;
  for (const char* p = command; *p;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t') p++;
    argv[count++] = DupStringN(start, static_cast<uint64_t>(p - start));
  }
  PinnedCommand cmd{-1, argv};
  const uint64_t first = count > 0 ? std::strlen(argv[0]) : 0;
  // The program must be given with a slash, as there is no PATH search here.
  if (count == 0 || first == 0 || first > 4095 || !std::strchr(argv[0], '/')) {
    FreePinnedCommand(&cmd);
    return false;
  }
  cmd.fd = open(argv[0], O_RDONLY | O_CLOEXEC);
  if (cmd.fd < 0) {
    FreePinnedCommand(&cmd);
    return false;
  }
  // The digest of the descriptor that will run.
  Sha256Context ctx;
  Sha256Init(&ctx);
  char buffer[65536];
  off_t at = 0;
  bool ok = true;
  for (;;) {
    // Reading by offset leaves the descriptor's own position at the start.
    const ssize_t got = pread(cmd.fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    Sha256Update(&ctx, buffer, static_cast<uint64_t>(got));
    at += got;
  }
  uint8_t digest[32];
  Sha256Final(&ctx, digest);
  // The comparison ignores case, so a pin in capitals matches too.
  if (!ok || strcasecmp(Sha256Hex(digest), pin) != 0) {
    FreePinnedCommand(&cmd);
    return false;
  }
  *out = cmd;
  return true;
}

bool RunPinnedCommand(const PinnedCommand& command, Capture* out) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  LockEnvironment();
  const pid_t pid = ForkForExec();
  if (pid == 0) {
    // Both streams share one pipe, so they arrive merged as the shell's do.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // A script run from its descriptor needs that descriptor across exec.
    fcntl(command.fd, F_SETFD, 0);
    fexecve(command.fd, command.argv, environ);
    _exit(127);
  }
  UnlockEnvironment();
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return false;
  }
  const bool within = DrainAll(fds[0], out);
  // Reading has stopped, so the child is killed before the wait, which could otherwise last as
  // long as it keeps running.
  if (!within) kill(pid, SIGKILL);
  close(fds[0]);
  int status = 0;
  WaitRetrying(pid, &status);
  return within;
}

void FreePinnedCommand(PinnedCommand* command) {
  if (command->fd >= 0) close(command->fd);
  if (command->argv) {
    for (char** a = command->argv; *a; a++) std::free(*a);
    std::free(command->argv);
  }
  *command = PinnedCommand{-1, nullptr};
}

// ---- Tables --------------------------------------------------------------------

void RecordChild(pid_t pid) {
  // When the table is full the child goes unrecorded: Os.KillChild refuses it, but waiting for it
  // still works.
  if (g_child_count < MAX_CHILD_PROCESSES) g_children[g_child_count++] = pid;
}

bool IsRecordedChild(pid_t pid) {
  for (int32_t i = 0; i < g_child_count; i++)
    if (g_children[i] == pid) return true;
  return false;
}

void ForgetChild(pid_t pid) {
  for (int32_t i = 0; i < g_child_count; i++) {
    if (g_children[i] == pid) {
      // The last entry fills the gap: forgetting 7 in {7, 8, 9} leaves {9, 8}. An unknown pid
      // changes nothing.
      g_children[i] = g_children[--g_child_count];
      return;
    }
  }
}

bool IsScriptPipe(int fd) {
  for (int32_t i = 0; i < g_pipe_count; i++)
    if (g_pipes[i] == fd) return true;
  return false;
}

// Just removes the entry; closing the descriptor is up to the caller.
void ForgetScriptPipe(int fd) {
  for (int32_t i = 0; i < g_pipe_count; i++) {
    if (g_pipes[i] == fd) {
      g_pipes[i] = g_pipes[--g_pipe_count];
      return;
    }
  }
}

// The mutex is not recursive, so a thread that holds it must not lock it again.
void LockEnvironment() { pthread_mutex_lock(&g_environment_lock); }
void UnlockEnvironment() { pthread_mutex_unlock(&g_environment_lock); }

}  // namespace kestro
