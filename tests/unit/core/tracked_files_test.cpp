// The tracked-file table (slot reuse through the hint, the 1000-file bound,
// untracked and repeated closes, force-closing at shutdown), file sizes,
// and SHA-256 of file regions against digests computed from memory, with
// the failing seek and short read in host mode and in a child outside it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/tracked_files.h"
#include "kestro.h"
#include "support/child_process.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

// Drives a process-wide table of open files with real files in a temporary directory made for each
// test, and checks results through the table's own fields and the log lines it produces. The
// fixture installs a handler that appends each message to a shared vector, so a test clears that
// vector before a step whose lines it counts. Setup insists on an empty table, because expected
// slot numbers count from 0; teardown force-closes what remains and then compares heap counts. The
// hashing tests share one table of failing regions, run first in this process and then in a child
// that is expected to exit.
struct LogLine {
  int level;
  std::string text;
};
std::vector<LogLine> g_lines;

void RecordLine(int level, const char* message, void*) { g_lines.push_back({level, message}); }

class TrackedFilesTest : public test::HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    ASSERT_EQ(g_tracked_files.open_count, 0) << "an earlier test left tracked files open";
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestro-files-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // zero byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr) << std::strerror(errno);
    dir_ = buffer.data();
    g_lines.clear();
    KestroSetLogHandler(RecordLine, nullptr);
    // Taken last, so that whatever the setup itself allocated is part of the baseline that
    // TearDown compares with.
    live_at_start_ = heap_->live_count;
  }
  // The order matters: files are closed while the recording handler is still installed, so a
  // force-close line does not reach the default output. The heap count is compared after all
  // cleanup but before the base class tears down.
  void TearDown() override {
    CloseLeakedFiles();
    KestroSetLogHandler(nullptr, nullptr);
    RemoveDirectory();
    EXPECT_EQ(heap_->live_count, live_at_start_);
    HeapTest::TearDown();
  }

  std::string PathOf(const char* name) const { return dir_ + "/" + name; }

  // Writes the bytes to a new file in the test directory; its path.
  std::string WriteFile(const char* name, const std::string& bytes) const {
    std::string path = PathOf(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    // EXPECT rather than ASSERT, since an ASSERT can only be used in a function returning void.
    // The path is returned even when the write failed.
    EXPECT_NE(f, nullptr);
    if (f) {
      if (!bytes.empty()) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      }
      std::fclose(f);
    }
    return path;
  }

  void RemoveDirectory() {
    // Still empty if SetUp stopped before naming the directory; TearDown runs in that case too.
    if (dir_.empty()) return;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          unlink(PathOf(e->d_name).c_str());
        }
      }
      closedir(d);
    }
    // rmdir removes only an empty directory, so the entries go first. The loop does not descend,
    // so a test that creates a subdirectory would leave it behind.
    rmdir(dir_.c_str());
  }

  // The slot of a tracked file, or -1.
  static int SlotOf(FILE* f) {
    for (uint32_t i = 0; i < TRACKED_FILE_SLOTS; i++) {
      // The pointer counts only while the slot is in use, so a leftover value in a closed slot
      // cannot match.
      if (g_tracked_files.slots[i].in_use && g_tracked_files.slots[i].file == f) return static_cast<int>(i);
    }
    return -1;
  }

  std::string dir_;
  uint32_t live_at_start_ = 0;
};

TEST_F(TrackedFilesTest, OpensTakeTheHintedSlotAndAClosedSlotIsReusedAtOnce) {
  std::string path = WriteFile("a.txt", "alpha");
  FILE* a = OpenTrackedFile(path.c_str(), "rb");
  FILE* b = OpenTrackedFile(path.c_str(), "rb");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SlotOf(a), 0);
  EXPECT_EQ(SlotOf(b), 1);
  EXPECT_EQ(g_tracked_files.open_count, 2);
  EXPECT_EQ(g_tracked_files.next_free, 2u);

  CloseTrackedFile(a);
  EXPECT_EQ(g_tracked_files.open_count, 1);
  EXPECT_EQ(g_tracked_files.next_free, 0u) << "the freed slot is tried first";
  FILE* c = OpenTrackedFile(path.c_str(), "rb");
  EXPECT_EQ(SlotOf(c), 0);
  EXPECT_EQ(g_tracked_files.next_free, 1u);

  // The hint now names a busy slot: the first free one from 0 is taken and
  // the hint stays.
  FILE* d = OpenTrackedFile(path.c_str(), "rb");
  // Slots 0 (c) and 1 (b) are busy, so the scan ends at 2.
  EXPECT_EQ(SlotOf(d), 2);
  EXPECT_EQ(g_tracked_files.next_free, 1u);

  CloseTrackedFile(b);
  CloseTrackedFile(c);
  CloseTrackedFile(d);
  CloseTrackedFile(nullptr);  // nothing
  EXPECT_EQ(g_tracked_files.open_count, 0);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(TrackedFilesTest, AFailedOpenGivesNullWithoutAnErrorOrASlot) {
  EXPECT_EQ(OpenTrackedFile(PathOf("missing.txt").c_str(), "rb"), nullptr);
  // Read straight after the open, before another library call can overwrite errno.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(HasPendingError());
  EXPECT_EQ(g_tracked_files.open_count, 0);
}

TEST_F(TrackedFilesTest, AThousandFilesOpenAndTheNextIsRefusedBeforeOpening) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Each stream holds a descriptor, and the process has others open besides the 1000. The soft
  // limit can be raised only up to the hard one; if that is too low, the loop below fails and
  // shows the errno text.
  if (limit.rlim_cur < 1100 && limit.rlim_max >= 1100) {
    limit.rlim_cur = 1100;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::string path = WriteFile("shared.txt", "x");
  std::vector<FILE*> files;
  for (uint32_t i = 0; i < TRACKED_FILE_SLOTS; i++) {
    FILE* f = OpenTrackedFile(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << "open " << i << ": " << std::strerror(errno);
    files.push_back(f);
  }
  EXPECT_EQ(g_tracked_files.open_count, 1000);
  EXPECT_FALSE(HasPendingError());

  // Mode "w" would create the file if fopen were reached.
  std::string refused = PathOf("refused.txt");
  EXPECT_EQ(OpenTrackedFile(refused.c_str(), "w"), nullptr);
  EXPECT_EQ(TakePendingCode(), ERR_IO);
  EXPECT_NE(access(refused.c_str(), F_OK), 0) << "the 1001st open must not reach fopen";
  EXPECT_EQ(g_tracked_files.open_count, 1000);
  g_lines.clear();  // the raise's own report

  // One close makes room, in the slot just freed.
  CloseTrackedFile(files[500]);
  FILE* again = OpenTrackedFile(path.c_str(), "rb");
  ASSERT_NE(again, nullptr);
  // The other 999 slots are busy, so 500 is the only slot that can be given out.
  EXPECT_EQ(SlotOf(again), 500);

  CloseLeakedFiles();
  ASSERT_EQ(g_lines.size(), 1u);
  // 999 files from the loop plus the reopened one make 1000.
  EXPECT_EQ(g_lines[0].text, "Force-closed 1000 leaked file(s)");
}

TEST_F(TrackedFilesTest, LeakedFilesAreForceClosedWithOneWarningLine) {
  std::string path = WriteFile("leak.txt", "leaked");
  int fds[3];
  for (int i = 0; i < 3; i++) {
    FILE* f = OpenTrackedFile(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The descriptor numbers are kept because the FILE pointers may not be used once the streams
    // are closed.
    fds[i] = fileno(f);
  }
  // On the standard error stream, plain, so that the exact line shows.
  KestroSetLogHandler(nullptr, nullptr);
  const bool colour = ColorOutput, effects = ConsoleEffects;
  ColorOutput = false;
  ConsoleEffects = false;
  testing::internal::CaptureStderr();
  CloseLeakedFiles();
  std::string err = testing::internal::GetCapturedStderr();
  // Restored before the checks, so that the changed settings do not reach later tests.
  ColorOutput = colour;
  ConsoleEffects = effects;
  EXPECT_EQ(err, "Warning: Force-closed 3 leaked file(s)\n");
  // fcntl returns -1 for a closed descriptor. This runs before anything else is opened, since a
  // new file could take the same number.
  for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " still open";
  EXPECT_EQ(g_tracked_files.open_count, 0);
  EXPECT_EQ(g_tracked_files.next_free, 0u);
  for (const TrackedFileSlot& s : g_tracked_files.slots) EXPECT_FALSE(s.in_use);

  // Nothing left: no line.
  testing::internal::CaptureStderr();
  CloseLeakedFiles();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TrackedFilesTest, AnUntrackedFileIsNotClosedButReported) {
  // A stream opened behind the table's back stays usable.
  FILE* foreign = std::fopen(PathOf("foreign.txt").c_str(), "w+");
  ASSERT_NE(foreign, nullptr);
  CloseTrackedFile(foreign);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, LOG_LEVEL_WARNING);
  EXPECT_EQ(g_lines[0].text, "Closing untracked file pointer");
  EXPECT_GT(std::fputs("still open", foreign), 0);
  EXPECT_EQ(std::fflush(foreign), 0);
  EXPECT_GE(fcntl(fileno(foreign), F_GETFD), 0);
  // The table never held this stream, so the test closes it itself.
  std::fclose(foreign);

  // Closing a tracked file twice: the second close only reports (closing
  // the freed stream again would be a double free).
  g_lines.clear();
  std::string path = WriteFile("twice.txt", "t");
  FILE* f = OpenTrackedFile(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  CloseTrackedFile(f);
  EXPECT_TRUE(g_lines.empty());
  // Nothing may be opened between the two closes: the C library could hand out the same address
  // again, and the second close would then find a tracked file.
  CloseTrackedFile(f);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "Closing untracked file pointer");
  EXPECT_EQ(g_tracked_files.open_count, 0);
}

TEST_F(TrackedFilesTest, FileSizeSeeksToTheEndAndBack) {
  std::string big(12345, 'q');
  FILE* f = OpenTrackedFile(WriteFile("sized.bin", big).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // A position other than 0, so that a plain rewind to the start would be noticed.
  ASSERT_EQ(fseek(f, 100, SEEK_SET), 0);
  EXPECT_EQ(GetFileSize(f), 12345);
  EXPECT_EQ(ftell(f), 100) << "the position is restored";
  CloseTrackedFile(f);

  FILE* empty = OpenTrackedFile(WriteFile("empty.bin", "").c_str(), "rb");
  EXPECT_EQ(GetFileSize(empty), 0);
  CloseTrackedFile(empty);
  EXPECT_EQ(GetFileSize(nullptr), 0);

  // A pipe cannot seek: 0.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  FILE* piped = fdopen(p[0], "rb");
  ASSERT_NE(piped, nullptr);
  EXPECT_EQ(GetFileSize(piped), 0);
  // fdopen handed p[0] to the stream, so fclose closes it too; only p[1] is left to close by hand.
  std::fclose(piped);
  close(p[1]);
}

// Bytes that differ from block to block, so that a misplaced read shows.
std::string PatternBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low byte of this generator repeats every 256 steps, and a
    // read misplaced by a multiple of 256 would then go unseen. The fixed seed gives the same
    // bytes on each run.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The caller must keep offset + length within the string. The std::string result makes later
// comparisons compare text, not pointers.
std::string DigestOfMemory(const std::string& bytes, size_t offset, size_t length) {
  Sha256Context ctx;
  Sha256Init(&ctx);
  Sha256Update(&ctx, bytes.data() + offset, length);
  uint8_t digest[32];
  Sha256Final(&ctx, digest);
  return Sha256Hex(digest);
}

TEST_F(TrackedFilesTest, RegionDigestsMatchTheSameBytesHashedFromMemory) {
  const std::string bytes = PatternBytes(200000);
  FILE* f = OpenTrackedFile(WriteFile("region.bin", bytes).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  struct Case {
    size_t offset;
    size_t length;
  };
  // Lengths lie on 65536 and one to either side, and 131077 is twice that plus 5. {199999, 1} is
  // the last byte, and {200000, 0} is an empty region exactly at the end.
  const Case cases[] = {
      {0, 0},          {0, 200000},    {1, 65536},          {65535, 65537},
      {1000, 131077},  {199999, 1},    {200000, 0},         {4096, 65535},
  };
  // One stream serves all cases and some offsets go backwards, such as 65535 then 1000, so each
  // call has to seek for itself.
  for (const Case& c : cases) {
    uint8_t digest[32];
    ASSERT_EQ(HashFileRegion(f, static_cast<int64_t>(c.offset), c.length, digest), 1)
        << c.offset << "+" << c.length;
    EXPECT_EQ(std::string(Sha256Hex(digest)), DigestOfMemory(bytes, c.offset, c.length))
        << c.offset << "+" << c.length;
  }
  CloseTrackedFile(f);

  // A known vector: SHA-256("abc").
  FILE* abc = OpenTrackedFile(WriteFile("abc.txt", "--abc--").c_str(), "rb");
  uint8_t digest[32];
  // Offset 2 and length 3 pick "abc" out of "--abc--"; one dash too many would change the digest.
  ASSERT_EQ(HashFileRegion(abc, 2, 3, digest), 1);
  EXPECT_STREQ(Sha256Hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  CloseTrackedFile(abc);
  EXPECT_TRUE(g_lines.empty());
}

struct RegionFailure {
  const char* name;
  int64_t offset;
  uint64_t length;
  const char* message;
};
// The regions are meant for a 100-byte file. 90 + 20 = 110 runs out after 10 bytes. Seeking to 500
// succeeds, as fseek may go past the end, so that case fails only at the read; -1 fails at the
// seek.
const RegionFailure kRegionFailures[] = {
    {"negative offset", -1, 4, "Failed to seek to code region for SHA256 calculation"},
    {"region past the end", 90, 20, "Unexpected EOF while reading for SHA256 calculation"},
    {"offset past the end", 500, 1, "Unexpected EOF while reading for SHA256 calculation"},
};

TEST_F(TrackedFilesTest, AnUnreadableRegionFailsTheOperation) {
  FILE* f = OpenTrackedFile(WriteFile("short.bin", PatternBytes(100)).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  for (const RegionFailure& c : kRegionFailures) {
    g_lines.clear();
    uint8_t digest[32];
    // Filled with a nonzero value, so that zeros found afterwards must have been written by the
    // call.
    std::memset(digest, 0xAA, sizeof digest);
    EXPECT_EQ(HashFileRegion(f, c.offset, c.length, digest), 0) << c.name;
    ASSERT_EQ(g_lines.size(), 1u) << c.name;
    EXPECT_EQ(g_lines[0].level, LOG_LEVEL_ERROR);
    EXPECT_EQ(g_lines[0].text, c.message);
    for (uint8_t b : digest) EXPECT_EQ(b, 0) << c.name << ": no digest may be left behind";
  }
  g_lines.clear();
  uint8_t digest[32];
  // A null file gives the same message as a failed seek.
  EXPECT_EQ(HashFileRegion(nullptr, 0, 1, digest), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "Failed to seek to code region for SHA256 calculation");
  EXPECT_FALSE(HasPendingError());
  CloseTrackedFile(f);
}

// The child's function captures nothing, so the stream and the case reach it through one void
// pointer.
struct ChildRegion {
  FILE* file;
  const RegionFailure* failure;
};

TEST_F(TrackedFilesTest, AnUnreadableCodeRegionEndsTheProcessWithStatus4OutsideHostMode) {
  FILE* f = OpenTrackedFile(WriteFile("short.bin", PatternBytes(100)).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  for (const RegionFailure& c : kRegionFailures) {
    ChildRegion arg = {f, &c};
    std::string err;
    int status = test::RunInChild(
        [](void* p) {
          auto* a = static_cast<ChildRegion*>(p);
          // With the recording handler removed, the message goes to standard error, where the
          // parent collects it in err.
          KestroSetLogHandler(nullptr, nullptr);
          HostMode = false;
          uint8_t digest[32];
          // The plain hash never ends the process; the loaders' form does.
          if (HashFileRegion(a->file, a->failure->offset, a->failure->length, digest)) _exit(1);
          (void)HashFileRegionOrExit(a->file, a->failure->offset, a->failure->length, digest);
          // The exit codes tell the outcomes apart: 1 if the plain hash succeeded, 0 if the second
          // call returned, 4 as expected. _exit skips exit handlers and the flushing of inherited
          // streams.
          _exit(0);  // not reached
        },
        &arg, &err);
    // Checked first, because WEXITSTATUS means something only after a normal exit, not after a
    // signal.
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 4) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
  }
  CloseTrackedFile(f);
}

}  // namespace
}  // namespace kestro
