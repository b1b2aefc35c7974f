// The Stream built-in module (module 8): byte streams over files, pipes,
// the standard streams, sockets, serial ports and TLS connections, with
// blocking reads and writes, lines, byte blocks and binary codecs. Its 64
// entries keep their bytecode order; the socket, serial-port, asynchronous
// and TLS entries are not part of this build and raise error 16.
#pragma once

#include "vm/builtins.h"

namespace kestro {

extern const BuiltinModule StreamModule;

}  // namespace kestro
