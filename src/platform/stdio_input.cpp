// Buffered-input test of the standard input stream for the GNU C library
// (the read pointers of its FILE record).
#include "platform/stdio_input.h"

#include <cstdio>

namespace kestro {

bool StdinHasBufferedBytes() { return stdin->_IO_read_ptr < stdin->_IO_read_end; }

}  // namespace kestro
