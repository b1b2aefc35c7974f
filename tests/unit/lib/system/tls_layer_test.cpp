// The TLS layer without a TLS peer: the handle table over connections that
// never handshake (socket pairs), the calls on missing handles, I/O slots
// armed on a handle that closes under them, and the failures and deadlines
// of client and server handshakes against silent sockets. Nothing here
// needs a thread or a child process.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/layer_services.h"
#include "lib/system/tls_internal.h"
#include "vm/async_fixture.h"

namespace kestro::test {
namespace {

class TlsLayerTest : public AsyncTest {
 protected:
  // OpenSSL is loaded at run time and reached through the g_openssl function table, so nothing may
  // use that table before LoadOpenSsl has succeeded. One client context serves all connections of
  // a test.
  void SetUp() override {
    AsyncTest::SetUp();
    ASSERT_TRUE(LoadOpenSsl()) << OpenSslError();
    ctx_ = g_openssl.SSL_CTX_new(g_openssl.TLS_client_method());
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    // Handles are closed before the context they were made from is freed. Entries that Close has
    // set to 0 pass through harmlessly, since 0 names no handle.
    for (uint32_t id : ids_) CloseTlsHandle(id);
    for (int fd : peers_) close(fd);
    if (ctx_) g_openssl.SSL_CTX_free(ctx_);
    AsyncTest::TearDown();
  }
  // A registered connection over one end of a socket pair (the other end
  // kept as its peer); its id.
  uint32_t Register() {
    // fds[0] goes to the connection, and closing the handle closes it; fds[1] stays with the
    // fixture. One peer is appended per call, so in a test that starts on an empty table peers_[n]
    // belongs to id n + 1 until an id is reused.
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const char* reason = nullptr;
    TlsConnection* c = NewTlsConnection(ctx_, fds[0], &reason);
    EXPECT_NE(c, nullptr) << reason;
    peers_.push_back(fds[1]);
    const uint32_t id = RegisterTlsHandle(c);
    ids_.push_back(id);
    return id;
  }
  // Clears the remembered id as well. Ids are reused, so a stale entry would make TearDown close
  // the same id twice once a later Register had received it.
  void Close(uint32_t id) {
    CloseTlsHandle(id);
    for (uint32_t& kept : ids_)
      if (kept == id) kept = 0;
  }
  // A TCP listener on a loopback port that never accepts; its port.
  int SilentListener() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The backlog lets the kernel complete connects that are not accepted. It must hold all
    // connects a test makes to this port; the handshake test makes three.
    EXPECT_EQ(listen(fd, 8), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    peers_.push_back(fd);
    return ntohs(a.sin_port);
  }
  SSL_CTX* ctx_ = nullptr;
  std::vector<uint32_t> ids_;
  std::vector<int> peers_;
};

TEST_F(TlsLayerTest, TableGrowsByDoublingAndReusesTheFirstFreeId) {
  // The table outlives a single test, and the exact ids and sizes below hold only if it starts
  // with no live handle.
  for (uint32_t id = 1; id <= 32; id++) ASSERT_EQ(GetTlsHandle(id), nullptr) << "no handle left by another test";
  std::vector<uint32_t> ids;
  for (int i = 0; i < 16; i++) ids.push_back(Register());
  // A larger table is accepted at this point; only after the 17th handle must the size be exactly
  // 32.
  EXPECT_GE(TlsHandleTableSize(), 16u);
  ids.push_back(Register());
  EXPECT_EQ(TlsHandleTableSize(), 32u) << "the 17th live handle doubles the table";
  // Ids start at 1, which leaves 0 free to mean no handle.
  for (uint32_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], i + 1);

  const int socket3 = GetTlsSocketFd(GetTlsHandle(3));
  ASSERT_GE(socket3, 0);
  Close(3);
  EXPECT_EQ(GetTlsHandle(3), nullptr);
  char byte;
  // peers_[2] is the other end of the third connection, id 3. A read of 0 bytes is end of file,
  // which arrives only once the connection's end is closed.
  EXPECT_EQ(read(peers_[2], &byte, 1), 0) << "closing the handle closed its socket";
  EXPECT_EQ(Register(), 3u) << "the first free slot is reused";
  // With 3 taken again, ids 1 to 17 are all live, so the next free one is 18.
  EXPECT_EQ(Register(), 18u);
  EXPECT_EQ(TlsHandleTableSize(), 32u);
}

TEST_F(TlsLayerTest, MissingHandlesAndEmptyRequests) {
  const uint32_t id = Register();
  TlsHandle* h = GetTlsHandle(id);
  uint8_t buffer[4];
  // Results of different types are widened to int64_t to share one table; a pointer test becomes 1
  // for true. A read of 0 bytes is refused with -1 even on a live handle, so it cannot be mistaken
  // for end of file.
  struct Case {
    const char* what;
    int64_t got;
    int64_t expected;
  } cases[] = {
      {"handle 0", GetTlsHandle(0) == nullptr, 1},
      {"beyond the table", GetTlsHandle(TlsHandleTableSize() + 1) == nullptr, 1},
      {"socket of none", GetTlsSocketFd(nullptr), -1},
      {"pending of none", static_cast<int64_t>(TlsPendingBytes(nullptr)), 0},
      {"pending of a fresh handle", static_cast<int64_t>(TlsPendingBytes(h)), 0},
      {"read from none", TlsRead(nullptr, buffer, 4), -1},
      {"read of 0 bytes", TlsRead(h, buffer, 0), -1},
      {"write to none", TlsWrite(nullptr, buffer, 4), -1},
      {"peek at none", TlsPeekByte(nullptr), -1},
      {"raw read of none", TlsConnectionRead(nullptr, buffer, 4), -1},
      {"raw write to none", TlsConnectionWrite(nullptr, buffer, 4), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // These calls return nothing to compare. The check is that closing id 0, an id past the table
  // and a null connection does no harm.
  CloseTlsHandle(0);
  CloseTlsHandle(TlsHandleTableSize() + 5);
  CloseTlsConnection(nullptr);
  EXPECT_EQ(GetTlsPeerCertificate(id), NilValue()) << "no handshake, no certificate";
  EXPECT_EQ(GetTlsPeerCertificate(0), NilValue());
}

TEST_F(TlsLayerTest, ClosingAHandleEndsTheSlotsArmedOnIt) {
  const uint32_t id = Register();
  // Taken before the slots are armed, so the flag check below looks at the very descriptor the
  // slots wait on.
  const int socket_fd = GetTlsSocketFd(GetTlsHandle(id));
  // Two parked fibers wait on one handle in different ways, one for data and one for readability
  // only, since closing has to end both kinds.
  Fiber* reader = Parked();
  Fiber* waiter = Parked();
  ASSERT_TRUE(ArmReadSlot(AllocIoSlot(reader), static_cast<int32_t>(id), STREAM_TLS, 10, 0, 0));
  ASSERT_TRUE(ArmWaitReadableSlot(AllocIoSlot(waiter), static_cast<int32_t>(id), STREAM_TLS, 0, 0));
  EXPECT_TRUE(fcntl(socket_fd, F_GETFL) & O_NONBLOCK) << "the slots wait on the handle's socket";
  // Each armed slot counts as one pending operation; the counter must be back at 0 once the handle
  // is closed.
  EXPECT_EQ(*GetPendingAsyncCounter(), 2u);
  // A poll with timeout 0 does not block. The peer has sent nothing, so it must leave the reader
  // parked.
  PollIoOnce(0);
  EXPECT_EQ(reader->resume_value, 0u) << "nothing to read yet";

  Close(id);
  for (Fiber* f : {reader, waiter}) {
    // resume_value is 0 until the fiber is resumed, and nil is a non-zero value. Both tests are
    // needed to tell a fiber resumed with nil from one that was not resumed.
    EXPECT_TRUE(f->resume_value && IsNil(f->resume_value));
    EXPECT_EQ(f->async_status, IO_STATUS_BAD_DESCRIPTOR);
  }
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u) << "both slots freed";
  // A later connection on the same id is not read for the old slots.
  const uint32_t next = Register();
  EXPECT_EQ(next, id);
  PollIoOnce(0);
}

TEST_F(TlsLayerTest, ArmingOnAMissingHandleOrATakenSlot) {
  IoSlot* slot = AllocIoSlot(nullptr);
  // When the handle is missing, the failed call frees the slot itself. The caller must not use or
  // free it again, which is why a new slot is allocated below.
  EXPECT_FALSE(ArmReadSlot(slot, 999, STREAM_TLS, 1, 0, 0));
  EXPECT_FALSE(g_current_fiber && (g_current_fiber->flags & EXCEPTION_PENDING)) << "no error for a missing handle";
  EXPECT_EQ(*GetPendingAsyncCounter(), 0u) << "the slot was freed";
  const uint32_t id = Register();
  slot = AllocIoSlot(nullptr);
  ASSERT_TRUE(ArmReadLineSlot(slot, static_cast<int32_t>(id), STREAM_TLS, 0, 0));
  // This refusal is of the other kind: the slot is already waiting, so it stays in use and keeps
  // its first request. A false result alone does not tell whether the slot still exists.
  EXPECT_FALSE(ArmReadSlot(slot, static_cast<int32_t>(id), STREAM_TLS, 1, 0, 0)) << "already armed";
  EXPECT_TRUE(slot->in_use) << "the earlier arming stays";
  // Closing the handle also releases a slot that has no fiber to resume.
  Close(id);
  EXPECT_FALSE(slot->in_use);
}

TEST_F(TlsLayerTest, ClientHandshakeFailuresAndItsDeadline) {
  char error[TLS_ERROR_CAPACITY];
  // A missing host, and below a port above 65535, end with the same text as a connect that fails.
  const TlsConnectRequest nothing{nullptr, 443, 0, 100, 100, nullptr};
  EXPECT_EQ(TlsClientHandshake(nothing, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "tcp connect failed");
  const TlsConnectRequest bad_port{"127.0.0.1", 70000, 0, 100, 100, nullptr};
  EXPECT_EQ(TlsClientHandshake(bad_port, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "tcp connect failed");

  // The kernel completes the TCP connect; the handshake gets no answer.
  const int port = SilentListener();
  // With io_ms 0 the only time limit left in the request is the 300 before it, and the handshake
  // must still stop there. Without that, a silent peer would hold the caller for good.
  for (const int32_t io_ms : {300, 0}) {
    const TlsConnectRequest silent{"127.0.0.1", static_cast<uint32_t>(port), 0, 300, io_ms, nullptr};
    const double start = MonotonicMillis();
    EXPECT_EQ(TlsClientHandshake(silent, error, sizeof error), nullptr);
    const double took = MonotonicMillis() - start;
    EXPECT_STREQ(error, "TLS handshake timed out after 300 ms") << "io_ms " << io_ms;
    // The lower bound allows 50 ms for timer granularity, the upper one leaves room for a slow
    // machine while still catching a missing deadline.
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 3000);
  }
  // The blocking connect uses the same limit.
  EXPECT_EQ(ConnectTls("127.0.0.1", static_cast<uint32_t>(port), 1, 200, ""), 0u);
  EXPECT_STREQ(GetTlsLastError(), "TLS handshake timed out after 200 ms");
}

TEST_F(TlsLayerTest, ServerAcceptFailuresCloseTheSocket) {
  struct Case {
    TlsAcceptOptions options;
    const char* expected;
  } cases[] = {
      {{nullptr, nullptr, "c.pem", nullptr, 0, 0},
       "PEM certificates are not supported on this platform; use PKCS#12. Convert with: openssl pkcs12 -export -out "
       "server.p12 -inkey privkey.pem -in c.pem"},
      {{"/no/such/file.p12", "x", nullptr, nullptr, 0, 0}, "cannot read PKCS#12 file"},
      {{"/dev/null", nullptr, nullptr, nullptr, 0, 0}, "cannot read PKCS#12 file"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The call owns the descriptor from here on, even when it fails, so the test closes only
    // fds[1]. Closing fds[0] as well could hit a descriptor reused elsewhere.
    EXPECT_EQ(AcceptTlsConnection(fds[0], c.options), 0u);
    EXPECT_STREQ(GetTlsLastError(), c.expected);
    char byte;
    EXPECT_EQ(read(fds[1], &byte, 1), 0) << "the socket is closed: " << c.expected;
    close(fds[1]);
  }
  // The descriptor is checked before the options: cases[0] would otherwise produce its PEM message
  // here.
  EXPECT_EQ(AcceptTlsConnection(-1, cases[0].options), 0u);
  EXPECT_STREQ(GetTlsLastError(), "cannot prepare accepted socket");
}

}  // namespace
}  // namespace kestro::test
