// The Console built-in module (module 10): writing values to the standard
// output, reading lines, numbers, characters and keys from the standard
// input, and driving an ANSI terminal (colours, cursor, clearing, size, raw
// mode, hidden password entry, special-key decoding).
#pragma once

#include <cstdint>

#include "vm/builtins.h"

namespace kestro {

// The module record: 25 functions and 6 colour constants in bytecode order.
extern const BuiltinModule ConsoleModule;

// Puts the terminal settings of descriptor 0 back to what they were before
// the first change this module made (raw mode included). Safe to call at any
// time and from the exit path; nothing when nothing was changed.
void RestoreConsoleTerminal();

// The key decoder of Console.ReadKey over a byte source: `next(timeout)`
// gives the next byte (0..255) or -1 when none came; a negative timeout
// blocks. Fills the key name (at most 15 bytes and a NUL), the char code and
// the special flag.
struct DecodedKey {
  char key[16];
  uint32_t character;
  bool special;
};
using KeyByteSource = int (*)(void* context, int timeout_ms);
DecodedKey DecodeKey(KeyByteSource next, void* context);

}  // namespace kestro
