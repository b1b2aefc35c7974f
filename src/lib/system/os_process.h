// Child processes for the Os module: argument vectors built (and the
// program found on PATH) before any child starts, children that make only
// async-signal-safe calls, the table of spawned children, the set of pipe
// descriptors scripts may use, output capture under the 16 MiB rule, pinned
// commands (a program path and plain words, run from the very descriptor
// that was hashed) and the environment lock that setenv shares with the
// workers that start shells.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/value.h"

namespace kestro {

inline constexpr uint64_t MAX_PROCESS_OUTPUT = uint64_t(1) << 24;  // 16 MiB
inline constexpr int32_t MAX_CHILD_PROCESSES = 256;

// ---- Argument vectors ------------------------------------------------------
// argv[0] the program text, then one element per item of `args` (a plain
// array: each item's text; int items in decimal; anything else adds
// nothing), and `path` the file to execute: the program itself when it
// holds a '/', else the first executable match on PATH (null: not found;
// the child then ends with 127).
struct ArgVector {
  char** argv;
  int32_t count;
  char* path;
};
bool BuildArgVector(const char* program, Value args, ArgVector* out);
void FreeArgVector(ArgVector* v);

// ---- Captured output -------------------------------------------------------
struct Capture {
  char* data;
  uint64_t length;
  uint64_t capacity;
};
// Appends a read unless the total would reach MAX_PROCESS_OUTPUT (then the
// read is dropped: the pipe is still drained). Any thread.
void CaptureAppend(Capture* c, const char* bytes, uint64_t n);
void FreeCapture(Capture* c);

// ---- Running ---------------------------------------------------------------
// The wait status as scripts see it: 0 for stopped, minus the signal for a
// killed child, else the exit code.
int64_t EncodeWaitStatus(int status);

struct RunResult {
  int64_t exit;
  bool timed_out;
  Capture out;
  Capture err;
};
// Runs the vector to its end with both output streams captured (the child
// keeps our standard input). timeout_ms > 0 sets a deadline: the child's
// process group is then killed, its output read for a short grace period
// only, and exit 124 reported. False when the pipes or the child cannot be
// made.
bool RunCaptured(const ArgVector& v, uint32_t timeout_ms, RunResult* result);

// Starts the vector with three pipes; the child's id and our ends (input
// to write, output and error to read, both non-blocking), all
// close-on-exec and entered in the script pipe set. False on failure.
bool SpawnWithPipes(const ArgVector& v, pid_t* pid, int fds[3]);

// ---- Shell commands --------------------------------------------------------
// The combined output of "( command ) 2>&1" through the shell; false when
// the shell cannot start or the output reaches MAX_PROCESS_OUTPUT. Any
// thread (holds the environment lock while the shell starts).
bool RunShellCommand(const char* command, Capture* out);

// A pinned command: checked, its program opened and hashed on the VM
// thread; run later (any thread) from that descriptor.
struct PinnedCommand {
  int fd;
  char** argv;  // the words of the command
};
// False (nothing opened) unless the pin is 64 hex digits, the command is a
// program path holding a '/' followed by plain words (letters, digits,
// blanks, tabs and "/._-+=,:@%"), the program opens and its SHA-256 equals
// the pin (case ignored).
bool PreparePinnedCommand(const char* command, const char* pin, PinnedCommand* out);
// Runs it with standard output and error captured together; false when it
// cannot start or the output reaches MAX_PROCESS_OUTPUT.
bool RunPinnedCommand(const PinnedCommand& command, Capture* out);
void FreePinnedCommand(PinnedCommand* command);

// ---- Tables ----------------------------------------------------------------
// The spawned-children table (ids of Os.Spawn's children).
void RecordChild(pid_t pid);
bool IsRecordedChild(pid_t pid);
void ForgetChild(pid_t pid);

// The pipe descriptors Os.Spawn handed out and that are still open.
bool IsScriptPipe(int fd);
void ForgetScriptPipe(int fd);

// ---- Environment -----------------------------------------------------------
void LockEnvironment();
void UnlockEnvironment();

}  // namespace kestro
