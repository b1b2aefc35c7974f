// Server-side TLS over a socket that Stream.Accept returned: the PKCS#12
// identity (files written with -legacy read through OpenSSL's legacy
// provider), one server context per accept, an optional demand for a client
// certificate, and the handshake with its time limit. VM thread only.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "core/clock.h"
#include "lib/system/tls_internal.h"

namespace kestro {

namespace {

constexpr int32_t DEFAULT_SERVER_HANDSHAKE_MS = 10000;
constexpr uint64_t MAX_PKCS12_BYTES = 0x100000;
// Statuses of the identity errors: a file that is no PKCS#12 bundle, or
// whose contents cannot be decrypted (errSecDecode); a certificate and key
// the context refuses (errSecParam); an allocation failure (memFullErr).
constexpr int ST_DECODE = -26275;
constexpr int ST_PARAMETER = -50;
constexpr int ST_MEMORY = -108;

pthread_once_t g_legacy_once = PTHREAD_ONCE_INIT;
OSSL_PROVIDER* g_legacy = nullptr;

// Bundles written with `openssl pkcs12 -legacy` (RC2 and 3DES) need the
// legacy provider, loaded the first time a bundle cannot be read without
// it; the default one stays available beside it.
void LoadLegacyProvider() {
  g_legacy = g_openssl.OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
  g_openssl.ERR_clear_error();
}

// The whole file, at most MAX_PKCS12_BYTES; null when it cannot be read.
uint8_t* ReadIdentityFile(const char* path, long* length) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  uint8_t* bytes = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= MAX_PKCS12_BYTES) {
    bytes = static_cast<uint8_t*>(std::malloc(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 1));
    off_t got = 0;
    while (bytes && got < st.st_size) {
      const ssize_t r = read(fd, bytes + got, static_cast<size_t>(st.st_size - got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += r;
    }
    if (bytes && got != st.st_size) {
      std::free(bytes);
      bytes = nullptr;
    }
    *length = static_cast<long>(got);
  }
  close(fd);
  return bytes;
}

struct Identity {
  EVP_PKEY* key;
  X509* cert;
  STACK_OF(X509) * chain;
};

int ChainLength(const STACK_OF(X509) * chain) {
  return chain ? g_openssl.OPENSSL_sk_num(ossl_check_const_X509_sk_type(chain)) : 0;
}

void FreeIdentity(Identity* id) {
  g_openssl.EVP_PKEY_free(id->key);
  g_openssl.X509_free(id->cert);
  g_openssl.OPENSSL_sk_pop_free(ossl_check_X509_sk_type(id->chain),
                                ossl_check_X509_freefunc_type(g_openssl.X509_free));
}

// The identity of a PKCS#12 bundle; false with the last error set.
bool ImportIdentity(const uint8_t* bytes, long length, const char* password, Identity* id) {
  const unsigned char* at = bytes;
  PKCS12* p12 = g_openssl.d2i_PKCS12(nullptr, &at, length);
  if (!p12) {
    SetTlsLastError("PKCS#12 import failed (OSStatus %d)", ST_DECODE);
    return false;
  }
  const char* pass = password ? password : "";
  // An empty passphrase may have been taken as none when the file was made.
  const bool mac_ok = !g_openssl.PKCS12_mac_present(p12) || g_openssl.PKCS12_verify_mac(p12, pass, -1) == 1 ||
                      (!pass[0] && g_openssl.PKCS12_verify_mac(p12, nullptr, 0) == 1);
  bool ok = false;
  bool parsed = mac_ok && g_openssl.PKCS12_parse(p12, pass, &id->key, &id->cert, &id->chain) == 1;
  if (mac_ok && !parsed) {
    pthread_once(&g_legacy_once, LoadLegacyProvider);
    parsed = g_legacy && g_openssl.PKCS12_parse(p12, pass, &id->key, &id->cert, &id->chain) == 1;
  }
  if (!mac_ok) {
    SetTlsLastError("PKCS#12 import failed: wrong password");
  } else if (!parsed) {
    SetTlsLastError("PKCS#12 import failed (OSStatus %d)", ST_DECODE);
  } else if (!id->key) {
    // Certificates without a key (a bundle made with -nokeys) all land in
    // the chain, since none matches a key.
    const bool certificates = id->cert || ChainLength(id->chain) > 0;
    SetTlsLastError(certificates ? "PKCS#12 bundle has no private key" : "PKCS#12 bundle contains no identity");
  } else if (!id->cert) {
    SetTlsLastError("PKCS#12 bundle contains no identity");
  } else {
    ok = true;
  }
  g_openssl.PKCS12_free(p12);
  g_openssl.ERR_clear_error();
  return ok;
}

// A client certificate is demanded, not judged here: with no CA to check
// it against, a script pins it through its fingerprint (TlsPeerCert).
int AcceptAnyClientCertificate(int, X509_STORE_CTX*) { return 1; }

// The server context for one accept; null with the last error set.
SSL_CTX* ServerContext(Identity* id, bool require_client_cert) {
  SSL_CTX* ctx = g_openssl.SSL_CTX_new(g_openssl.TLS_server_method());
  if (!ctx || g_openssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
    g_openssl.SSL_CTX_free(ctx);
    SetTlsLastError("SSLCreateContext failed");
    return nullptr;
  }
  ConfigureTlsContext(ctx);
  bool chain_ok = true;
  for (int i = 0; i < ChainLength(id->chain) && chain_ok; i++) {
    void* cert = g_openssl.OPENSSL_sk_value(ossl_check_const_X509_sk_type(id->chain), i);
    chain_ok = g_openssl.SSL_CTX_ctrl(ctx, SSL_CTRL_CHAIN_CERT, 1, cert) == 1;
  }
  if (!chain_ok) {
    g_openssl.SSL_CTX_free(ctx);
    SetTlsLastError("SSLSetCertificate failed (OSStatus %d)", ST_MEMORY);
    return nullptr;
  }
  if (g_openssl.SSL_CTX_use_certificate(ctx, id->cert) != 1 || g_openssl.SSL_CTX_use_PrivateKey(ctx, id->key) != 1 ||
      g_openssl.SSL_CTX_check_private_key(ctx) != 1) {
    g_openssl.SSL_CTX_free(ctx);
    SetTlsLastError("SSLSetCertificate failed (OSStatus %d)", ST_PARAMETER);
    return nullptr;
  }
  if (require_client_cert)
    g_openssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyClientCertificate);
  return ctx;
}

// Everything up to the handshake; the connection, or null with the last
// error set (the socket still open).
TlsConnection* PrepareServer(int fd, const TlsAcceptOptions& options, int32_t limit) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    SetTlsLastError("cannot prepare accepted socket");
    return nullptr;
  }
  const timeval tv{limit / 1000, static_cast<suseconds_t>((limit % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!options.pkcs12_file) {
    SetTlsLastError(
        "PEM certificates are not supported on this platform; use PKCS#12. Convert with: openssl pkcs12 -export "
        "-out server.p12 -inkey %s -in %s",
        options.key_file ? options.key_file : "privkey.pem", options.cert_file ? options.cert_file : "fullchain.pem");
    return nullptr;
  }
  long length = 0;
  uint8_t* bytes = ReadIdentityFile(options.pkcs12_file, &length);
  if (!bytes) {
    SetTlsLastError("cannot read PKCS#12 file");
    return nullptr;
  }
  Identity id{nullptr, nullptr, nullptr};
  const bool imported = ImportIdentity(bytes, length, options.password, &id);
  std::free(bytes);
  SSL_CTX* ctx = imported ? ServerContext(&id, options.require_client_cert != 0) : nullptr;
  FreeIdentity(&id);
  if (!ctx) return nullptr;
  const char* reason = nullptr;
  TlsConnection* c = NewTlsConnection(ctx, fd, &reason);
  g_openssl.SSL_CTX_free(ctx);  // the connection's SSL holds its own reference
  if (!c) SetTlsLastError("%s", reason);
  return c;
}

}  // namespace

uint32_t AcceptTlsConnection(int socket_fd, const TlsAcceptOptions& options) {
  const double start = MonotonicMillis();
  ClearTlsLastError();
  if (!LoadOpenSsl()) {
    if (socket_fd >= 0) close(socket_fd);
    SetTlsLastError("%s", OpenSslError());
    return 0;
  }
  const int32_t limit = options.handshake_ms >= 1 && options.handshake_ms <= 0x7FFFFFFF
                            ? static_cast<int32_t>(options.handshake_ms)
                            : DEFAULT_SERVER_HANDSHAKE_MS;
  TlsConnection* c = socket_fd >= 0 ? PrepareServer(socket_fd, options, limit) : nullptr;
  if (!c) {
    if (socket_fd >= 0) close(socket_fd);
    else SetTlsLastError("cannot prepare accepted socket");
    g_openssl.ERR_clear_error();
    return 0;
  }
  int status = 0;
  const HandshakeOutcome outcome = RunTlsHandshake(c, true, start + limit, &status);
  if (outcome != HANDSHAKE_DONE) {
    if (outcome == HANDSHAKE_TIMED_OUT) SetTlsLastError("TLS server handshake timed out after %d ms", limit);
    else SetTlsLastError("TLS server handshake failed (OSStatus %d)", status);
    FreeTlsConnection(c);
    return 0;
  }
  const uint32_t id = RegisterTlsHandle(c);
  if (id == 0) SetTlsLastError("TLS handle table exhausted");
  return id;
}

}  // namespace kestro
