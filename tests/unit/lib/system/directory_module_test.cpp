// The Directory module on a real tree in a per-test temporary directory:
// listings and their filters, Glob's table of patterns (dotfiles, segment
// lengths, the depth limit, links back to "." and a link to an outside
// directory), tree removal (links removed, not followed; the root refused
// by its path texts; an unreadable subtree), tree copy (modes, links,
// merging, a target that is or lies inside the source), Ensure, and the
// small entries. No test runs a removal that could reach "/".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/system/directory_walk.h"
#include "lib/system/temp_dir_fixture.h"
#include "support/child_process.h"

namespace kestro::test {
namespace {

constexpr int32_t kDirectory = 14;

class DirectoryModuleTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_.c_str()), 0);
    TempDirTest::TearDown();
  }
  std::string D(const char* entry, std::vector<Value> args) { return Show(Call(kDirectory, entry, args)); }
  // The strings of an array result, sorted (listings come in readdir order).
  std::vector<std::string> Sorted(Value array) {
    std::vector<std::string> out;
    if (!IsArray(array)) return {"<not an array: " + Show(array) + ">"};
    for (uint32_t i = 0; i < AsObject(array)->length; i++) {
      Value item = ArrayValues(AsObject(array))[i];
      out.emplace_back(StringText(AsObject(item)), AsObject(item)->length);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Names(const char* entry, std::vector<Value> args) {
    return Sorted(Call(kDirectory, entry, args));
  }
  void MakeDir(const std::string& name, mode_t mode = 0755) { ASSERT_EQ(mkdir(At(name).c_str(), mode), 0) << name; }
  void Link(const std::string& text, const std::string& name) {
    ASSERT_EQ(symlink(text.c_str(), At(name).c_str()), 0) << name;
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
  static std::string LinkText(const std::string& path) {
    char text[4096];
    const ssize_t n = readlink(path.c_str(), text, sizeof text);
    return n < 0 ? "<no link>" : std::string(text, static_cast<size_t>(n));
  }
  // The glob fixture: root/ is the working directory, with a link to the
  // directory outside it and two links back to ".".
  void GlobTree() {
    MakeDir("outside");
    Write("outside/o.h", "");
    MakeDir("root");
    for (const char* d : {"root/src", "root/src/deep", "root/src/.git", "root/inc", "root/.dot"}) MakeDir(d);
    for (const char* f : {"root/src/a.c", "root/src/b.c", "root/src/x.h", "root/src/.hidden.h", "root/src/deep/y.h",
                          "root/src/.git/z.h", "root/inc/w.h", "root/.dot/q.h"})
      Write(f, "");
    Link(".", "root/loop1");
    Link(".", "root/loop2");
    Link("../outside", "root/ext");
    ASSERT_EQ(chdir(At("root").c_str()), 0);
  }
  std::string cwd_;
};

using Paths = std::vector<std::string>;

TEST_F(DirectoryModuleTest, ListingsAndFilters) {
  Write("a.TXT", "a");
  Write("b.txt", "b");
  Write(".e.txt", "e");
  Write("notes.md", "m");
  Write("other.bin", "o");
  MakeDir("c.txt");
  Link("a.TXT", "l.txt");
  Link("missing", "dangling.txt");
  Link("c.txt", "ldir");
  const Value dir = S(dir_);
  // Case folded, blanks trimmed, directories and dangling links left out,
  // a link to a file kept.
  EXPECT_EQ(Names("ListFiles", {dir, S(" *.txt , *.md")}), (Paths{".e.txt", "a.TXT", "b.txt", "l.txt", "notes.md"}));
  EXPECT_EQ(Names("ListFiles", {dir, S("*.TXT")}), (Paths{".e.txt", "a.TXT", "b.txt", "l.txt"}));
  const Paths files = {".e.txt", "a.TXT", "b.txt", "l.txt", "notes.md", "other.bin"};
  EXPECT_EQ(Names("ListFiles", {dir}), files);
  EXPECT_EQ(Names("ListFiles", {dir, S(",, ,")}), files);
  EXPECT_EQ(Names("ListDirs", {dir}), (Paths{"c.txt", "ldir"}));
  EXPECT_EQ(Names("List", {dir}),
            (Paths{".e.txt", "a.TXT", "b.txt", "c.txt", "dangling.txt", "l.txt", "ldir", "notes.md", "other.bin"}));
  for (const char* entry : {"List", "ListFiles", "ListDirs"}) {
    EXPECT_EQ(D(entry, {S(At("missing"))}), "[]") << entry;
    EXPECT_EQ(D(entry, {S(At("a.TXT"))}), "[]") << entry;
    EXPECT_EQ(D(entry, {NilValue()}), "[]") << entry;
  }
}

TEST_F(DirectoryModuleTest, GlobPatterns) {
  GlobTree();
  const std::string star511(511, '*');
  const std::string star512(512, '*');
  struct Case {
    std::string pattern;
    Paths want;
  } cases[] = {
      {"src/*.c", {"src/a.c", "src/b.c"}},
      {"src\\*.c", {"src/a.c", "src/b.c"}},
      {"src//*.c", {"src/a.c", "src/b.c"}},
      // Dotted directories and names stay out; the links to "." are not
      // entered again, the link outside is.
      {"**/*.h", {"ext/o.h", "inc/w.h", "src/deep/y.h", "src/x.h"}},
      {"**/**/*.h", {"ext/o.h", "inc/w.h", "src/deep/y.h", "src/x.h"}},
      {"**",
       {"ext", "ext/o.h", "inc", "inc/w.h", "loop1", "loop2", "src", "src/a.c", "src/b.c", "src/deep", "src/deep/y.h",
        "src/x.h"}},
      {"src/**", {"src/a.c", "src/b.c", "src/deep", "src/deep/y.h", "src/x.h"}},
      {"src/.*", {"src/.git", "src/.hidden.h"}},
      {"src/.git/*", {"src/.git/z.h"}},
      {".dot/q.h", {".dot/q.h"}},
      {"inc/w.h", {"inc/w.h"}},
      {"inc/none.h", {}},
      {"./x", {}},
      {"./inc", {}},
      {"../root/inc", {}},
      {"*/*/w.h", {}},
      {"s?c/[a-b].c", {"src/a.c", "src/b.c"}},
      {"src/[!a].c", {"src/b.c"}},
      {"SRC/*.c", {}},
      {star511, {"ext", "inc", "loop1", "loop2", "src"}},
      {star512, {}},
      {"src/" + star512 + "/x", {}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Names("Glob", {S(c.pattern)}), c.want) << c.pattern;
  // Links to directories are not entered by "**" without following.
  EXPECT_EQ(Names("Glob", {S("**/*.h"), MakeBool(false)}), (Paths{"inc/w.h", "src/deep/y.h", "src/x.h"}));
  // The second argument is checked as a bool: a string is refused.
  EXPECT_EQ(D("Glob", {S("**/*.h"), S("not a bool")}), "nil");
  // Absolute patterns give absolute paths.
  EXPECT_EQ(Names("Glob", {S(At("root/src/*.c"))}), (Paths{At("root/src/a.c"), At("root/src/b.c")}));
  EXPECT_EQ(Names("Glob", {S("/" + At("root/inc/*"))}), (Paths{At("root/inc/w.h")}));
}

TEST_F(DirectoryModuleTest, GlobDepthLimitAndLinkCycles) {
  std::string chain = "deep";
  MakeDir(chain);
  for (int i = 0; i < 70; i++) {
    chain += "/d";
    MakeDir(chain);
  }
  ASSERT_EQ(chdir(At("deep").c_str()), 0);
  // Listings run at depths 0..64: entries down to 65 levels.
  EXPECT_EQ(Names("Glob", {S("**")}).size(), 65u);
  EXPECT_EQ(Names("Glob", {S("**/d")}).size(), 65u);
  // Two links to "." at every level would double the walk per level.
  MakeDir("cycle");
  Write("cycle/f", "");
  Link(".", "cycle/l1");
  Link(".", "cycle/l2");
  MakeDir("cycle/in");
  Link("..", "cycle/in/back");
  ASSERT_EQ(chdir(At("cycle").c_str()), 0);
  EXPECT_EQ(Names("Glob", {S("**")}), (Paths{"f", "in", "in/back", "l1", "l2"}));
  EXPECT_EQ(Names("Glob", {S("**/f")}), (Paths{"f"}));
  EXPECT_EQ(Names("Glob", {S("*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/*/f")}), Paths{});
}

TEST_F(DirectoryModuleTest, RootPathTextsAreRefused) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::string climb;
  for (int i = 0; i < 40; i++) climb += "../";
  for (const std::string& root : {std::string(""), std::string("/"), std::string("//"), std::string("/."),
                                  std::string("/./"), std::string("/usr/.."), std::string("\\"), climb,
                                  climb + "tmp/.."})
    EXPECT_TRUE(IsRootPathText(root.c_str())) << root;
  for (const char* other : {"/tmp", "a", ".", "/usr/../tmp", "//tmp"}) EXPECT_FALSE(IsRootPathText(other)) << other;
  EXPECT_EQ(D("DeleteAll", {S("")}), "false");
  EXPECT_EQ(D("DeleteAll", {NilValue()}), "false");
}

TEST_F(DirectoryModuleTest, DeleteAllRemovesLinksNotTargets) {
  MakeDir("outside");
  Write("outside/keep", "k");
  MakeDir("t");
  MakeDir("t/sub");
  Write("t/sub/f", "f");
  Write("t/g", "g");
  Link("../outside", "t/to-outside");
  Link("../../outside/keep", "t/sub/to-file");
  Link("missing", "t/dangling");
  EXPECT_EQ(D("DeleteAll", {S(At("t"))}), "true");
  EXPECT_FALSE(Exists(At("t")));
  EXPECT_EQ(Slurp(At("outside/keep")), "k");
  // A link given as the path is removed itself; a file too.
  Link("outside", "alias");
  EXPECT_EQ(D("DeleteAll", {S(At("alias"))}), "true");
  EXPECT_FALSE(Exists(At("alias")));
  EXPECT_EQ(Slurp(At("outside/keep")), "k");
  EXPECT_EQ(D("DeleteAll", {S(At("outside/keep"))}), "true");
  EXPECT_EQ(D("DeleteAll", {S(At("missing"))}), "false");
}

// Removes the tree as an unprivileged user, for whom the locked directory
// cannot be read: the exit status says what the removal returned.
void RemoveAsNobody(void* arg) {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
  _exit(RemoveDirectoryTree(static_cast<const char*>(arg)) ? 1 : 0);
}

TEST_F(DirectoryModuleTest, DeleteAllGoesOnPastAnUnreadableSubtree) {
  MakeDir("t");
  Write("t/first", "1");
  MakeDir("t/locked");
  Write("t/locked/inner", "i");
  MakeDir("t/open");
  Write("t/open/last", "2");
  if (geteuid() == 0) {
    const std::string command = "chown -R 65534:65534 '" + At("t") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  ASSERT_EQ(chmod(At("t/locked").c_str(), 0), 0);
  const std::string tree = At("t");
  std::string err;
  const int status = RunInChild(RemoveAsNobody, const_cast<char*>(tree.c_str()), &err);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "removal reported success (3: could not drop privileges) " << err;
  EXPECT_TRUE(Exists(At("t/locked")));
  EXPECT_FALSE(Exists(At("t/first")));
  EXPECT_FALSE(Exists(At("t/open")));
}

// A chain of directories whose path is longer than any path the system
// accepts in one piece: only walks by descriptor get to its bottom.
TEST_F(DirectoryModuleTest, TreesDeeperThanAPathCanName) {
  constexpr int kLevels = 300;  // 16 bytes per level: 4,800 bytes
  constexpr const char* kName = "level-directory";
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 2 * kLevels + 64)
    GTEST_SKIP() << "needs " << 2 * kLevels + 64 << " descriptors, the limit is " << limit.rlim_cur;
  MakeDir("deep");
  int fd = open(At("deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kLevels; i++) {
    ASSERT_EQ(mkdirat(fd, kName, 0755), 0);
    const int next = openat(fd, kName, O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(leaf, 0);
  close(leaf);
  close(fd);
  EXPECT_EQ(D("Copy", {S(At("deep")), S(At("copy"))}), "true");
  fd = open(At("copy").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kLevels && fd >= 0; i++) {
    const int next = openat(fd, kName, O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0) << "the copy is not as deep";
  struct stat st;
  EXPECT_EQ(fstatat(fd, "leaf", &st, 0), 0);
  close(fd);
  EXPECT_EQ(D("DeleteAll", {S(At("deep"))}), "true");
  EXPECT_EQ(D("DeleteAll", {S(At("copy"))}), "true");
  EXPECT_FALSE(Exists(At("deep")));
  EXPECT_FALSE(Exists(At("copy")));
}

TEST_F(DirectoryModuleTest, CopyKeepsModesAndLinksAndMerges) {
  MakeDir("s");
  MakeDir("s/sub", 0750);
  Write("s/f", "file");
  ASSERT_EQ(chmod(At("s/f").c_str(), 0751), 0);
  Write("s/sub/g", "deep");
  ASSERT_EQ(chmod(At("s/sub/g").c_str(), 0600), 0);
  Link("f", "s/link");
  Link("../sub", "s/sub/up");
  Link("/nowhere", "s/dangling");
  EXPECT_EQ(D("Copy", {S(At("s")), S(At("t"))}), "true");
  EXPECT_EQ(Slurp(At("t/f")), "file");
  EXPECT_EQ(ModeOf(At("t/f")) & 07777, 0751u);
  EXPECT_EQ(ModeOf(At("t/sub/g")) & 07777, 0600u);
  EXPECT_TRUE(S_ISDIR(ModeOf(At("t/sub"))));
  EXPECT_EQ(ModeOf(At("t/sub")) & 0700, 0700u);
  EXPECT_EQ(LinkText(At("t/link")), "f");
  EXPECT_EQ(LinkText(At("t/sub/up")), "../sub");
  EXPECT_EQ(LinkText(At("t/dangling")), "/nowhere");
  // Again onto the copy: files and links are replaced.
  EXPECT_EQ(D("Copy", {S(At("s")), S(At("t"))}), "true");
  // Into an existing tree: what is there stays, what the source has wins;
  // a link in the way of a file is replaced, never written through.
  MakeDir("m");
  Write("m/extra", "stays");
  Write("m/f", "old");
  Write("victim", "safe");
  MakeDir("m/sub");
  Link("../../victim", "m/sub/g");
  EXPECT_EQ(D("Copy", {S(At("s")), S(At("m"))}), "true");
  EXPECT_EQ(Slurp(At("m/extra")), "stays");
  EXPECT_EQ(Slurp(At("m/f")), "file");
  EXPECT_EQ(Slurp(At("m/sub/g")), "deep");
  EXPECT_EQ(Slurp(At("victim")), "safe");
  // The source must be a directory; a file target cannot take it.
  EXPECT_EQ(D("Copy", {S(At("s/f")), S(At("x"))}), "false");
  EXPECT_EQ(D("Copy", {S(At("missing")), S(At("x"))}), "false");
  EXPECT_EQ(D("Copy", {S(At("s")), S(At("victim"))}), "false");
  EXPECT_EQ(D("Copy", {S(At("s")), NilValue()}), "false");
}

TEST_F(DirectoryModuleTest, CopyRefusesItselfAndItsSubtree) {
  MakeDir("s");
  MakeDir("s/sub");
  Write("s/f", "file");
  Link("s", "alias");
  for (const std::string& target : {At("s"), At("s/"), At("s/../s"), At("alias"), At("s/inner"), At("s/sub"),
                                    At("s/sub/inner"), At("alias/sub/inner")})
    EXPECT_EQ(D("Copy", {S(At("s")), S(target)}), "false") << target;
  EXPECT_EQ(Slurp(At("s/f")), "file");
  EXPECT_FALSE(Exists(At("s/inner")));
  EXPECT_FALSE(Exists(At("s/sub/inner")));
  EXPECT_FALSE(Exists(At("s/sub/f")));
  // Beside it is fine, and so is a name that merely starts the same.
  EXPECT_EQ(D("Copy", {S(At("s")), S(At("s2"))}), "true");
  EXPECT_EQ(D("Copy", {S(At("s/sub")), S(At("s3"))}), "true");
}

TEST_F(DirectoryModuleTest, EnsureMakesTheWholePath) {
  EXPECT_EQ(D("Ensure", {S(At("a/b/c"))}), "true");
  EXPECT_TRUE(S_ISDIR(ModeOf(At("a/b/c"))));
  EXPECT_EQ(D("Ensure", {S(At("a/b/c"))}), "true");
  EXPECT_EQ(D("Ensure", {S(At("a//x\\y/"))}), "true");
  EXPECT_TRUE(S_ISDIR(ModeOf(At("a/x/y"))));
  // A file in the way: the path never becomes a directory.
  Write("file", "f");
  EXPECT_EQ(D("Ensure", {S(At("file/b/c"))}), "false");
  EXPECT_EQ(D("Ensure", {S(At("file"))}), "false");
  EXPECT_EQ(D("Ensure", {S("")}), "false");
  EXPECT_EQ(D("Ensure", {NilValue()}), "false");
}

TEST_F(DirectoryModuleTest, SmallEntries) {
  EXPECT_EQ(D("Create", {S(At("d"))}), "true");
  EXPECT_EQ(D("Create", {S(At("d"))}), "false");
  EXPECT_EQ(D("Create", {S(At("no/parents"))}), "false");
  EXPECT_EQ(D("Exists", {S(At("d"))}), "true");
  Write("d/f", "");
  EXPECT_EQ(D("Exists", {S(At("d/f"))}), "false");
  EXPECT_EQ(D("Delete", {S(At("d"))}), "false");  // not empty
  struct stat st;
  ASSERT_EQ(stat(At("d").c_str(), &st), 0);
  EXPECT_EQ(D("GetModifiedTime", {S(At("d"))}), std::to_string(st.st_mtim.tv_sec));
  EXPECT_EQ(D("GetModifiedTime", {S(At("d/f"))}), "nil");
  EXPECT_EQ(D("GetModifiedTime", {S(At("none"))}), "nil");
  EXPECT_EQ(D("Move", {S(At("d")), S(At("e"))}), "true");
  EXPECT_EQ(D("Move", {S(At("d")), S(At("e"))}), "false");
  EXPECT_EQ(D("Exists", {S(At("e"))}), "true");
  ASSERT_EQ(unlink(At("e/f").c_str()), 0);
  EXPECT_EQ(D("Delete", {S(At("e"))}), "true");
  // Temporary directories: owner only, under TMPDIR, with a prefix.
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_text = saved ? saved : "";
  ASSERT_EQ(setenv("TMPDIR", dir_.c_str(), 1), 0);
  Value made = Call(kDirectory, "CreateTemp", {S("my-app")});
  Value plain = Call(kDirectory, "CreateTemp", {});
  Value bad = Call(kDirectory, "CreateTemp", {S("a/b")});
  Value bad2 = Call(kDirectory, "CreateTemp", {S("a\\b")});
  if (saved) setenv("TMPDIR", saved_text.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_TRUE(IsString(made));
  const std::string path(StringText(AsObject(made)), AsObject(made)->length);
  EXPECT_EQ(path.substr(0, dir_.size() + 8), dir_ + "/my-app-");
  EXPECT_EQ(path.size(), dir_.size() + 14);
  EXPECT_EQ(ModeOf(path) & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(ModeOf(path)));
  ASSERT_TRUE(IsString(plain));
  EXPECT_EQ(std::string(StringText(AsObject(plain)), AsObject(plain)->length).substr(0, dir_.size() + 8),
            dir_ + "/kestro-");
  EXPECT_EQ(Show(bad), "nil");
  EXPECT_EQ(Show(bad2), "nil");
}

}  // namespace
}  // namespace kestro::test
