// Closing a TLS connection by its handle id: called when a stream value of
// the TLS kind is finalised with its connection still open.
#pragma once

#include <cstdint>

namespace kestro {

// Closes the connection and socket of a 1-based handle id and frees its
// slot; any other id does nothing.
void CloseTlsHandle(uint32_t handle_id);

}  // namespace kestro
