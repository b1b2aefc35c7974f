// Making and closing the stream values of the Stream module: the regular-
// file mark of a new stream, and the close that drains serial ports and
// syncs files first and ends the operations armed on the stream.
#include "lib/system/stream_handle.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/layer_services.h"
#include "vm/io.h"

namespace kestro {

Value NewStreamOver(int32_t fd, uint8_t kind) {
  Value v = MakeStream(fd, kind);
  struct stat st;
  if (kind != STREAM_PIPE && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) AsObject(v)->payload |= STREAM_REGULAR_MARK;
  return v;
}

void CloseStream(StreamRef s) {
  if (!s.object || s.fd < 0) return;
  // Operations armed on it end first (status 2, nil), so that none is
  // left on a descriptor number that a new file may get.
  CompleteStreamIo(s.object);
  if (s.kind == STREAM_TLS) {
    CloseTlsHandle(static_cast<uint32_t>(s.fd));
  } else {
    if (s.kind == STREAM_SERIAL) tcdrain(s.fd);
    if (s.kind == STREAM_FILE) fsync(s.fd);
    close(s.fd);
  }
  SetStreamDescriptor(s.object, -1);
}

}  // namespace kestro
