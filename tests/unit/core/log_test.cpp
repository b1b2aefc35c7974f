// Log lines: exact bytes on the standard error stream over colour and
// location, the level gates and the quiet switch, the host sink (location,
// line-break stripping, the 2047-byte cut) and the option-word defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fiber.h"
#include "core/layer_services.h"
#include "core/log.h"
#include "core/options.h"
#include "kestro.h"

namespace kestro {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Frames name their chunk through the log's chunk-name hook; these two
// addresses stand for a chunk with a file name and one without.
const char kChunkTags[2] = {};
// The two pointers are compared by address in TestChunkName and never read through here, since
// each refers to one byte rather than a real Chunk. Taking them from one array guarantees that
// they differ.
const Chunk* const kNamedChunk = reinterpret_cast<const Chunk*>(&kChunkTags[0]);
const Chunk* const kUnnamedChunk = reinterpret_cast<const Chunk*>(&kChunkTags[1]);
std::string g_file_name = "main.ks";

// Installed as g_log_chunk_name during each test. The returned pointer reaches into g_file_name,
// so it holds until that string is next assigned; null for any other chunk leads to the "[Line n]"
// form of location.
const char* TestChunkName(const Chunk* chunk) {
  return chunk == kNamedChunk ? g_file_name.c_str() : nullptr;
}

// The text is an owned copy, so a test can inspect a line after the log call that produced it has
// returned.
struct HostLine {
  int level;
  std::string text;
  void* user;
};
std::vector<HostLine> g_host_lines;

void RecordLine(int level, const char* message, void* user) {
  g_host_lines.push_back({level, message, user});
}

enum Where { NO_FIBER, NO_FRAMES, FILE_LINE_7, NO_FILE_LINE_12, NO_FILE_LINE_0, NO_FILE_NO_LINE };

// The log reads process-wide switches, so the fixture saves them before each test and puts them
// back afterwards. Tests may then change them freely without affecting later ones.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {QuietDiagnostics, ColorOutput, ConsoleEffects};
    saved_word_ = g_vm_options->word;
    g_log_chunk_name = TestChunkName;
    g_file_name = "main.ks";
    g_host_lines.clear();
    fiber_.frames = &frame_;
  }
  // g_current_fiber must be cleared because it may point at fiber_, which dies with the fixture.
  // The handler is removed too, as it could hold a pointer to a test's local variable.
  void TearDown() override {
    QuietDiagnostics = saved_.quiet;
    ColorOutput = saved_.colour;
    ConsoleEffects = saved_.effects;
    g_vm_options->word = saved_word_;
    g_log_chunk_name = ChunkSourceName;
    g_current_fiber = nullptr;
    KestroSetLogHandler(nullptr, nullptr);
  }

  void Place(Where where) {
    g_current_fiber = nullptr;
    if (where == NO_FIBER) return;
    g_current_fiber = &fiber_;
    fiber_.frame_count = where == NO_FRAMES ? 0 : 1;
    frame_.chunk = const_cast<Chunk*>(where == FILE_LINE_7 ? kNamedChunk : kUnnamedChunk);
    frame_.line = where == FILE_LINE_7 ? 7 : where == NO_FILE_LINE_12 ? 12 : where == NO_FILE_LINE_0 ? 0 : 0xFFFFFFFF;
  }

  // SetUp fills this by position, so the field order must stay quiet, colour, effects.
  struct Switches {
    bool quiet, colour, effects;
  } saved_{};
  uint16_t saved_word_ = 0;
  Fiber fiber_{};
  CallFrame frame_{};
};

// Levels without a case of their own go to LogDetail, so LOG_LEVEL_DETAIL arrives through the
// default branch.
void LogAt(int level, const char* format, const char* arg) {
  switch (level) {
    case LOG_LEVEL_ERROR: LogError(format, arg); break;
    case LOG_LEVEL_WARNING: LogWarning(format, arg); break;
    case LOG_LEVEL_INFO: LogInfo(format, arg); break;
    default: LogDetail(format, arg); break;
  }
}

// Capture covers just this one call, and an empty result means nothing was written to standard
// error.
std::string StderrOf(int level, const char* format, const char* arg) {
  CaptureStderr();
  LogAt(level, format, arg);
  return GetCapturedStderr();
}

// Info and detail lines share the "Info:" label and omit the location even when a frame has one;
// errors and warnings include it.
TEST_F(LogTest, StandardErrorLines) {
  struct Case {
    int level;
    bool colour;
    Where where;
    const char* expected;
  } cases[] = {
      {LOG_LEVEL_ERROR, true, FILE_LINE_7, "\033[31m\u274C Error: [main.ks:7] \033[0mboom 42\n"},
      {LOG_LEVEL_ERROR, true, NO_FILE_LINE_12, "\033[31m\u274C Error: [Line 12] \033[0mboom 42\n"},
      {LOG_LEVEL_ERROR, true, NO_FILE_LINE_0, "\033[31m\u274C Error: [Line 0] \033[0mboom 42\n"},
      {LOG_LEVEL_ERROR, true, NO_FIBER, "\033[31m\u274C Error: \033[0mboom 42\n"},
      {LOG_LEVEL_ERROR, false, FILE_LINE_7, "\u274C Error: [main.ks:7] boom 42\n"},
      {LOG_LEVEL_ERROR, false, NO_FILE_LINE_12, "\u274C Error: [Line 12] boom 42\n"},
      {LOG_LEVEL_ERROR, false, NO_FILE_LINE_0, "\u274C Error: [Line 0] boom 42\n"},
      {LOG_LEVEL_ERROR, false, NO_FIBER, "\u274C Error: boom 42\n"},
      {LOG_LEVEL_ERROR, false, NO_FILE_NO_LINE, "\u274C Error: boom 42\n"},
      {LOG_LEVEL_ERROR, false, NO_FRAMES, "\u274C Error: boom 42\n"},
      {LOG_LEVEL_WARNING, true, FILE_LINE_7, "\033[33m\u26A0\uFE0F Warning: [main.ks:7] \033[0mboom 42\n"},
      {LOG_LEVEL_WARNING, false, NO_FIBER, "\u26A0\uFE0F Warning: boom 42\n"},
      {LOG_LEVEL_INFO, true, FILE_LINE_7, "\033[96mInfo: \033[0mboom 42\n"},
      {LOG_LEVEL_INFO, false, NO_FILE_LINE_12, "Info: boom 42\n"},
      {LOG_LEVEL_DETAIL, true, NO_FIBER, "\033[96mInfo: \033[0mboom 42\n"},
      {LOG_LEVEL_DETAIL, false, FILE_LINE_7, "Info: boom 42\n"},
  };
  // Both bits are needed, or the info and detail rows would be held back by their level gates and
  // come out empty.
  g_vm_options->word = VM_OPTION_VERBOSE | VM_OPTION_DETAIL;
  for (const Case& c : cases) {
    ColorOutput = c.colour;
    Place(c.where);
    EXPECT_EQ(StderrOf(c.level, "boom %s\n", "42"), c.expected)
        << "level " << c.level << " colour " << c.colour << " where " << c.where;
  }
}

TEST_F(LogTest, EmojiFollowConsoleEffects) {
  ConsoleEffects = false;
  ColorOutput = false;
  Place(NO_FIBER);
  EXPECT_EQ(StderrOf(LOG_LEVEL_ERROR, "%s\n", "x"), "Error: x\n");
  EXPECT_EQ(StderrOf(LOG_LEVEL_WARNING, "%s\n", "x"), "Warning: x\n");
}

// File names and arguments are data, never formats.
TEST_F(LogTest, PercentSignsInNamesAndArgumentsPrintAsThemselves) {
  ColorOutput = false;
  // The name holds conversions that would consume arguments, or write through one in the case of
  // %n, if it were ever used as a format.
  g_file_name = "100%s%n.ks";
  Place(FILE_LINE_7);
  EXPECT_EQ(StderrOf(LOG_LEVEL_ERROR, "%s\n", "50%d"), "\u274C Error: [100%s%n.ks:7] 50%d\n");
  KestroSetLogHandler(RecordLine, nullptr);
  LogError("%s\n", "50%d");
  ASSERT_EQ(g_host_lines.size(), 1u);
  EXPECT_EQ(g_host_lines[0].text, "[100%s%n.ks:7] 50%d");
}

// Quiet silences errors and warnings but leaves info and detail to their own option bits. Those
// bits are independent: the detail bit alone lets detail through and not info.
TEST_F(LogTest, LevelGatesAndQuiet) {
  struct Case {
    uint16_t word;
    bool quiet;
    bool error, warning, info, detail;  // which levels come out
  } cases[] = {
      {VM_OPTION_DEFAULTS, false, true, true, false, false},
      {VM_OPTION_VERBOSE, false, true, true, true, false},
      {VM_OPTION_DETAIL, false, true, true, false, true},
      {VM_OPTION_VERBOSE | VM_OPTION_DETAIL, true, false, false, true, true},
      {VM_OPTION_DEFAULTS, true, false, false, false, false},
  };
  Place(NO_FIBER);
  for (bool host : {false, true}) {
    KestroSetLogHandler(host ? RecordLine : nullptr, nullptr);
    for (const Case& c : cases) {
      g_vm_options->word = c.word;
      QuietDiagnostics = c.quiet;
      // Indexed by level, so the order here must match the numeric values of the level constants,
      // 0 to 3.
      bool expected[4] = {c.error, c.warning, c.info, c.detail};
      for (int level = 0; level < 4; level++) {
        // Cleared for each level so that a line recorded by the previous call can't count as
        // output of this one.
        g_host_lines.clear();
        std::string out = StderrOf(level, "line %s\n", "x");
        bool came_out = host ? !g_host_lines.empty() : !out.empty();
        EXPECT_EQ(came_out, expected[level]) << "host " << host << " word " << c.word << " quiet " << c.quiet
                                             << " level " << level;
        if (host) {
          EXPECT_EQ(out, "") << "a host line leaked to stderr";
        }
      }
    }
  }
}

// Unlike standard error, the host also gets the location on info and detail lines. Line breaks are
// stripped from the end only, and a message made of nothing else still arrives, as an empty
// string.
TEST_F(LogTest, HostSinkLines) {
  struct Case {
    int level;
    Where where;
    const char* message;
    const char* expected;
  } cases[] = {
      {LOG_LEVEL_WARNING, NO_FIBER, "careful\n", "careful"},
      {LOG_LEVEL_WARNING, NO_FIBER, "\r\n", ""},
      {LOG_LEVEL_ERROR, NO_FIBER, "a\n\r\n\n", "a"},
      {LOG_LEVEL_ERROR, NO_FIBER, "two\nlines\n", "two\nlines"},
      {LOG_LEVEL_ERROR, NO_FIBER, "no break", "no break"},
      {LOG_LEVEL_ERROR, FILE_LINE_7, "boom\n", "[main.ks:7] boom"},
      {LOG_LEVEL_WARNING, NO_FILE_LINE_0, "w\n", "[Line 0] w"},
      {LOG_LEVEL_INFO, NO_FILE_LINE_12, "note\n", "[Line 12] note"},
      {LOG_LEVEL_DETAIL, FILE_LINE_7, "more\n", "[main.ks:7] more"},
      {LOG_LEVEL_ERROR, NO_FILE_NO_LINE, "bare\n", "bare"},
  };
  int user_tag = 0;
  g_vm_options->word = VM_OPTION_VERBOSE | VM_OPTION_DETAIL;
  // Colour is switched on to show that no escape codes reach the host text.
  ColorOutput = true;
  KestroSetLogHandler(RecordLine, &user_tag);
  for (const Case& c : cases) {
    g_host_lines.clear();
    Place(c.where);
    std::string out = StderrOf(c.level, "%s", c.message);
    EXPECT_EQ(out, "");
    ASSERT_EQ(g_host_lines.size(), 1u) << c.message;
    EXPECT_EQ(g_host_lines[0].level, c.level);
    EXPECT_EQ(g_host_lines[0].text, c.expected);
    EXPECT_EQ(g_host_lines[0].user, &user_tag);
  }
}

TEST_F(LogTest, HostLinesAreCutTo2047Bytes) {
  KestroSetLogHandler(RecordLine, nullptr);
  // Longer than the limit by itself, so the cut happens with or without a location in front.
  std::string long_text(3000, 'x');

  Place(NO_FIBER);
  LogError("%s\n", long_text.c_str());
  Place(FILE_LINE_7);
  LogError("%s\n", long_text.c_str());
  // A prefix that does not fit is dropped: the message starts the line.
  g_file_name = std::string(3000, 'f');
  LogWarning("short\n");
  // A cut that leaves a line break at the end still has it stripped.
  Place(NO_FIBER);
  // 2046 letters and two breaks make 2048 bytes. The cut to 2047 drops the second break, and
  // stripping removes the first, leaving the 2046 letters.
  LogError("%s\n\n", std::string(2046, 'y').c_str());

  ASSERT_EQ(g_host_lines.size(), 4u);
  EXPECT_EQ(g_host_lines[0].text, std::string(2047, 'x'));
  // The prefix "[main.ks:7] " takes 12 bytes of the 2047, leaving 2035 for the message.
  EXPECT_EQ(g_host_lines[1].text, "[main.ks:7] " + std::string(2047 - 12, 'x'));
  EXPECT_EQ(g_host_lines[2].text, "short");
  EXPECT_EQ(g_host_lines[3].text, std::string(2046, 'y'));
}

TEST_F(LogTest, RemovingTheHandlerRestoresStandardError) {
  ColorOutput = false;
  Place(NO_FIBER);
  KestroSetLogHandler(RecordLine, nullptr);
  EXPECT_EQ(StderrOf(LOG_LEVEL_ERROR, "%s\n", "to host"), "");
  KestroSetLogHandler(nullptr, nullptr);
  EXPECT_EQ(StderrOf(LOG_LEVEL_ERROR, "%s\n", "to stderr"), "\u274C Error: to stderr\n");
  // Still one line: the second message did not reach the removed handler.
  ASSERT_EQ(g_host_lines.size(), 1u);
  EXPECT_EQ(g_host_lines[0].text, "to host");
}

TEST_F(LogTest, OptionDefaults) {
  // SetUp read this word before the test body ran; it relies on TearDown having restored the word
  // after any earlier test.
  EXPECT_EQ(saved_word_, 0x35);  // the block in force before any VM exists
  // Both fields start with all bits set, so one that InitOptionDefaults failed to write would show
  // up in the checks.
  VmOptionBlock block = {0xFFFF, 0xFFFF};
  InitOptionDefaults(&block);
  EXPECT_EQ(block.word, 0x35);
  EXPECT_EQ(block.companion, 0);
}

}  // namespace
}  // namespace kestro
