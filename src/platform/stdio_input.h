// What the C library's standard input stream holds beyond the descriptor:
// lets timed and non-blocking console reads take buffered bytes first.
#pragma once

namespace kestro {

// True when the standard input stream has bytes in its buffer (including a
// byte pushed back with ungetc) that a read of descriptor 0 would not see.
bool StdinHasBufferedBytes();

}  // namespace kestro
