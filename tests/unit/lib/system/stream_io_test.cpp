// The blocking primitives against would-blocks, on socketpairs: a partial
// line or value waits for the rest (bounded by the receive timeout) and
// nothing consumed is lost; ReadAll's timeout; writes that wait for room.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/system/stream_fixture.h"
#include "lib/system/stream_io.h"

namespace kestro::test {
namespace {

// Drives stream entries by name on one end of a socketpair while the test, or a helper thread,
// works the raw other end, then compares the results as rendered text. SocketEnd's arguments pick
// the case: whether a read can report a would-block, and whether a receive timeout bounds the
// wait. A would-block before the first byte gives nil, so tests that feed in pieces poll Peek
// until data is there. Helper threads are joined before the data they share is checked.
class StreamIoTest : public StreamTest {};

TEST_F(StreamIoTest, PartialLineComesBackAtTheTimeoutAndTheRestNext) {
  int peer;
  Value s = SocketEnd(&peer, true, 100);
  // Nothing there: a non-blocking read with nothing consumed gives nil at once.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("ReadLine", {s}), "nil");
  EXPECT_LT(Seconds(start), 0.05);
  Put(peer, "abc");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("ReadLine", {s}), "\"abc\"");
  // The bound sits a little below the 100 ms receive timeout to leave room for timer rounding.
  EXPECT_GE(Seconds(start), 0.09);
  Put(peer, "def\r\nghi\n");
  EXPECT_EQ(Run("ReadLine", {s}), "\"def\"");
  EXPECT_EQ(Run("ReadLine", {s}), "\"ghi\"");
  // A line read peeks: what follows the line feed stays on the socket.
  Put(peer, "jk\nlm");
  EXPECT_EQ(Run("ReadLine", {s}), "\"jk\"");
  EXPECT_EQ(Run("ReadString", {s, I(2)}), "\"lm\"");
  close(peer);
  // The peer is already closed, so it must leave raw_, or TearDown would close that number again
  // after it may have been reused.
  raw_.clear();
  // End of data renders as an empty string, where the open but silent socket above gave nil.
  EXPECT_EQ(Run("ReadLine", {s}), "\"\"");
}

TEST_F(StreamIoTest, PartialValueTimesOutAsNilOnABlockingSocket) {
  int peer;
  Value s = SocketEnd(&peer, false, 100);
  Put(peer, "\x01\x02");
  EXPECT_EQ(Run("ReadU32", {s}), "nil");
  Put(peer, std::string("\x01\x02\x00\x00", 4));
  // 513 is 0x00000201, made from the four new bytes alone. The two bytes read before the timeout
  // went with the nil; had they stayed, the value would be 0x02010201 and two bytes would be left
  // for Peek.
  EXPECT_EQ(Run("ReadU32", {s}), "513");
  EXPECT_EQ(Run("Peek", {s}), "nil");
  Put(peer, "z");
  EXPECT_EQ(Run("Peek", {s}), std::to_string('z'));
  EXPECT_EQ(Run("ReadByte", {s}), std::to_string('z'));
}

TEST_F(StreamIoTest, ValuesArrivingInPiecesAreReadWhole) {
  if (UnderEmulator()) GTEST_SKIP() << "needs a writer thread, which hangs under qemu-user";
  int peer;
  Value s = SocketEnd(&peer, true, 0);
  std::thread feed([peer] {
    const unsigned char u64[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const unsigned char varint[] = {0xAC, 0x02};
    const unsigned char line[] = {'h', 'a', 'l', 'f', '\n'};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Writes 3, 3 and then 2 bytes: at i = 6, i + 3 passes 8, so the last piece is cut to 8 - 6.
    for (int i = 0; i < 8; i += 3) {
      if (write(peer, u64 + i, i + 3 > 8 ? 8 - i : 3) < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    for (unsigned char b : varint) {
      if (write(peer, &b, 1) < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    for (int i = 0; i < 5; i += 2) {
      if (write(peer, line + i, i + 2 > 5 ? 1 : 2) < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  // The first read must not start before the first piece: wait for it.
  ASSERT_EQ(Run("Peek", {s}), "nil");
  while (Run("Peek", {s}) == "nil") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The true argument selects big-endian order: the bytes 01 to 08 read as 0x0102030405060708.
  EXPECT_EQ(Run("ReadU64", {s, MakeBool(true)}), "72623859790382856");
  while (Run("Peek", {s}) == "nil") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // 0xAC gives the low seven bits, 44, and 0x02 adds 2 << 7 = 256.
  EXPECT_EQ(Run("ReadVarint", {s}), "300");
  while (Run("Peek", {s}) == "nil") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(Run("ReadLine", {s}), "\"half\"");
  feed.join();
}

TEST_F(StreamIoTest, ReadAllTimeout) {
  for (bool nonblocking : {false, true}) {
    int peer;
    Value s = SocketEnd(&peer, nonblocking, 0);
    auto start = std::chrono::steady_clock::now();
    Value got = St("ReadAll", {s, I(10), I(1)});
    const double took = Seconds(start);
    EXPECT_EQ(Bytes(got), "") << nonblocking;
    EXPECT_GE(took, 0.9) << nonblocking;
    EXPECT_LT(took, 2.5) << nonblocking;
    Put(peer, "0123456789abc");
    // Ten of the thirteen bytes are taken; "abc" stays on the socket and leads the next result.
    EXPECT_EQ(Bytes(St("ReadAll", {s, I(10), I(1)})), "0123456789") << nonblocking;
    // A negative timeout means none: later reads still wait for data.
    Put(peer, "xyz");
    close(peer);
    raw_.clear();
    EXPECT_EQ(Bytes(St("ReadAll", {s, I(100), I(-1)})), "abcxyz") << nonblocking;
    EXPECT_EQ(ReceiveTimeoutMs(Fd(s)), -1) << nonblocking;
  }
}

TEST_F(StreamIoTest, WritesWaitForRoom) {
  if (UnderEmulator()) GTEST_SKIP() << "needs a reader thread, which hangs under qemu-user";
  int peer;
  Value s = SocketEnd(&peer, true, 0);
  const std::string data(4 << 20, 'w');
  std::string received;
  // The first 50 ms without reading let the socket buffer fill, so the 4 MiB write meets a
  // would-block. The loop stops on a byte count because the stream stays open and gives no end of
  // data.
  std::thread drain([peer, &received, n = data.size() + (1 << 20)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char chunk[65536];
    while (received.size() < n) {
      const ssize_t got = read(peer, chunk, sizeof chunk);
      if (got <= 0) break;
      received.append(chunk, static_cast<size_t>(got));
    }
  });
  EXPECT_EQ(Run("WriteString", {s, S(data)}), "true");
  Value block = Keep(NewBlock(1 << 20, 1));
  EXPECT_EQ(Run("WriteBytes", {s, block, I(1 << 20)}), std::to_string(1 << 20));
  drain.join();
  EXPECT_EQ(received.size(), data.size() + (1 << 20));
}

}  // namespace
}  // namespace kestro::test
