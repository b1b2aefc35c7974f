// Stand-ins for the TLS layer's client connection calls until that layer is
// part of the build: every handshake fails with a clear reason.
#include "lib/system/tls_layer.h"

#include <cstdio>

namespace kestro {

TlsConnection* TlsClientHandshake(const TlsConnectRequest&, char* error_text, size_t error_capacity) {
  if (error_text && error_capacity) std::snprintf(error_text, error_capacity, "TLS is not part of this build");
  return nullptr;
}

int64_t TlsConnectionRead(TlsConnection*, uint8_t*, size_t) { return -1; }
int64_t TlsConnectionWrite(TlsConnection*, const uint8_t*, size_t) { return -1; }
void CloseTlsConnection(TlsConnection*) {}

}  // namespace kestro
