// The I/O slots: allocation, arming, the poll step with its reads, line
// reads and writes, completion and delivery to fibers, deferred wakes,
// cancellation, shutdown and the VM thread's sleep.
#include "vm/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/callable_values.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/fiber.h"
#include "core/function.h"
#include "core/log.h"
#include "core/object.h"
#include "core/options.h"
#include "core/property_map.h"
#include "core/string.h"
#include "lib/system/tls_layer.h"
#include "platform/wake_pipe.h"
#include "vm/async_jobs.h"
#include "vm/call.h"
#include "vm/fiber_registry.h"
#include "vm/host_calls.h"
#include "vm/io_pool.h"
#include "vm/scheduler.h"
#include "vm/signals.h"

namespace kestro {
namespace {

uint32_t g_spare_pending_counter = 0;

}  // namespace

uint32_t* g_pending_async_counter = &g_spare_pending_counter;

namespace {

constexpr uint64_t kPiece = 8192;
constexpr uint64_t kStepLimit = 256 * 1024;
constexpr uint64_t kBufferLimit = uint64_t(1) << 30;
constexpr int32_t kBlockCapMs = 50;
constexpr uint32_t kHighDescriptor = 1024;

IoState* g_io = nullptr;

inline void SetBit(uint64_t* map, uint32_t i) { map[i >> 6] |= uint64_t(1) << (i & 63); }
inline void ClearBit(uint64_t* map, uint32_t i) { map[i >> 6] &= ~(uint64_t(1) << (i & 63)); }

uint32_t SlotIndex(const IoState* io, const IoSlot* slot) { return static_cast<uint32_t>(slot - io->slots); }

// Calls visit(slot) for each slot taken, in index order, as a scan of every
// slot would: visit may free or take slots, and one taken above the current
// index is still visited. Free slots are never read, so the pages of a
// state whose slots were never used stay untouched.
template <typename Visit>
void ForEachTakenSlot(IoState* io, Visit visit) {
  for (uint32_t w = 0; w < MAX_IO_SLOTS / 64; w++) {
    uint64_t passed = 0;  // this word's bits up to the last visited one
    while (const uint64_t bits = io->allocated[w] & ~passed) {
      const uint32_t b = static_cast<uint32_t>(__builtin_ctzll(bits));
      passed |= b == 63 ? ~uint64_t(0) : (uint64_t(2) << b) - 1;
      visit(&io->slots[w * 64 + b]);
    }
  }
}

void AddIdle(IoState* io, double ms) {
  if (!io || ms <= 0) return;
  const double total = static_cast<double>(io->idle_ms) + std::floor(ms + 0.5);
  io->idle_ms = total >= 2147483647.0 ? 0x7fffffffu : static_cast<uint32_t>(total);
}

uint64_t NowMs() { return static_cast<uint64_t>(MonotonicMillis()); }

// Releases what a slot holds and restores its descriptor flags; the slot
// is left for the caller to zero.
void ReleaseSlotContents(IoSlot* s) {
  if (s->flags_changed && s->fd >= 0) fcntl(s->fd, F_SETFL, static_cast<int>(s->saved_flags));
  std::free(s->buffer);
  s->buffer = nullptr;
  Value held = s->held;
  Value completion = s->completion;
  Value stream = s->stream;
  s->held = 0;
  s->completion = 0;
  s->stream = 0;
  ReleaseValue(held);
  ReleaseValue(completion);
  // Last: releasing the stream may close its descriptor.
  ReleaseValue(stream);
}

// Makes room for `needed` bytes: from the capacity (or 256) doubling.
bool EnsureRoom(IoSlot* s, uint64_t needed) {
  if (needed <= s->capacity) return true;
  uint64_t size = s->capacity ? s->capacity : 256;
  while (size < needed) size *= 2;
  if (size > kBufferLimit) {
    if (needed > kBufferLimit) return false;
    size = kBufferLimit;
  }
  if (!s->buffer) {
    s->buffer = static_cast<uint8_t*>(AllocZeroed(size));
    if (!s->buffer) return false;
  } else if (!ResizeAccounted(&s->buffer, size)) {
    return false;
  }
  s->capacity = size;
  return true;
}

Value BlockOf(const uint8_t* bytes, uint64_t n) {
  Value block = NewBlock(static_cast<uint32_t>(n), 1);
  if (IsBlock(block) && n) std::memcpy(BlockData(AsObject(block)), bytes, n);
  return block;
}

Value StringOf(const uint8_t* bytes, uint64_t n) {
  return MakeStringLazyHash(reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(n));
}

uint8_t StatusOfErrno(int error) {
  switch (error) {
    case ECONNRESET:
    case EPIPE: return IO_STATUS_RESET;
    case EBADF:
    case ENOTCONN: return IO_STATUS_BAD_DESCRIPTOR;
    default: return IO_STATUS_OTHER;
  }
}

void Fail(IoSlot* s, uint8_t status) {
  s->status = status;
  CompleteIoSlot(s, NilValue());
}

// The value a timed-out slot completes with: the bytes a read or line read
// already consumed, so that nothing read is lost.
Value TimedOutValue(const IoSlot* s) {
  if (s->filled > 0 && s->operation == IO_OP_READ) return BlockOf(s->buffer, s->filled);
  if (s->filled > 0 && s->operation == IO_OP_READ_LINE) return StringOf(s->buffer, s->filled);
  return NilValue();
}

// One read from the slot's descriptor, or through its TLS connection: the
// count, 0 at end of data, -1 with errno set (EAGAIN when nothing is there).
ssize_t ReadPiece(const IoSlot* s, uint8_t* bytes, uint64_t n) {
  if (s->kind != STREAM_TLS) return read(s->fd, bytes, n);
  const int64_t r = TlsRead(static_cast<TlsHandle*>(s->tls), bytes, n);
  if (r == -2) errno = EAGAIN;
  return r < 0 ? -1 : static_cast<ssize_t>(r);
}

void ReadIntoSlot(IoState* io, IoSlot* s) {
  if (s->operation == IO_OP_WAIT_READABLE) {
    CompleteIoSlot(s, VALUE_TRUE);
    return;
  }
  uint64_t this_step = 0;
  if (s->operation == IO_OP_READ_LINE) {
    while (this_step < kStepLimit) {
      if (!EnsureRoom(s, s->filled + 1)) return Fail(s, IO_STATUS_TOO_LARGE);
      uint8_t c;
      ssize_t n = ReadPiece(s, &c, 1);
      if (n == 1) {
        io->bytes_read++;
        this_step++;
        if (c == '\n') {
          uint64_t len = s->filled;
          if (len > 0 && s->buffer[len - 1] == '\r') len--;
          CompleteIoSlot(s, StringOf(s->buffer, len));
          return;
        }
        s->buffer[s->filled++] = c;
        continue;
      }
      if (n == 0) {
        CompleteIoSlot(s, s->filled ? StringOf(s->buffer, s->filled) : NilValue());
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return Fail(s, StatusOfErrno(errno));
    }
    return;
  }
  // A read of `length` bytes, or to the end of data when length is 0.
  for (;;) {
    if (s->length >= 1 && s->filled >= s->length) {
      CompleteIoSlot(s, BlockOf(s->buffer, s->length));
      return;
    }
    uint64_t piece = kPiece;
    if (s->length >= 1 && s->length - s->filled < piece) piece = s->length - s->filled;
    if (!EnsureRoom(s, s->filled + piece)) return Fail(s, IO_STATUS_TOO_LARGE);
    ssize_t n = ReadPiece(s, s->buffer + s->filled, piece);
    if (n > 0) {
      s->filled += static_cast<uint64_t>(n);
      io->bytes_read += static_cast<uint64_t>(n);
      this_step += static_cast<uint64_t>(n);
      if (s->length >= 1 && s->filled >= s->length) continue;
      if (static_cast<uint64_t>(n) == piece && this_step < kStepLimit) continue;
      return;
    }
    if (n == 0) {
      CompleteIoSlot(s, BlockOf(s->buffer, s->filled));
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return Fail(s, StatusOfErrno(errno));
  }
}

// The bytes a write slot sends and how many in all; false when it has none.
bool WriteSource(IoSlot* s, const uint8_t** data, uint64_t* length) {
  if (s->held) {
    HeapObject* o = IsHeapValue(s->held) ? AsObject(s->held) : nullptr;
    uint64_t have;
    if (o && o->type == TYPE_STRING) {
      *data = reinterpret_cast<const uint8_t*>(StringText(o));
      have = o->length;
    } else if (o && o->type == TYPE_BLOCK) {
      *data = BlockData(o);
      have = BlockByteSize(o);
    } else {
      return false;
    }
    if (have < s->write_length) s->write_length = have;
    *length = s->write_length;
    return true;
  }
  if (!s->write_data) return false;
  *data = s->write_data;
  *length = s->write_length;
  return true;
}

ssize_t WritePiece(const IoSlot* s, const uint8_t* bytes, uint64_t n) {
  if (s->kind == STREAM_TLS) return TlsWrite(static_cast<TlsHandle*>(s->tls), bytes, n);
  // Sockets are written without raising SIGPIPE; a gone peer is EPIPE.
  if (s->kind == 2) {
    ssize_t r = send(s->fd, bytes, n, MSG_NOSIGNAL);
    if (r >= 0 || errno != ENOTSOCK) return r;
  }
  return write(s->fd, bytes, n);
}

void WriteSlot(IoState* io, IoSlot* s) {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  if (!WriteSource(s, &data, &length)) return Fail(s, IO_STATUS_OTHER);
  uint64_t this_step = 0;
  for (;;) {
    if (s->written >= length) {
      CompleteIoSlot(s, MakeInt(static_cast<int64_t>(s->written)));
      return;
    }
    uint64_t piece = length - s->written;
    if (piece > kPiece) piece = kPiece;
    ssize_t n = WritePiece(s, data + s->written, piece);
    if (n > 0) {
      s->written += static_cast<uint64_t>(n);
      io->bytes_written += static_cast<uint64_t>(n);
      this_step += static_cast<uint64_t>(n);
      if (static_cast<uint64_t>(n) == piece && (this_step < kStepLimit || s->written >= length)) continue;
      return;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    return Fail(s, StatusOfErrno(errno));
  }
}

// Arming steps shared by the four operations. The slot is freed whenever
// it ends up not armed, unless it was armed before (already has a
// descriptor): that arming stays as it is.
bool BeginArm(IoSlot* s, int32_t fd, uint32_t kind, uint32_t operation, int32_t timeout_ms) {
  if (!s) return false;
  if (s->fd >= 0) {
    RaiseError(ERR_RUNTIME);
    return false;
  }
  if (kind == STREAM_TLS) {
    // A TLS stream is read and written through its handle and waited on
    // through the handle's socket; without a handle there is nothing to
    // wait on.
    TlsHandle* handle = fd >= 0 ? GetTlsHandle(static_cast<uint32_t>(fd)) : nullptr;
    if (!handle) {
      FreeIoSlot(s);
      return false;
    }
    s->tls = handle;
    fd = GetTlsSocketFd(handle);
  }
  IoState* io = g_io;
  s->fd = fd;
  if (fd >= static_cast<int32_t>(kHighDescriptor) && io) io->high_descriptors++;
  s->kind = kind;
  s->operation = operation;
  s->timeout = timeout_ms >= 1 ? static_cast<uint32_t>(timeout_ms) : 0;
  s->start = timeout_ms >= 1 ? NowMs() : 0;
  return true;
}

bool FinishArm(IoSlot* s) {
  IoState* io = g_io;
  int flags = fcntl(s->fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) {
    // Sockets stay non-blocking (a TLS stream's socket too: a read and a
    // write may be armed on it at once, and the poll step must never block).
    if (fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) == 0 && s->kind != 2 && s->kind != STREAM_TLS) {
      s->saved_flags = static_cast<uint32_t>(flags);
      s->flags_changed = 1;
    }
  }
  if (io) {
    const uint32_t i = SlotIndex(io, s);
    SetBit(io->armed, i);
    if (s->timeout >= 1) SetBit(io->timed, i);
  }
  return true;
}

void TakeCompletion(IoSlot* s, Value completion) {
  Value c = (completion == 0 || IsNil(completion)) ? 0 : completion;
  RetainValue(c);
  s->completion = c;
}

void RemoveDeferred(IoState* io, uint32_t k) {
  io->deferred[k] = io->deferred[--io->deferred_count];
  if (io->pending > 0) io->pending--;
}

// The registry's entry for the id, even when the fiber has finished.
Value RegistryEntry(uint32_t id) {
  Value v = MapGet(FiberRegistry(), id);
  return IsFiber(v) ? v : 0;
}

// A claimed operation's value goes only to the await that claimed it.
void Deliver(uint32_t owner, uint32_t sequence, Value value, uint8_t status) {
  if (sequence) {
    DeliverAsyncOperation(owner, sequence, value, status);
  } else {
    DeliverAsyncResult(owner, value, status);
  }
}

}  // namespace

// The state is mapped rather than allocated: its 512 slots take 16 pages
// that a program without I/O never touches, and the mapping comes zeroed
// without a pass over it. A slot gets its descriptor when it is taken.
IoState* NewIoState() {
  void* p = mmap(nullptr, sizeof(IoState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    RaiseError(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return static_cast<IoState*>(p);
}

void FreeIoState(IoState* state) {
  if (!state) return;
  ForEachTakenSlot(state, [](IoSlot* s) { ReleaseSlotContents(s); });
  std::free(state->deferred);
  if (g_io == state) SetCurrentIoState(nullptr);
  munmap(state, sizeof(IoState));
}

void SetCurrentIoState(IoState* state) {
  g_io = state;
  g_pending_async_counter = state ? &state->pending : &g_spare_pending_counter;
}
IoState* CurrentIoState() { return g_io; }

void ResetIoSlots() {
  IoState* io = g_io;
  if (!io) return;
  // Free slots hold nothing already; their generations stay as they are.
  ForEachTakenSlot(io, [](IoSlot* s) {
    std::memset(s, 0, sizeof *s);
    s->fd = -1;
  });
  std::memset(io->allocated, 0, sizeof io->allocated);
  std::memset(io->armed, 0, sizeof io->armed);
  std::memset(io->timed, 0, sizeof io->timed);
  io->pending = 0;
  io->deferred_count = 0;
  io->reads = io->writes = io->bytes_read = io->bytes_written = 0;
}

IoSlot* AllocIoSlot(Fiber* fiber) {
  IoState* io = g_io;
  if (io) {
    for (uint32_t w = 0; w < MAX_IO_SLOTS / 64; w++) {
      if (io->allocated[w] == ~uint64_t(0)) continue;
      const uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(~io->allocated[w]));
      IoSlot* s = &io->slots[i];
      const uint32_t generation = s->generation;
      std::memset(s, 0, sizeof *s);
      s->generation = generation;
      s->in_use = 1;
      s->fd = -1;
      s->owner = fiber ? fiber->id : IO_NO_FIBER;
      SetBit(io->allocated, i);
      io->pending++;
      return s;
    }
  }
  RaiseError(ERR_OUT_OF_MEMORY);
  return nullptr;
}

void FreeIoSlot(IoSlot* slot) {
  IoState* io = g_io;
  if (!slot || !io || !slot->in_use) return;
  const uint32_t i = SlotIndex(io, slot);
  ReleaseSlotContents(slot);
  if (slot->fd >= static_cast<int32_t>(kHighDescriptor) && io->high_descriptors > 0) io->high_descriptors--;
  ClearBit(io->armed, i);
  ClearBit(io->timed, i);
  const uint32_t generation = slot->generation + 1;
  std::memset(slot, 0, sizeof *slot);
  slot->generation = generation;
  slot->fd = -1;
  ClearBit(io->allocated, i);
  if (io->pending > 0) io->pending--;
}

bool ArmReadSlot(IoSlot* slot, int32_t fd, uint32_t kind, int32_t length, int32_t timeout_ms, Value completion) {
  if (slot && slot->fd < 0 && length < 0) {
    FreeIoSlot(slot);
    RaiseError(ERR_INVALID_ARGUMENTS);
    return false;
  }
  if (!BeginArm(slot, fd, kind, IO_OP_READ, timeout_ms)) return false;
  slot->length = static_cast<uint32_t>(length);
  TakeCompletion(slot, completion);
  if (length > 0 && !EnsureRoom(slot, static_cast<uint64_t>(length))) {
    FreeIoSlot(slot);
    return false;
  }
  return FinishArm(slot);
}

bool ArmReadLineSlot(IoSlot* slot, int32_t fd, uint32_t kind, int32_t timeout_ms, Value completion) {
  if (!BeginArm(slot, fd, kind, IO_OP_READ_LINE, timeout_ms)) return false;
  TakeCompletion(slot, completion);
  return FinishArm(slot);
}

bool ArmWaitReadableSlot(IoSlot* slot, int32_t fd, uint32_t kind, int32_t timeout_ms, Value completion) {
  if (!BeginArm(slot, fd, kind, IO_OP_WAIT_READABLE, timeout_ms)) return false;
  TakeCompletion(slot, completion);
  return FinishArm(slot);
}

bool ArmWriteSlot(IoSlot* slot, int32_t fd, uint32_t kind, const uint8_t* data, uint64_t length, int32_t timeout_ms,
                  Value held) {
  if (!BeginArm(slot, fd, kind, IO_OP_WRITE, timeout_ms)) return false;
  slot->write_data = data;
  slot->write_length = length;
  slot->written = 0;
  Value h = (held == 0 || IsNil(held)) ? 0 : held;
  RetainValue(h);
  slot->held = h;
  return FinishArm(slot);
}

void PollIoOnce(int32_t timeout_ms) {
  IoState* io = g_io;
  if (!io) return;
  RetryDeferredWakes();
  if (io->pending == 0) return;

  struct Watch {
    uint32_t slot;
    uint32_t generation;
  };
  pollfd entries[MAX_IO_SLOTS + 2];
  Watch watches[MAX_IO_SLOTS];
  // A TLS read whose connection already holds decrypted bytes is ready
  // whatever its socket says.
  bool buffered[MAX_IO_SLOTS];
  bool any_buffered = false;
  uint32_t count = 0;
  int64_t min_remaining = -1;
  const uint64_t now = NowMs();

  for (uint32_t w = 0; w < MAX_IO_SLOTS / 64; w++) {
    uint64_t bits = io->armed[w];
    while (bits) {
      const uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      IoSlot* s = &io->slots[i];
      if (!s->in_use || s->fd < 0) continue;
      if (s->timeout >= 1) {
        const uint64_t elapsed = now >= s->start ? now - s->start : 0;
        if (elapsed >= s->timeout) {
          s->status = IO_STATUS_TIMED_OUT;
          CompleteIoSlot(s, TimedOutValue(s));
          continue;
        }
        const int64_t remaining = static_cast<int64_t>(s->timeout - elapsed);
        if (min_remaining < 0 || remaining < min_remaining) min_remaining = remaining;
      }
      short events = POLLIN;
      if (s->operation == IO_OP_WRITE) {
        const uint8_t* data;
        uint64_t length;
        if (WriteSource(s, &data, &length) && s->written >= length) {
          CompleteIoSlot(s, MakeInt(static_cast<int64_t>(s->written)));
          continue;
        }
        events = POLLOUT;
      }
      buffered[count] = false;
      if (s->kind == STREAM_TLS) {
        const TlsHandle* h = static_cast<const TlsHandle*>(s->tls);
        events = TlsWaitEvents(h, events);
        buffered[count] = s->operation != IO_OP_WRITE && TlsPendingBytes(h) > 0;
        if (buffered[count]) {
          any_buffered = true;
          min_remaining = 0;
        }
      }
      entries[count] = pollfd{s->fd, events, 0};
      watches[count] = Watch{i, s->generation};
      count++;
    }
  }

  const uint32_t watched = count;
  const int pool_fd = IoPoolWakeFd();
  int pool_entry = -1;
  if (pool_fd >= 0) {
    pool_entry = static_cast<int>(count);
    entries[count++] = pollfd{pool_fd, POLLIN, 0};
  }
  const int signal_fd = SignalWakeFd();
  int signal_entry = -1;
  if (signal_fd >= 0 && timeout_ms != 0) {
    signal_entry = static_cast<int>(count);
    entries[count++] = pollfd{signal_fd, POLLIN, 0};
  }

  if (watched == 0 && pool_entry < 0) {
    if (IoPoolInFlight() > 0) {
      DrainIoCompletions();
    } else if (timeout_ms != 0) {
      SleepMillis(timeout_ms > 0 && timeout_ms < kBlockCapMs ? timeout_ms : kBlockCapMs);
    }
    return;
  }

  int32_t wait;
  if (timeout_ms < 0) {
    wait = kBlockCapMs;
    if (min_remaining >= 0 && min_remaining < wait) wait = static_cast<int32_t>(min_remaining);
  } else {
    wait = timeout_ms;
    if (min_remaining >= 0 && min_remaining < wait) wait = static_cast<int32_t>(min_remaining);
  }
  if (wait != 0 && SignalsPending()) wait = 0;

  const double started = wait != 0 ? MonotonicMillis() : 0;
  const int rc = poll(entries, count, wait);
  if (wait != 0) AddIdle(io, MonotonicMillis() - started);

  if (rc < 0) {
    // The wait failed: finish the slots whose descriptor is gone.
    for (uint32_t k = 0; k < watched; k++) {
      IoSlot* s = &io->slots[watches[k].slot];
      if (!s->in_use || s->generation != watches[k].generation) continue;
      if (fcntl(s->fd, F_GETFD) < 0) Fail(s, IO_STATUS_BAD_DESCRIPTOR);
    }
    if (IoPoolInFlight() > 0) DrainIoCompletions();
    return;
  }
  if (rc == 0 && !any_buffered) {
    if (IoPoolInFlight() > 0) DrainIoCompletions();
    return;
  }
  // A stray byte without a caught signal must not keep waking the poll.
  if (signal_entry >= 0 && (entries[signal_entry].revents & POLLIN) && !SignalsPending()) DrainWakePipe(signal_fd);
  for (uint32_t k = 0; k < watched; k++) {
    IoSlot* s = &io->slots[watches[k].slot];
    if (!s->in_use || s->generation != watches[k].generation) continue;
    // A TLS operation may wait on the other direction (a read that must
    // write first, or the reverse): either readiness steps it.
    const short revents = static_cast<short>(entries[k].revents | (buffered[k] ? POLLIN : 0));
    const short ready = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL;
    if (s->operation == IO_OP_WRITE) {
      if (revents & ready) WriteSlot(io, s);
    } else if (revents & ready) {
      ReadIntoSlot(io, s);
    }
  }
  if (pool_entry >= 0) {
    if (entries[pool_entry].revents & POLLIN) DrainIoCompletions();
  } else if (IoPoolInFlight() > 0) {
    DrainIoCompletions();
  }
}

void CompleteIoSlot(IoSlot* slot, Value value) {
  if (!slot || !slot->in_use) {
    ReleaseValue(value);
    return;
  }
  IoState* io = g_io;
  const uint32_t owner = slot->owner;
  const uint8_t status = slot->status;
  const uint32_t operation = slot->operation;
  const uint32_t sequence = slot->sequence;
  if (value == 0) value = NilValue();
  Value completion = slot->completion;
  if (IsCallable(completion)) {
    slot->completion = 0;  // the call keeps the slot's reference meanwhile
    FunctionObject* fo = IsFunction(completion) ? FunctionOf(completion) : nullptr;
    const bool was_async = fo && (fo->flags & FN_ASYNC);
    if (was_async) fo->flags &= ~FN_ASYNC;
    const uint32_t generation = slot->generation;
    Value result = 0;
    if (g_current_fiber) {
      result = CallValueCatching(completion, &value, 1, nullptr);
    } else {
      // From the poll step, between slices: no fiber runs, so the callback
      // runs on the host's call fiber.
      Value exception = 0;
      if (HostCall(completion, &value, 1, &result, &exception, nullptr, nullptr, nullptr) == -4 && exception)
        PrintException(exception);
      ReleaseValue(exception);
    }
    if (was_async) fo->flags |= FN_ASYNC;
    ReleaseValue(result);
    ReleaseValue(value);
    ReleaseValue(completion);
    // The callback may have finished this slot itself (and delivered to
    // the owner then), or even reused it.
    if (slot->in_use && slot->generation == generation) {
      FreeIoSlot(slot);
      Deliver(owner, sequence, NilValue(), status);
    }
  } else {
    FreeIoSlot(slot);
    Deliver(owner, sequence, value, status);
  }
  if (io && operation == IO_OP_READ) io->reads++;
  if (io && operation == IO_OP_WRITE) io->writes++;
}

void DeliverAsyncResult(uint32_t fiber_id, Value value, uint8_t status) {
  if (value == 0) value = NilValue();
  if (fiber_id == IO_NO_FIBER) {
    ReleaseValue(value);
    return;
  }
  Value fiber = FiberById(fiber_id);
  Fiber* f = IsFiber(fiber) ? FiberOf(fiber) : nullptr;
  if (!f) {
    ReleaseValue(fiber);
    ReleaseValue(value);
    if (Value parked = RegistryEntry(fiber_id)) ReleaseValue(TakeParkedReference(FiberOf(parked)));
    return;
  }
  f->async_status = status;
  Value old = f->resume_value;
  f->resume_value = value;
  ReleaseValue(old);
  if (EnqueueFiber(fiber)) {
    ReleaseValue(fiber);
    // The scheduler's parked reference goes once the queue holds one (a
    // result delivered before the fiber was parked finds none).
    ReleaseValue(TakeParkedReference(f));
  } else {
    // Keeps the parked reference until the fiber gets onto the queue.
    ReleaseValue(fiber);
    DeferFiberWake(fiber_id, true);
  }
}

void DeferFiberWake(uint32_t fiber_id, bool drop_parked) {
  IoState* io = g_io;
  if (!io) return;
  for (uint32_t k = 0; k < io->deferred_count; k++) {
    if (io->deferred[k].fiber_id == fiber_id) {
      io->deferred[k].drop_parked |= drop_parked ? 1 : 0;
      return;
    }
  }
  if (io->deferred_count == io->deferred_capacity) {
    const uint32_t capacity = io->deferred_capacity ? io->deferred_capacity * 2 : 16;
    void* grown = io->deferred ? io->deferred : nullptr;
    if (grown) {
      if (!ResizeAccountedRaw(&grown, uint64_t(capacity) * sizeof(DeferredWake))) return;
    } else {
      grown = AllocArray(sizeof(DeferredWake), capacity);
      if (!grown) return;
    }
    io->deferred = static_cast<DeferredWake*>(grown);
    io->deferred_capacity = capacity;
  }
  io->deferred[io->deferred_count++] = DeferredWake{fiber_id, static_cast<uint8_t>(drop_parked ? 1 : 0)};
  io->pending++;
}

void RetryDeferredWakes() {
  IoState* io = g_io;
  if (!io) return;
  uint32_t k = 0;
  while (k < io->deferred_count) {
    const DeferredWake wake = io->deferred[k];
    Value fiber = FiberById(wake.fiber_id);
    if (!IsFiber(fiber) || !FiberOf(fiber)) {
      ReleaseValue(fiber);
      if (wake.drop_parked)
        if (Value parked = RegistryEntry(wake.fiber_id)) ReleaseValue(TakeParkedReference(FiberOf(parked)));
      RemoveDeferred(io, k);
      continue;
    }
    if (!EnqueueFiber(fiber)) {
      ReleaseValue(fiber);
      return;  // still full
    }
    if (wake.drop_parked) ReleaseValue(TakeParkedReference(FiberOf(fiber)));
    ReleaseValue(fiber);
    RemoveDeferred(io, k);
  }
}

uint32_t CompleteStreamIo(const HeapObject* stream) {
  IoState* io = g_io;
  if (!io || !stream) return 0;
  uint32_t count = 0;
  ForEachTakenSlot(io, [&](IoSlot* s) {
    if (!s->in_use || !s->stream || AsObject(s->stream) != stream) return;
    s->status = IO_STATUS_BAD_DESCRIPTOR;
    CompleteIoSlot(s, NilValue());
    count++;
  });
  return count;
}

uint32_t CancelFiberIo(uint32_t fiber_id) {
  IoState* io = g_io;
  if (!io || fiber_id == IO_NO_FIBER) return 0;
  uint32_t count = 0;
  ForEachTakenSlot(io, [&](IoSlot* s) {
    if (!s->in_use || s->owner != fiber_id) return;
    s->status = IO_STATUS_CANCELLED;
    CompleteIoSlot(s, NilValue());
    count++;
  });
  return count;
}

uint32_t FreeFiberIo(uint32_t fiber_id) {
  IoState* io = g_io;
  if (!io || fiber_id == IO_NO_FIBER) return 0;
  uint32_t count = 0;
  ForEachTakenSlot(io, [&](IoSlot* s) {
    if (!s->in_use || s->owner != fiber_id) return;
    FreeIoSlot(s);
    count++;
  });
  return count;
}

void ShutdownIo() {
  IoState* io = g_io;
  if (!io) return;
  if (io->pending != 0) LogWarning("There are %u pending IO-operations upon exit\n", io->pending);
  ForEachTakenSlot(io, [](IoSlot* s) {
    ReleaseSlotContents(s);
    const uint32_t generation = s->generation;
    std::memset(s, 0, sizeof *s);
    s->generation = generation;
    s->fd = -1;
  });
  // Wakes that never found room: their parked references go too.
  for (uint32_t k = 0; k < io->deferred_count; k++)
    if (io->deferred[k].drop_parked)
      if (Value parked = RegistryEntry(io->deferred[k].fiber_id)) ReleaseValue(TakeParkedReference(FiberOf(parked)));
  io->deferred_count = 0;
  std::memset(io->allocated, 0, sizeof io->allocated);
  std::memset(io->armed, 0, sizeof io->armed);
  std::memset(io->timed, 0, sizeof io->timed);
  io->pending = 0;
  io->high_descriptors = 0;
  LogDetail("Total VM idle time (ms): %d\n", static_cast<int>(io->idle_ms));
  if (g_vm_options->word & VM_OPTION_STATS) {
    std::puts("\n=== I/O Statistics ===");
    std::printf("Total VM idle time (ms): %d\n", static_cast<int>(io->idle_ms));
    std::printf("Total I/O reads:         %llu  (%llu bytes)\n", static_cast<unsigned long long>(io->reads),
                static_cast<unsigned long long>(io->bytes_read));
    std::printf("Total I/O writes:        %llu  (%llu bytes)\n", static_cast<unsigned long long>(io->writes),
                static_cast<unsigned long long>(io->bytes_written));
    std::printf("I/O pool workers:        %d\n", static_cast<int>(IoPoolWorkerCount()));
    std::printf("Pool jobs run inline:    %llu  (queue was full - raise --io-threads)\n",
                static_cast<unsigned long long>(IoPoolInlineCount()));
  }
}

void SleepMillis(double ms) {
  if (!(ms > 0)) return;
  if (ms > 86400000.0) ms = 86400000.0;
  const int64_t start = MonotonicNanos();
  const int64_t end = start + static_cast<int64_t>(std::floor(ms * 1e6 + 0.5));
  for (;;) {
    if (SignalsPending()) break;
    const int64_t left = end - MonotonicNanos();
    if (left <= 0) break;
    timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    const int fd = SignalWakeFd();
    if (fd >= 0) {
      // The signal self-pipe ends the sleep as soon as a signal is caught.
      pollfd p{fd, POLLIN, 0};
      if (ppoll(&p, 1, &ts, nullptr) > 0 && !SignalsPending()) DrainWakePipe(fd);
    } else {
      nanosleep(&ts, nullptr);
    }
  }
  AddIdle(g_io, static_cast<double>(MonotonicNanos() - start) / 1e6);
}

}  // namespace kestro
