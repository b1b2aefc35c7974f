// Calling Stream entries from tests: a TempDirTest with helpers to wrap
// test-made descriptors (pipes, socketpairs) as streams, read what a
// stream wrote straight from the other end, and render blocks as text.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/callable_values.h"
#include "core/object.h"
#include "lib/system/temp_dir_fixture.h"

namespace kestro::test {

constexpr int32_t kStream = 8;

class StreamTest : public TempDirTest {
 protected:
  void TearDown() override {
    for (int fd : raw_) close(fd);
    raw_.clear();
    TempDirTest::TearDown();
  }
  Value St(const char* entry, std::vector<Value> args) { return Call(kStream, entry, args); }
  std::string Run(const char* entry, std::vector<Value> args) { return Show(St(entry, args)); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  // A stream over fd, owned by the fixture's reference.
  Value Wrap(int fd, uint8_t kind) { return Keep(MakeStream(fd, kind)); }
  // A descriptor the fixture closes at the end.
  int Raw(int fd) {
    raw_.push_back(fd);
    return fd;
  }
  static int Fd(Value stream) { return StreamDescriptor(AsObject(stream)); }

  // A pipe: the read end wrapped as a kind-4 stream, the write end raw.
  Value PipeReader(int* write_end) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    *write_end = Raw(fds[1]);
    return Wrap(fds[0], STREAM_PIPE);
  }
  // A socketpair: one end wrapped as a kind-2 stream, the other raw; the
  // wrapped end non-blocking with a receive timeout when asked.
  Value SocketEnd(int* peer, bool nonblocking, int timeout_ms) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    *peer = Raw(fds[1]);
    if (nonblocking) fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    if (timeout_ms > 0) {
      timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
      setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return Wrap(fds[0], STREAM_SOCKET);
  }
  static void Put(int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything readable on fd now, without waiting.
  static std::string Drain(int fd) {
    std::string out;
    char chunk[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
      const ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      out.append(chunk, static_cast<size_t>(got));
    }
    return out;
  }
  static std::string Bytes(Value block) {
    if (!IsBlock(block)) return Show(block);
    return std::string(reinterpret_cast<const char*>(BlockData(AsObject(block))), AsObject(block)->length);
  }
  static double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  }
  static bool UnderEmulator() { return std::getenv("KESTRO_UNDER_EMULATOR") != nullptr; }

  std::vector<int> raw_;
};

}  // namespace kestro::test
