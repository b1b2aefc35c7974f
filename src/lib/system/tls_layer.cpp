// The TLS layer's connections over OpenSSL 3: the socket BIO (recv, and
// send without SIGPIPE), the client context (built once, thread-safely,
// since workers handshake too: TLS 1.2 at least, peers verified against the
// default verify paths), the handshake driver with its deadline, the status
// table of the error texts, and the raw-connection calls the HTTP client
// uses. Reads never read ahead: what OpenSSL holds decrypted is exactly
// SSL_pending.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/clock.h"
#include "lib/system/tls_internal.h"

namespace kestro {

namespace {

// A client handshake whose request names no time limit still ends.
constexpr int32_t DEFAULT_HANDSHAKE_MS = 30000;

// ---- The socket BIO -----------------------------------------------------

int SocketBioWrite(BIO* bio, const char* data, int n) {
  TlsConnection* c = static_cast<TlsConnection*>(g_openssl.BIO_get_data(bio));
  g_openssl.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  for (;;) {
    const ssize_t w = send(c->socket, data, static_cast<size_t>(n), MSG_NOSIGNAL | (c->closing ? MSG_DONTWAIT : 0));
    if (w >= 0) return static_cast<int>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) g_openssl.BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
}

int SocketBioRead(BIO* bio, char* data, int n) {
  TlsConnection* c = static_cast<TlsConnection*>(g_openssl.BIO_get_data(bio));
  g_openssl.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  for (;;) {
    const ssize_t r = recv(c->socket, data, static_cast<size_t>(n), 0);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) {
      c->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) g_openssl.BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
}

long SocketBioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    // OpenSSL asks at a zero-byte read whether the stream ended: that is
    // how a peer that closes without close_notify reads as end of data.
    case BIO_CTRL_EOF: return static_cast<TlsConnection*>(g_openssl.BIO_get_data(bio))->eof ? 1 : 0;
    default: return 0;
  }
}

pthread_once_t g_bio_once = PTHREAD_ONCE_INIT;
BIO_METHOD* g_bio_method = nullptr;

void BuildBioMethod() {
  BIO_METHOD* m = g_openssl.BIO_meth_new(g_openssl.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestro socket");
  if (!m) return;
  g_openssl.BIO_meth_set_write(m, SocketBioWrite);
  g_openssl.BIO_meth_set_read(m, SocketBioRead);
  g_openssl.BIO_meth_set_ctrl(m, SocketBioCtrl);
  g_bio_method = m;
}

// ---- The client context -------------------------------------------------

pthread_once_t g_client_once = PTHREAD_ONCE_INIT;
SSL_CTX* g_client_ctx = nullptr;

void BuildClientContext() {
  SSL_CTX* ctx = g_openssl.SSL_CTX_new(g_openssl.TLS_client_method());
  if (!ctx) return;
  if (g_openssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1 ||
      g_openssl.SSL_CTX_set_default_verify_paths(ctx) != 1) {
    g_openssl.SSL_CTX_free(ctx);
    g_openssl.ERR_clear_error();
    return;
  }
  ConfigureTlsContext(ctx);
  g_openssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  g_client_ctx = ctx;
}

SSL_CTX* ClientContext() {
  pthread_once(&g_client_once, BuildClientContext);
  return g_client_ctx;
}

bool IsAddressLiteral(const char* name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

// The name the server is checked against and, unless it is an address,
// sent as SNI; insecure only skips verification. False when OpenSSL cannot
// take the name.
bool SetPeerName(SSL* ssl, const char* name, bool insecure) {
  const bool address = IsAddressLiteral(name);
  if (insecure) {
    g_openssl.SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  } else if (address) {
    if (g_openssl.X509_VERIFY_PARAM_set1_ip_asc(g_openssl.SSL_get0_param(ssl), name) != 1) return false;
  } else {
    g_openssl.SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (g_openssl.SSL_set1_host(ssl, name) != 1) return false;
  }
  return address ||
         g_openssl.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name)) == 1;
}

void WriteError(char* text, size_t capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
void WriteError(char* text, size_t capacity, const char* format, ...) {
  if (!text || capacity == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, capacity, format, args);
  va_end(args);
}

// ---- Statuses -----------------------------------------------------------
//
// The error texts carry the numbers of the SecureTransport status family:
//
//   -9800 protocol error (a malformed or unexpected record, a plaintext peer)
//   -9801 no protocol version in common (this side refused the offer)
//   -9802 fatal alert from the peer (an alert not listed below)
//   -9806 connection closed or failed during the handshake
//   -9807 certificate chain not valid
//   -9808 no certificate from a peer that must send one
//   -9810 internal failure (allocation, library state)
//   -9812 certificate signed by an unknown or untrusted root
//   -9814 certificate expired          -9815 certificate not yet valid
//   -9818 no cipher suite in common
//   -9843 certificate not valid for the requested name or address
//   -9819..-9840 the peer's alert, by alert number (unexpected message -9819,
//   bad record MAC -9820, decryption failed -9821, record overflow -9822,
//   decompression -9823, handshake failure -9824, bad certificate -9825,
//   unsupported certificate -9826, revoked -9827, expired -9828, unknown
//   certificate -9829, illegal parameter -9830, unknown CA -9831, access
//   denied -9832, decode error -9833, decrypt error -9834, export -9835,
//   protocol version -9836, insufficient security -9837, internal error
//   -9838, user cancelled -9839, no renegotiation -9840; certificate
//   required -9829).

constexpr int ST_PROTOCOL = -9800;
constexpr int ST_NEGOTIATION = -9801;
constexpr int ST_FATAL_ALERT = -9802;
constexpr int ST_CLOSED_ABORT = -9806;
constexpr int ST_CHAIN_INVALID = -9807;
constexpr int ST_BAD_CERT = -9808;
constexpr int ST_INTERNAL = -9810;
constexpr int ST_UNKNOWN_ROOT = -9812;
constexpr int ST_CERT_EXPIRED = -9814;
constexpr int ST_CERT_NOT_YET_VALID = -9815;
constexpr int ST_BAD_CIPHER = -9818;
constexpr int ST_NAME_MISMATCH = -9843;

int VerifyStatus(long result) {
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return ST_NAME_MISMATCH;
    case X509_V_ERR_CERT_HAS_EXPIRED: return ST_CERT_EXPIRED;
    case X509_V_ERR_CERT_NOT_YET_VALID: return ST_CERT_NOT_YET_VALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return ST_UNKNOWN_ROOT;
    default: return ST_CHAIN_INVALID;
  }
}

struct AlertEntry {
  uint8_t alert;
  int16_t status;
};
constexpr AlertEntry kAlertStatuses[] = {
    {10, -9819}, {20, -9820}, {21, -9821}, {22, -9822}, {30, -9823}, {40, -9824}, {42, -9825},
    {43, -9826}, {44, -9827}, {45, -9828}, {46, -9829}, {47, -9830}, {48, -9831}, {49, -9832},
    {50, -9833}, {51, -9834}, {60, -9835}, {70, -9836}, {71, -9837}, {80, -9838}, {90, -9839},
    {100, -9840}, {116, -9829},
};

int AlertStatus(int alert) {
  for (const AlertEntry& e : kAlertStatuses)
    if (e.alert == alert) return e.status;
  return ST_FATAL_ALERT;
}

// Waits for the socket to be ready for `events` until the deadline; false
// when the deadline passed first.
bool WaitSocket(int fd, short events, double deadline_ms) {
  for (;;) {
    const double left = deadline_ms - MonotonicMillis();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(std::ceil(left)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next step reports it
  }
}

}  // namespace

void ConfigureTlsContext(SSL_CTX* ctx) {
  // A peer that closes without close_notify ends the data like one that
  // sends it; no record is read beyond what is asked for, so SSL_pending
  // counts every decrypted byte held.
  g_openssl.SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  g_openssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 0, nullptr);
  g_openssl.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                         nullptr);
}

TlsConnection* NewTlsConnection(SSL_CTX* ctx, int socket_fd, const char** reason) {
  if (!LoadOpenSsl()) {
    *reason = OpenSslError();
    return nullptr;
  }
  pthread_once(&g_bio_once, BuildBioMethod);
  TlsConnection* c = static_cast<TlsConnection*>(std::calloc(1, sizeof(TlsConnection)));
  if (!c) {
    *reason = "out of memory";
    return nullptr;
  }
  c->socket = socket_fd;
  c->ssl = g_bio_method ? g_openssl.SSL_new(ctx) : nullptr;
  BIO* bio = c->ssl ? g_openssl.BIO_new(g_bio_method) : nullptr;
  if (!bio) {
    g_openssl.SSL_free(c->ssl);
    std::free(c);
    g_openssl.ERR_clear_error();
    *reason = "SSLCreateContext failed";
    return nullptr;
  }
  g_openssl.BIO_set_data(bio, c);
  g_openssl.BIO_set_init(bio, 1);
  g_openssl.SSL_set_bio(c->ssl, bio, bio);
  return c;
}

void FreeTlsConnection(TlsConnection* c) {
  if (!c) return;
  g_openssl.SSL_free(c->ssl);
  if (c->socket >= 0) close(c->socket);
  std::free(c);
}

HandshakeOutcome RunTlsHandshake(TlsConnection* c, bool server, double deadline_ms, int* status) {
  const int flags = fcntl(c->socket, F_GETFL);
  if (flags < 0 || fcntl(c->socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    *status = ST_CLOSED_ABORT;
    return HANDSHAKE_FAILED;
  }
  HandshakeOutcome outcome;
  for (;;) {
    g_openssl.ERR_clear_error();
    const int r = server ? g_openssl.SSL_accept(c->ssl) : g_openssl.SSL_connect(c->ssl);
    if (r == 1) {
      outcome = HANDSHAKE_DONE;
      break;
    }
    const int error = g_openssl.SSL_get_error(c->ssl, r);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      *status = TlsFailureStatus(c);
      outcome = HANDSHAKE_FAILED;
      break;
    }
    if (!WaitSocket(c->socket, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_ms)) {
      outcome = HANDSHAKE_TIMED_OUT;
      break;
    }
  }
  fcntl(c->socket, F_SETFL, flags);
  g_openssl.ERR_clear_error();
  return outcome;
}

int TlsFailureStatus(const TlsConnection* c) {
  const unsigned long e = g_openssl.ERR_peek_last_error();
  if (e == 0) return ST_CLOSED_ABORT;  // the socket failed or the peer left
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return ST_INTERNAL;
  const int reason = ERR_GET_REASON(e);
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
    return AlertStatus(reason - SSL_AD_REASON_OFFSET);
  switch (reason) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED: {
      const long result = g_openssl.SSL_get_verify_result(c->ssl);
      return result == X509_V_OK ? ST_CHAIN_INVALID : VerifyStatus(result);
    }
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW: return ST_NEGOTIATION;
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: return ST_BAD_CERT;
    case SSL_R_NO_SHARED_CIPHER: return ST_BAD_CIPHER;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING: return ST_CLOSED_ABORT;
    default: return ST_PROTOCOL;
  }
}

void SetErrnoFromSsl(int error) {
  switch (error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: errno = EAGAIN; break;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) errno = ECONNRESET;
      break;
    default: errno = EPROTO; break;
  }
}

int64_t ConnectionStep(TlsConnection* c, uint8_t* read_into, const uint8_t* write_from, size_t n, short* wants) {
  if (!c || n == 0) return -1;
  g_openssl.ERR_clear_error();
  errno = 0;
  size_t done = 0;
  const int ok = read_into ? g_openssl.SSL_read_ex(c->ssl, read_into, n, &done)
                           : g_openssl.SSL_write_ex(c->ssl, write_from, n, &done);
  if (ok == 1) return static_cast<int64_t>(done);
  const int error = g_openssl.SSL_get_error(c->ssl, 0);
  if (wants && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE))
    *wants = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
  if (read_into && (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0))) {
    g_openssl.ERR_clear_error();
    return 0;
  }
  SetErrnoFromSsl(error);
  const int saved = errno;
  g_openssl.ERR_clear_error();
  errno = saved;
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? TLS_WOULD_BLOCK : -1;
}

TlsConnection* TlsClientHandshake(const TlsConnectRequest& request, char* error_text, size_t error_capacity) {
  const double start = MonotonicMillis();
  WriteError(error_text, error_capacity, "%s", "");
  if (!LoadOpenSsl()) {
    WriteError(error_text, error_capacity, "%s", OpenSslError());
    return nullptr;
  }
  const int fd = TcpConnectWithTimeout(request.host, request.port, request.connect_ms, request.io_ms);
  if (fd < 0) {
    WriteError(error_text, error_capacity, "tcp connect failed");
    return nullptr;
  }
  SSL_CTX* ctx = ClientContext();
  if (!ctx) {
    close(fd);
    WriteError(error_text, error_capacity, "SSLCreateContext failed");
    return nullptr;
  }
  const char* reason = nullptr;
  TlsConnection* c = NewTlsConnection(ctx, fd, &reason);
  if (!c) {
    close(fd);
    WriteError(error_text, error_capacity, "%s", reason);
    return nullptr;
  }
  const char* name = request.sni && request.sni[0] ? request.sni : request.host;
  const int32_t limit = request.io_ms >= 1       ? request.io_ms
                        : request.connect_ms >= 1 ? request.connect_ms
                                                  : DEFAULT_HANDSHAKE_MS;
  int status = ST_INTERNAL;
  const HandshakeOutcome outcome = SetPeerName(c->ssl, name, request.insecure != 0)
                                       ? RunTlsHandshake(c, false, start + limit, &status)
                                       : HANDSHAKE_FAILED;
  if (outcome == HANDSHAKE_DONE) return c;
  if (outcome == HANDSHAKE_TIMED_OUT) {
    WriteError(error_text, error_capacity, "TLS handshake timed out after %d ms", limit);
  } else {
    WriteError(error_text, error_capacity, "TLS handshake failed (OSStatus %d)", status);
  }
  FreeTlsConnection(c);
  g_openssl.ERR_clear_error();
  return nullptr;
}

int64_t TlsConnectionRead(TlsConnection* connection, uint8_t* buffer, size_t n) {
  return ConnectionStep(connection, buffer, nullptr, n, nullptr);
}

int64_t TlsConnectionWrite(TlsConnection* connection, const uint8_t* buffer, size_t n) {
  if (!connection) return -1;
  size_t done = 0;
  while (done < n) {
    // A would-block here is a send timeout of the blocking socket.
    const int64_t w = ConnectionStep(connection, nullptr, buffer + done, n - done, nullptr);
    if (w <= 0) return -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<int64_t>(done);
}

void CloseTlsConnection(TlsConnection* connection) {
  if (!connection) return;
  // One close_notify, not waiting for the peer's; a failed connection
  // refuses it, which is fine.
  g_openssl.ERR_clear_error();
  connection->closing = true;
  if (g_openssl.SSL_is_init_finished(connection->ssl)) g_openssl.SSL_shutdown(connection->ssl);
  g_openssl.ERR_clear_error();
  FreeTlsConnection(connection);
}

}  // namespace kestro
