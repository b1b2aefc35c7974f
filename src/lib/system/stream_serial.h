// Serial-port settings: the format and flow-control words of
// Stream.OpenSerial, the speed constant of a literal baud rate, and the
// termios flags they give (a pure function, so that what a pseudo-terminal
// cannot show, 7 data bits and parity, can still be checked).
#pragma once

#include <termios.h>

#include <cstdint>

namespace kestro {

enum SerialFlow : uint8_t { SERIAL_FLOW_NONE, SERIAL_FLOW_RTSCTS, SERIAL_FLOW_XONXOFF };

struct SerialFormat {
  uint8_t data_bits;  // 7 or 8
  char parity;        // 'N', 'E' or 'O'
  uint8_t stop_bits;  // 1 or 2
};

// The speed constant of a literal rate (50 to 4000000), or B0 when the C
// library has none for it.
speed_t SerialSpeed(int64_t baud);

// Sets the character size, parity, stop bits, flow control and VMIN/VTIME
// on attributes already in raw mode.
void ApplySerialSettings(termios* t, SerialFormat format, SerialFlow flow);

}  // namespace kestro
