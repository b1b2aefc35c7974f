// Runs a piece of a test in a child process and reports how it ended, for
// the paths that end the process. The child is made with a bare clone
// system call rather than fork(): under qemu-user a forked child of a
// dynamically linked program spins and never runs.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kestro::test {

// Runs body(arg) in a child whose standard error is captured into *err.
// Returns the wait status (WIFEXITED/WEXITSTATUS apply), or -1.
inline int RunInChild(void (*body)(void*), void* arg, std::string* err) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    body(arg);
    _exit(0);
  }
  close(fds[1]);
  char chunk[256];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof chunk)) > 0) err->append(chunk, static_cast<size_t>(got));
  close(fds[0]);
  int status = -1;
  if (pid > 0) waitpid(static_cast<pid_t>(pid), &status, 0);
  return status;
}

}  // namespace kestro::test
