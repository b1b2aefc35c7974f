// I/O slots over socket pairs: reads that end early or time out, line
// reads, writes to a gone peer, a descriptor closed or cancelled while
// armed, the slot limit, arming failures, high descriptors, a completion
// that finds the ready queue full, the walks over taken slots, and a state
// whose unused slots cost no memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/callable_values.h"
#include "core/clock.h"
#include "core/object.h"
#include "core/string.h"
#include "vm/async_fixture.h"

namespace kestro::test {
namespace {

// Exercises I/O slots on fds_[0], one end of a Unix socket pair, while the test plays the peer on
// fds_[1]. The usual path is to park a fiber, allocate a slot for it, arm the slot and poll until
// the fiber's resume_value is set; the value, async_status and the pending counter are then
// checked. The counter goes up at allocation and comes down when a slot is released, so a wrong
// count betrays a lost or doubly released slot. The later tests step off that path: cancelling,
// freeing, reuse from within a callback, a full table and a full ready queue.
class IoTest : public AsyncTest {
 protected:
  void SetUp() override {
    AsyncTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  // Also called by the table tests between cases, always followed by SetUp. A test that closes an
  // end itself must set it to -1, or the number is closed twice and may by then belong to another
  // descriptor.
  void TearDown() override {
    for (int& fd : fds_)
      if (fd >= 0) close(fd);
    AsyncTest::TearDown();
  }
  // A short write counts as a failure. The ASSERT leaves just this helper, so the calling test
  // runs on after it.
  void Send(const char* bytes, size_t n) { ASSERT_EQ(write(fds_[1], bytes, n), static_cast<ssize_t>(n)); }
  // Bytes already sent stay readable at fds_[0]; end of data shows up after them.
  void ClosePeer() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Polls until the fiber has its result or the time is up.
  bool PollUntilDelivered(Fiber* f, double limit_ms = 5000) {
    const double end = MonotonicMillis() + limit_ms;
    while (!f->resume_value && MonotonicMillis() < end) PollIoOnce(20);
    // A delivered nil is a nonzero Value, so 0 means that nothing has come yet. A result from the
    // last poll still counts when the time has run out.
    return f->resume_value != 0;
  }
  // The delivered value as text: the bytes of a block or string, "nil",
  // "true", or the decimal of an int.
  static std::string Describe(Value v) {
    if (IsNil(v)) return "nil";
    if (v == VALUE_TRUE) return "true";
    if (IsInt(v)) return std::to_string(ValueToInt(v));
    // The prefix keeps a raw read apart from a line read with the same bytes. The length is passed
    // on, so a zero byte would not cut the text.
    if (IsBlock(v)) return "block:" + std::string(reinterpret_cast<char*>(BlockData(AsObject(v))), BlockByteSize(AsObject(v)));
    if (IsString(v)) return "string:" + std::string(StringText(AsObject(v)), AsObject(v)->length);
    return "?";
  }
  // -1 stands for no open descriptor, so TearDown closes nothing if SetUp fails before the pair
  // exists.
  int fds_[2] = {-1, -1};
};

TEST_F(IoTest, ReadsAndLineReads) {
  struct Case {
    const char* name;
    uint32_t op;
    // Used by IO_OP_READ alone; 0 reads up to end of data.
    int32_t length;
    // Milliseconds; 0 sets no limit.
    int32_t timeout;
    // Sent before the slot is armed.
    const char* sent;
    bool close_peer;
    const char* expected;
    uint8_t status;
  } cases[] = {
      {"read of 10 gets 4 then end of data", IO_OP_READ, 10, 0, "abcd", true, "block:abcd", IO_STATUS_OK},
      {"read of exactly the length", IO_OP_READ, 3, 0, "abcdef", false, "block:abc", IO_STATUS_OK},
      {"read timing out keeps its 3 bytes", IO_OP_READ, 10, 100, "xyz", false, "block:xyz", IO_STATUS_TIMED_OUT},
      {"read to end of data", IO_OP_READ, 0, 0, "everything", true, "block:everything", IO_STATUS_OK},
      {"CRLF line", IO_OP_READ_LINE, 0, 0, "abc\r\nrest", false, "string:abc", IO_STATUS_OK},
      {"line ended by end of data", IO_OP_READ_LINE, 0, 0, "abc", true, "string:abc", IO_STATUS_OK},
      {"empty line", IO_OP_READ_LINE, 0, 0, "\n", false, "string:", IO_STATUS_OK},
      {"nothing before end of data", IO_OP_READ_LINE, 0, 0, "", true, "nil", IO_STATUS_OK},
      {"line timing out keeps its bytes", IO_OP_READ_LINE, 0, 60, "ab", false, "string:ab", IO_STATUS_TIMED_OUT},
      {"wait until readable", IO_OP_WAIT_READABLE, 0, 0, "z", false, "true", IO_STATUS_OK},
      {"wait timing out", IO_OP_WAIT_READABLE, 0, 40, "", false, "nil", IO_STATUS_TIMED_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new state and socket pair, since some leave bytes unread: "def" after the
    // read of 3, "rest" after the CRLF line. Tearing down first keeps the calls paired with the
    // framework's own SetUp and TearDown.
    TearDown();
    SetUp();
    Fiber* f = Parked();
    if (*c.sent) Send(c.sent, std::strlen(c.sent));
    if (c.close_peer) ClosePeer();
    IoSlot* slot = AllocIoSlot(f);
    ASSERT_NE(slot, nullptr);
    bool armed = false;
    switch (c.op) {
      case IO_OP_READ: armed = ArmReadSlot(slot, fds_[0], 2, c.length, c.timeout, 0); break;
      case IO_OP_READ_LINE: armed = ArmReadLineSlot(slot, fds_[0], 2, c.timeout, 0); break;
      default: armed = ArmWaitReadableSlot(slot, fds_[0], 2, c.timeout, 0); break;
    }
    ASSERT_TRUE(armed);
    // The clock starts after arming, so the measured wait can be slightly shorter than the
    // timeout. The check below allows 5 ms: a timeout of 100 must last at least 95.
    const double start = MonotonicMillis();
    ASSERT_TRUE(PollUntilDelivered(f));
    EXPECT_EQ(Describe(f->resume_value), c.expected);
    EXPECT_EQ(f->async_status, c.status);
    if (c.timeout > 0) {
      EXPECT_GE(MonotonicMillis() - start, c.timeout - 5);
    }
    EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
    EXPECT_EQ(DrainQueue(), 1) << "the completion queues the fiber";
  }
}

// The timed-out read takes "par" out of the stream and delivers it, so the second read starts at
// "tial". It must stop at the first newline and not return "next" as well.
TEST_F(IoTest, LinesAfterATimedOutLineAreNotLost) {
  Fiber* f = Parked();
  Send("par", 3);
  ASSERT_TRUE(ArmReadLineSlot(AllocIoSlot(f), fds_[0], 2, 30, 0));
  ASSERT_TRUE(PollUntilDelivered(f));
  EXPECT_EQ(Describe(f->resume_value), "string:par");
  Send("tial\nnext\n", 10);
  Fiber* g = Parked();
  ASSERT_TRUE(ArmReadLineSlot(AllocIoSlot(g), fds_[0], 2, 0, 0));
  ASSERT_TRUE(PollUntilDelivered(g));
  EXPECT_EQ(Describe(g->resume_value), "string:tial");
}

// On success the fiber receives the byte count, here 5. The broken pipe has to arrive as a status:
// a SIGPIPE with its default action would end the test process.
TEST_F(IoTest, Writes) {
  struct Case {
    const char* name;
    bool close_peer;
    bool bad_value;
    const char* expected;
    uint8_t status;
  } cases[] = {
      {"all bytes written", false, false, "5", IO_STATUS_OK},
      {"peer gone gives broken pipe", true, false, "nil", IO_STATUS_RESET},
      {"data neither string nor block", false, true, "nil", IO_STATUS_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.close_peer) ClosePeer();
    Fiber* f = Parked();
    Value text = Keep(MakeStringCopy("hello"));
    // A value of the wrong kind does not fail the arming; the error reaches the fiber as nil with
    // IO_STATUS_OTHER.
    ASSERT_TRUE(ArmWriteSlot(AllocIoSlot(f), fds_[0], 2, nullptr, 5, 0, c.bad_value ? MakeInt(7) : text));
    ASSERT_TRUE(PollUntilDelivered(f));
    EXPECT_EQ(Describe(f->resume_value), c.expected);
    EXPECT_EQ(f->async_status, c.status);
    if (!c.close_peer && !c.bad_value) {
      // Zero-filled, so the 5 bytes read are already terminated for the string comparison.
      char got[8] = {};
      EXPECT_EQ(read(fds_[1], got, sizeof got), 5);
      EXPECT_STREQ(got, "hello");
    }
  }
}

TEST_F(IoTest, LargeWriteIsSpreadOverSteps) {
  Fiber* f = Parked();
  // 614400 bytes, meant to be more than the socket takes at once, so the write can finish only if
  // the loop below keeps emptying the peer's end.
  const uint32_t size = 600 * 1024;
  Value block = Keep(NewBlock(size, 1));
  std::memset(BlockData(AsObject(block)), 'q', size);
  ASSERT_TRUE(ArmWriteSlot(AllocIoSlot(f), fds_[0], 2, nullptr, size, 0, block));
  uint64_t received = 0;
  char buffer[65536];
  const double end = MonotonicMillis() + 10000;
  // Both conditions are needed: the write can complete while its last bytes still wait in the
  // socket buffer. MSG_DONTWAIT ends the inner loop when that buffer is empty, so the next poll
  // can write more.
  while ((!f->resume_value || received < size) && MonotonicMillis() < end) {
    PollIoOnce(5);
    ssize_t n;
    while ((n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) received += static_cast<uint64_t>(n);
  }
  EXPECT_EQ(received, size);
  EXPECT_EQ(Describe(f->resume_value), std::to_string(size));
  EXPECT_EQ(io_->bytes_written, size);
}

TEST_F(IoTest, ClosingTheDescriptorWhileArmedGivesBadDescriptor) {
  Fiber* f = Parked();
  ASSERT_TRUE(ArmReadSlot(AllocIoSlot(f), fds_[0], 2, 10, 0, 0));
  close(fds_[0]);
  // TearDown must not close this number again.
  fds_[0] = -1;
  ASSERT_TRUE(PollUntilDelivered(f));
  EXPECT_TRUE(IsNil(f->resume_value));
  EXPECT_EQ(f->async_status, IO_STATUS_BAD_DESCRIPTOR);
}

TEST_F(IoTest, CancellingAndFreeingAFibersSlots) {
  Fiber* f = Parked();
  ASSERT_TRUE(ArmReadSlot(AllocIoSlot(f), fds_[0], 2, 10, 0, 0));
  ASSERT_TRUE(ArmWaitReadableSlot(AllocIoSlot(nullptr), fds_[0], 2, 0, 0));
  // The slot armed above without a fiber must not match IO_NO_FIBER as if that were an owner's id.
  EXPECT_EQ(CancelFiberIo(IO_NO_FIBER), 0u);
  EXPECT_EQ(CancelFiberIo(f->id), 1u);
  EXPECT_TRUE(IsNil(f->resume_value));
  EXPECT_EQ(f->async_status, IO_STATUS_CANCELLED);
  EXPECT_EQ(*GetPendingAsyncCounter(), 1u) << "the other slot stays";
  Fiber* g = Parked();
  ASSERT_TRUE(ArmReadSlot(AllocIoSlot(g), fds_[0], 2, 10, 0, 0));
  EXPECT_EQ(FreeFiberIo(g->id), 1u);
  EXPECT_EQ(g->resume_value, 0u) << "freed, not completed";
  ReleaseValue(keep_.back());  // the parked reference, which the scheduler drops
  EXPECT_EQ(*GetPendingAsyncCounter(), 1u);
}

// What the completion callbacks below saw and do.
struct CallbackLog {
  std::string got;
  int calls = 0;
  uint32_t victim_owner = IO_NO_FIBER;  // whose slots the callback frees
  int rearm_fd = -1;                    // re-arms a freed slot on this fd
} g_callback;

// Takes the last argument as the value and records it if it is a block. With a victim set it also
// frees that fiber's slots and arms an ownerless slot on rearm_fd, all in the middle of the poll
// that called it. Its state is global because a builtin is a plain function, so each test resets
// g_callback first.
Value RecordingCallback(Value* args, int32_t argc) {
  g_callback.calls++;
  Value v = argc > 0 ? args[argc - 1] : 0;
  if (IsBlock(v)) g_callback.got.assign(reinterpret_cast<char*>(BlockData(AsObject(v))), BlockByteSize(AsObject(v)));
  if (g_callback.victim_owner != IO_NO_FIBER) {
    FreeFiberIo(g_callback.victim_owner);
    ArmWaitReadableSlot(AllocIoSlot(nullptr), g_callback.rearm_fd, 2, 0, 0);
  }
  return NilValue();
}

TEST_F(IoTest, CompletionCallbackGetsTheValueAndTheFiberNil) {
  g_callback = CallbackLog{};
  StartFiber(Fn("main"));
  Value callback = Keep(MakeBuiltin(RecordingCallback, 1, 0));
  Fiber* f = Parked();
  Send("data", 4);
  ASSERT_TRUE(ArmReadSlot(AllocIoSlot(f), fds_[0], 2, 4, 0, callback));
  ASSERT_TRUE(PollUntilDelivered(f));
  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_EQ(g_callback.got, "data");
  // The block went to the callback; the fiber still wakes, with nil and the status of the read.
  EXPECT_TRUE(IsNil(f->resume_value));
  EXPECT_EQ(f->async_status, IO_STATUS_OK);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
}

TEST_F(IoTest, SlotReusedByACallbackIsNotServedWithTheOldReadiness) {
  g_callback = CallbackLog{};
  StartFiber(Fn("main"));
  // Nothing is ever written to this pair, so a completion on it can only come from readiness noted
  // for the old descriptor.
  int quiet[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, quiet), 0);
  Value callback = Keep(MakeBuiltin(RecordingCallback, 1, 0));
  Fiber* first = Parked();
  Fiber* second = Parked();
  Send("ab", 2);
  // Both slots see readable data in the same poll; the first one's callback
  // frees the second and arms the freed slot again on a silent socket.
  ASSERT_TRUE(ArmReadSlot(AllocIoSlot(first), fds_[0], 2, 1, 0, callback));
  IoSlot* reused = AllocIoSlot(second);
  ASSERT_TRUE(ArmWaitReadableSlot(reused, fds_[0], 2, 0, 0));
  g_callback.victim_owner = second->id;
  g_callback.rearm_fd = quiet[0];
  // A single poll, in which the first fiber's slot has to be served before the second's for its
  // callback to do the swap.
  PollIoOnce(100);
  ReleaseValue(keep_[keep_.size() - 1]);  // the second fiber's parked reference: its slot was freed
  EXPECT_EQ(g_callback.calls, 1);
  ASSERT_TRUE(reused->in_use);
  EXPECT_EQ(reused->fd, quiet[0]) << "the slot was armed again";
  EXPECT_EQ(reused->operation, static_cast<uint32_t>(IO_OP_WAIT_READABLE));
  EXPECT_EQ(*GetPendingAsyncCounter(), 1u) << "the new arming is still waiting";
  FreeIoSlot(reused);
  close(quiet[0]);
  close(quiet[1]);
}

TEST_F(IoTest, The513thSlotIsRefused) {
  for (uint32_t k = 0; k < MAX_IO_SLOTS; k++) ASSERT_NE(AllocIoSlot(nullptr), nullptr) << k;
  EXPECT_EQ(*GetPendingAsyncCounter(), MAX_IO_SLOTS);
  EXPECT_EQ(AllocIoSlot(nullptr), nullptr);
  EXPECT_EQ(TakePendingCode(), ERR_OUT_OF_MEMORY);
  // Lowers the counter from its maximum to 0, one slot at a time.
  for (IoSlot& s : io_->slots) FreeIoSlot(&s);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
  // A freed slot comes back with a new generation.
  IoSlot* again = AllocIoSlot(nullptr);
  // The lowest free slot is handed out first, so this is slot 0 again, with generation 1 after its
  // one release.
  EXPECT_EQ(again, &io_->slots[0]);
  EXPECT_EQ(again->generation, 1u);
}

TEST_F(IoTest, FailedArmingNeverLeavesThePendingCounterRaised) {
  IoSlot* slot = AllocIoSlot(nullptr);
  // A negative length is refused, and the failed arming releases the slot too, which is why the
  // counter is back at 0 without a FreeIoSlot call.
  EXPECT_FALSE(ArmReadSlot(slot, fds_[0], 2, -1, 0, 0));
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
  EXPECT_FALSE(ArmReadLineSlot(AllocIoSlot(nullptr), 99, 6, 0, 0)) << "no TLS handle";
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
  // A null slot is refused, so the result of AllocIoSlot can be passed straight on even when the
  // table is full.
  EXPECT_FALSE(ArmReadSlot(nullptr, fds_[0], 2, 1, 0, 0));
  // Arming a slot twice refuses the second and keeps the first.
  IoSlot* armed = AllocIoSlot(nullptr);
  ASSERT_TRUE(ArmWaitReadableSlot(armed, fds_[0], 2, 0, 0));
  // Uses the other descriptor and another operation, so an overwritten field would show in the fd
  // check below.
  EXPECT_FALSE(ArmReadSlot(armed, fds_[1], 2, 4, 0, 0));
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(armed->fd, fds_[0]);
  EXPECT_EQ(*GetPendingAsyncCounter(), 1u);
}

// O_NONBLOCK belongs to the open file, not to the slot. Left set after the release, it would
// change how other users of the pipe read from it.
TEST_F(IoTest, ArmingRestoresBlockingModeOfNonSockets) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  IoSlot* slot = AllocIoSlot(nullptr);
  ASSERT_TRUE(ArmReadSlot(slot, p[0], 4, 4, 0, 0));
  EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
  FreeIoSlot(slot);
  EXPECT_FALSE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
  close(p[0]);
  close(p[1]);
}

TEST_F(IoTest, DescriptorAbove1024IsServed) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raises the soft limit only where the hard limit allows it. If descriptor 1500 still cannot be
  // made, the test is skipped.
  if (limit.rlim_cur < 1600 && limit.rlim_max >= 1600) {
    limit.rlim_cur = 1600;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // 1500 lies past FD_SETSIZE, 1024 on Linux, so it does not fit an fd_set.
  const int high = dup2(fds_[0], 1500);
  if (high < 0) GTEST_SKIP() << "descriptor 1500 not available";
  Fiber* f = Parked();
  Send("hi", 2);
  ASSERT_TRUE(ArmReadSlot(AllocIoSlot(f), high, 2, 2, 0, 0));
  // Counts slots armed on such descriptors; it must be back at 0 after the delivery.
  EXPECT_EQ(io_->high_descriptors, 1u);
  ASSERT_TRUE(PollUntilDelivered(f));
  EXPECT_EQ(Describe(f->resume_value), "block:hi");
  EXPECT_EQ(io_->high_descriptors, 0u);
  close(high);
}

TEST_F(IoTest, CompletionThatFindsTheQueueFullIsDeliveredLater) {
  Fiber* f = Parked();
  Send("ok", 2);
  ASSERT_TRUE(ArmReadSlot(AllocIoSlot(f), fds_[0], 2, 2, 0, 0));
  // Leaves no room for the fiber, so its value arrives while its wake has to wait.
  const int capacity = FillQueue(Fn("filler"));
  ASSERT_TRUE(PollUntilDelivered(f));
  EXPECT_FALSE(f->flags & QUEUED);
  EXPECT_EQ(*GetPendingAsyncCounter(), 1u) << "the fiber's wake is still owed";
  EXPECT_EQ(DrainQueue(), capacity);
  // With room in the queue again, the next poll queues the fiber and only then lowers the counter.
  PollIoOnce(0);
  EXPECT_TRUE(f->flags & QUEUED);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
  EXPECT_EQ(Describe(f->resume_value), "block:ok");
}

TEST_F(IoTest, DeliveryToAGoneFiberReleasesTheValue) {
  Value block = NewBlock(4, 1);
  // The count is now 2. Delivery to an id that matches no fiber must drop the reference it was
  // handed, leaving 1.
  AsObject(block)->ref_count++;  // watch it
  DeliverAsyncResult(987654, block, 0);
  EXPECT_EQ(AsObject(block)->ref_count, 1u);
  ReleaseValue(block);
  DeliverAsyncResult(IO_NO_FIBER, MakeStringCopy("dropped"), 0);
}

TEST_F(IoTest, ShutdownWarnsAndReleasesPendingSlots) {
  ASSERT_TRUE(ArmReadSlot(AllocIoSlot(nullptr), fds_[0], 2, 100, 0, 0));
  ShutdownIo();
  EXPECT_EQ(LinesWith("There are 1 pending IO-operations upon exit"), 1);
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u);
  EXPECT_EQ(io_->slots[0].in_use, 0u);
}

// The walks over a fiber's slots visit only taken slots, word by word of the
// slot bitmap: slots at the edges of a word and the very last one are found.
TEST_F(IoTest, AFibersSlotsAreFoundInEveryWordOfTheBitmap) {
  // Both sides of the 64-bit word edges at 64 and 128, the first slot, one in the middle and the
  // last.
  const uint32_t owned[] = {0, 63, 64, 127, 128, 300, 511};
  struct Case {
    const char* name;
    uint32_t (*walk)(uint32_t fiber_id);
    uint8_t status;  // delivered to the owner; 0 when freed without a value
  } cases[] = {
      {"freed", FreeFiberIo, 0},
      {"cancelled", CancelFiberIo, IO_STATUS_CANCELLED},
  };
  for (const Case& c : cases) {
    Fiber* f = Parked();
    // Fills the whole table in slot order, so slot k belongs to the fiber exactly when k is in
    // `owned`.
    for (uint32_t k = 0; k < MAX_IO_SLOTS; k++) {
      bool mine = false;
      for (uint32_t i : owned) mine = mine || i == k;
      ASSERT_EQ(AllocIoSlot(mine ? f : nullptr), &io_->slots[k]) << c.name;
    }
    EXPECT_EQ(c.walk(f->id), std::size(owned)) << c.name;
    for (uint32_t k = 0; k < MAX_IO_SLOTS; k++) {
      bool mine = false;
      for (uint32_t i : owned) mine = mine || i == k;
      EXPECT_EQ(io_->slots[k].in_use, mine ? 0u : 1u) << c.name << " slot " << k;
    }
    // 512 - 7 = 505: the ownerless slots stay taken.
    EXPECT_EQ(*GetPendingAsyncCounter(), MAX_IO_SLOTS - std::size(owned)) << c.name;
    if (c.status) EXPECT_EQ(f->async_status, c.status) << c.name;
    else ReleaseValue(keep_.back());  // the parked reference, which the scheduler drops
    // Includes the slots the walk has already freed; freeing those again must not lower the
    // counter a second time, or the next case would miss its 505.
    for (IoSlot& s : io_->slots) FreeIoSlot(&s);
  }
}

// The slots' pages that are resident (pages wholly inside the slot array).
int ResidentSlotPages(const IoState* io) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(&io->slots[0]);
  // Rounded down to a page edge, because the last partial page may also hold data that follows the
  // slots.
  const uintptr_t end = reinterpret_cast<uintptr_t>(&io->slots[MAX_IO_SLOTS]) / page * page;
  std::vector<unsigned char> resident((end - start) / page);
  // mincore needs a page-aligned start and fails otherwise; -1 then matches neither expected
  // count.
  if (mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0) return -1;
  int n = 0;
  // Only the lowest bit of each byte tells whether the page is resident.
  for (unsigned char r : resident) n += r & 1;
  return n;
}

// A program that does no I/O never pays for the 512 slots: the walks at a
// fiber's end and at shutdown read no free slot.
TEST_F(IoTest, UnusedSlotsCostNoMemory) {
  if (std::getenv("KESTRO_UNDER_EMULATOR")) GTEST_SKIP() << "page residency is the emulator's under qemu";
  ASSERT_EQ(reinterpret_cast<uintptr_t>(io_) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_EQ(ResidentSlotPages(io_), 0);
  Fiber* f = Parked();
  // None of these walks may read a free slot: a single read could bring its page in and raise the
  // count checked below.
  EXPECT_EQ(FreeFiberIo(f->id), 0u);
  EXPECT_EQ(CancelFiberIo(f->id), 0u);
  EXPECT_EQ(CompleteStreamIo(AsObject(keep_.back())), 0u);
  ResetIoSlots();
  ShutdownIo();
  EXPECT_EQ(ResidentSlotPages(io_), 0);
  // A slot taken gets its descriptor -1 and touches only its own page.
  IoSlot* s = AllocIoSlot(f);
  ASSERT_EQ(s, &io_->slots[0]);
  EXPECT_EQ(s->fd, -1);
  EXPECT_EQ(ResidentSlotPages(io_), 1);
  FreeIoSlot(s);
  ReleaseValue(keep_.back());
}

}  // namespace
}  // namespace kestro::test
