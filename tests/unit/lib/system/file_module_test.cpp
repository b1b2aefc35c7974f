// The File module's synchronous entries on real files in a temporary
// directory: the size limits on sparse files, NUL bytes, line pieces,
// same-file copies (same path, hard link, symbolic link), directories given
// to every reader, WriteAtomic's temporaries and modes, Stat of dangling
// links, SetMode bits and the tracked-file limit. File.Lines and the
// background entries run script code: tests/scripts/files covers them.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/class.h"
#include "core/object.h"
#include "core/property_map.h"
#include "core/tracked_files.h"
#include "lib/system/file_module.h"
#include "lib/system/path_utils.h"
#include "lib/system/temp_dir_fixture.h"

namespace kestro::test {
namespace {

// Drives the synchronous file entries by name through Call and compares most results as printed
// text, so one string tells nil, true and a quoted string apart. Blocks, long arrays and property
// maps are examined as values instead. Each test builds its files under the fixture's temporary
// directory, then checks the disk itself as well as the returned value, because a refused call
// must also leave existing data alone.
constexpr int32_t kFile = 12;

class FileModuleTest : public TempDirTest {
 protected:
  // Strings print inside quotes, so an empty text shows as two quote marks and cannot be mistaken
  // for nil.
  std::string F(const char* entry, std::vector<Value> args) { return Show(Call(kFile, entry, args)); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
  // Growing an empty file with truncate stores no data, so even a 2 GiB file takes almost no disk
  // space.
  std::string Sparse(const std::string& name, off_t size) {
    const std::string p = Write(name, "");
    EXPECT_EQ(truncate(p.c_str(), size), 0);
    return p;
  }
  // The length is passed explicitly so that embedded NULs survive. A value that is not a block
  // gives a marker text, which fails the comparison instead of being read as a block.
  static std::string BlockBytes(Value block) {
    if (!IsBlock(block)) return "<not a block>";
    return std::string(reinterpret_cast<const char*>(BlockData(AsObject(block))), BlockByteSize(AsObject(block)));
  }
  std::string Member(Value object, const char* key) {
    return Show(MemberGetByValueKey(object, S(key)));  // borrowed
  }
  // Only the variable's presence counts; an empty value also means yes.
  static bool UnderEmulator() { return std::getenv("KESTRO_UNDER_EMULATOR") != nullptr; }
};

TEST_F(FileModuleTest, TextLimitsOnSparseFiles) {
  // An empty file is an empty string, not nil. This stands before the skip so that it runs under
  // the emulator too.
  EXPECT_EQ(F("ReadText", {S(Write("empty", ""))}), "\"\"");
  if (UnderEmulator()) GTEST_SKIP() << "256 MiB reads are too slow under the emulator";
  // 0x10000000 is 268435456 bytes, the largest size ReadText takes here; one byte more gives nil
  // below.
  Value exact = Call(kFile, "ReadText", {S(Sparse("exact", 0x10000000))});
  // A sparse file reads as zeros: the text ends at its first NUL.
  EXPECT_EQ(Show(exact), "\"\"");
  EXPECT_EQ(F("ReadText", {S(Sparse("over", 0x10000001))}), "nil");
  EXPECT_EQ(F("ReadAllBytes", {S(Sparse("huge", 0x80000000LL))}), "nil");
}

TEST_F(FileModuleTest, NulBytesLinesAndPieces) {
  // The explicit 5 keeps the bytes after the NUL, which a plain literal would lose.
  const std::string nul = Write("nul", std::string("ab\0cd", 5));
  EXPECT_EQ(F("ReadText", {S(nul)}), "\"ab\"");
  EXPECT_EQ(BlockBytes(Call(kFile, "ReadAllBytes", {S(nul)})), std::string("ab\0cd", 5));
  Value empty = Call(kFile, "ReadAllBytes", {S(Write("e", ""))});
  ASSERT_TRUE(IsBlock(empty));
  EXPECT_EQ(AsObject(empty)->length, 0u);
  // Both bytes of each CRLF are dropped, and the final line end adds no empty fourth element.
  EXPECT_EQ(F("ReadLines", {S(Write("crlf", "a\r\nb\r\nc\r\n"))}), "[\"a\", \"b\", \"c\"]");
  EXPECT_EQ(F("ReadLines", {S(Write("last", "x\ny"))}), "[\"x\", \"y\"]");
  // A line of 70000 characters comes back as a piece of 65535 and one of 4465, with the line feed
  // counted in neither.
  Value long_lines = Call(kFile, "ReadLines", {S(Write("long", std::string(70000, 'q') + "\n"))});
  ASSERT_TRUE(IsArray(long_lines));
  ASSERT_EQ(AsObject(long_lines)->length, 2u);
  EXPECT_EQ(AsObject(ArrayValues(AsObject(long_lines))[0])->length, 65535u);
  EXPECT_EQ(AsObject(ArrayValues(AsObject(long_lines))[1])->length, 70000u - 65535u);
  // WriteLines skips what is not a string, refuses typed arrays.
  const std::string out = At("out");
  EXPECT_EQ(F("WriteLines", {S(out), Arr({I(1), S("x"), NilValue()})}), "true");
  EXPECT_EQ(Slurp(out), "x\n");
  EXPECT_EQ(F("AppendLines", {S(out), Arr({S("y")})}), "true");
  EXPECT_EQ(Slurp(out), "x\ny\n");
  Value ints = Keep(NewIntArray(2));
  // The refusal has to come before the file is opened for writing, or the two lines already there
  // would be lost.
  EXPECT_EQ(F("WriteLines", {S(out), ints}), "nil");
  EXPECT_EQ(Slurp(out), "x\ny\n");
  EXPECT_EQ(F("WriteText", {S(out), S(std::string("keep\0lost", 9))}), "true");
  EXPECT_EQ(Slurp(out), "keep");
}

TEST_F(FileModuleTest, CopyNeverTruncatesItsOwnSource) {
  const std::string a = Write("a", "precious");
  ASSERT_EQ(link(a.c_str(), At("hard").c_str()), 0);
  ASSERT_EQ(symlink(a.c_str(), At("soft").c_str()), 0);
  // The hard link and the symbolic link have paths of their own, so comparing path strings would
  // miss them. Opening either for writing with truncation would empty the source before it was
  // read.
  for (const std::string& target : {a, At("hard"), At("soft")}) {
    EXPECT_EQ(F("Copy", {S(a), S(target)}), "nil") << target;
    EXPECT_EQ(Slurp(a), "precious") << target;
    EXPECT_FALSE(CopyFileWithMode(a.c_str(), target.c_str())) << target;
    EXPECT_EQ(Slurp(a), "precious") << target;
  }
  EXPECT_EQ(F("Copy", {S(a), S(At("b"))}), "true");
  EXPECT_EQ(Slurp(At("b")), "precious");
  ASSERT_EQ(chmod(a.c_str(), 0751), 0);
  EXPECT_TRUE(CopyFileWithMode(a.c_str(), At("c").c_str()));
  struct stat st;
  ASSERT_EQ(stat(At("c").c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the copy must match the
  // source mode exactly.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(FileModuleTest, ADirectoryReadsAsNothing) {
  ASSERT_EQ(mkdir(At("d").c_str(), 0700), 0);
  const std::string d = At("d");
  // On Linux a directory can be opened for reading and fail only at the read, so a successful open
  // proves nothing.
  for (const char* entry : {"ReadText", "ReadAllBytes", "ReadLines", "Sha256"})
    EXPECT_EQ(F(entry, {S(d)}), "nil") << entry;
  EXPECT_EQ(F("Copy", {S(d), S(At("x"))}), "nil");
  EXPECT_FALSE(Exists(At("x")));
  EXPECT_EQ(F("Exists", {S(d)}), "false");
  EXPECT_EQ(F("Delete", {S(d)}), "true");
}

TEST_F(FileModuleTest, WriteAtomic) {
  const std::string target = At("t");
  EXPECT_EQ(F("WriteAtomic", {S(target), S("new")}), "true");
  EXPECT_EQ(Slurp(target), "new");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // Owner-only access, where an ordinary create under umask 022 would give 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A bare name goes through the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // EXPECT lets the test go on after a failure, so the working directory is still restored on the
  // next line.
  EXPECT_EQ(F("WriteAtomic", {S("bare"), S("b")}), "true");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(Slurp(At("bare")), "b");
  // Root ignores directory permission bits, so the write would not be refused there.
  if (geteuid() != 0) {
    ASSERT_EQ(mkdir(At("ro").c_str(), 0500), 0);
    EXPECT_EQ(F("WriteAtomic", {S(At("ro/f")), S("x")}), "false");
    // The pipeline's status is grep's: 0 would mean a temporary was left behind.
    EXPECT_EQ(std::system(("ls -a '" + At("ro") + "' | grep -q kestrotmp_").c_str()) == 0, false);
  }
  // A single name of 4078 characters is far above the usual limit of 255, so the file cannot be
  // created.
  EXPECT_EQ(F("WriteAtomic", {S(At(std::string(4078, 'd') + "/f")), S("x")}), "false");
}

TEST_F(FileModuleTest, ReadersNeverSeePartialAtomicReplacements) {
  if (UnderEmulator()) GTEST_SKIP() << "threads do not start under the emulator";
  const std::string target = At("big");
  const std::string first(1 << 20, 'a');
  const std::string second(1 << 20, 'b');
  // The target must exist before the reader starts, since a missing file would match neither
  // content and count as torn.
  EXPECT_EQ(F("WriteAtomic", {S(target), S(first)}), "true");
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = Slurp(target);
      if (seen != first && seen != second) torn++;
    }
  });
  Value a = S(first);
  Value b = S(second);
  // Even rounds write b, so the first replacement already changes the content. No ASSERT may
  // return between the thread's start and its join, because destroying a joinable thread ends the
  // process.
  for (int i = 0; i < 100; i++) Call(kFile, "WriteAtomic", {S(target), i % 2 ? a : b});
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(FileModuleTest, MetadataModesAndLinks) {
  const std::string f = Write("f", "12345");
  ASSERT_EQ(symlink(At("gone").c_str(), At("dangling").c_str()), 0);
  // Stat describes the link itself: following it would find no target and give nil, as for the
  // missing path below.
  Value stat = Call(kFile, "Stat", {S(At("dangling"))});
  ASSERT_TRUE(IsObject(stat));
  EXPECT_EQ(Member(stat, "IsSymlink"), "true");
  EXPECT_EQ(Member(stat, "IsFile"), "false");
  EXPECT_EQ(F("Stat", {S(At("missing"))}), "nil");
  Value fs = Call(kFile, "Stat", {S(f)});
  EXPECT_EQ(Member(fs, "Size"), "5");
  EXPECT_EQ(Member(fs, "IsFile"), "true");
  EXPECT_EQ(Member(fs, "IsSymlink"), "false");
  // The keys in their order.
  std::string keys;
  PropertyMap* map = ObjectMapOf(fs);
  for (MapIterator it = MapIterBegin(map); MapIterNext(&it);) keys += Show(it.key) + " ";
  EXPECT_EQ(keys, "\"Size\" \"Modified\" \"Accessed\" \"Created\" \"IsDir\" \"IsFile\" \"IsSymlink\" \"Mode\" ");
  EXPECT_EQ(F("SetMode", {S(f), I(04755)}), "true");
  struct stat st;
  // The local value named stat hides the function, hence the leading colons.
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  // 010644 has a bit above 07777, which is dropped, leaving 0644; the setuid bit from the previous
  // call is cleared too.
  EXPECT_EQ(F("SetMode", {S(f), I(010644)}), "true");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(F("SetModifiedTime", {S(f), I(1000000000)}), "true");
  EXPECT_EQ(F("GetModifiedTime", {S(f)}), "1000000000");
  EXPECT_EQ(F("Truncate", {S(f), I(-1)}), "false");
  EXPECT_EQ(F("Truncate", {S(f), I(2)}), "true");
  EXPECT_EQ(F("Size", {S(f)}), "2");
  EXPECT_EQ(F("CreateSymlink", {S("f"), S(At("l"))}), "true");
  // The link's text comes back as stored, not resolved to a full path.
  EXPECT_EQ(F("ReadLink", {S(At("l"))}), "\"f\"");
  EXPECT_EQ(F("CreateHardLink", {S(f), S(At("h"))}), "true");
  EXPECT_EQ(F("Move", {S(At("h")), S(At("h2"))}), "true");
  EXPECT_EQ(F("Exists", {S(At("h2"))}), "true");
  EXPECT_EQ(F("Touch", {S(At("new"))}), "true");
  EXPECT_EQ(F("Size", {S(At("new"))}), "0");
  EXPECT_EQ(F("Sha256", {S(At("new"))}), "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  // With true as second argument the digest is a block of 32 raw bytes instead of 64 hex digits.
  Value raw = Call(kFile, "Sha256", {S(At("new")), MakeBool(true)});
  ASSERT_TRUE(IsBlock(raw));
  EXPECT_EQ(BlockByteSize(AsObject(raw)), 32u);
  EXPECT_EQ(F("Sha256", {S(Write("abc", "abc"))}),
            "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
  EXPECT_EQ(F("WriteAllBytes", {S(At("z")), S("")}), "true");
  EXPECT_EQ(F("Size", {S(At("z"))}), "0");
}

TEST_F(FileModuleTest, TheThousandAndFirstTrackedOpenRaises) {
  const std::string f = Write("f", "x");
  std::vector<FILE*> held;
  // Opening the same file repeatedly still takes one slot per handle, so this uses up the whole
  // table.
  for (uint32_t i = 0; i < TRACKED_FILE_SLOTS; i++) {
    FILE* h = OpenTrackedFile(f.c_str(), "rb");
    if (!h) break;
    held.push_back(h);
  }
  ASSERT_EQ(held.size(), TRACKED_FILE_SLOTS);
  EXPECT_EQ(F("ReadText", {S(f)}), "nil");
  EXPECT_EQ(TakePendingCode(), 5);
  for (FILE* h : held) CloseTrackedFile(h);
  // Reading works again once the handles are closed, so the slots can be reused after a refused
  // open.
  EXPECT_EQ(F("ReadText", {S(f)}), "\"x\"");
}

}  // namespace
}  // namespace kestro::test
