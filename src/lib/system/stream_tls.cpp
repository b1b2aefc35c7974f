// The Stream entries for TLS streams (kind 6, the descriptor a TLS handle
// id): client connects, blocking and on the I/O worker pool, the server
// side over an accepted socket, the last error text and the peer
// certificate. No entry raises: failures give nil and leave their reason
// in Stream.TlsLastError.
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/layer_services.h"
#include "core/string.h"
#include "lib/system/stream_entries.h"
#include "lib/system/stream_handle.h"
#include "lib/system/tls_internal.h"
#include "vm/async_jobs.h"
#include "vm/io.h"

namespace kestro {

namespace {

constexpr int32_t DEFAULT_CONNECT_MS = 30000;
constexpr int32_t DEFAULT_ACCEPT_MS = 10000;
constexpr size_t MAX_NAME_BYTES = 255;

// An option of an options object (borrowed), 0 when absent or when the
// options are no object.
Value Option(Value options, const char* name) {
  return IsObject(options) ? MemberGet(options, HashName(name)) : 0;
}

// A string option's text (NUL-terminated), or null.
const char* TextOption(Value options, const char* name) {
  const Value v = Option(options, name);
  return v && IsString(v) ? StringText(AsObject(v)) : nullptr;
}

// A time-limit option: a number of 1 or more, else the default.
int32_t MillisOption(Value options, const char* name, int32_t fallback) {
  const Value v = Option(options, name);
  if (!v || !IsNumber(v)) return fallback;
  const int64_t ms = ValueToInt(v);
  return ms < 1 ? fallback : ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(ms);
}

bool FlagOption(Value options, const char* name) {
  const Value v = Option(options, name);
  return v && ValueToInt(v) != 0;
}

// What a client connect takes from its arguments. A host or sni longer
// than 255 bytes (no DNS name is) or with a NUL inside names no host, so
// that the connect fails rather than check the server against a cut name.
struct ClientArguments {
  char host[MAX_NAME_BYTES + 1];
  char sni[MAX_NAME_BYTES + 1];
  bool has_host;
  uint32_t port;
  uint32_t insecure;
  int32_t timeout_ms;
};

// False for a name that cannot be used.
bool CopyName(Value v, char* out, bool* present) {
  *present = false;
  out[0] = '\0';
  if (!IsString(v)) return true;
  const HeapObject* o = AsObject(v);
  const char* text = StringText(o);
  if (o->length > MAX_NAME_BYTES || std::memchr(text, '\0', o->length)) return false;
  std::memcpy(out, text, o->length);
  out[o->length] = '\0';
  *present = true;
  return true;
}

void ReadClientArguments(const Value* args, int32_t argc, ClientArguments* a) {
  CopyName(args[0], a->host, &a->has_host);
  const int64_t port = ValueToInt(args[1]);
  a->port = port >= 1 && port <= 65535 ? static_cast<uint32_t>(port) : 0;
  const Value options = argc > 2 ? args[2] : NilValue();
  a->insecure = FlagOption(options, "insecure") ? 1 : 0;
  a->timeout_ms = MillisOption(options, "timeoutMs", DEFAULT_CONNECT_MS);
  bool has_sni = false;
  a->sni[0] = '\0';
  const Value sni = Option(options, "sni");
  if (sni && !CopyName(sni, a->sni, &has_sni)) a->has_host = false;
}

// A kind-6 stream of the id, or nil (the handle closed) when the value
// cannot be made.
Value TlsStream(uint32_t id) {
  if (id == 0) return NilValue();
  Value stream = MakeStream(static_cast<int32_t>(id), STREAM_TLS);
  if (!IsHeapOfType(stream, TYPE_STREAM)) CloseTlsHandle(id);
  return stream;
}

struct ConnectTlsJob {
  ClientArguments arguments;
  TlsConnection* connection;
  char error[TLS_ERROR_CAPACITY];  // the worker's own; not published
};

void ConnectTlsWork(void* arg, uint64_t*) {
  ConnectTlsJob* job = static_cast<ConnectTlsJob*>(arg);
  const ClientArguments& a = job->arguments;
  const TlsConnectRequest request{a.has_host ? a.host : nullptr, a.port,         a.insecure,
                                  a.timeout_ms,                  a.timeout_ms,   a.sni[0] ? a.sni : nullptr};
  job->connection = TlsClientHandshake(request, job->error, sizeof job->error);
}

Value ConnectTlsComplete(uint64_t word) {
  ConnectTlsJob* job = reinterpret_cast<ConnectTlsJob*>(word);
  TlsConnection* connection = job->connection;
  std::free(job);
  if (!connection) {
    // The worker's text stays its own, but a runtime without OpenSSL says so.
    SetTlsLastError("%s", LoadOpenSsl() ? "TLS connect failed" : OpenSslError());
    return NilValue();
  }
  const uint32_t id = RegisterTlsHandle(connection);
  if (id == 0) SetTlsLastError("TLS handle table exhausted");
  return TlsStream(id);
}

}  // namespace

Value StreamConnectTls(Value* args, int32_t argc) {
  ClientArguments a;
  ReadClientArguments(args, argc, &a);
  return TlsStream(ConnectTls(a.has_host ? a.host : nullptr, a.port, a.insecure, a.timeout_ms, a.sni));
}

Value StreamConnectTlsAsync(Value* args, int32_t argc) {
  ClearTlsLastError();
  ConnectTlsJob* job = static_cast<ConnectTlsJob*>(AllocZeroed(sizeof(ConnectTlsJob)));
  if (!job) return NilValue();
  ReadClientArguments(args, argc, &job->arguments);
  return StartAsyncJob(ConnectTlsWork, ConnectTlsComplete, job);
}

Value StreamAcceptTls(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0 || s.kind == STREAM_TLS) return NilValue();
  const Value options = args[1];
  const TlsAcceptOptions o{TextOption(options, "pkcs12File"),
                           TextOption(options, "password"),
                           TextOption(options, "certFile"),
                           TextOption(options, "keyFile"),
                           static_cast<uint32_t>(MillisOption(options, "handshakeTimeoutMs", DEFAULT_ACCEPT_MS)),
                           FlagOption(options, "requireClientCert") ? 1u : 0u};
  // The TLS layer takes the socket over: operations armed on the plain
  // stream end first, and the stream no longer owns the descriptor.
  CompleteStreamIo(s.object);
  SetStreamDescriptor(s.object, -1);
  return TlsStream(AcceptTlsConnection(s.fd, o));
}

Value StreamTlsServerAvailable(Value*, int32_t) { return MakeBool(LoadOpenSsl()); }

Value StreamTlsLastError(Value*, int32_t) {
  const char* text = GetTlsLastError();
  return text ? MakeStringCopy(text) : NilValue();
}

Value StreamTlsPeerCert(Value* args, int32_t) {
  const StreamRef s = StreamOf(args[0]);
  if (s.kind != STREAM_TLS || s.fd < 0) return NilValue();
  return GetTlsPeerCertificate(static_cast<uint32_t>(s.fd));
}

}  // namespace kestro
