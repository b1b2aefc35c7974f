// TCP connects with a time limit per address, shared by the TLS layer and
// the HTTP client.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/system/tls_layer.h"

namespace kestro {

namespace {

// Waits for the non-blocking connect on fd to finish; true when it did
// without error.
bool WaitConnected(int fd, int32_t connect_ms) {
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = poll(&p, 1, connect_ms);
  } while (rc < 0 && errno == EINTR);
  // Zero means the time ran out. Each retry after a signal waits the full connect_ms again.
  if (rc != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  // A failed connect also makes the socket writable, so only SO_ERROR tells a refusal from
  // success.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// One address: a connected socket or -1.
int ConnectOne(const addrinfo* a, int32_t connect_ms) {
  const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return -1;
  // Without a positive limit the connect blocks for as long as the system lets it.
  if (connect_ms < 1) {
    int rc;
    do {
      rc = connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    close(fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  const int rc = connect(fd, a->ai_addr, a->ai_addrlen);
  const bool connected = rc == 0 || ((errno == EINPROGRESS || errno == EINTR) && WaitConnected(fd, connect_ms));
  // The saved flags go back on, so the caller gets a blocking socket, which the I/O timeouts rely
  // on.
  if (connected && fcntl(fd, F_SETFL, flags) == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace

// Returns a connected socket the caller must close, or -1. Name lookup is outside connect_ms.
int TcpConnectWithTimeout(const char* host, uint32_t port, int32_t connect_ms, int32_t io_ms) {
  if (!host || port < 1 || port > 65535) return -1;
  char service[8];
  std::snprintf(service, sizeof service, "%u", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, service, &hints, &found) != 0) return -1;
  int fd = -1;
  // The first address to connect wins. Each try has its own limit: three silent addresses at 2000
  // ms can take about six seconds.
  for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) fd = ConnectOne(a, connect_ms);
  freeaddrinfo(found);
  if (fd >= 0 && io_ms >= 1) {
    // 2500 ms becomes 2 s and 500000 us. Below 1 no timeout is set.
    timeval tv{io_ms / 1000, static_cast<suseconds_t>((io_ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

}  // namespace kestro
