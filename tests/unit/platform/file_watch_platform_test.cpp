// The inotify layer's note bits, driven by real changes to files and
// directories in a temporary directory: writes, attribute changes, an
// unlink while the file is held open, renames, entries made in a watched
// directory, merging of several changes, and paths that cannot be watched.
#include "platform/file_watch_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kestro::test {
namespace {

class FileWatchPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kestro-watch-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    ClosePlatformFileWatch(&watch_);
    const std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string At(const char* name) const { return dir_ + "/" + name; }
  void Make(const char* name, const char* text = "x") {
    const int fd = open(At(name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text, 1), 1);
    close(fd);
  }
  void Watch(const char* name) { ASSERT_TRUE(OpenPlatformFileWatch(At(name).c_str(), &watch_)) << name; }
  // Takes the bits gathered so far.
  uint32_t Take() {
    const uint32_t bits = ReadPlatformFileWatch(&watch_);
    watch_.pending = 0;
    return bits;
  }

  std::string dir_;
  PlatformFileWatch watch_ = {-1, -1, 0, 0};
};

TEST_F(FileWatchPlatformTest, FileChanges) {
  Make("f");
  Watch("f");
  EXPECT_EQ(Take(), 0u);
  Make("f");
  EXPECT_EQ(Take(), NOTE_WRITE | NOTE_EXTEND);
  ASSERT_EQ(chmod(At("f").c_str(), 0600), 0);
  EXPECT_EQ(Take(), NOTE_ATTRIB);
  // A second name and its removal lower the link count.
  ASSERT_EQ(link(At("f").c_str(), At("g").c_str()), 0);
  EXPECT_EQ(Take(), NOTE_ATTRIB);
  ASSERT_EQ(unlink(At("g").c_str()), 0);
  EXPECT_EQ(Take(), NOTE_ATTRIB | NOTE_LINK);
  ASSERT_EQ(rename(At("f").c_str(), At("h").c_str()), 0);
  EXPECT_EQ(Take(), NOTE_RENAME);
  // Removed while a descriptor holds it: the deletion is seen at once.
  const int held = open(At("h").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(unlink(At("h").c_str()), 0);
  EXPECT_EQ(Take() & (NOTE_DELETE | NOTE_LINK), NOTE_DELETE | NOTE_LINK);
  close(held);
}

TEST_F(FileWatchPlatformTest, ChangesMergeUntilTaken) {
  Make("f");
  Watch("f");
  Make("f");
  Make("f");
  ASSERT_EQ(chmod(At("f").c_str(), 0640), 0);
  EXPECT_EQ(ReadPlatformFileWatch(&watch_), NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB);
  // Nothing new: the mask stays until its owner clears it.
  EXPECT_EQ(ReadPlatformFileWatch(&watch_), NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB);
  EXPECT_EQ(Take(), NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB);
  EXPECT_EQ(Take(), 0u);
}

TEST_F(FileWatchPlatformTest, DirectoryEntries) {
  ASSERT_EQ(mkdir(At("d").c_str(), 0755), 0);
  Watch("d");
  Make("d/new");
  EXPECT_EQ(Take(), NOTE_WRITE);
  ASSERT_EQ(mkdir(At("d/sub").c_str(), 0755), 0);
  EXPECT_EQ(Take(), NOTE_WRITE | NOTE_LINK);
  ASSERT_EQ(rename(At("d/new").c_str(), At("moved").c_str()), 0);
  EXPECT_EQ(Take(), NOTE_WRITE);
  ASSERT_EQ(rmdir(At("d/sub").c_str()), 0);
  EXPECT_EQ(Take(), NOTE_WRITE | NOTE_LINK);
  // A directory's own removal is reported (nothing of ours holds it).
  ASSERT_EQ(rmdir(At("d").c_str()), 0);
  EXPECT_EQ(Take() & NOTE_DELETE, NOTE_DELETE);
}

TEST_F(FileWatchPlatformTest, UnwatchablePathsLeaveNothingOpen) {
  PlatformFileWatch w = {7, 7, 0, 0};
  EXPECT_FALSE(OpenPlatformFileWatch(At("missing").c_str(), &w));
  EXPECT_EQ(w.notify_fd, -1);
  EXPECT_EQ(w.path_fd, -1);
  EXPECT_FALSE(OpenPlatformFileWatch(nullptr, &w));
  // Closing twice is harmless.
  Make("f");
  ASSERT_TRUE(OpenPlatformFileWatch(At("f").c_str(), &w));
  ClosePlatformFileWatch(&w);
  ClosePlatformFileWatch(&w);
  EXPECT_EQ(w.notify_fd, -1);
}

}  // namespace
}  // namespace kestro::test
