// Loading OpenSSL on first use: dlopen of libcrypto.so.3 and libssl.so.3
// (bound at once, kept local to this table) and dlsym of every function of
// the table, once per process under pthread_once.
#include "platform/openssl_api.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>

namespace kestro {

// Calls go from LoadOpenSsl through a one-time LoadOnce into LoadOpenSslApi, which fills this
// table or leaves a reason in g_error. Both outcomes are final for the process, so a failed load
// is not retried.
OpenSslApi g_openssl;

namespace {

constexpr char kSslLibrary[] = "libssl.so.3";
constexpr char kCryptoLibrary[] = "libcrypto.so.3";
constexpr char kUnavailable[] = "TLS is not available: ";

pthread_once_t g_load_once = PTHREAD_ONCE_INIT;
bool g_loaded = false;
char g_error[512];

void LoadOnce() { g_loaded = LoadOpenSslApi(kSslLibrary, kCryptoLibrary, &g_openssl, g_error, sizeof g_error); }

void WriteReason(char* error, size_t capacity, const char* what) {
  // Text longer than the buffer is cut but still terminated; a capacity of 0 writes nothing.
  if (capacity > 0) std::snprintf(error, capacity, "%s%s", kUnavailable, what ? what : "unknown loader error");
}

}  // namespace

bool LoadOpenSslApi(const char* ssl_library, const char* crypto_library, OpenSslApi* api, char* error,
                    size_t capacity) {
  void* crypto = dlopen(crypto_library, RTLD_NOW | RTLD_LOCAL);
  // Skipped when libcrypto failed, so dlerror below still describes that first failure.
  void* ssl = crypto ? dlopen(ssl_library, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!ssl) {
    WriteReason(error, capacity, dlerror());
    if (crypto) dlclose(crypto);
    return false;
  }
  // Filled locally so that a symbol missing halfway leaves *api unchanged.
  OpenSslApi table;
  const char* missing = nullptr;
// After the first failure the remaining lookups are skipped, keeping that symbol's dlerror text
// from being overwritten.
#define KESTRO_OPENSSL_RESOLVE(handle, name)                                   \
  if (!missing) {                                                              \
    table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name)); \
    if (!table.name) missing = dlerror();                                      \
  }
#define KESTRO_OPENSSL_FROM_SSL(name) KESTRO_OPENSSL_RESOLVE(ssl, name)
#define KESTRO_OPENSSL_FROM_CRYPTO(name) KESTRO_OPENSSL_RESOLVE(crypto, name)
  KESTRO_OPENSSL_SSL_FUNCTIONS(KESTRO_OPENSSL_FROM_SSL)
  KESTRO_OPENSSL_CRYPTO_FUNCTIONS(KESTRO_OPENSSL_FROM_CRYPTO)
#undef KESTRO_OPENSSL_FROM_CRYPTO
#undef KESTRO_OPENSSL_FROM_SSL
#undef KESTRO_OPENSSL_RESOLVE
  if (missing) {
    // Copied before dlclose, which may replace the loader's message.
    WriteReason(error, capacity, missing);
    dlclose(ssl);
    dlclose(crypto);
    return false;
  }
  *api = table;
  // Both handles stay open because the table points into the libraries.
  return true;
}

bool LoadOpenSsl() {
  // Concurrent first callers wait here until LoadOnce finishes, so g_loaded needs no lock.
  pthread_once(&g_load_once, LoadOnce);
  return g_loaded;
}

const char* OpenSslError() { return g_error; }

}  // namespace kestro
