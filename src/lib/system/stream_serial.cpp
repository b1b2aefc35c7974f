// Stream.OpenSerial: the checks of the flow and format words, opening the
// device, raw mode, the speed through the C library's B constants, and the
// control and input flags.
#include "lib/system/stream_serial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "lib/data/string_text.h"
#include "lib/system/stream_entries.h"
#include "lib/system/stream_handle.h"

namespace kestro {

namespace {

// Opens a serial device as a stream in raw mode with a chosen speed, format and flow control. The
// flow and format words are checked before the device is touched; then it is opened and its
// current attributes are read into a local copy. That copy is changed in order: raw mode, speed
// from the table, then frame and flow flags. Nothing reaches the device until the final tcsetattr,
// and a failed step between the open and that call closes the descriptor.
struct SpeedRow {
  int32_t rate;
  speed_t speed;
};

// The B constants are codes of the C library and need not equal the rate, so a rate has to be
// looked up rather than cast.
constexpr SpeedRow kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool TextIs(const TextArg& t, const char* word) {
  return t.length == std::strlen(word) && std::memcmp(t.bytes, word, t.length) == 0;
}

// Closes the descriptor and raises error 3 with the text.
Value Refuse(int fd, const char* text) {
  close(fd);
  RaiseException(ERR_INVALID_ARGUMENTS, text);
  return NilValue();
}

}  // namespace

// Matches the rate exactly, with no rounding to a neighbour: 9600 gives B9600, while 9601 runs
// through the table and gives B0.
speed_t SerialSpeed(int64_t baud) {
  for (const SpeedRow& row : kSpeeds)
    if (row.rate == baud) return row.speed;
  return B0;
}

void ApplySerialSettings(termios* t, SerialFormat format, SerialFlow flow) {
  // CSIZE is a field of several bits, so it is cleared before CS7 or CS8 is put in; otherwise CS7
  // over an earlier CS8 would still read as 8 bits.
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CREAD | CLOCAL);
  t->c_cflag |= format.data_bits == 7 ? CS7 : CS8;
  if (format.parity == 'N') t->c_cflag &= ~static_cast<tcflag_t>(PARENB);
  // PARENB turns parity on and PARODD picks odd, so even parity must also clear a PARODD left on
  // the device.
  if (format.parity == 'E') t->c_cflag = (t->c_cflag & ~static_cast<tcflag_t>(PARODD)) | PARENB;
  if (format.parity == 'O') t->c_cflag |= PARENB | PARODD;
  t->c_cflag |= CREAD | CLOCAL;
  // Raw mode leaves these two flags as the device had them; clearing them first keeps an earlier
  // user's stop bits or RTS/CTS from lingering.
  t->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB);
  if (format.stop_bits == 2) t->c_cflag |= CSTOPB;
  if (flow == SERIAL_FLOW_RTSCTS) t->c_cflag |= CRTSCTS;
  if (flow == SERIAL_FLOW_XONXOFF) {
    t->c_iflag |= IXON | IXOFF;
  } else {
    t->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  }
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
}

Value StreamOpenSerial(Value* args, int32_t argc) {
  SerialFlow flow = SERIAL_FLOW_NONE;
  TextArg t;
  if (argc > 3) {
    // An argument that gives no text becomes the empty text, which matches none of the words and
    // is refused below.
    if (!StringBytes(args[3], &t)) t.length = 0, t.bytes = "";
    if (TextIs(t, "rtscts")) {
      flow = SERIAL_FLOW_RTSCTS;
    } else if (TextIs(t, "xonxoff")) {
      flow = SERIAL_FLOW_XONXOFF;
    } else if (!TextIs(t, "none")) {
      RaiseException(ERR_INVALID_ARGUMENTS, "Serial flow control must be \"none\", \"rtscts\" or \"xonxoff\"");
      return NilValue();
    }
  }
  // 8N1 stands when the format is absent or nil. A given "7E2" becomes data_bits 7, parity 'E',
  // stop_bits 2.
  SerialFormat format{8, 'N', 1};
  if (argc > 2 && !IsNil(args[2])) {
    if (!StringBytes(args[2], &t) || t.length != 3) {
      RaiseException(ERR_INVALID_ARGUMENTS, "Serial format must be exactly 3 characters, e.g. \"8N1\"");
      return NilValue();
    }
    const char d = t.bytes[0], p = t.bytes[1], s = t.bytes[2];
    if ((d != '7' && d != '8') || (p != 'N' && p != 'E' && p != 'O') || (s != '1' && s != '2')) {
      RaiseException(ERR_INVALID_ARGUMENTS, "Serial format must be [7|8][N|E|O][1|2], e.g. \"8N1\"");
      return NilValue();
    }
    format = SerialFormat{static_cast<uint8_t>(d - '0'), p, static_cast<uint8_t>(s - '0')};
  }
  TextArg path;
  if (!StringBytes(args[0], &path) || std::memchr(path.bytes, '\0', path.length)) return NilValue();
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
  // from becoming the process's controlling terminal.
  const int fd = open(path.bytes, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return NilValue();
  termios attributes;
  if (tcgetattr(fd, &attributes) != 0) {
    close(fd);
    RaiseError(ERR_IO);
    return NilValue();
  }
  cfmakeraw(&attributes);
  const int64_t baud = ValueToInt(args[1]);
  char text[200];
  if (baud < 1) {
    std::snprintf(text, sizeof text,
                  "Unsupported baud rate %lld on this platform (standard rates run 50-4000000; 460800 and 921600 are "
                  "available where the C library defines them)",
                  static_cast<long long>(baud));
    return Refuse(fd, text);
  }
  const speed_t speed = SerialSpeed(baud);
  // B0 has to be caught here: to termios it is a valid output speed that means hang up, so
  // cfsetospeed would accept it.
  if (speed == B0 || cfsetispeed(&attributes, speed) != 0 || cfsetospeed(&attributes, speed) != 0) {
    std::snprintf(text, sizeof text, "Serial driver rejected baud rate %lld", static_cast<long long>(baud));
    return Refuse(fd, text);
  }
  // This must follow cfmakeraw, which sets 8 data bits and turns parity off and would undo a
  // format such as 7E1.
  ApplySerialSettings(&attributes, format, flow);
  if (tcsetattr(fd, TCSANOW, &attributes) != 0) {
    close(fd);
    RaiseError(ERR_IO);
    return NilValue();
  }
  return NewStreamOver(fd, STREAM_SERIAL);
}

}  // namespace kestro
