// Stream.OpenSerial over a pseudo-terminal: the argument checks in their
// order, baud rates the driver takes or refuses, and the settings read
// back from the device; 7 data bits and parity (which a Linux pty does not
// keep) on the function that builds the flags.
#include "lib/system/stream_serial.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/error.h"
#include "lib/system/stream_fixture.h"

namespace kestro::test {
namespace {

// Opens the slave side of a fresh pseudo-terminal through OpenSerial and checks the result from
// outside: by the pending error code, by tcgetattr on the stream's descriptor, or by bytes written
// to the master. SetUp prepares the pair before each test, and the raw descriptor list closes the
// master afterwards. Flag combinations that a pty would not hold are checked on a plain termios
// struct instead, with no device involved.
class StreamSerialTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // Registered before the remaining assertions, so TearDown closes the master even when one of
    // them ends SetUp early.
    Raw(master_);
    ASSERT_EQ(grantpt(master_), 0);
    // The slave cannot be opened until grantpt and unlockpt have both run on the master.
    ASSERT_EQ(unlockpt(master_), 0);
    // ptsname returns a static buffer that a later call may overwrite, so the path is copied into
    // a string.
    slave_ = ptsname(master_);
  }
  termios ReadBack(Value stream) {
    termios t{};
    EXPECT_EQ(tcgetattr(Fd(stream), &t), 0);
    return t;
  }
  int master_ = -1;
  std::string slave_;
};

TEST_F(StreamSerialTest, ArgumentErrorsComeInOrder) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    int32_t code;  // -1: no error, nil result
  };
  const Value nil = NilValue();
  // The missing device also carries baud 0, which the pty row refuses with ERR_INVALID_ARGUMENTS;
  // no error there shows that the open comes before the baud check. An explicit nil flow is
  // refused, although leaving the argument out is accepted.
  const std::vector<Case> cases = {
      {"flow rts", {S(slave_), I(9600), S("8N1"), S("rts")}, ERR_INVALID_ARGUMENTS},
      {"flow nil", {S(slave_), I(9600), S("8N1"), nil}, ERR_INVALID_ARGUMENTS},
      {"flow before format", {S(slave_), I(9600), S("x"), S("rts")}, ERR_INVALID_ARGUMENTS},
      {"lower-case parity", {S(slave_), I(9600), S("8n1")}, ERR_INVALID_ARGUMENTS},
      {"four characters", {S(slave_), I(9600), S("8N12")}, ERR_INVALID_ARGUMENTS},
      {"9 data bits", {S(slave_), I(9600), S("9N1")}, ERR_INVALID_ARGUMENTS},
      {"missing device", {S(At("none")), I(0)}, -1},
      {"not a terminal", {S(Write("plain", "x")), I(9600)}, ERR_IO},
      {"baud 0", {S(slave_), I(0)}, ERR_INVALID_ARGUMENTS},
      {"baud 12345", {S(slave_), I(12345)}, ERR_INVALID_ARGUMENTS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run("OpenSerial", c.args), "nil") << c.name;
    EXPECT_EQ(TakePendingCode(), c.code) << c.name;
  }
}

TEST_F(StreamSerialTest, SettingsReadBackFromThePty) {
  struct Case {
    int64_t baud;
    const char* format;
    const char* flow;
    speed_t speed;
    bool two_stop;
    bool rtscts;
    bool xon;
  };
  const Case cases[] = {
      {9600, "8N1", "none", B9600, false, false, false},
      {115200, "8N2", "rtscts", B115200, true, true, false},
      {19200, "8N1", "xonxoff", B19200, false, false, true},
      {50, "8N1", "none", B50, false, false, false},
  };
  // The rows share one pty, so 19200 8N1 following 115200 8N2 with rtscts must also come back with
  // CSTOPB and CRTSCTS off.
  for (const Case& c : cases) {
    Value s = St("OpenSerial", {S(slave_), I(c.baud), S(c.format), S(c.flow)});
    // A fatal check, because ReadBack needs a real stream object to take the descriptor from.
    ASSERT_TRUE(IsHeapOfType(s, TYPE_STREAM)) << c.baud;
    const termios t = ReadBack(s);
    EXPECT_EQ(cfgetispeed(&t), c.speed) << c.baud;
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop) << c.baud;
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts) << c.baud;
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xon) << c.baud;
    // VMIN 1 with VTIME 0 means a read is satisfied by one byte and no timer runs. With O_NONBLOCK
    // set, an empty terminal gives a would-block instead of holding the caller.
    EXPECT_EQ(t.c_cc[VMIN], 1) << c.baud;
    EXPECT_EQ(t.c_cc[VTIME], 0) << c.baud;
    EXPECT_EQ(fcntl(Fd(s), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    St("Close", {s});
  }
}

TEST_F(StreamSerialTest, FlagWordsForFormats) {
  struct Case {
    SerialFormat format;
    SerialFlow flow;
    tcflag_t size;
    bool parity;
    bool odd;
    bool two_stop;
    bool xon;
  };
  const Case cases[] = {
      {{7, 'E', 1}, SERIAL_FLOW_NONE, CS7, true, false, false, false},
      {{8, 'O', 2}, SERIAL_FLOW_NONE, CS8, true, true, true, false},
      {{8, 'N', 1}, SERIAL_FLOW_XONXOFF, CS8, false, false, false, true},
  };
  for (const Case& c : cases) {
    termios t{};
    t.c_cflag = CS5 | PARODD | CSTOPB | CRTSCTS;  // left over from an earlier setting
    t.c_iflag = IXANY;
    ApplySerialSettings(&t, c.format, c.flow);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity);
    // PARODD has no effect while PARENB is off, so its value is left unchecked for 'N'.
    if (c.parity) {
      EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    }
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    // Software flow control needs both directions, so the comparison is against the pair of bits.
    EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xon);
    // IXANY starts set in each row, so the rows without XONXOFF show it being cleared.
    EXPECT_EQ(t.c_iflag & IXANY, c.xon ? tcflag_t(IXANY) : 0u);
  }
  EXPECT_EQ(SerialSpeed(460800), B460800);
  EXPECT_EQ(SerialSpeed(921600), B921600);
  EXPECT_EQ(SerialSpeed(4000000), B4000000);
  // B0 stands for a rate without a constant. As a termios output speed it means hang up, so a
  // caller has to catch it before applying it.
  EXPECT_EQ(SerialSpeed(12345), B0);
}

TEST_F(StreamSerialTest, ReadLineJoinsALineArrivingInTwoPieces) {
  if (UnderEmulator()) GTEST_SKIP() << "needs a thread, which hangs under qemu-user";
  Value s = St("OpenSerial", {S(slave_), I(9600)});
  ASSERT_TRUE(IsHeapOfType(s, TYPE_STREAM));
  Put(master_, "hel");
  std::thread later([this] {
    usleep(50000);
    Put(master_, "lo\r\nnext\n");
  });
  EXPECT_EQ(Run("ReadLine", {s}), "\"hello\"");
  later.join();
  // Both pieces after the pause arrive together, so the first read must leave "next" for this one.
  // It also depends on ICRNL being off: a CR turned into a line feed would make this result an
  // empty string.
  EXPECT_EQ(Run("ReadLine", {s}), "\"next\"");
}

}  // namespace
}  // namespace kestro::test
