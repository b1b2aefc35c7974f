// Console module: byte-exact output with effects on and off, line/number
// input from a pipe, key decoding, and terminal-mode handling through a
// pseudo-terminal standing in for the standard input.
#include "lib/system/console.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <functional>

#include "core/hash.h"
#include "core/log.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "support/heap_fixture.h"

namespace kestro::test {
namespace {

// Calls the entries of built-in module 10 as plain native functions, with no script or VM loop
// between. Entry finds the table row, Call runs its implementation, and Captured collects what it
// prints. For input, the fixture swaps descriptor 0 for a pipe or a pseudo-terminal and puts the
// old one back in TearDown. Descriptor 0, the stdio buffer of stdin and ConsoleEffects are
// process-wide, so each test has to leave them as it found them. Key decoding is tested apart from
// any descriptor, over a byte source in memory.
const BuiltinEntry* Entry(const char* name) {
  int32_t index = FindBuiltinIndex(10, name);
  EXPECT_GE(index, 0) << name;
  return index >= 0 ? &ConsoleModule.entries[index] : nullptr;
}

// An unknown name has already failed the test in Entry, and the zero returned then only avoids a
// null call. String, float and key results are released by the tests that receive them.
Value Call(const char* name, std::vector<Value> args = {}) {
  const BuiltinEntry* e = Entry(name);
  if (!e) return 0;
  return e->function.implementation(args.data(), static_cast<int32_t>(args.size()));
}

// Standard input replaced by a descriptor for the test's duration.
class ConsoleTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    // The duplicate keeps the real standard input open while descriptor 0 points elsewhere.
    saved_stdin_ = dup(0);
    saved_effects_ = ConsoleEffects;
    ConsoleEffects = true;
  }
  void TearDown() override {
    // Unread bytes still in the stdio buffer would otherwise be delivered to the next test, even
    // after the descriptor is switched back.
    __fpurge(stdin);
    dup2(saved_stdin_, 0);
    close(saved_stdin_);
    // A test that read to the end leaves the end-of-file flag set on stdin, and the flag outlives
    // the descriptor change.
    std::clearerr(stdin);
    if (master_ >= 0) close(master_);
    ConsoleEffects = saved_effects_;
    HeapTest::TearDown();
  }

  // Feeds `bytes` through a pipe as the whole standard input.
  void PipeInput(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing reads the pipe yet, so the bytes must fit its kernel buffer, or this write would
    // block for good.
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the write end closed, a reader that has used up the bytes gets end of file instead of
    // waiting.
    close(fds[1]);
    Attach(fds[0]);
  }

  // A pseudo-terminal as standard input; the test writes to master_.
  bool TerminalInput() {
    // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after it has been granted and unlocked. A false result
    // makes the calling test skip.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return false;
    Attach(slave);
    termios t;
    // Reading the terminal settings proves that descriptor 0 now is a terminal.
    return tcgetattr(0, &t) == 0;
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Takes over fd: after dup2 descriptor 0 holds its own reference, so the original is closed.
  // Purging and clearing stdin drop the bytes and flags that belonged to the previous input.
  void Attach(int fd) {
    __fpurge(stdin);
    dup2(fd, 0);
    close(fd);
    std::clearerr(stdin);
  }

  static std::string Text(Value v) { return IsString(v) ? std::string(StringText(AsObject(v))) : "<not a string>"; }
  static std::string Field(Value object, const char* key) {
    MapEntry* e = MapFindEntry(ObjectMapOf(object), HashName(key));
    if (!e) return "<missing>";
    char buffer[64];
    return FormatValue(e->value, buffer, sizeof buffer);
  }

  int saved_stdin_ = -1;
  // Stays -1 unless TerminalInput opened a terminal, which tells TearDown whether there is one to
  // close.
  int master_ = -1;
  bool saved_effects_ = true;
};

std::string Captured(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

TEST_F(ConsoleTest, TableHoldsTwentyFiveFunctionsThenSixColours) {
  // Fatal on a mismatch, because the loops below index up to 30: functions at 0 to 24, colours at
  // 25 to 30.
  ASSERT_EQ(ConsoleModule.count, 31u);
  EXPECT_STREQ(ConsoleModule.names[24], "ReadKey");
  const struct {
    const char* name;
    int64_t value;
  } colours[] = {{"ConsoleColor.Default", 0}, {"ConsoleColor.Red", 31},    {"ConsoleColor.Green", 32},
                 {"ConsoleColor.Blue", 34},   {"ConsoleColor.Yellow", 33}, {"ConsoleColor.Cyan", 36}};
  for (int i = 0; i < 6; i++) {
    EXPECT_STREQ(ConsoleModule.names[25 + i], colours[i].name);
    EXPECT_EQ(ConsoleModule.entries[25 + i].constant.type, TYPE_INT);
    EXPECT_EQ(static_cast<int64_t>(ConsoleModule.entries[25 + i].constant.payload), colours[i].value);
  }
  for (int i = 0; i < 25; i++) EXPECT_EQ(ConsoleModule.entries[i].function.type, TYPE_BUILTIN) << i;
}

TEST_F(ConsoleTest, WritersPrintValuesWithTheirSeparators) {
  Value a = MakeStringCopy("a");
  EXPECT_EQ(Captured([&] { Call("WriteLine", {a, MakeInt(1), VALUE_TRUE}); }), "a1true\n");
  EXPECT_EQ(Captured([&] { Call("Write", {a, MakeInt(2)}); }), "a2");
  EXPECT_EQ(Captured([&] { Call("WriteLines", {a, MakeInt(3)}); }), "a\n3\n");
  // The flush inside the body pushes buffered text out while stdout is still captured.
  EXPECT_EQ(Captured([&] { Call("Ok", {a, MakeInt(1)}); std::fflush(stdout); }), "\u2705 a 1\n");
  EXPECT_EQ(Captured([&] { Call("Warn", {a}); std::fflush(stdout); }), "\u26a0\ufe0f a\n");
  EXPECT_EQ(Captured([&] { Call("Error", {a, a}); std::fflush(stdout); }), "\u274c a a\n");
  ReleaseValue(a);
}

TEST_F(ConsoleTest, ColourAndCursorSequences) {
  // Small colour numbers are offset and full codes pass through: SetColor 3 gives 33 and 91 stays
  // 91, while SetBackground 2 gives 42, 31 gives 41 and 104 stays 104. Zero resets the colour
  // instead of giving 30, and 8, 38 or a bool prints nothing. SetCursor raises 0 to 1. Cursor
  // moves and clears are printed even with effects off.
  const struct {
    const char* entry;
    std::vector<Value> args;
    const char* with_effects;
    const char* without_effects;
  } cases[] = {
      {"SetColor", {MakeInt(3)}, "\033[33m", ""},
      {"SetColor", {MakeInt(0)}, "\033[0m", ""},
      {"SetColor", {MakeInt(8)}, "", ""},
      {"SetColor", {MakeInt(38)}, "", ""},
      {"SetColor", {MakeInt(91)}, "\033[91m", ""},
      {"SetColor", {VALUE_TRUE}, "", ""},
      {"SetBackground", {MakeInt(31)}, "\033[41m", ""},
      {"SetBackground", {MakeInt(104)}, "\033[104m", ""},
      {"SetBackground", {MakeInt(2)}, "\033[42m", ""},
      {"SetBackground", {MakeInt(50)}, "", ""},
      {"SaveCursor", {}, "\033[s", ""},
      {"RestoreCursor", {}, "\033[u", ""},
      {"SetCursor", {MakeInt(0), MakeInt(0)}, "\033[1;1H", "\033[1;1H"},
      {"SetCursor", {MakeInt(1), MakeInt(1)}, "\033[1;1H", "\033[1;1H"},
      {"SetCursor", {MakeInt(5), MakeInt(12)}, "\033[5;12H", "\033[5;12H"},
      {"Clear", {}, "\033[2J\033[H", "\033[2J\033[H"},
      {"ClearLine", {}, "\033[2K\r", "\033[2K\r"},
  };
  for (const auto& c : cases) {
    ConsoleEffects = true;
    EXPECT_EQ(Captured([&] { Call(c.entry, c.args); }), c.with_effects) << c.entry;
    ConsoleEffects = false;
    EXPECT_EQ(Captured([&] { Call(c.entry, c.args); }), c.without_effects) << c.entry << " (effects off)";
  }
}

TEST_F(ConsoleTest, ReadLineStripsLineEndsAndEndsAtNul) {
  // The length is given because the text contains a NUL. 17 also counts the literal's closing NUL,
  // so the last line arrives with a NUL and no newline. The z after the inner NUL is dropped with
  // its line and does not start the next one.
  PipeInput(std::string("abc\r\n\r\nxy\0z\nlast", 17));
  const char* expected[] = {"abc", "", "xy", "last"};
  for (const char* want : expected) {
    Value line = Call("ReadLine");
    EXPECT_EQ(Text(line), want);
    ReleaseValue(line);
  }
  EXPECT_TRUE(IsNil(Call("ReadLine")));
}

TEST_F(ConsoleTest, ReadIntAndReadFloatParseOneLineEach) {
  // The five integer reads take 42, 42 with a trailing blank, 42x, an empty line and a 21-digit
  // number too large for 64 bits. A refused line is still consumed, so ReadFloat starts at 1e3.
  PipeInput("42\n42 \n42x\n\n123456789012345678901\n1e3\nabc\n");
  const char* expected[] = {"42", "42", "null", "null", "null"};
  char buffer[64];
  for (const char* want : expected) {
    Value v = Call("ReadInt");
    EXPECT_STREQ(FormatValue(v, buffer, sizeof buffer), want);
    ReleaseValue(v);
  }
  Value f = Call("ReadFloat");
  ASSERT_TRUE(IsFloat(f));
  EXPECT_EQ(FloatOf(AsObject(f)), 1000.0);
  ReleaseValue(f);
  EXPECT_TRUE(IsNil(Call("ReadFloat")));
  EXPECT_TRUE(IsNil(Call("ReadInt")));  // end of input
}

TEST_F(ConsoleTest, ReadCharGivesBytesThenNil) {
  PipeInput("h\n");
  EXPECT_EQ(Call("ReadChar"), MakeChar('h'));
  EXPECT_EQ(Call("ReadChar"), MakeChar('\n'));
  EXPECT_TRUE(IsNil(Call("ReadChar")));
}

// A byte source over a fixed text: -1 once it runs out.
struct Bytes {
  std::string text;
  size_t at = 0;
  static int Next(void* self, int) {
    Bytes* b = static_cast<Bytes*>(self);
    // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would look like the end
    // marker -1.
    return b->at < b->text.size() ? static_cast<unsigned char>(b->text[b->at++]) : -1;
  }
};

TEST(ConsoleKeys, DecodesSpecialKeysAndLeavesTheRestUnread) {
  // The consumed count fixes where decoding stops. An unknown sequence such as ESC [ 16 ~ is
  // swallowed whole and reported as Escape, and ESC q takes the q with it. ESC [ 1 ; 5 D is
  // settled as Home at its fourth byte, leaving 5D in the source.
  const struct {
    std::string input;
    const char* key;
    uint32_t character;
    bool special;
    size_t consumed;
  } cases[] = {
      {"\033[A", "Up", 0, true, 3},
      {"\033[D", "Left", 0, true, 3},
      {"\033[H", "Home", 0, true, 3},
      {"\033[15~", "F5", 0, true, 5},
      {"\033[24~", "F12", 0, true, 5},
      {"\033[3~", "Delete", 0, true, 4},
      {"\033[1;5D", "Home", 0, true, 4},
      {"\033[16~", "Escape", 27, false, 5},
      {"\033[99~", "Escape", 27, false, 5},
      {"\033OP", "F1", 0, true, 3},
      {"\033OS", "F4", 0, true, 3},
      {"\033Ox", "Escape", 27, false, 3},
      {"\033[x", "Escape", 27, false, 3},
      {"\033", "Escape", 27, false, 1},
      {"\033q", "Escape", 27, false, 2},
      {"x", "x", 'x', false, 1},
      {"\x7f", "Backspace", 8, false, 1},
      {"\b", "Backspace", 8, false, 1},
      {"\t", "Tab", 9, false, 1},
      {"\r", "Enter", 10, false, 1},
      {"\n", "Enter", 10, false, 1},
      {"\x01", "\x01", 1, false, 1},
      {"", "", 0, false, 0},
  };
  for (const auto& c : cases) {
    Bytes source{c.input};
    DecodedKey key = DecodeKey(Bytes::Next, &source);
    EXPECT_STREQ(key.key, c.key) << c.input.size();
    EXPECT_EQ(key.character, c.character) << c.key;
    EXPECT_EQ(key.special, c.special) << c.key;
    EXPECT_EQ(source.at, c.consumed) << c.key;
  }
}

TEST_F(ConsoleTest, KeyPressedThenReadKeyGiveTheSameKey) {
  if (!TerminalInput()) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_EQ(Call("KeyPressed"), VALUE_FALSE);
  Type("\033[A");
  // Gives the terminal 20 ms to pass the bytes on before the non-waiting check.
  usleep(20000);
  EXPECT_EQ(Call("KeyPressed"), VALUE_TRUE);
  // The whole sequence must still be there: KeyPressed may look at the input but not use it up.
  Value key = Call("ReadKey");
  EXPECT_EQ(Field(key, "Key"), "Up");
  EXPECT_EQ(Field(key, "IsSpecial"), "true");
  ReleaseValue(key);
  Type("q");
  usleep(20000);
  EXPECT_EQ(Call("KeyPressed"), VALUE_TRUE);
  EXPECT_EQ(Call("TryReadChar"), MakeChar('q'));
  EXPECT_TRUE(IsNil(Call("TryReadChar")));
  // An empty poll must not leave an error or end-of-file flag on stdin, which could stop later
  // reads.
  EXPECT_FALSE(std::ferror(stdin));
  EXPECT_FALSE(std::feof(stdin));
}

TEST_F(ConsoleTest, TerminalModesAreRestored) {
  if (!TerminalInput()) GTEST_SKIP() << "no pseudo-terminal here";
  termios before;
  ASSERT_EQ(tcgetattr(0, &before), 0);
  // Typed without a newline, so a terminal in line mode would hold it back; ReadKey has to switch
  // modes to get it.
  Type("k");
  Value key = Call("ReadKey");
  EXPECT_EQ(Field(key, "Key"), "k");
  ReleaseValue(key);
  termios after;
  ASSERT_EQ(tcgetattr(0, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  Call("SetRaw", {VALUE_TRUE});
  ASSERT_EQ(tcgetattr(0, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), 0u);
  // If this call saved the current settings, it would store the raw mode, and the next SetRaw
  // could not bring back the original flags.
  Call("SetRaw", {VALUE_TRUE});  // the second call saves nothing new
  Call("SetRaw", {VALUE_FALSE});
  ASSERT_EQ(tcgetattr(0, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  Call("SetRaw", {VALUE_TRUE});
  RestoreConsoleTerminal();  // what the exit path runs
  ASSERT_EQ(tcgetattr(0, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(ConsoleTest, ReadPasswordHidesAndCutsTheLine) {
  if (!TerminalInput()) GTEST_SKIP() << "no pseudo-terminal here";
  // The line is queued before the call, so the read finds it complete and does not wait.
  Type("secret\n");
  std::string printed;
  Value text;
  printed = Captured([&] { text = Call("ReadPassword"); });
  EXPECT_EQ(Text(text), "secret");
  // Only a line break reaches stdout, and the password itself does not.
  EXPECT_EQ(printed, "\n");
  ReleaseValue(text);
}

}  // namespace
}  // namespace kestro::test
