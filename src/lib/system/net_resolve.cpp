// The Net module's resolver and probe entries and their background twins:
// getaddrinfo/getnameinfo lookups, the host's name and outgoing address,
// and the non-blocking TCP connect probe with its deadline. Workers touch
// only their job; values are built in the completions on the VM thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "lib/data/string_text.h"
#include "lib/system/net_module.h"
#include "vm/async_jobs.h"

namespace kestro {

namespace {

// Lookups and probes are split in two: a function that fills a plain job struct without touching
// script values, and one that turns the job into a Value. The direct entries run both on a stack
// job and block the caller meanwhile. The Async entries put the job on the heap and pass it to
// StartAsyncJob; the work function returns the job's pointer as its result word, and the
// completion builds the value and frees the job. The two route targets are the only state shared
// between calls.
constexpr int kMaxResults = 32;
// Ten minutes, the upper bound LoadProbe puts on a script's timeout.
constexpr int kMaxProbeMs = 600000;
// Public resolvers GetLocalIP routes towards; nothing is sent to them.
constexpr const char* kRouteTargetIPv4 = "8.8.8.8";
constexpr const char* kRouteTargetIPv6 = "2001:4860:4860::8888";

// The pointers are stored without a copy, so strings given to SetLocalIPRouteTargets must stay
// valid as long as they are set.
const char* g_route_ipv4 = kRouteTargetIPv4;
const char* g_route_ipv6 = kRouteTargetIPv6;

// A text argument copied into a fixed buffer (truncated); false for a
// non-string.
bool CopyTextArg(const Value* args, int32_t argc, int32_t i, char* out, size_t capacity) {
  TextArg t;
  if (i >= argc || !StringBytes(args[i], &t)) return false;
  size_t n = strnlen(t.bytes, t.length);
  // Leaves room for the NUL, so capacity must be at least 1. Text after a NUL byte inside the
  // string is ignored.
  if (n >= capacity) n = capacity - 1;
  std::memcpy(out, t.bytes, n);
  out[n] = '\0';
  return true;
}

// The caller sets host and family before the lookup, which then fills count and texts. Only the
// first count rows of texts hold a result. It is plain data without a destructor, so std::free is
// enough to end it.
struct ResolveJob {
  char host[256];
  int family;
  int count;
  char texts[kMaxResults][INET6_ADDRSTRLEN];
};

// A failed lookup leaves count at 0, so scripts get an empty array and no reason. Results beyond
// 32 are dropped.
void ResolveHost(ResolveJob* job) {
  job->count = 0;
  addrinfo hints{};
  hints.ai_family = job->family;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(job->host, nullptr, &hints, &found) != 0) return;
  for (addrinfo* ai = found; ai && job->count < kMaxResults; ai = ai->ai_next) {
    const void* where;
    if (ai->ai_family == AF_INET) where = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6) where = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    else continue;
    // The count moves on only after a successful conversion, so a failed one leaves its row to the
    // next address.
    if (inet_ntop(ai->ai_family, where, job->texts[job->count], INET6_ADDRSTRLEN)) job->count++;
  }
  freeaddrinfo(found);
}

// Creates script values, so it belongs on the VM thread. Nil means that the array could not be
// made, not that the host was unknown.
Value ResolveResult(const ResolveJob* job) {
  Value out = NewArray(static_cast<uint32_t>(job->count));
  if (!IsArray(out)) return NilValue();
  for (int i = 0; i < job->count; i++) {
    Value text = StringFromBytes(job->texts[i], std::strlen(job->texts[i]));
    ArrayAppend(out, text, 0);
  }
  return out;
}

Value ResolveNow(Value* args, int32_t argc, int family) {
  ResolveJob job;
  job.family = family;
  // Set here because a non-string argument skips ResolveHost. The result is then an empty array.
  job.count = 0;
  if (CopyTextArg(args, argc, 0, job.host, sizeof job.host)) ResolveHost(&job);
  return ResolveResult(&job);
}

// Runs on a worker and hands the job's pointer on as the result word, from which ResolveComplete
// takes it back.
void ResolveWork(void* arg, uint64_t* result) {
  ResolveHost(static_cast<ResolveJob*>(arg));
  *result = reinterpret_cast<uint64_t>(arg);
}
Value ResolveComplete(uint64_t word) {
  ResolveJob* job = reinterpret_cast<ResolveJob*>(word);
  Value v = ResolveResult(job);
  // The job ends here, after its texts have been copied into script strings.
  std::free(job);
  return v;
}

// The job must outlive this call, so it is on the heap and not on the stack as in ResolveNow.
// Arguments are copied before the start, because the worker must not read script values. If the
// allocation fails, the script gets nil and no fiber.
Value ResolveLater(Value* args, int32_t argc, int family) {
  ResolveJob* job = static_cast<ResolveJob*>(AllocZeroed(sizeof(ResolveJob)));
  if (!job) return NilValue();
  job->family = family;
  // A non-string host resolves nothing: the empty text fails the lookup.
  if (!CopyTextArg(args, argc, 0, job->host, sizeof job->host)) job->host[0] = '\0';
  return StartAsyncJob(ResolveWork, ResolveComplete, job);
}

// ---- Reverse lookup ----------------------------------------------------------
struct ReverseJob {
  char address[46];
  char name[1025];
  bool found;
};

void ReverseLookup(ReverseJob* job) {
  // Cleared first, so the early return for a text that is not an address reports a failure.
  job->found = false;
  sockaddr_storage storage{};
  socklen_t length;
  // Two views of one zeroed buffer. The parser that succeeds decides which one is used, and family
  // and length are set to match it.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, job->address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, job->address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return;
  }
  // With flags of 0, getnameinfo answers with the numeric text when an address has no name, so a
  // result need not be a host name.
  job->found = getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, job->name, sizeof job->name, nullptr,
                           0, 0) == 0;
}

Value ReverseResult(const ReverseJob* job) {
  return job->found ? StringFromBytes(job->name, std::strlen(job->name)) : NilValue();
}

void ReverseWork(void* arg, uint64_t* result) {
  ReverseLookup(static_cast<ReverseJob*>(arg));
  *result = reinterpret_cast<uint64_t>(arg);
}
Value ReverseComplete(uint64_t word) {
  ReverseJob* job = reinterpret_cast<ReverseJob*>(word);
  Value v = ReverseResult(job);
  std::free(job);
  return v;
}

// ---- Probe -------------------------------------------------------------------
struct ProbeJob {
  char host[256];
  char port[24];
  int timeout_ms;
  bool reachable;
};

// The monotonic clock is not moved by changes to the system time, which would otherwise stretch or
// cut a deadline.
int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One non-blocking connect per address, each polled for the time left
// before the deadline (0 ms once it has passed).
bool ProbeTcpConnect(addrinfo* list, int timeout_ms) {
  // One deadline covers the whole list. With 1000 ms, an address that takes 700 leaves 300 for the
  // next.
  const int64_t deadline = MonotonicMs() + timeout_ms;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    // A family this host does not support fails here, and the next address is tried.
    if (fd < 0) continue;
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      close(fd);
      continue;
    }
    // A connect can finish at once, for example to a local address, and then needs no poll.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      close(fd);
      return true;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect. Other errors concern this
    // address alone, so the loop goes on.
    if (errno != EINPROGRESS) {
      close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      // Computed again after a signal, so that interruptions do not extend the wait. The value
      // fits an int because the timeout is capped.
      const int64_t left = deadline - MonotonicMs();
      ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    } while (ready < 0 && errno == EINTR);
    // Writable only means that the attempt has ended. A refused connect also wakes the poll, and
    // SO_ERROR tells the two apart.
    if (ready > 0 && (p.revents & POLLOUT)) {
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        close(fd);
        return true;
      }
    }
    close(fd);
    // An address refused early leaves time for the next one; once the deadline has passed the
    // probe gives up.
    if (MonotonicMs() >= deadline) return false;
  }
  return false;
}

// The deadline starts inside ProbeTcpConnect, so the time of the name lookup comes on top of
// timeout_ms. A failed lookup counts as not reachable.
void Probe(ProbeJob* job) {
  job->reachable = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(job->host, job->port, &hints, &found) != 0) return;
  job->reachable = ProbeTcpConnect(found, job->timeout_ms);
  freeaddrinfo(found);
}

// Fills the probe job from (host, port, timeoutMs = 1000); false when the
// host is not a string.
bool LoadProbe(const Value* args, int32_t argc, ProbeJob* job) {
  if (!CopyTextArg(args, argc, 0, job->host, sizeof job->host)) return false;
  std::snprintf(job->port, sizeof job->port, "%lld", static_cast<long long>(IntArgAt(args, argc, 1)));
  // A missing timeout or one that is not an int falls back to one second.
  int64_t timeout = argc > 2 && IsInt(args[2]) ? ValueToInt(args[2]) : 1000;
  // Clamped before the cast to int: 700000 becomes 600000 and -5 becomes 0, which polls without
  // waiting.
  if (timeout > kMaxProbeMs) timeout = kMaxProbeMs;
  if (timeout < 1) timeout = 0;
  job->timeout_ms = static_cast<int>(timeout);
  return true;
}

void ProbeWork(void* arg, uint64_t* result) {
  Probe(static_cast<ProbeJob*>(arg));
  *result = reinterpret_cast<uint64_t>(arg);
}
Value ProbeComplete(uint64_t word) {
  ProbeJob* job = reinterpret_cast<ProbeJob*>(word);
  // Read before the free, since the job is gone by the time the value is made.
  const bool reachable = job->reachable;
  std::free(job);
  return MakeBool(reachable);
}

// The local address of a datagram socket connected towards `target`.
bool RouteAddress(int family, const char* target, char* out, size_t capacity) {
  // A null target is how SetLocalIPRouteTargets turns a step off.
  if (!target) return false;
  sockaddr_storage storage{};
  socklen_t length;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (family == AF_INET) {
    if (inet_pton(AF_INET, target, &v4->sin_addr) != 1) return false;
    v4->sin_family = AF_INET;
    // Connecting a datagram socket sends nothing; it makes the kernel choose a route and with it
    // the source address. The port just completes the destination.
    v4->sin_port = htons(53);
    length = sizeof *v4;
  } else {
    if (inet_pton(AF_INET6, target, &v6->sin6_addr) != 1) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    length = sizeof *v6;
  }
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  ok = ok && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0;
  // Closed before the result is tested, so failure and success both give the descriptor back. The
  // address has already been copied into local.
  close(fd);
  if (!ok) return false;
  const void* where = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
  return inet_ntop(family, where, out, static_cast<socklen_t>(capacity)) != nullptr;
}

}  // namespace

void SetLocalIPRouteTargets(const char* ipv4, const char* ipv6) {
  g_route_ipv4 = ipv4;
  g_route_ipv6 = ipv6;
}

// The three direct entries differ only in the family they ask for, and AF_UNSPEC returns IPv4 and
// IPv6 results in one array.
Value NetResolveDNS(Value* args, int32_t argc) { return ResolveNow(args, argc, AF_UNSPEC); }
Value NetResolveIPv4(Value* args, int32_t argc) { return ResolveNow(args, argc, AF_INET); }
Value NetResolveIPv6(Value* args, int32_t argc) { return ResolveNow(args, argc, AF_INET6); }
Value NetResolveDNSAsync(Value* args, int32_t argc) { return ResolveLater(args, argc, AF_UNSPEC); }
Value NetResolveIPv4Async(Value* args, int32_t argc) { return ResolveLater(args, argc, AF_INET); }
Value NetResolveIPv6Async(Value* args, int32_t argc) { return ResolveLater(args, argc, AF_INET6); }

Value NetGetHostname(Value*, int32_t) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return NilValue();
  // gethostname need not terminate a name that it had to cut.
  name[sizeof name - 1] = '\0';
  return StringFromBytes(name, std::strlen(name));
}

// Tries the route towards the IPv4 target, then the IPv6 one. If neither gives an address, for
// instance on a host without a route, the host's own name is looked up and its first IPv4 address
// is used. Nil means that these steps all failed.
Value NetGetLocalIP(Value*, int32_t) {
  char text[INET6_ADDRSTRLEN];
  if (RouteAddress(AF_INET, g_route_ipv4, text, sizeof text) || RouteAddress(AF_INET6, g_route_ipv6, text, sizeof text))
    return StringFromBytes(text, std::strlen(text));
  char name[256];
  if (gethostname(name, sizeof name) != 0) return NilValue();
  name[sizeof name - 1] = '\0';
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return NilValue();
  const bool ok = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return ok ? StringFromBytes(text, std::strlen(text)) : NilValue();
}

// Blocks until the lookup ends. A non-string argument gives nil without a lookup.
Value NetReverseDNS(Value* args, int32_t argc) {
  ReverseJob job;
  if (!CopyTextArg(args, argc, 0, job.address, sizeof job.address)) return NilValue();
  ReverseLookup(&job);
  return ReverseResult(&job);
}

// Does the lookup of NetReverseDNS on a worker. ReverseComplete frees the job once its result is
// built.
Value NetReverseDNSAsync(Value* args, int32_t argc) {
  ReverseJob* job = static_cast<ReverseJob*>(AllocZeroed(sizeof(ReverseJob)));
  if (!job) return NilValue();
  if (!CopyTextArg(args, argc, 0, job->address, sizeof job->address)) job->address[0] = '\0';
  return StartAsyncJob(ReverseWork, ReverseComplete, job);
}

// A non-string host gives false, the same answer as for a host that cannot be reached.
Value NetIsReachable(Value* args, int32_t argc) {
  ProbeJob job;
  if (!LoadProbe(args, argc, &job)) return MakeBool(false);
  Probe(&job);
  return MakeBool(job.reachable);
}

// Returns the fiber of a background probe, whose result is the bool that NetIsReachable would
// give. Nil means that the job could not be allocated.
Value NetIsReachableAsync(Value* args, int32_t argc) {
  ProbeJob* job = static_cast<ProbeJob*>(AllocZeroed(sizeof(ProbeJob)));
  if (!job) return NilValue();
  if (!LoadProbe(args, argc, job)) job->host[0] = '\0';
  return StartAsyncJob(ProbeWork, ProbeComplete, job);
}

}  // namespace kestro
