// The asynchronous Stream entries: reads, line reads and writes armed on
// the VM's I/O slots, whose value the script's `await` of the entry's nil
// claims; WaitReadable, which parks its fiber at the call; and
// ConnectAsync, which resolves and connects on the I/O worker pool. An
// armed slot keeps its stream referenced, so a stream dropped under it
// stays open until the slot completes, and closing it completes the slot.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/object.h"
#include "lib/data/string_text.h"
#include "lib/system/stream_entries.h"
#include "lib/system/stream_handle.h"
#include "vm/async_jobs.h"
#include "vm/io.h"

namespace kestro {

namespace {

// A timeout or length argument: its integer when it is a number, else 0
// (none; until end of data).
int32_t NumberArg(const Value* args, int32_t argc, int32_t i) {
  if (i >= argc || !IsNumber(args[i])) return 0;
  const int64_t n = ValueToInt(args[i]);
  return n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n);
}

Value CallbackArg(const Value* args, int32_t argc, int32_t i) {
  return i < argc && IsCallable(args[i]) ? args[i] : 0;
}

// The open stream of an asynchronous entry; a closed one raises error 6.
bool OpenStream(Value v, StreamRef* s) {
  *s = StreamOf(v);
  if (s->fd >= 0) return true;
  RaiseError(ERR_RUNTIME);
  return false;
}

// After a successful arming: the slot holds the stream and answers the
// await that claims it. The entry's nil is what that await takes.
Value Armed(IoSlot* slot, Value stream) {
  RetainValue(stream);
  slot->stream = stream;
  slot->sequence = OpenAsyncOperation();
  return NilValue();
}

struct ConnectJob {
  char host[256];
  char port[8];
  int type;
  int fd;
};

void ConnectWork(void* arg, uint64_t*) {
  ConnectJob* job = static_cast<ConnectJob*>(arg);
  job->fd = ConnectSocket(job->host, job->port, job->type);
}

Value ConnectComplete(uint64_t word) {
  ConnectJob* job = reinterpret_cast<ConnectJob*>(word);
  const int fd = job->fd;
  std::free(job);
  return fd < 0 ? NilValue() : NewStreamOver(fd, STREAM_SOCKET);
}

}  // namespace

Value StreamReadAsync(Value* args, int32_t argc) {
  const int32_t n = NumberArg(args, argc, 1);
  const int32_t timeout = NumberArg(args, argc, 2);
  const Value callback = CallbackArg(args, argc, 3);
  StreamRef s;
  if (!OpenStream(args[0], &s)) return NilValue();
  IoSlot* slot = AllocIoSlot(g_current_fiber);
  if (!slot || !ArmReadSlot(slot, s.fd, s.kind, n, timeout, callback)) return NilValue();
  return Armed(slot, args[0]);
}

Value StreamReadLineAsync(Value* args, int32_t argc) {
  const int32_t timeout = NumberArg(args, argc, 1);
  const Value callback = CallbackArg(args, argc, 2);
  StreamRef s;
  if (!OpenStream(args[0], &s)) return NilValue();
  IoSlot* slot = AllocIoSlot(g_current_fiber);
  if (!slot || !ArmReadLineSlot(slot, s.fd, s.kind, timeout, callback)) return NilValue();
  return Armed(slot, args[0]);
}

Value StreamWriteAsync(Value* args, int32_t argc) {
  const Value data = argc > 1 ? args[1] : NilValue();
  const HeapObject* o = IsHeapValue(data) ? AsObject(data) : nullptr;
  const uint8_t* bytes;
  uint64_t length;
  if (o && o->type == TYPE_STRING) {
    bytes = reinterpret_cast<const uint8_t*>(StringText(o));
    length = o->length;
  } else if (o && o->type == TYPE_BLOCK) {
    // Every byte of the block, whatever its element size.
    bytes = BlockData(o);
    length = BlockByteSize(o);
  } else {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return NilValue();
  }
  const int64_t timeout = IntArgAt(args, argc, 2);
  StreamRef s;
  if (!OpenStream(args[0], &s)) return NilValue();
  IoSlot* slot = AllocIoSlot(g_current_fiber);
  const int32_t ms = timeout > INT32_MAX ? INT32_MAX : timeout < 0 ? 0 : static_cast<int32_t>(timeout);
  if (!slot || !ArmWriteSlot(slot, s.fd, s.kind, bytes, length, ms, data)) return NilValue();
  return Armed(slot, args[0]);
}

Value StreamWaitReadable(Value* args, int32_t argc) {
  const StreamRef s = StreamOf(args[0]);
  if (s.fd < 0) return MakeBool(false);
  const int32_t timeout = NumberArg(args, argc, 1);
  // Without a fiber there is nothing to park.
  Fiber* f = g_current_fiber;
  if (!f) return MakeBool(false);
  IoSlot* slot = AllocIoSlot(f);
  if (!slot) return NilValue();
  if (!ArmWaitReadableSlot(slot, s.fd, s.kind, timeout, 0))
    return (f->flags & EXCEPTION_PENDING) ? NilValue() : MakeBool(false);
  RetainValue(args[0]);
  slot->stream = args[0];
  // The fiber parks at the call; the value it resumes with (true, or nil
  // on a timeout) is the call's result.
  f->state = FIBER_WAIT_IO;
  f->flags |= LEAVE;
  return 0;
}

Value StreamConnectAsync(Value* args, int32_t) {
  ConnectJob* job = static_cast<ConnectJob*>(AllocZeroed(sizeof(ConnectJob)));
  if (!job) return NilValue();
  if (!CheckConnectArguments(args, &job->type, job->host, sizeof job->host, job->port)) {
    std::free(job);
    return NilValue();
  }
  job->fd = -1;
  return StartAsyncJob(ConnectWork, ConnectComplete, job);
}

}  // namespace kestro
