// Wake pipes over pipe2(2): opening, poking, draining and closing.
#include "platform/wake_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace kestro {

bool OpenWakePipeFds(int fds[2]) {
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    fds[0] = -1;
    fds[1] = -1;
    return false;
  }
  return true;
}

void CloseWakePipeFds(int fds[2]) {
  for (int i = 0; i < 2; i++) {
    if (fds[i] >= 0) close(fds[i]);
    // The -1 makes a second close skip this end, which matters because the kernel may have given
    // the same number to another file meanwhile.
    fds[i] = -1;
  }
}

void PokeWakePipe(int write_fd) {
  if (write_fd < 0) return;
  const char one = 1;
  // A signal handler can interrupt code that is about to read errno, so the value is put back
  // whatever write does.
  int saved = errno;
  ssize_t n;
  do {
    n = write(write_fd, &one, 1);
  } while (n < 0 && errno == EINTR);
  errno = saved;
}

void DrainWakePipe(int read_fd) {
  if (read_fd < 0) return;
  char buffer[64];
  for (;;) {
    ssize_t n = read(read_fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

}  // namespace kestro
