// The compile driver and the source reader: the size limit on both sides
// of 10 MiB, strict UTF-8, the byte-order mark, the "#!" first line, NUL
// bytes, the failure messages and which passes run with the optimisation
// option off and on.
#include "compiler/compile_driver.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiler/chunk.h"
#include "core/options.h"
#include "core/tracked_files.h"
#include "embed_fixture.h"

namespace kestro::test {
namespace {


// Feeds exact bytes to ReadSourceFile and CompileSource and checks the result together with what
// was reported. Reports arrive by two routes: the reader writes to standard error, which the tests
// capture, while the compile driver's messages are collected in lines_ and counted with
// CountLines. Tests that count in several rounds clear lines_ in between, or earlier messages
// would be counted again. The caller owns both results: source text goes back through std::free
// and a chunk through FreeChunk.
class CompileDriverTest : public EmbedTest {
 protected:
  void SetUp() override {
    EmbedTest::SetUp();
    ASSERT_EQ(Init(nullptr), KESTRO_OK);
    // The tests look for plain text such as "h.ks:3:1: Unexpected", which colour codes inside a
    // message would break up.
    ColorOutput = false;
  }
  void TearDown() override {
    // Removing the files here covers tests that an ASSERT ends early, since TearDown still runs
    // after one.
    for (const std::string& p : paths_) std::remove(p.c_str());
    ColorOutput = true;
    EmbedTest::TearDown();
  }
  // A temporary file holding the bytes; its path.
  std::string WriteFile(const std::string& bytes) {
    // mkstemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal. The checks below are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    char path[] = "/tmp/kestro_src_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    paths_.push_back(path);
    return path;
  }
  // ReadSourceFile of the bytes: the text (or "<null>"), the hashbang flag
  // and what went to the standard error stream.
  std::string Read(const std::string& bytes, int32_t* hashbang, std::string* err) {
    const std::string path = WriteFile(bytes);
    testing::internal::CaptureStderr();
    char* text = ReadSourceFile(path.c_str(), hashbang);
    *err = testing::internal::GetCapturedStderr();
    // The marker lets one string column in a table stand for both text and refusal. The capture
    // has already ended, so neither return leaves standard error redirected.
    if (!text) return "<null>";
    std::string out = text;
    std::free(text);
    return out;
  }
  std::vector<std::string> paths_;
};

TEST_F(CompileDriverTest, ValidateUtf8AcceptsExactlyWellFormedText) {
  struct Case {
    const char* bytes;
    size_t length;
    int valid;
  };
  // The pairs sit on the edges of each length. C1 BF would spell U+007F, which fits one byte,
  // while C2 80 is U+0080, the first to need two. E0 9F BF would be U+07FF and E0 A0 80 is U+0800.
  // ED A0 80 would be the surrogate U+D800, and F4 90 80 80 is U+110000, one past the last code
  // point.
  const Case cases[] = {
      {"", 0, 1},
      {"plain", 5, 1},
      {"\xEF\xBB\xBFx", 4, 1},          // byte-order mark
      {"\xC0\xAF", 2, 0},               // overlong
      {"\xC1\xBF", 2, 0},               // overlong
      {"\xC2\x80", 2, 1},
      {"\xE0\x9F\xBF", 3, 0},           // overlong three-byte form
      {"\xE0\xA0\x80", 3, 1},
      {"\xED\xA0\x80", 3, 0},           // surrogate
      {"\xEF\xBF\xBF", 3, 1},
      {"\xF0\x8F\xBF\xBF", 4, 0},       // overlong four-byte form
      {"\xF0\x9F\x98\x80", 4, 1},
      {"\xF4\x8F\xBF\xBF", 4, 1},       // U+10FFFF
      {"\xF4\x90\x80\x80", 4, 0},       // above U+10FFFF
      {"\xF5\x80\x80\x80", 4, 0},
      {"\xE2\x82", 2, 0},               // cut off
      {"a\x80", 2, 0},                  // stray continuation
      {"\xE2\x28\xA1", 3, 0},           // bad continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes, c.length)));
    EXPECT_EQ(ValidateUtf8(c.bytes, c.length), c.valid);
  }
}

TEST_F(CompileDriverTest, ReadSourceFileMessages) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;      // expected text, or "<null>"
    int32_t hashbang;
    const char* message;   // expected on stderr, or "" for nothing
  };
  // Offsets point at the start of the bad sequence, not at the byte where reading failed: "ab"
  // followed by a cut-off character reports 2. The NUL case needs its explicit length of 28, as a
  // string built from the bare literal would end at offset 13.
  const Case cases[] = {
      {"plain", "global x = 1;\n", "global x = 1;\n", 0, ""},
      {"empty", "", "", 0, ""},
      {"byte-order mark kept for the lexer", "\xEF\xBB\xBF" "global x = 1;", "\xEF\xBB\xBF" "global x = 1;", 0, ""},
      {"hashbang removed", "#!/usr/bin/kestro\nglobal x = 1;\n", "global x = 1;\n", 1, ""},
      {"only a hashbang line", "#!/usr/bin/kestro\n", "", 1, ""},
      {"hashbang without line feed", "#!/usr/bin/kestro", "", 1, ""},
      {"a lone # is no hashbang", "#\n", "#\n", 0, ""},
      {"hashbang not first", " #!x\n", " #!x\n", 0, ""},
      {"overlong", "\xC0\xAF", "<null>", 0, "is not valid UTF-8 text (byte offset 0).\n"},
      {"surrogate", "x\xED\xA0\x80", "<null>", 0, "is not valid UTF-8 text (byte offset 1).\n"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "<null>", 0, "is not valid UTF-8 text (byte offset 0).\n"},
      {"cut short after valid text", "ab\xE2\x82", "<null>", 0, "is not valid UTF-8 text (byte offset 2).\n"},
      {"emoji", "// \xF0\x9F\x98\x80\n", "// \xF0\x9F\x98\x80\n", 0, ""},
      {"NUL byte", std::string("global x = 1;\0global y = 2;\n", 28), "<null>", 0, "contains a NUL byte at offset 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from -1 shows that the reader sets the flag itself, to 0 even when it refuses the
    // file.
    int32_t hashbang = -1;
    std::string err;
    EXPECT_EQ(Read(c.bytes, &hashbang, &err), c.text);
    EXPECT_EQ(hashbang, c.hashbang);
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // The refused files count too: each early exit has to close what it opened.
  EXPECT_EQ(g_tracked_files.open_count, 0);
}

TEST_F(CompileDriverTest, ReadSourceFileRefusesMissingAndTooLargeFiles) {
  int32_t hashbang = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadSourceFile("/nonexistent/kestro/x.ks", &hashbang), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not open file: /nonexistent/kestro/x.ks: No such file or directory\n");
  // A directory opens for reading but is no source: refused as such, not
  // measured as a huge file.
  char dir[] = "/tmp/kestro_dir_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadSourceFile(dir, &hashbang), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Error: ") + dir + " is a directory, not a source file\n");
  rmdir(dir);

  std::string err;
  // The limit is exclusive, which is why the message shows the same number twice: 10485760 bytes
  // are refused and 10485759 are read.
  const std::string limit(SOURCE_SIZE_LIMIT, ' ');
  EXPECT_EQ(Read(limit, &hashbang, &err), "<null>");
  EXPECT_EQ(err, "Error: Source file too large (10485760 > 10485760)\n");
  const std::string below(SOURCE_SIZE_LIMIT - 1, ' ');
  EXPECT_EQ(Read(below, &hashbang, &err).size(), SOURCE_SIZE_LIMIT - 1);
  EXPECT_EQ(err, "");
  EXPECT_EQ(g_tracked_files.open_count, 0);
}

TEST_F(CompileDriverTest, CompileSourceFailureMessages) {
  struct Case {
    const char* what;
    const char* source;
    const char* logged;  // "" for no log line at all
  };
  // In the second case the text before the bad bytes is 13 characters of statement, a space, two
  // slashes and another space, which puts the error at offset 17.
  const Case cases[] = {
      {"null source", nullptr, "No source provided"},
      {"ill-formed UTF-8", "global x = 1; // \xC0\xAF", "Source t.ks is not valid UTF-8 text (byte offset 17)."},
      {"syntax error", "global = ;", "Compilation stopped due to non-recoverable errors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    // The captured text is thrown away: this keeps the diagnostics out of the test output, and the
    // check is made on the log lines alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(CompileSource(c.source, "t.ks", 0, nullptr), nullptr);
    testing::internal::GetCapturedStderr();
    if (*c.logged) {
      // Exactly one line, so a failure logged again by an outer step would also fail the test.
      EXPECT_EQ(CountLines(c.logged), 1) << AllLines();
    } else {
      EXPECT_TRUE(lines_.empty()) << AllLines();
    }
  }
}

TEST_F(CompileDriverTest, CompileSourceSizeLimit) {
  std::string text = "global x = 1;";
  // Padding with spaces keeps the program the same on both sides of the limit, so the size alone
  // decides the result.
  text.resize(SOURCE_SIZE_LIMIT, ' ');
  EXPECT_EQ(CompileSource(text.c_str(), "big.ks", 0, test::LibraryOptions()), nullptr);
  EXPECT_EQ(CountLines("Source file too large (10485760 > 10485760)"), 1) << AllLines();
  text.resize(SOURCE_SIZE_LIMIT - 1);
  lines_.clear();
  Chunk* chunk = CompileSource(text.c_str(), "big.ks", 0, test::LibraryOptions());
  EXPECT_NE(chunk, nullptr) << AllLines();
  FreeChunk(chunk);
}

TEST_F(CompileDriverTest, CompileErrorAbortsAndKeepsNothing) {
  // More constants than one chunk's pool holds.
  std::string text;
  // Each string is different, so sharing equal constants cannot bring the number down. The source
  // is well formed, which lets it pass the parser and fail later, with "aborted" and not the
  // "stopped" of a syntax error.
  for (int i = 0; i < 8300; i++) text += "global g" + std::to_string(i) + " = \"v" + std::to_string(i) + "\";\n";
  const uint32_t live_before = g_heap->live_count;
  testing::internal::CaptureStderr();
  EXPECT_EQ(CompileSource(text.c_str(), "many.ks", 0, test::LibraryOptions()), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountLines("Compilation aborted"), 1) << AllLines();
  // A good compile right after works.
  Chunk* chunk = CompileSource("global y = 2;", "ok.ks", 0, test::LibraryOptions());
  EXPECT_NE(chunk, nullptr);
  FreeChunk(chunk);
  // Measured across both compiles. The failed one returned no chunk to free, so it must have
  // released its partial work itself.
  EXPECT_EQ(g_heap->live_count, live_before);
}

TEST_F(CompileDriverTest, EmptyScriptsCompile) {
  // What a file of only a "#!" line becomes.
  int32_t hashbang = 0;
  std::string err;
  ASSERT_EQ(Read("#!/usr/bin/env kestro\n", &hashbang, &err), "");
  ASSERT_EQ(hashbang, 1);
  // Three ways to have no statement at all: no bytes, a comment, and a byte-order mark, which the
  // reader leaves in the text.
  for (const char* source : {"", "// only a comment\n", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(source);
    Chunk* chunk = CompileSource(source, "empty.ks", COMPILE_MODE_SCRIPT, test::LibraryOptions());
    ASSERT_NE(chunk, nullptr) << AllLines();
    EXPECT_TRUE(chunk->validated);
    EXPECT_TRUE(chunk->linked);
    FreeChunk(chunk);
  }
}

TEST_F(CompileDriverTest, HashbangFileIsParsedAsAScriptCountingFromItsSecondLine) {
  // A loose statement: a module refuses it, a script gathers it into Main.
  const std::string module_path = WriteFile("\n\nprint_me;\n");
  const std::string script_path = WriteFile("#!/usr/bin/env kestro\n\n\n@\n");
  for (const std::string* p : {&module_path, &script_path}) {
    int32_t hashbang = 0;
    char* text = ReadSourceFile(p->c_str(), &hashbang);
    ASSERT_NE(text, nullptr);
    testing::internal::CaptureStderr();
    // The reader's flag is passed on unchanged as the compile mode, so a "#!" line alone turns the
    // file into a script.
    Chunk* chunk = CompileSource(text, "h.ks", hashbang, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    std::free(text);
    FreeChunk(chunk);
    if (p == &module_path) {
      EXPECT_EQ(hashbang, 0);
      EXPECT_NE(err.find("h.ks:3:1: Unexpected top-level statement"), std::string::npos) << err;
    } else {
      EXPECT_EQ(hashbang, 1);
      // The script must fail too, but on the stray character and not for having a loose statement.
      EXPECT_EQ(err.find("Unexpected top-level statement"), std::string::npos) << err;
      EXPECT_NE(err.find("h.ks:3:1:"), std::string::npos) << err;
    }
  }
}

TEST_F(CompileDriverTest, OptimisationPassesRunOnlyUnderTheOption) {
  const char* only_optimised[] = {
      " - [Optimization] Dead Code Elimination (DCE)",
      " - [Optimization] Canonicalizing self-assignments",
      " - [Optimization] Loop Invariant Code Motion (LICM)",
      " - [Optimization] Marking functions for inlining",
      "Running post-compile optimizations",
      "  - Analyzing tail-call optimizations",
      "  - Running peephole optimizations",
  };
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise);
    // The whole option word is replaced in each round. Verbose stays on in both, so a missing pass
    // line means that the pass did not run, not that its message was hidden.
    g_vm_options->word = static_cast<uint16_t>(VM_OPTION_VERBOSE | (optimise ? VM_OPTION_OPTIMIZE : 0));
    lines_.clear();
    Chunk* chunk = CompileSource("global x = 1;", "o.ks", 0, test::LibraryOptions());
    ASSERT_NE(chunk, nullptr);
    FreeChunk(chunk);
    // Constant folding is left out of the list above because it runs with the option off as well.
    // The 13 bytes in the next two messages are the length of "global x = 1;".
    EXPECT_EQ(CountLines(" - [Optimization] Folding constants"), 1) << AllLines();
    EXPECT_EQ(CountLines("Parsing source: o.ks (13 bytes)..."), 1) << AllLines();
    EXPECT_EQ(CountLines("Total processing-time of 13 bytes"), 1) << AllLines();
    for (const char* line : only_optimised) EXPECT_EQ(CountLines(line), optimise ? 1 : 0) << line;
  }
}

}  // namespace
}  // namespace kestro::test
