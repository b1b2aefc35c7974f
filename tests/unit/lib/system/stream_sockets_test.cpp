// Socket entries on socketpairs: SetTimeout's split into seconds and
// microseconds in both directions (a negative time is none), and SendFile
// with an offset, a count, an offset past the end and a file larger than
// the socket buffer, read back whole.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/system/stream_fixture.h"

namespace kestro::test {
namespace {

class StreamSocketsTest : public StreamTest {};

TEST_F(StreamSocketsTest, SetTimeoutReadsBackBothWays) {
  struct Case {
    std::vector<int64_t> ms;
    timeval receive, send;
  };
  const Case cases[] = {
      {{1500}, {1, 500000}, {1, 500000}},
      {{2000, 3500}, {2, 0}, {3, 500000}},
      {{-5}, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    int peer;
    Value s = SocketEnd(&peer, false, 0);
    std::vector<Value> args = {s};
    for (int64_t ms : c.ms) args.push_back(I(ms));
    EXPECT_EQ(Run("SetTimeout", args), "true");
    timeval r{}, w{};
    socklen_t n = sizeof r;
    getsockopt(Fd(s), SOL_SOCKET, SO_RCVTIMEO, &r, &n);
    getsockopt(Fd(s), SOL_SOCKET, SO_SNDTIMEO, &w, &n);
    EXPECT_EQ(r.tv_sec, c.receive.tv_sec);
    EXPECT_EQ(r.tv_usec, c.receive.tv_usec);
    EXPECT_EQ(w.tv_sec, c.send.tv_sec);
    EXPECT_EQ(w.tv_usec, c.send.tv_usec);
  }
}

TEST_F(StreamSocketsTest, SendFileRanges) {
  const std::string path = Write("data", "0123456789");
  struct Case {
    std::vector<Value> extra;
    std::string sent;
  };
  const Case cases[] = {
      {{}, "0123456789"},
      {{I(4)}, "456789"},
      {{I(2), I(3)}, "234"},
      {{I(20)}, ""},
      {{I(20), I(5)}, ""},
  };
  for (const Case& c : cases) {
    int peer;
    Value s = SocketEnd(&peer, false, 0);
    std::vector<Value> args = {s, S(path)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(Run("SendFile", args), std::to_string(c.sent.size()));
    EXPECT_EQ(Drain(peer), c.sent);
  }
  int peer;
  Value s = SocketEnd(&peer, false, 0);
  EXPECT_EQ(Run("SendFile", {s, S(At("missing"))}), "nil");
}

TEST_F(StreamSocketsTest, SendFileOfTenMegabytesArrivesWhole) {
  if (UnderEmulator()) GTEST_SKIP() << "needs a thread, which hangs under qemu-user";
  std::string data(10 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string path = Write("big", data);
  int peer;
  Value s = SocketEnd(&peer, false, 0);
  std::string got;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t n;
    while ((n = read(peer, chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
  });
  EXPECT_EQ(Run("SendFile", {s, S(path)}), std::to_string(data.size()));
  St("Close", {s});
  reader.join();
  EXPECT_TRUE(got == data);
}

// An asynchronous operation leaves a socket non-blocking; the blocking
// line read must still wait for the rest of a line that comes in pieces.
TEST_F(StreamSocketsTest, ReadLineOnANonBlockingSocketJoinsPieces) {
  if (UnderEmulator()) GTEST_SKIP() << "needs a thread, which hangs under qemu-user";
  int peer;
  Value s = SocketEnd(&peer, true, 0);
  Put(peer, "par");
  std::thread later([peer] {
    usleep(50000);
    Put(peer, "tial\r\nrest\n");
  });
  EXPECT_EQ(Run("ReadLine", {s}), "\"partial\"");
  later.join();
  EXPECT_EQ(Run("ReadLine", {s}), "\"rest\"");
}

}  // namespace
}  // namespace kestro::test
