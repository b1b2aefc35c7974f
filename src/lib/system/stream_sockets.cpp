// The Stream entries for sockets: TCP and UDP clients, dual-stack
// listeners, Accept, timeouts and options, Shutdown, the numeric peer and
// local addresses, and SendFile. Every socket made here is close-on-exec;
// accepted ones are blocking. Operating-system failures give nil or false
// and set no error.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "lib/data/string_text.h"
#include "lib/system/stream_entries.h"
#include "lib/system/stream_handle.h"
#include "lib/system/tls_layer.h"

namespace kestro {

namespace {

// Turns hosts, ports and stream values into socket calls and wraps the descriptors they give as
// streams. A client resolves its host and tries the addresses in turn; a listener is bound and
// made non-blocking, and connections are then taken from it one at a time. Entries acting on an
// existing stream mostly reach its socket through one lookup that sees through TLS to the socket
// beneath, while file sending chooses between the kernel's sendfile and encrypted writes by the
// stream's kind. Nothing is kept here between calls.
bool TextIs(const TextArg& t, const char* word) {
  return t.length == std::strlen(word) && std::memcmp(t.bytes, word, t.length) == 0;
}

// The socket of a stream the socket entries act on (a TLS stream's is its
// connection's), or -1.
int SocketOf(Value v) {
  // For a TLS stream the fd field holds a handle id, not a descriptor, so handing it to a socket
  // call would act on an unrelated file.
  const StreamRef s = StreamOf(v);
  if (s.kind == STREAM_TLS) return s.fd < 0 ? -1 : GetTlsSocketFd(GetTlsHandle(static_cast<uint32_t>(s.fd)));
  return s.fd;
}

// A negative descriptor gives false without a system call, so callers can pass the result of
// SocketOf unchecked.
bool SetFlag(int fd, int level, int option, bool on) {
  const int value = on ? 1 : 0;
  return fd >= 0 && setsockopt(fd, level, option, &value, sizeof value) == 0;
}

using NameOf = int (*)(int, sockaddr*, socklen_t*);

Value AddressText(Value stream, NameOf name_of) {
  const int fd = SocketOf(stream);
  sockaddr_storage address;
  socklen_t length = sizeof address;
  if (fd < 0 || name_of(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return NilValue();
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  // The numeric flags keep this from making a reverse DNS query or looking up a service name.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return NilValue();
  char text[NI_MAXHOST + NI_MAXSERV + 4];
  const int n = std::snprintf(text, sizeof text, address.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host, service);
  return StringFromBytes(text, static_cast<uint64_t>(n));
}

// A socket bound to the any-address at the port: IPv6 taking IPv4 too when
// it can, else IPv4; -1 when none can be had.
int BoundSocket(int type, uint16_t port) {
  int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetFlag(fd, SOL_SOCKET, SO_REUSEADDR, true);
  SetFlag(fd, SOL_SOCKET, SO_REUSEPORT, true);
  int rc;
  if (v6) {
    // Must come before bind. With the option off, IPv4 clients reach this socket too and appear as
    // mapped IPv6 addresses.
    SetFlag(fd, IPPROTO_IPV6, IPV6_V6ONLY, false);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) return fd;
  close(fd);
  // A failed bind gets one more try on a fresh IPv4 socket, which covers hosts where an IPv6
  // socket can be made but not bound.
  fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetFlag(fd, SOL_SOCKET, SO_REUSEADDR, true);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// Sends count bytes of the file from offset, looping over short sends:
// the bytes actually sent (what went before a would-block or a failure).
int64_t SendFileRange(int socket_fd, int file_fd, int64_t offset, int64_t count) {
  off_t position = static_cast<off_t>(offset);
  int64_t sent = 0;
  while (sent < count) {
    // sendfile advances position itself and leaves the file's own offset alone, so the next round
    // resumes right after a short send.
    const ssize_t n = sendfile(socket_fd, file_fd, &position, static_cast<size_t>(count - sent));
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of file, would-block or failure
  }
  return sent;
}

// Up to count bytes of the file from its offset, read 64 KiB at a time and
// each piece written whole: the bytes of the pieces written completely.
int64_t SendFileOverTls(TlsHandle* handle, int file_fd, int64_t count) {
  constexpr size_t kPiece = 65536;
  uint8_t* piece = static_cast<uint8_t*>(std::malloc(kPiece));
  if (!piece) return 0;
  int64_t sent = 0;
  while (sent < count) {
    // The last piece is cut to what remains: a count of 100000 is read as 65536 and then 34464
    // bytes.
    const size_t want = count - sent < static_cast<int64_t>(kPiece) ? static_cast<size_t>(count - sent) : kPiece;
    ssize_t got;
    do got = read(file_fd, piece, want); while (got < 0 && errno == EINTR);
    if (got <= 0) break;
    int64_t done = 0;
    // TlsWrite may take only part of a piece, so the rest is offered again from where it stopped.
    // If the piece cannot be finished, its bytes are left out of the total even though some were
    // written.
    while (done < got) {
      const int64_t w = TlsWrite(handle, piece + done, static_cast<uint64_t>(got - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    if (done < got) break;
    sent += got;
  }
  std::free(piece);
  return sent;
}

}  // namespace

int SocketTypeOf(Value protocol) {
  TextArg t;
  if (!StringBytes(protocol, &t)) return -1;
  if (TextIs(t, "tcp")) return SOCK_STREAM;
  if (TextIs(t, "udp")) return SOCK_DGRAM;
  return -1;
}

// Tries the resolved addresses in the resolver's order and returns the first socket that connects,
// or -1. For UDP, connect only fixes the peer address, so success does not show that anyone is
// listening.
int ConnectSocket(const char* host, const char* port, int type) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc;
    do {
      rc = connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    close(fd);
    // Resetting fd makes the function return -1, not a closed descriptor, when the last address
    // fails.
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

// Fills type, host and port for a connect. A bad port or protocol raises an error, but a host that
// is no text or has a NUL inside only returns false. The port buffer must hold 8 bytes, as
// snprintf is told; "65535" with its NUL needs 6.
bool CheckConnectArguments(Value* args, int* type, char* host, uint64_t host_size, char* port) {
  // The port is tested before the protocol.
  const int64_t number = IsInt(args[2]) ? ValueToInt(args[2]) : 0;
  *type = SocketTypeOf(args[0]);
  if (number < 1 || number > 65535 || *type < 0) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return false;
  }
  TextArg h;
  if (!StringBytes(args[1], &h) || std::memchr(h.bytes, '\0', h.length)) {
    host[0] = '\0';
    return false;
  }
  const uint64_t n = h.length < host_size - 1 ? h.length : host_size - 1;
  std::memcpy(host, h.bytes, n);
  host[n] = '\0';
  std::snprintf(port, 8, "%d", static_cast<int>(number));
  return true;
}

Value StreamConnect(Value* args, int32_t) {
  int type;
  char host[256];
  char port[8];
  if (!CheckConnectArguments(args, &type, host, sizeof host, port)) return NilValue();
  const int fd = ConnectSocket(host, port, type);
  return fd < 0 ? NilValue() : NewStreamOver(fd, STREAM_SOCKET);
}

Value StreamListen(Value* args, int32_t argc) {
  const int type = SocketTypeOf(args[0]);
  if (type < 0) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  const uint16_t port = static_cast<uint16_t>(ValueToInt(args[1]) & 0xFFFF);
  const int fd = BoundSocket(type, port);
  if (fd < 0) return NilValue();
  const int64_t backlog = argc > 2 && IsInt(args[2]) ? ValueToInt(args[2]) : 128;
  // Datagram sockets have no connection queue, so for UDP the bind alone is enough and the backlog
  // is ignored.
  if (type == SOCK_STREAM && listen(fd, static_cast<int>(backlog)) != 0) {
    close(fd);
    return NilValue();
  }
  // With the listener non-blocking, Accept returns nil at once when no connection is waiting.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return NewStreamOver(fd, STREAM_SOCKET);
}

Value StreamAccept(Value* args, int32_t) {
  if (StreamOf(args[0]).kind == STREAM_TLS) return NilValue();
  const int listener = SocketOf(args[0]);
  if (listener < 0) return NilValue();
  int fd;
  do {
    // On Linux the new socket does not inherit O_NONBLOCK from the listener, and leaving
    // SOCK_NONBLOCK out keeps it blocking.
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? NilValue() : NewStreamOver(fd, STREAM_SOCKET);
}

Value StreamSetTimeout(Value* args, int32_t argc) {
  const int fd = SocketOf(args[0]);
  const int32_t receive = static_cast<int32_t>(ValueToInt(args[1]));
  // Without a send time, the receive time serves for both directions.
  const int32_t send = argc > 2 && !IsNil(args[2]) ? static_cast<int32_t>(ValueToInt(args[2])) : receive;
  // A negative time means no timeout.
  const auto split = [](int32_t ms) {
    // A zero timeval is how the kernel spells no timeout. Otherwise 1500 ms splits into 1 s and
    // 500000 µs, as the microsecond field must stay below one million.
    return ms < 0 ? timeval{0, 0} : timeval{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
  };
  const timeval r = split(receive);
  const timeval s = split(send);
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
  }
  return MakeBool(true);
}

Value StreamShutdown(Value* args, int32_t) {
  const int fd = SocketOf(args[0]);
  TextArg t;
  // Both directions are shut unless the text is exactly "r" or "w".
  int how = SHUT_RDWR;
  if (StringBytes(args[1], &t)) {
    if (TextIs(t, "r")) how = SHUT_RD;
    if (TextIs(t, "w")) how = SHUT_WR;
  }
  return MakeBool(fd >= 0 && shutdown(fd, how) == 0);
}

Value StreamPeerAddr(Value* args, int32_t) { return AddressText(args[0], getpeername); }
// After listening on port 0, this is how a script learns which port the kernel chose.
Value StreamLocalAddr(Value* args, int32_t) { return AddressText(args[0], getsockname); }

Value StreamSetNoDelay(Value* args, int32_t) {
  return MakeBool(SetFlag(SocketOf(args[0]), IPPROTO_TCP, TCP_NODELAY, IsTruthy(args[1])));
}

Value StreamSetKeepAlive(Value* args, int32_t) {
  return MakeBool(SetFlag(SocketOf(args[0]), SOL_SOCKET, SO_KEEPALIVE, IsTruthy(args[1])));
}

Value StreamSendFile(Value* args, int32_t argc) {
  const StreamRef s = StreamOf(args[0]);
  TextArg path;
  // open stops at the first NUL, so a path with one inside would name a different file than the
  // script gave.
  if (!StringBytes(args[1], &path) || std::memchr(path.bytes, '\0', path.length)) return NilValue();
  const int file = open(path.bytes, O_RDONLY | O_CLOEXEC);
  if (file < 0) return NilValue();
  int64_t offset = IntArgAt(args, argc, 2);
  if (offset < 0) offset = 0;
  int64_t count = argc > 3 && !IsNil(args[3]) ? ValueToInt(args[3]) : -1;
  // A missing, nil or negative count means up to the end of the file: 1000 bytes from offset 400
  // gives 600. Offset 1200 gives -200, which is raised to 0 below.
  if (count < 0) {
    struct stat st;
    count = fstat(file, &st) == 0 ? st.st_size - offset : 0;
  }
  // An offset past the end sends nothing.
  if (count < 0) count = 0;
  int64_t sent = 0;
  if (s.fd >= 0 && s.kind != STREAM_TLS) {
    sent = SendFileRange(s.fd, file, offset, count);
  } else if (s.fd >= 0) {
    // A TLS connection encrypts: the file goes through it in pieces.
    if (lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) {
      close(file);
      return NilValue();
    }
    sent = SendFileOverTls(GetTlsHandle(static_cast<uint32_t>(s.fd)), file, count);
  }
  close(file);
  return MakeInt(sent);
}

}  // namespace kestro
