// The Stream module's blocking primitives: read and write steps that retry
// interrupted calls and wait on non-blocking descriptors where a would-
// block would otherwise lose or cut data, and ReadFully / WriteFully over
// them. Writes to sockets never raise SIGPIPE. TLS streams read and write
// through their handle's connection, whose socket is blocking (a receive
// timeout shows as a would-block).
#include "lib/system/stream_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/callable_values.h"
#include "lib/system/tls_layer.h"

namespace kestro {

namespace {

bool IsNonBlocking(int32_t fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK);
}

int32_t SocketTimeoutMs(int32_t fd, int option) {
  timeval tv{};
  socklen_t length = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, option, &tv, &length) != 0) return -1;
  if (tv.tv_sec <= 0 && tv.tv_usec <= 0) return -1;
  const int64_t ms = int64_t(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

// Waits until fd is ready for `events`, at most timeout_ms (-1: no bound).
// True when ready (a hang-up or error counts: the next step reports it).
bool WaitReady(int32_t fd, short events, int32_t timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

int32_t ReceiveTimeoutMs(int32_t fd) { return SocketTimeoutMs(fd, SO_RCVTIMEO); }

namespace {

// The steps of a TLS stream. Its socket is non-blocking only while an I/O
// slot is armed on it; a step then waits as on a plain socket, for the
// direction the connection needs.
int64_t TlsReadStep(int32_t id, uint8_t* buffer, uint64_t n, bool wait) {
  TlsHandle* h = GetTlsHandle(static_cast<uint32_t>(id));
  for (;;) {
    const int64_t r = TlsRead(h, buffer, n);
    if (r >= 0) return r;
    if (r != -2) return READ_STEP_FAILED;
    const int socket_fd = GetTlsSocketFd(h);
    if (!wait || !IsNonBlocking(socket_fd)) return READ_STEP_WOULD_BLOCK;
    if (!WaitReady(socket_fd, TlsWaitEvents(h, POLLIN), ReceiveTimeoutMs(socket_fd))) return READ_STEP_WOULD_BLOCK;
  }
}

int64_t TlsWriteStep(int32_t id, const uint8_t* data, uint64_t n) {
  TlsHandle* h = GetTlsHandle(static_cast<uint32_t>(id));
  for (;;) {
    const int64_t w = TlsWrite(h, data, n);
    if (w >= 0) return w;
    const int socket_fd = GetTlsSocketFd(h);
    if (errno != EAGAIN || !IsNonBlocking(socket_fd) ||
        !WaitReady(socket_fd, TlsWaitEvents(h, POLLOUT), SocketTimeoutMs(socket_fd, SO_SNDTIMEO)))
      return -1;
  }
}

// A read or, with `peek`, a receive that leaves the bytes unread.
int64_t ReceiveStep(int32_t fd, uint8_t kind, uint8_t* buffer, uint64_t n, bool wait, bool peek) {
  if (fd < 0) return READ_STEP_FAILED;
  if (kind == STREAM_TLS) return TlsReadStep(fd, buffer, n, wait);
  if (n > INT32_MAX) n = INT32_MAX;
  for (;;) {
    const ssize_t r = peek ? recv(fd, buffer, n, MSG_PEEK) : read(fd, buffer, n);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return READ_STEP_FAILED;
    // A blocking descriptor reports a would-block only when its receive
    // timeout has run out: the wait is over.
    if (!wait || !IsNonBlocking(fd)) return READ_STEP_WOULD_BLOCK;
    if (!WaitReady(fd, POLLIN, ReceiveTimeoutMs(fd))) return READ_STEP_WOULD_BLOCK;
  }
}

}  // namespace

int64_t ReadStep(int32_t fd, uint8_t kind, uint8_t* buffer, uint64_t n, bool wait) {
  return ReceiveStep(fd, kind, buffer, n, wait, false);
}

int64_t PeekStep(int32_t fd, uint8_t* buffer, uint64_t n, bool wait) {
  return ReceiveStep(fd, STREAM_SOCKET, buffer, n, wait, true);
}

uint64_t ReadFully(int32_t fd, uint8_t kind, uint8_t* buffer, uint64_t n, bool resumed) {
  uint64_t got = 0;
  while (got < n) {
    const int64_t r = ReadStep(fd, kind, buffer + got, n - got, resumed || got > 0);
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  return got;
}

int64_t WriteStep(int32_t fd, uint8_t kind, const uint8_t* data, uint64_t n) {
  if (fd < 0) return -1;
  if (n > INT32_MAX) n = INT32_MAX;
  if (kind == STREAM_TLS) return TlsWriteStep(fd, data, n);
  for (;;) {
    const ssize_t w = kind == STREAM_SOCKET ? send(fd, data, n, MSG_NOSIGNAL) : write(fd, data, n);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!IsNonBlocking(fd) || !WaitReady(fd, POLLOUT, SocketTimeoutMs(fd, SO_SNDTIMEO))) return -1;
  }
}

int WriteFully(int32_t fd, uint8_t kind, const uint8_t* data, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    const int64_t w = WriteStep(fd, kind, data + done, n - done);
    if (w <= 0) return 0;
    done += static_cast<uint64_t>(w);
  }
  return 1;
}

}  // namespace kestro
