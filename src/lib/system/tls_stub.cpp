// Stand-in for the TLS stream layer: no TLS connection can exist yet, so
// CloseTlsHandle has nothing to close. The TLS module replaces this file.
#include "core/layer_services.h"

namespace kestro {

void CloseTlsHandle(uint32_t) {}

}  // namespace kestro
