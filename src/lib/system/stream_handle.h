// Stream handles as the Stream module sees them: the descriptor, kind and
// regular-file mark of a stream argument (anything that is not a stream
// reads as a closed one), and the making of stream values over descriptors
// the module opened. Every descriptor the module makes is close-on-exec.
#pragma once

#include <cstdint>

#include "core/callable_values.h"
#include "core/value.h"

namespace kestro {

// A mark above the descriptor and kind in a stream's payload: the
// descriptor was a regular file when the stream was made (a descriptor's
// file type never changes). Line reads may then read ahead and seek back,
// and Peek may read and seek back.
inline constexpr uint64_t STREAM_REGULAR_MARK = uint64_t(1) << 40;

struct StreamRef {
  HeapObject* object;  // null when the argument is not a stream
  int32_t fd;          // -1 when closed or not a stream
  uint8_t kind;        // 0 when not a stream
  bool regular;
};

inline StreamRef StreamOf(Value v) {
  if (!IsHeapOfType(v, TYPE_STREAM)) return StreamRef{nullptr, -1, 0, false};
  HeapObject* o = AsObject(v);
  return StreamRef{o, StreamDescriptor(o), StreamKindOf(o), (o->payload & STREAM_REGULAR_MARK) != 0};
}

// A stream value owning fd, marked when fd is a regular file; nil (fd
// closed) when the value cannot be made.
Value NewStreamOver(int32_t fd, uint8_t kind);

// Closes the stream's descriptor (the TLS handle for kind 6) and marks it
// closed, after draining a serial port or syncing a file; nothing for a
// closed stream.
void CloseStream(StreamRef s);

}  // namespace kestro
