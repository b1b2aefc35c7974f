// The Path module and the shared path utilities: one table per entry,
// TMPDIR with and without a trailing '/', a working directory deep enough
// for every getcwd buffer, TempFile prefixes, Resolve and GetRelativePath
// against GNU realpath, and MatchGlobSegment against fnmatch(3).
#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/system/path_utils.h"
#include "lib/system/temp_dir_fixture.h"

namespace kestro::test {
namespace {

// Checks the entries of builtin module 13 and the C++ path helpers against fixed text and against
// the system's own tools. In the fixture tests, P calls an entry by name and turns its result into
// shown text, so strings are expected with their quotes and a refusal as nil. The working
// directory and TMPDIR belong to the whole process: TearDown returns to the directory that
// EnterDeepDirectory saved, and the TempFile test puts TMPDIR back at its end. The PathUtils tests
// call the helpers directly and need no fixture.
constexpr int32_t kPath = 13;

class PathModuleTest : public TempDirTest {
 protected:
  std::string P(const char* entry, std::vector<Value> args) { return Show(Call(kPath, entry, args)); }
  // Leaves the deep directory before the base fixture cleans up. An empty saved_cwd_ means the
  // test never moved, so there is nowhere to go back to.
  void TearDown() override {
    if (!saved_cwd_.empty() && chdir(saved_cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    TempDirTest::TearDown();
  }
  // Each level adds 201 bytes, a '/' and a 200-byte name, which stays within the usual 255-byte
  // limit for one name. With a dir_ of 20 bytes and a length of 2300, eleven levels give 2231 and
  // the twelfth ends the loop at 2432. That is still under 4,096, so one chdir with the full path
  // works.
  void EnterDeepDirectory(size_t length) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    std::string path = dir_;
    while (path.size() < length) {
      path += "/" + std::string(200, 'd');
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    ASSERT_EQ(chdir(path.c_str()), 0);
    deep_ = path;
  }
  // The output of a command's first line.
  static std::string Run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "";
    char line[8192] = "";
    // A command that prints nothing yields an empty string, as does one that popen cannot start;
    // the exit status is not looked at.
    if (!std::fgets(line, sizeof line, p)) line[0] = '\0';
    pclose(p);
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string saved_cwd_;
  std::string deep_;
};

// Some rows mark choices that are easy to break. A leading dot starts no extension, but a trailing
// one is an extension by itself. ChangeExtension appends its text as given, without adding a dot.
// Normalize keeps ".." and a final '/', while Resolve folds both away. GetRelativePath compares
// whole segments, so "/ab" and "/a" share only the root.
TEST_F(PathModuleTest, TextEntries) {
  const struct {
    const char* entry;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"Combine", {S("a"), S("b"), S("c")}, "\"a/b/c\""},
      {"Combine", {S("a/"), S("b")}, "\"a/b\""},
      {"Combine", {S(""), S("b")}, "\"b\""},
      {"Combine", {S("a"), S(""), S("c")}, "\"a/c\""},
      {"Combine", {S("a\\b"), S("c")}, "\"a/b/c\""},
      {"Combine", {S("a"), S("/b")}, "\"a/b\""},
      {"GetExtension", {S("dir.d/file")}, "\"\""},
      {"GetExtension", {S("C:\\x\\y.txt")}, "\".txt\""},
      {"GetExtension", {S("a.tar.gz")}, "\".gz\""},
      {"GetExtension", {S(".bashrc")}, "\"\""},
      {"GetExtension", {S("a.")}, "\".\""},
      {"GetFileName", {S("a/b\\c.d")}, "\"c.d\""},
      {"GetFileName", {S("plain")}, "\"plain\""},
      {"GetFileNameWithoutExtension", {S("/a/b.c.d")}, "\"b.c\""},
      {"GetFileNameWithoutExtension", {S("/a/.profile")}, "\".profile\""},
      {"GetDirectoryName", {S("/a")}, "\"\""},
      {"GetDirectoryName", {S("a/b/c")}, "\"a/b\""},
      {"GetDirectoryName", {S("abc")}, "\"\""},
      {"ChangeExtension", {S("a/b.c"), S(".d")}, "\"a/b.d\""},
      {"ChangeExtension", {S("a/b"), S("x")}, "\"a/bx\""},
      {"HasExtension", {S("a/b.c")}, "true"},
      {"HasExtension", {S("a.b/c")}, "false"},
      {"GetRoot", {S("/x")}, "\"/\""},
      {"GetRoot", {S("\\x")}, "\"\""},
      {"IsAbsolute", {S("C:\\x")}, "true"},
      {"IsAbsolute", {S("\\\\server")}, "true"},
      {"IsAbsolute", {S("C:x")}, "false"},
      {"IsAbsolute", {S("rel")}, "false"},
      {"Normalize", {S("a//b/./c/")}, "\"a/b/c/\""},
      {"Normalize", {S("./a")}, "\"a\""},
      {"Normalize", {S(".")}, "\"\""},
      {"Normalize", {S("a/../b")}, "\"a/../b\""},
      {"Normalize", {S("/./a/.b/..c")}, "\"/a/.b/..c\""},
      {"Normalize", {S("a\\\\b")}, "\"a/b\""},
      {"Resolve", {S("/a/./b/../c//d")}, "\"/a/c/d\""},
      {"Resolve", {S("/../..")}, "\"/\""},
      {"GetRelativePath", {S("/a/b/c"), S("/a/d")}, "\"../../d\""},
      {"GetRelativePath", {S("/a/b"), S("/a/b/c/d")}, "\"c/d\""},
      {"GetRelativePath", {S("/a"), S("/a")}, "\".\""},
      {"GetRelativePath", {S("/a/b/c"), S("/a")}, "\"../..\""},
      {"GetRelativePath", {S("/ab"), S("/a")}, "\"../a\""},
  };
  // The failure message reads c.args[0], so a row needs at least one argument.
  for (const auto& c : cases) EXPECT_EQ(P(c.entry, c.args), c.want) << c.entry << " " << Show(c.args[0]);
}

// With -s realpath follows no symbolic links and with -m it accepts missing components, so the
// paths need not exist and both sides work on the text alone.
TEST_F(PathModuleTest, ResolveAndRelativeAgreeWithRealpath) {
  const char* paths[] = {"/a/./b/../c//d", "/../x/../../y", "/", "//a//b/", "/a/b/../../../c", "/x/./y/./z/.."};
  for (const char* p : paths) {
    // The path goes to the shell inside single quotes, so an entry in paths or pairs must not
    // contain one.
    EXPECT_EQ(P("Resolve", {S(p)}), "\"" + Run(std::string("realpath -s -m '") + p + "'") + "\"") << p;
  }
  const char* pairs[][2] = {{"/a/b/c", "/a/d"}, {"/a/b", "/a/b/c/d"}, {"/a/b/c", "/a"}, {"/x/y", "/p/q/r"},
                            {"/a/b", "/a/bc"}};
  for (const auto& pr : pairs) {
    const std::string want =
        Run(std::string("realpath -s -m --relative-to='") + pr[0] + "' '" + pr[1] + "'");
    EXPECT_EQ(P("GetRelativePath", {S(pr[0]), S(pr[1])}), "\"" + want + "\"") << pr[0] << " -> " << pr[1];
  }
  // Relative paths resolve against the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The child inherits this process's working directory, so both sides start from the same place.
  EXPECT_EQ(P("Resolve", {S("x/../y")}), "\"" + Run("realpath -s -m x/../y") + "\"");
  EXPECT_EQ(P("GetFullPath", {S("q/./r")}), "\"" + std::string(cwd) + "/q/r\"");
}

TEST_F(PathModuleTest, DeepWorkingDirectoriesAndTheGetcwdBuffers) {
  // Past 2,048 bytes: GetFullPath's 1,024-byte and GetCurrentDir's
  // 2,048-byte buffers give nil, Resolve's 4,096-byte one still works.
  EnterDeepDirectory(2300);
  EXPECT_EQ(P("GetFullPath", {S("x")}), "nil");
  EXPECT_EQ(P("GetCurrentDir", {}), "nil");
  // x does not exist; ".." removes it from the text, which leaves the working directory itself.
  EXPECT_EQ(P("Resolve", {S("x/..")}), "\"" + deep_ + "\"");
  // An absolute argument needs no getcwd, so the small buffer does not matter here.
  EXPECT_EQ(P("GetFullPath", {S("/abs")}), "\"/abs\"");
}

TEST_F(PathModuleTest, TempFileInTheTemporaryDirectory) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string keep = saved ? saved : "";
  // TMPDIR is used exactly as set and a '/' is added regardless, so the second round expects a
  // name with "//" before the prefix.
  for (const std::string& tmpdir : {dir_, dir_ + "/"}) {
    setenv("TMPDIR", tmpdir.c_str(), 1);
    EXPECT_EQ(std::string(GetTempDirectory()), tmpdir);
    Value v = Call(kPath, "TempFile", {S("my-app")});
    ASSERT_TRUE(IsString(v));
    const std::string made(StringText(AsObject(v)), AsObject(v)->length);
    EXPECT_EQ(made.rfind(tmpdir + "/my-app-", 0), 0u) << made;
    // One byte for the '/', seven for "my-app-" and six for the generated suffix.
    EXPECT_EQ(made.size(), tmpdir.size() + 1 + 7 + 6);
    EXPECT_TRUE(Exists(made));
    EXPECT_EQ(Slurp(made), "");
    Value plain = Call(kPath, "TempFile", {});
    ASSERT_TRUE(IsString(plain));
    EXPECT_NE(std::string(StringText(AsObject(plain))).find("/kestro-"), std::string::npos);
    Value empty = Call(kPath, "TempFile", {S("")});
    ASSERT_TRUE(IsString(empty));
    EXPECT_NE(std::string(StringText(AsObject(empty))).find("/kestro-"), std::string::npos);
  }
  EXPECT_EQ(P("TempFile", {S("a/b")}), "nil");
  EXPECT_EQ(P("TempFile", {S("a\\b")}), "nil");
  // An empty TMPDIR counts as unset and falls back to /tmp.
  setenv("TMPDIR", "", 1);
  EXPECT_STREQ(GetTempDirectory(), "/tmp");
  // keep is empty both for an unset and for an empty variable, so the saved pointer decides which
  // state to restore.
  if (saved) {
    setenv("TMPDIR", keep.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// Tries 14 patterns on 14 names, 196 pairs. With flags 0 a leading dot is nothing special, so
// "*.c" matches ".c". An unclosed '[' stands for itself, and a ']' right after the opening bracket
// is a member of the set.
TEST(PathUtils, GlobSegmentAgreesWithFnmatch) {
  const char* patterns[] = {"*.c", "[!a-c]x", "a[", "*", "?", "a*b*c", "[]a]", "[a-]", "[^x]y", "*a", "a?c",
                            "**", "[z-a]", "x[a-c]*"};
  const char* names[] = {"x.c", ".c", "dx", "bx", "a[", "", "a", "abc", "aXbYc", "]", "-", "xy", "ya", "xb12"};
  for (const char* p : patterns) {
    for (const char* n : names) {
      const bool want = fnmatch(p, n, 0) == 0;
      EXPECT_EQ(MatchGlobSegment(p, n, false), want) << "'" << p << "' vs '" << n << "'";
    }
  }
  EXPECT_TRUE(MatchGlobSegment("*.TXT", "a.txt", true));
  EXPECT_FALSE(MatchGlobSegment("*.TXT", "a.txt", false));
  // Ignoring case must reach into ranges too: 'b' falls within A-C.
  EXPECT_TRUE(MatchGlobSegment("[A-C]x", "bx", true));
}

TEST(PathUtils, JoinsAndResolution) {
  const struct {
    const char* dir;
    const char* name;
    // A trailing backslash already counts as a separator and is kept, unlike in Combine, which
    // turns it into '/'.
    const char* want;
  } joins[] = {{"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"", "b", "b"}, {"a\\", "b", "a\\b"}};
  for (const auto& j : joins) {
    char* got = JoinPathParts(j.dir, j.name);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, j.want);
    // The joined path is a heap string that the caller owns and frees.
    std::free(got);
  }
  char* root = ResolveAbsolutePath("/..");
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root, "/");
  std::free(root);
}

}  // namespace
}  // namespace kestro::test
