// The Console built-in module: output of values, line/number/char/key input
// and ANSI terminal control on descriptors 0 and 1.
//
// All input goes through the standard input stream: the timed and
// non-blocking reads of key decoding and KeyPressed take bytes from the
// stream's buffer first and only then wait on descriptor 0, so a byte seen
// by KeyPressed (and pushed back) is the byte the next reader gets, whichever
// entry reads it. A failed non-blocking read clears the stream's error and
// end flags. Terminal settings changed by an entry are restored before it
// returns; the settings found before the first change are also restored at
// process exit, so a program ending in raw mode (or inside an input call)
// leaves the terminal as it found it.
#include "lib/system/console.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/array.h"
#include "core/class.h"
#include "core/error.h"
#include "core/log.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "platform/stdio_input.h"

namespace kestro {

namespace {

// ---- Terminal state -----------------------------------------------------------

bool g_raw_mode = false;
// Meaningful only while g_raw_mode is true; ConsoleSetRaw fills it when switching on and uses it
// when switching off.
termios g_raw_saved;             // settings saved when raw mode went on
// Valid once g_original_saved is set. It is written a single time, so later changes, raw mode
// included, cannot replace the settings the program started with.
termios g_original;              // settings before this module's first change
volatile sig_atomic_t g_original_saved = 0;
// Set by ApplyMode and cleared when settings are put back with raw mode off. While it is 0,
// RestoreConsoleTerminal leaves the terminal alone.
volatile sig_atomic_t g_terminal_changed = 0;  // a change may be in force

// Gives std::atexit a plain function to call. When each entry has already restored its own change,
// the call does nothing.
void RestoreAtExit() { RestoreConsoleTerminal(); }

// Remembers the settings found before the first change and arranges their
// restoration at exit.
void NoteFirstChange(const termios& current) {
  // Without this guard a second call would record already changed settings as the original and
  // register the exit handler again.
  if (g_original_saved) return;
  g_original = current;
  g_original_saved = 1;
  std::atexit(RestoreAtExit);
}

// Applies `mode` to descriptor 0 (TCSANOW); false when the settings cannot
// be read. `saved` receives the settings in force before.
enum class Mode { Key, Probe, Quiet, Hidden };
// On false, as when descriptor 0 is a pipe, `saved` is left unfilled. Callers therefore keep the
// result and call RestoreMode only when it was true.
bool ApplyMode(Mode mode, termios* saved) {
  termios t;
  if (tcgetattr(0, &t) != 0) return false;
  *saved = t;
  // Must run while t still holds the settings as read, before the switch edits them.
  NoteFirstChange(t);
  switch (mode) {
    case Mode::Key:
      // Without ICANON bytes arrive as typed instead of after Enter; without ECHO they are not
      // shown.
      t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      // VMIN 1 with VTIME 0 makes a read wait until at least one byte is there.
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      break;
    case Mode::Probe:
      t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      t.c_cc[VMIN] = 0;
      // VTIME counts tenths of a second, so 10 lets a read wait one second. With VMIN 0 it then
      // returns 0 bytes, which is how ConsoleGetCursor gives up on a silent terminal.
      t.c_cc[VTIME] = 10;
      break;
    // VMIN and VTIME stay as found, since ReadByteNow avoids waiting through O_NONBLOCK.
    case Mode::Quiet: t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO)); break;
    // ICANON stays on, so the user can still correct the line with backspace before Enter.
    case Mode::Hidden: t.c_lflag &= static_cast<tcflag_t>(~ECHO); break;
  }
  // Set before the settings change, so that an exit between the two steps still restores the
  // terminal.
  g_terminal_changed = 1;
  tcsetattr(0, TCSANOW, &t);
  return true;
}

void RestoreMode(const termios& saved) {
  tcsetattr(0, TCSANOW, &saved);
  // In raw mode an inner call such as ConsoleReadKey only returns to the raw settings, which still
  // differ from g_original. The flag must then stay set for the restoration at exit.
  if (!g_raw_mode) g_terminal_changed = 0;
}

// ---- One input path -------------------------------------------------------------

// One byte from the standard input without blocking: the stream's buffer
// first, else a read with descriptor 0 switched to O_NONBLOCK. -1 when no
// byte was there; the stream is left without error or end flags.
int ReadByteNow() {
  // Buffered bytes are served without touching descriptor 0, so its flags need no change.
  if (StdinHasBufferedBytes()) return std::getc(stdin);
  const int flags = fcntl(0, F_GETFL);
  // A negative result means the flags could not be read; they are then neither changed here nor
  // written back below.
  if (flags >= 0) fcntl(0, F_SETFL, flags | O_NONBLOCK);
  int c = std::getc(stdin);
  // O_NONBLOCK belongs to the open file description, which other processes such as the parent
  // shell may share, so it is taken off right after the one read.
  if (flags >= 0) fcntl(0, F_SETFL, flags);
  if (c == EOF) {
    // A read that finds no data sets the stream's error flag, and end of input sets its end flag.
    // Both are cleared so later reads try again; the caller sees -1 in both cases.
    std::clearerr(stdin);
    return -1;
  }
  return c;
}

// One byte waited for at most timeout_ms (negative: blocking); -1 when none.
int ReadByteWithin(int timeout_ms) {
  // This check has to precede select, which sees only the descriptor and would wait although the
  // stream already holds a byte.
  if (StdinHasBufferedBytes()) return std::getc(stdin);
  if (timeout_ms < 0) {
    int c = std::getc(stdin);
    if (c == EOF) {
      std::clearerr(stdin);
      return -1;
    }
    return c;
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(0, &set);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000, and DecodeKey's
  // 50 becomes 0 and 50000.
  timeval tv = {timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  // 0 is a timeout and a negative result an error, including an interrupting signal; the caller
  // gets -1 for both.
  if (select(1, &set, nullptr, nullptr, &tv) <= 0) return -1;
  // Readable can also mean end of input, which ReadByteNow turns into -1.
  return ReadByteNow();
}

// Adapts ReadByteWithin to the callback type DecodeKey expects. The context pointer is unused
// because the source is always stdin.
int StdinByteSource(void*, int timeout_ms) { return ReadByteWithin(timeout_ms); }

// ---- Helpers ------------------------------------------------------------------------

inline int64_t IntArgument(Value v) { return IsSmallInt(v) ? SmallIntOf(v) : BoxedIntOf(AsObject(v)); }

void WriteBytes(const char* text) { std::fputs(text, stdout); }

// Builds a colour or attribute sequence: code 31 is sent as ESC [ 31 m. It stays in the stream
// until the caller flushes.
void WriteSequence(int code) { std::printf("\033[%dm", code); }

// Sets key -> value in an object under the key's name hash (value handed
// over).
void PutEntry(Value object, const char* key, Value value) {
  MemberSetByValueKey(object, MakeStringCopy(key), value);
}

Value KeyObject(const DecodedKey& key) {
  Value object = NewObject();
  // If no object could be made, whatever NewObject returned goes back unchanged, and no entry is
  // set on it.
  if (!IsObject(object)) return object;
  PutEntry(object, "Key", MakeStringCopy(key.key));
  PutEntry(object, "Char", MakeChar(key.character));
  PutEntry(object, "IsSpecial", MakeBool(key.special));
  return object;
}

// Reads one line of at most 31 bytes for ReadInt/ReadFloat; false at end of
// input.
bool ReadNumberLine(char* line) {
  // The size 32 counts the closing NUL, hence at most 31 bytes with the newline included. The rest
  // of a longer line stays in the stream for the next read.
  if (!std::fgets(line, 32, stdin)) {
    std::clearerr(stdin);
    return false;
  }
  size_t n = std::strlen(line);
  // The newline is missing when the line was cut or input ended without one. A '\r' before it is
  // kept, and EndsNumber accepts it.
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
  return true;
}

// Whether the number ends the text or is followed by white space.
inline bool EndsNumber(const char* end) {
  // Looks at one character only: "12 apples" reads as 12, while "12apples" is refused.
  return *end == '\0' || *end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\v' || *end == '\f';
}

// ---- Writing ------------------------------------------------------------------------

// Sends what the writers buffered. When the reader of standard output has
// gone (EPIPE; SIGPIPE is ignored) nothing written from here on can arrive:
// IOError (5) ends the program unless it catches it. Other write errors
// stay on the stream for the host's final check.
Value FlushOutput() {
  // Cleared first so that an EPIPE left by an earlier call is not taken for a failure of this
  // flush.
  errno = 0;
  if (std::fflush(stdout) != 0 && errno == EPIPE)
    RaiseException(ERR_IO, "Cannot write to standard output: Broken pipe");
  return NilValue();
}

// Nothing is put between the values, and the flush comes once after the last of them.
Value ConsoleWrite(Value* args, int32_t argc) {
  for (int32_t i = 0; i < argc; i++) PrintValue(args[i]);
  return FlushOutput();
}

// Like ConsoleWrite with one newline after all values; ConsoleWriteLines puts one after each.
Value ConsoleWriteLine(Value* args, int32_t argc) {
  for (int32_t i = 0; i < argc; i++) PrintValue(args[i]);
  std::fputc('\n', stdout);
  return FlushOutput();
}

Value ConsoleWriteLines(Value* args, int32_t argc) {
  for (int32_t i = 0; i < argc; i++) {
    PrintValue(args[i]);
    std::fputc('\n', stdout);
  }
  return FlushOutput();
}

// Shared body of Ok, Warn and Error. The mark brings its own trailing space and the values are
// separated by single spaces, so the arguments 1 and 2 give the mark followed by "1 2".
Value WriteMarked(const char* mark, Value* args, int32_t argc) {
  WriteBytes(mark);
  for (int32_t i = 0; i < argc; i++) {
    if (i > 0) std::fputc(' ', stdout);
    PrintValue(args[i]);
  }
  std::fputc('\n', stdout);
  return FlushOutput();
}

Value ConsoleOk(Value* args, int32_t argc) { return WriteMarked("\u2705 ", args, argc); }
// The second code point, U+FE0F, asks for the emoji form of the warning sign.
Value ConsoleWarn(Value* args, int32_t argc) { return WriteMarked("\u26a0\ufe0f ", args, argc); }
// Goes to standard output like the other two, so the order among these lines is kept.
Value ConsoleError(Value* args, int32_t argc) { return WriteMarked("\u274c ", args, argc); }

// ---- Reading ------------------------------------------------------------------------

constexpr size_t kMaxLineBytes = 0x10000000;

// Returns nil at end of input and an empty string for an empty line, so a script can tell the two
// apart. A last line without a newline is still returned.
Value ConsoleReadLine(Value*, int32_t) {
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n = getline(&line, &capacity, stdin);
  if (n < 0) {
    // getline may have allocated the buffer even when it fails, so it is freed on this path too.
    std::free(line);
    std::clearerr(stdin);
    return NilValue();
  }
  size_t length = static_cast<size_t>(n);
  // Caps the length at 268435456 bytes, which keeps the cast to uint32_t below in range.
  if (length > kMaxLineBytes) length = kMaxLineBytes;
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) length--;
  // The string ends at the first NUL byte: a line holding "ab", NUL, "cd" comes back as "ab".
  const void* nul = std::memchr(line, '\0', length);
  if (nul) length = static_cast<size_t>(static_cast<const char*>(nul) - line);
  Value result = MakeStringLazyHash(line, static_cast<uint32_t>(length));
  std::free(line);
  return result;
}

// Waits for one byte, not one whole character: in UTF-8 an "é" takes two calls, giving 0xC3 and
// then 0xA9.
Value ConsoleReadChar(Value*, int32_t) {
  int c = std::getc(stdin);
  if (c == EOF) {
    std::clearerr(stdin);
    return NilValue();
  }
  return MakeChar(static_cast<uint32_t>(c));
}

Value ConsoleReadFloat(Value*, int32_t) {
  char line[32];
  if (!ReadNumberLine(line)) return NilValue();
  char* end = nullptr;
  // strtod reports overflow through errno but never resets it, so an old ERANGE would otherwise
  // reject a good number.
  errno = 0;
  double d = std::strtod(line, &end);
  // end == line means no number was found, as with an empty line. "1e999" is refused by ERANGE and
  // "1.5x" by EndsNumber. Each gives nil, the same as end of input.
  if (end == line || errno == ERANGE || !EndsNumber(end)) return NilValue();
  return MakeFloat(d);
}

// Same steps as ConsoleReadFloat with a base fixed at 10: "3.5" stops at the point and "0x10" at
// the x, so both give nil, as does a number beyond 64 bits.
Value ConsoleReadInt(Value*, int32_t) {
  char line[32];
  if (!ReadNumberLine(line)) return NilValue();
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(line, &end, 10);
  if (end == line || errno == ERANGE || !EndsNumber(end)) return NilValue();
  return MakeInt(n);
}

// The non-blocking probe of KeyPressed and TryReadChar: quiet mode while
// one byte is tried, then the settings back.
int ProbeByte() {
  // With a byte already buffered the answer is known, and the terminal settings need not be
  // switched.
  if (StdinHasBufferedBytes()) return std::getc(stdin);
  termios saved;
  const bool changed = ApplyMode(Mode::Quiet, &saved);
  int c = ReadByteNow();
  // `saved` holds settings only if ApplyMode succeeded; on a pipe there is nothing to put back.
  if (changed) RestoreMode(saved);
  return c;
}

Value ConsoleKeyPressed(Value*, int32_t) {
  int c = ProbeByte();
  if (c < 0) return VALUE_FALSE;
  // Puts the byte back so that the test does not consume the key. One byte of pushback is what the
  // C library guarantees, and ProbeByte takes no more than one.
  std::ungetc(c, stdin);
  return VALUE_TRUE;
}

// Unlike ConsoleKeyPressed this keeps the byte it takes, so the next reader gets the one after it.
Value ConsoleTryReadChar(Value*, int32_t) {
  int c = ProbeByte();
  if (c < 0) return NilValue();
  return MakeChar(static_cast<uint32_t>(c));
}

// Reads up to 1023 bytes with echo off. End of input gives an empty string here, not nil as in
// ConsoleReadLine.
Value ConsoleReadPassword(Value*, int32_t) {
  termios saved;
  const bool changed = ApplyMode(Mode::Hidden, &saved);
  char line[1024];
  if (!std::fgets(line, sizeof line, stdin)) {
    std::clearerr(stdin);
    // fgets may leave the array unfilled at end of input, so it is made an empty string before the
    // code below scans it.
    line[0] = '\0';
  }
  if (changed) RestoreMode(saved);
  // The user's Enter was not echoed, so the line break is written here to keep later output off
  // the prompt's line.
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // Cuts at the first '\r' or '\n'; if there is neither, strcspn gives the length and the NUL is
  // rewritten in place.
  line[std::strcspn(line, "\r\n")] = '\0';
  return MakeStringCopy(line);
}

Value ConsoleReadKey(Value*, int32_t) {
  termios saved;
  const bool changed = ApplyMode(Mode::Key, &saved);
  // The mode stays on for the whole sequence, because an arrow key arrives as several bytes that
  // must neither echo nor wait for Enter.
  DecodedKey key = DecodeKey(StdinByteSource, nullptr);
  if (changed) RestoreMode(saved);
  return KeyObject(key);
}

// ---- Terminal control ------------------------------------------------------------

Value ConsoleSetColor(Value* args, int32_t argc) {
  // With ConsoleEffects off, or with an argument that is not an int, nothing is written and no
  // error is raised.
  if (argc != 1 || !IsInt(args[0]) || !ConsoleEffects) return NilValue();
  // 1 to 7 are short forms: 1 becomes 31 and 7 becomes 37. Codes 30 to 37 and 90 to 97 go out as
  // they are, so the ConsoleColor constants work directly. Other numbers, such as 8, write no
  // sequence.
  const int64_t c = IntArgument(args[0]);
  if (c == 0) WriteBytes("\033[0m");
  else if (c >= 1 && c <= 7) WriteSequence(static_cast<int>(30 + c));
  else if ((c >= 30 && c <= 37) || (c >= 90 && c <= 97)) WriteSequence(static_cast<int>(c));
  std::fflush(stdout);
  return NilValue();
}

Value ConsoleSetBackground(Value* args, int32_t argc) {
  if (argc != 1 || !IsInt(args[0]) || !ConsoleEffects) return NilValue();
  // Takes foreground codes as well, so one constant serves both setters: 2 becomes 42 and 34
  // becomes 44. 40 to 47 and 100 to 107 pass unchanged, while 90 to 97 write nothing here.
  const int64_t c = IntArgument(args[0]);
  // Resets all attributes, the foreground colour included, not just the background.
  if (c == 0) WriteBytes("\033[0m");
  else if (c >= 1 && c <= 7) WriteSequence(static_cast<int>(40 + c));
  else if (c >= 30 && c <= 37) WriteSequence(static_cast<int>(c + 10));
  else if ((c >= 40 && c <= 47) || (c >= 100 && c <= 107)) WriteSequence(static_cast<int>(c));
  std::fflush(stdout);
  return NilValue();
}

// Asks about output, descriptor 1; input may still come from a pipe when this is true.
Value ConsoleIsTTY(Value*, int32_t) { return MakeBool(isatty(1)); }

Value ConsoleSaveCursor(Value*, int32_t) {
  if (ConsoleEffects) {
    WriteBytes("\033[s");
    std::fflush(stdout);
  }
  return NilValue();
}

Value ConsoleRestoreCursor(Value*, int32_t) {
  if (ConsoleEffects) {
    WriteBytes("\033[u");
    std::fflush(stdout);
  }
  return NilValue();
}

Value ConsoleSetCursor(Value* args, int32_t argc) {
  int32_t a = argc > 0 && IsInt(args[0]) ? static_cast<int32_t>(IntArgument(args[0])) : 1;
  int32_t b = argc > 1 && IsInt(args[1]) ? static_cast<int32_t>(IntArgument(args[1])) : 1;
  // Row first, then column. Terminal positions start at 1, so smaller numbers are raised: 0 and 5
  // are sent as 1;5. ConsoleGetCursor counts from 0, so its values need 1 added before they are
  // passed here.
  std::printf("\033[%d;%dH", a < 2 ? 1 : a, b < 2 ? 1 : b);
  std::fflush(stdout);
  return NilValue();
}

Value ConsoleGetCursor(Value*, int32_t) {
  // The query leaves on descriptor 1 and the answer arrives on descriptor 0, so both must be
  // terminals.
  if (!isatty(0) || !isatty(1)) return NilValue();
  termios saved;
  if (!ApplyMode(Mode::Probe, &saved)) return NilValue();
  // Drops input not yet read from the terminal, so that earlier keystrokes do not end up in front
  // of the reply.
  tcflush(0, TCIFLUSH);
  std::fwrite("\033[6n", 1, 4, stdout);
  // The query has to leave the buffer before the read below, or the terminal would have nothing to
  // answer.
  std::fflush(stdout);
  char reply[64];
  int n = 0;
  // Stops at 63 so that the closing NUL still fits in the 64 bytes.
  while (n < 63) {
    char c;
    // Reads the descriptor directly, which keeps the reply out of the standard input stream. A
    // timeout returns 0 and ends the loop with what has arrived.
    if (read(0, &c, 1) != 1) break;
    reply[n++] = c;
    if (c == 'R') break;
  }
  reply[n] = '\0';
  RestoreMode(saved);
  int row = 0, column = 0;
  // Starts at the first escape byte, skipping characters typed before the reply came.
  const char* esc = static_cast<const char*>(std::memchr(reply, 0x1B, static_cast<size_t>(n)));
  // A reply of ESC [ 12;40 R gives row 12 and column 40, returned below as Rows 11 and Cols 39.
  if (!esc || std::sscanf(esc + 1, "[%d;%dR", &row, &column) != 2) return NilValue();
  Value object = NewObject();
  if (!IsObject(object)) return object;
  PutEntry(object, "Cols", MakeInt(column - 1));
  PutEntry(object, "Rows", MakeInt(row - 1));
  return object;
}

Value ConsoleSize(Value*, int32_t) {
  winsize size;
  // Fails when standard output is not a terminal, for example when redirected to a file; the
  // result is then nil.
  if (ioctl(1, TIOCGWINSZ, &size) != 0) return NilValue();
  Value array = NewArray(2);
  if (!IsArray(array)) return array;
  // Columns come first, then rows: a window 80 wide and 24 high gives 80, 24.
  ArrayAppend(array, MakeInt(size.ws_col), 0);
  ArrayAppend(array, MakeInt(size.ws_row), 0);
  return array;
}

Value ConsoleClear(Value*, int32_t) {
  // Erasing the screen does not move the cursor, so the second sequence sends it to the top left.
  WriteBytes("\033[2J\033[H");
  std::fflush(stdout);
  return NilValue();
}

Value ConsoleClearLine(Value*, int32_t) {
  // Erases the whole line and then returns to its first column, ready for rewriting.
  WriteBytes("\033[2K\r");
  std::fflush(stdout);
  return NilValue();
}

Value ConsoleSetRaw(Value* args, int32_t argc) {
  if (argc < 1 || !IsBool(args[0])) return NilValue();
  const bool on = args[0] == VALUE_TRUE;
  // Switching on twice must not read the settings again: g_raw_saved would then hold the raw ones,
  // and switching off would restore nothing.
  if (on && !g_raw_mode) {
    termios saved;
    if (!ApplyMode(Mode::Key, &saved)) return NilValue();
    g_raw_saved = saved;
    g_raw_mode = true;
  } else if (!on && g_raw_mode) {
    // Cleared before RestoreMode, which resets g_terminal_changed only when raw mode is already
    // off.
    g_raw_mode = false;
    RestoreMode(g_raw_saved);
  }
  return NilValue();
}

// ---- The table ----------------------------------------------------------------------

constexpr TypeSignature kWriteSig = {TYPE_NIL, {}, 0};
// The nullable results cover the nil these entries return at end of input or when no value can be
// had.
constexpr TypeSignature kStringSig = {TYPE_STRING | TYPE_NULLABLE, {}, 0};
constexpr TypeSignature kCharSig = {TYPE_CHAR | TYPE_NULLABLE, {}, 0};
constexpr TypeSignature kFloatSig = {TYPE_FLOAT | TYPE_NULLABLE, {}, 0};
constexpr TypeSignature kIntSig = {TYPE_INT | TYPE_NULLABLE, {}, 0};
constexpr TypeSignature kBoolSig = {TYPE_BOOL, {}, 0};
constexpr TypeSignature kNilSig = {TYPE_NIL, {}, 0};
constexpr TypeSignature kColorSig = {TYPE_NIL, {TYPE_INT}, 0};
constexpr TypeSignature kCursorSig = {TYPE_NIL, {TYPE_INT, TYPE_INT}, 0};
constexpr TypeSignature kObjectSig = {TYPE_OBJECT | TYPE_NULLABLE, {}, 0};
constexpr TypeSignature kArraySig = {TYPE_ARRAY | TYPE_NULLABLE, {}, 0};
constexpr TypeSignature kRawSig = {TYPE_NIL, {TYPE_BOOL}, 0};

// Every function in this table carries this flag, as each one reads or changes state outside the
// program's values.
constexpr uint32_t kEffects = BUILTIN_JIT_EFFECTS;

// The index is the entry's identity and also selects its name in kNames. The constants at 25 to 30
// are foreground codes for SetColor and not in rising order: 34 for Blue stands before 33 for
// Yellow.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(ConsoleWrite, 1, BUILTIN_VARIADIC, kEffects, &kWriteSig),          // 0
    BuiltinFunctionEntry(ConsoleWriteLine, 1, BUILTIN_VARIADIC, kEffects, &kWriteSig),      // 1
    BuiltinFunctionEntry(ConsoleWriteLines, 1, BUILTIN_VARIADIC, kEffects, &kWriteSig),     // 2
    BuiltinFunctionEntry(ConsoleReadLine, 0, 0, kEffects, &kStringSig),                     // 3
    BuiltinFunctionEntry(ConsoleReadChar, 0, 0, kEffects, &kCharSig),                       // 4
    BuiltinFunctionEntry(ConsoleReadFloat, 0, 0, kEffects, &kFloatSig),                     // 5
    BuiltinFunctionEntry(ConsoleReadInt, 0, 0, kEffects, &kIntSig),                         // 6
    BuiltinFunctionEntry(ConsoleOk, 1, BUILTIN_VARIADIC, kEffects, &kWriteSig),             // 7
    BuiltinFunctionEntry(ConsoleWarn, 1, BUILTIN_VARIADIC, kEffects, &kWriteSig),           // 8
    BuiltinFunctionEntry(ConsoleError, 1, BUILTIN_VARIADIC, kEffects, &kWriteSig),          // 9
    BuiltinFunctionEntry(ConsoleKeyPressed, 0, 0, kEffects, &kBoolSig),                     // 10
    BuiltinFunctionEntry(ConsoleTryReadChar, 0, 0, kEffects, &kCharSig),                    // 11
    BuiltinFunctionEntry(ConsoleSetColor, 1, 0, kEffects, &kColorSig),                      // 12
    BuiltinFunctionEntry(ConsoleSetBackground, 1, 0, kEffects, &kColorSig),                 // 13
    BuiltinFunctionEntry(ConsoleIsTTY, 0, 0, kEffects, &kBoolSig),                          // 14
    BuiltinFunctionEntry(ConsoleSaveCursor, 0, 0, kEffects, &kNilSig),                      // 15
    BuiltinFunctionEntry(ConsoleRestoreCursor, 0, 0, kEffects, &kNilSig),                   // 16
    BuiltinFunctionEntry(ConsoleSetCursor, 2, 0, kEffects, &kCursorSig),                    // 17
    BuiltinFunctionEntry(ConsoleGetCursor, 0, 0, kEffects, &kObjectSig),                    // 18
    BuiltinFunctionEntry(ConsoleSize, 0, 0, kEffects, &kArraySig),                          // 19
    BuiltinFunctionEntry(ConsoleReadPassword, 0, 0, kEffects, &kStringSig),                 // 20
    BuiltinFunctionEntry(ConsoleClear, 0, 0, kEffects, &kNilSig),                           // 21
    BuiltinFunctionEntry(ConsoleClearLine, 0, 0, kEffects, &kNilSig),                       // 22
    BuiltinFunctionEntry(ConsoleSetRaw, 1, 0, kEffects, &kRawSig),                          // 23
    BuiltinFunctionEntry(ConsoleReadKey, 0, 0, kEffects, &kObjectSig),                      // 24
    BuiltinIntConstant(0),                                                                  // 25
    BuiltinIntConstant(31),                                                                 // 26
    BuiltinIntConstant(32),                                                                 // 27
    BuiltinIntConstant(34),                                                                 // 28
    BuiltinIntConstant(33),                                                                 // 29
    BuiltinIntConstant(36),                                                                 // 30
};

constexpr const char* kNames[] = {
    "Write",        "WriteLine",     "WriteLines",    "ReadLine",          "ReadChar",
    "ReadFloat",    "ReadInt",       "Ok",            "Warn",              "Error",
    "KeyPressed",   "TryReadChar",   "SetColor",      "SetBackground",     "IsTTY",
    "SaveCursor",   "RestoreCursor", "SetCursor",     "GetCursor",         "Size",
    "ReadPassword", "Clear",         "ClearLine",     "SetRaw",            "ReadKey",
    "ConsoleColor.Default", "ConsoleColor.Red", "ConsoleColor.Green", "ConsoleColor.Blue",
    "ConsoleColor.Yellow", "ConsoleColor.Cyan",
};
// 31 is 25 functions plus 6 colour constants. A length mismatch stops the build; a wrong order
// does not.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 31);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 31);

// The key names of ESC '[' n '~' for n = 0..24; null entries decode as
// "Escape".
constexpr const char* kTildeKeys[25] = {
    nullptr, "Home", "Insert", "Delete", "End", "PageUp", "PageDown", "Home", "End", nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, "F5",   nullptr,  "F6",     "F7",  "F8",     "F9",       "F10",  nullptr, "F11", "F12",
};

// Builds each result of DecodeKey. snprintf cuts the name to the field's size and always ends it
// with a NUL.
DecodedKey Key(const char* name, uint32_t character, bool special) {
  DecodedKey key;
  std::snprintf(key.key, sizeof key.key, "%s", name);
  key.character = character;
  key.special = special;
  return key;
}

// Also the answer for sequences DecodeKey does not recognise; it counts as an ordinary key with
// character 27, not as a special one.
DecodedKey EscapeKey() { return Key("Escape", 27, false); }

}  // namespace

const BuiltinModule ConsoleModule = {"Console", kEntries, kNames, 31};

void RestoreConsoleTerminal() {
  // Needs both flags: g_original must have been filled, and a change must still be in force. That
  // makes repeated calls harmless.
  if (!g_original_saved || !g_terminal_changed) return;
  tcsetattr(0, TCSANOW, &g_original);
  g_terminal_changed = 0;
  // The terminal is out of raw mode now, so a later ConsoleSetRaw(true) must take effect again.
  g_raw_mode = false;
}

// Waits without limit for the first byte, then at most 50 ms for each further one. That pause is
// what separates a lone Escape press from a sequence starting with the same byte.
DecodedKey DecodeKey(KeyByteSource next, void* context) {
  const int c = next(context, -1);
  // End of input gives a key with an empty name and character 0.
  if (c < 0) return Key("", 0, false);
  switch (c) {
    case 9: return Key("Tab", 9, false);
    case 10:
    // Terminals send 13 or 10 for Enter depending on their settings; both are reported as 10.
    case 13: return Key("Enter", 10, false);
    case 8:
    case 127: return Key("Backspace", 8, false);
    case 27: break;
    default: {
      // A single byte becomes its own name, so a character of several UTF-8 bytes arrives as
      // several keys.
      char one[2] = {static_cast<char>(c), '\0'};
      return Key(one, static_cast<uint32_t>(c), false);
    }
  }
  // On a timeout this is -1, which matches neither 'O' nor '[' and so ends as Escape. A different
  // byte arriving in time is consumed with it.
  const int second = next(context, 50);
  if (second == 'O') {
    switch (next(context, 50)) {
      case 'P': return Key("F1", 0, true);
      case 'Q': return Key("F2", 0, true);
      case 'R': return Key("F3", 0, true);
      case 'S': return Key("F4", 0, true);
      default: return EscapeKey();
    }
  }
  if (second != '[') return EscapeKey();
  const int third = next(context, 50);
  switch (third) {
    case 'A': return Key("Up", 0, true);
    case 'B': return Key("Down", 0, true);
    case 'C': return Key("Right", 0, true);
    case 'D': return Key("Left", 0, true);
    case 'F': return Key("End", 0, true);
    case 'H': return Key("Home", 0, true);
    default: break;
  }
  // Also catches the -1 of a timeout, since it is below '0'.
  if (third < '0' || third > '9') return EscapeKey();
  int64_t n = third - '0';
  // For ESC [ 15 ~ n starts at 1, the 5 makes it 15, and '~' ends the loop, giving F5. The limit
  // of seven digits keeps n at or below 9999999.
  for (int digits = 1; digits < 7; digits++) {
    const int b = next(context, 50);
    if (b < '0' || b > '9') break;  // the stopping byte (';', '~', other) is consumed
    n = n * 10 + (b - '0');
  }
  // The range is tested before the table is indexed. Gaps such as 9 or 16 hold a null and decode
  // as Escape.
  if (n < 0 || n > 24 || !kTildeKeys[n]) return EscapeKey();
  return Key(kTildeKeys[n], 0, true);
}

}  // namespace kestro
