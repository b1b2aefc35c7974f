// Wake pipes: a non-blocking, close-on-exec pipe whose one-byte writes tell
// a thread blocked in poll() that something waits for it. Used by the
// worker pool's completion queue and by the process signal handler.
#pragma once

namespace kestro {

// Opens the pipe into fds[0] (read end) and fds[1] (write end), both
// non-blocking and close-on-exec. On failure both are -1 and false.
bool OpenWakePipeFds(int fds[2]);
// Closes both ends that are open and sets them to -1.
void CloseWakePipeFds(int fds[2]);
// Writes one byte to the write end; a full pipe already wakes the reader,
// so EAGAIN is ignored. Async-signal-safe.
void PokeWakePipe(int write_fd);
// Reads the read end empty, 64 bytes at a time.
void DrainWakePipe(int read_fd);

}  // namespace kestro
