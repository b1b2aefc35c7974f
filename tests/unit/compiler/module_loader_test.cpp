// Module search and loading: the version-request table, the candidate
// list, the import permissions, loading from disk and the cache, "sha256:"
// pins, a first candidate of the wrong version, a top level that runs past
// one slice, a raising top level (unwound, not cached), the export probe,
// and bundles (1025 dependencies refused; a carried dependency loaded on
// import, once; its pin checked against its own bytes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "compiler/bundle_deps.h"
#include "compiler/compile_driver.h"
#include "compiler/module_loader.h"
#include "compiler/module_versions.h"
#include "core/callable_values.h"
#include "core/environment.h"
#include "core/fiber.h"
#include "core/fiber_frames.h"
#include "core/hash.h"
#include "core/value_stack.h"
#include "module_fixture.h"
#include "support/child_process.h"
#include "vm/builtins.h"
#include "vm/host_calls.h"

namespace kestro::test {
namespace {

TEST(ModuleVersions, RequestTable) {
  const struct {
    const char* request;
    const char* version;
    bool satisfied;
  } cases[] = {
      {"1.2", "1.2.0.0", true},    {"1.2", "1.2.9.9", true},      {"1.2", "1.3.0.0", false},
      {"=1", "1.7.3.1", true},     {"=1", "2.0.0.0", false},      {">=1.2 <2", "1.9.0.0", true},
      {">=1.2 <2", "2.0.0.0", false}, {">=1.2 <2", "1.1.9.9", false}, {"<1.0.0.1", "1.0.0.0", true},
      {"<1.0.0.1", "1.0.0.1", false}, {">= 1.0", "1.0.0.0", true}, {"  >=1.0", "3.0.0.0", true},
      {"2", "2.5.0.0", true},      {"2", "3.0.0.0", false},       {"1.2.3.4", "1.2.3.4", true},
  };
  for (const auto& c : cases) {
    VersionRequest r;
    uint32_t v = 0;
    ASSERT_EQ(ParseVersionRequest(c.request, &r), 1) << c.request;
    // The result is the number of components read, hence 4 for these full versions.
    ASSERT_EQ(ParseVersion(c.version, &v), 4) << c.version;
    EXPECT_EQ(VersionSatisfies(r, v) != 0, c.satisfied) << c.request << " vs " << c.version;
  }
  // Refused are empty text, an operator with no version after it, the operators ">" and "==", and
  // a component above 255, which would not fit its byte.
  for (const char* bad : {"", ">1.0", "==1", "x", "1.256", "<", ">="}) {
    VersionRequest r;
    EXPECT_EQ(ParseVersionRequest(bad, &r), 0) << "'" << bad << "'";
  }
  uint32_t v = 0;
  // Two components are read and the other two stay zero: 3 goes into the top byte and 4 into the
  // next, giving 0x03040000.
  EXPECT_EQ(ParseVersion("3.4", &v), 2);
  EXPECT_EQ(v, 0x03040000u);
  char text[32];
  EXPECT_STREQ(FormatVersion(0x01020304, text, sizeof text), "1.2.3.4");
}

// Gives each test two directories under dir_: lib_, which counts as a library path only if the
// test puts it in library_path_ before Start, and user, which is reached through KESTRO_LIBS.
class ModuleLoaderTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this test the
    // setup would go on with a dir_ that may not be usable.
    if (HasFatalFailure()) return;
    lib_ = dir_ + "/lib";
    ASSERT_EQ(std::system(("mkdir -p '" + lib_ + "' '" + dir_ + "/user'").c_str()), 0);
    // The last argument replaces a value inherited from the shell, so the search does not depend
    // on the machine.
    setenv("KESTRO_LIBS", (dir_ + "/user").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process; left set, it would point later tests at this
    // test's directory.
    unsetenv("KESTRO_LIBS");
    ModuleTest::TearDown();
  }

  std::string lib_;
};

// The export comes from a call made by the top level, so reading 42 shows that the code really
// ran.
const char kCounter[] = "fn Start() { return 41 + 1; }\nglobal count = Start();\nexport { count };\nfn Main() { return 0; }\n";

TEST_F(ModuleLoaderTest, CandidatesFollowTheSearchPath) {
  // Start hands this string to the VM's configuration, so it has to be set first. The empty entry
  // between the two semicolons must give no candidate.
  library_path_ = "/first;;/second";
  Start();
  char out[MAX_MODULE_CANDIDATES][MODULE_PATH_BYTES];
  // The spec as written comes first. The library directories and then KESTRO_LIBS are joined with
  // its last part only, so "lib/util" becomes /first/util.ksc and not /first/lib/util.ksc.
  ASSERT_EQ(BuildModuleCandidates("lib/util", out, MAX_MODULE_CANDIDATES), 4);
  EXPECT_STREQ(out[0], "lib/util.ksc");
  EXPECT_STREQ(out[1], "/first/util.ksc");
  EXPECT_STREQ(out[2], "/second/util.ksc");
  EXPECT_EQ(std::string(out[3]), dir_ + "/user/util.ksc");
  // An extension already present is not doubled, and the limit of 1 cuts the list after the first
  // candidate.
  ASSERT_EQ(BuildModuleCandidates("util.ksc", out, 1), 1);
  EXPECT_STREQ(out[0], "util.ksc");
}

TEST_F(ModuleLoaderTest, PermissionsAndRemoteAddresses) {
  Start();
  EXPECT_TRUE(IsNil(Import("https://example.invalid/m.ksc")));
  EXPECT_EQ(CountLines("Remote module import 'https://example.invalid/m.ksc' is not permitted"), 1) << AllLines();
  // Each Start also clears the logged lines, so the counts below begin again at zero.
  Start(PERM_LOCAL_IMPORT | PERM_REMOTE_IMPORT);
  // Plain http is refused even though remote imports are now permitted; the https import below
  // gets as far as the download and fails there.
  EXPECT_TRUE(IsNil(Import("http://127.0.0.1/m.ksc")));
  EXPECT_EQ(CountLines("Refusing insecure http:// module import"), 1) << AllLines();
  EXPECT_TRUE(IsNil(Import("https://127.0.0.1/m.ksc")));
  EXPECT_EQ(CountLines("Failed to download module 'https://127.0.0.1/m.ksc'"), 1) << AllLines();
  Start(PERM_REMOTE_IMPORT);
  EXPECT_TRUE(IsNil(Import(lib_ + "/x")));
  EXPECT_EQ(CountLines("is not permitted"), 1) << AllLines();
  // Local imports are still denied here, yet the malformed request is reported: the permission
  // refusal does not hide it.
  EXPECT_TRUE(IsNil(Import(lib_ + "/x", ">1.0")));
  EXPECT_EQ(CountLines("Invalid version request '>1.0'"), 1) << AllLines();
  ReleaseOwned();
}

TEST_F(ModuleLoaderTest, LoadsOnceThenServesTheCache) {
  Start();
  const std::string path = Module(lib_, "counter", kCounter);
  Value a = Import(lib_ + "/counter");
  ASSERT_TRUE(IsModule(a)) << AllLines();
  EXPECT_EQ(ExportInt(a, "count"), 42);
  Value b = Import(lib_ + "/counter", ">=1.0 <2");
  EXPECT_EQ(a, b);
  EXPECT_EQ(CountLines("Loaded module 'counter' v1.2.3.0 from disk"), 1) << AllLines();
  EXPECT_EQ(CountLines("Module cache hit 'counter'"), 1) << AllLines();
  // Pins: "sha256:" in capitals and an upper-case digest match; a wrong
  // one fails in host mode.
  const std::string bytes = [&] {
    // The pin covers the whole package file, header included, so the bytes are read back from
    // disk.
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }();
  Sha256Context ctx;
  Sha256Init(&ctx);
  Sha256Update(&ctx, bytes.data(), bytes.size());
  uint8_t digest[32];
  Sha256Final(&ctx, digest);
  std::string upper = Sha256Hex(digest);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast through
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(IsModule(Import(lib_ + "/counter", "1.2", ("SHA256:" + upper).c_str())));
  // A pin may also be 64 bare digits without the prefix. The module is already cached by now, so a
  // cache hit does not skip the pin check.
  EXPECT_TRUE(IsNil(Import(lib_ + "/counter", "1.2", std::string(64, 'a').c_str())));
  EXPECT_EQ(CountLines("Library hash mismatch for 'counter'"), 1) << AllLines();
  // Released here while the fiber is still current; TearDown leaves the fiber before it releases
  // what remains.
  ReleaseOwned();
}

TEST_F(ModuleLoaderTest, AWrongVersionIsPassedOver) {
  library_path_ = lib_;
  Start();
  Module(dir_, "pick", "global v = 1;\nexport { v };\nfn Main() { return 0; }\n", 0x01000000);
  Module(lib_, "pick", "global v = 2;\nexport { v };\nfn Main() { return 0; }\n", 0x02010000);
  Value m = Import(dir_ + "/pick", "2");
  ASSERT_TRUE(IsModule(m)) << AllLines();
  EXPECT_EQ(ExportInt(m, "v"), 2);
  EXPECT_EQ(CountLines("Version mismatch 'pick': have 1.0.0.0 need 2.0.0.0"), 1) << AllLines();
  EXPECT_TRUE(IsNil(Import(dir_ + "/pick", "3")));
  EXPECT_EQ(CountLines("Cannot find module 'pick' satisfying '3'"), 1) << AllLines();
  ReleaseOwned();
}

TEST_F(ModuleLoaderTest, TopLevelsRunToTheirEndOrLeaveNothingBehind) {
  Start();
  // Far past one slice of backward jumps.
  Module(lib_, "long", "fn Spin() { let i = 0; while (i < 50000) { i = i + 1; } return i; }\nglobal n = Spin();\nexport { n };\nfn Main() { return 0; }\n");
  Value m = Import(lib_ + "/long");
  ASSERT_TRUE(IsModule(m)) << AllLines();
  // The full count shows that the import returned only after the loop had finished, not at the end
  // of its first slice.
  EXPECT_EQ(ExportInt(m, "n"), 50000);
  Fiber* f = FiberOf(fiber_);
  // The top level ran on this fiber, so its frame and its stack values must be gone once the
  // import returns.
  EXPECT_EQ(f->frame_count, 0);
  EXPECT_EQ(g_value_stack.count, 0u);
  // A raising top level: nothing cached, no frame left, the next import
  // tries again.
  Module(lib_, "boom", "fn F() { throw(5, \"module failed\"); }\nglobal x = F();\nexport { x };\nfn Main() { return 0; }\n");
  EXPECT_TRUE(IsNil(Import(lib_ + "/boom")));
  EXPECT_EQ(f->frame_count, 0);
  EXPECT_EQ(g_value_stack.count, 0u);
  // A flag left set would make the fiber look as if it were still raising when it next runs code.
  EXPECT_FALSE(f->flags & EXCEPTION_PENDING);
  EXPECT_EQ(CountLines("Module '" + lib_ + "/boom.ksc' failed to execute"), 1) << AllLines();
  EXPECT_TRUE(IsNil(Import(lib_ + "/boom")));
  // A second failure line means the module was executed again, so the first failure left no cache
  // entry.
  EXPECT_EQ(CountLines("failed to execute"), 2) << AllLines();
  // No frame left for the module: refused.
  while (f->frame_count < static_cast<int32_t>(f->limits.frame_limit) && ReserveFrame(f)) {
    // ReserveFrame in the loop condition comes before FrameAt takes the slot. Zeroed frames are
    // added until the fiber reaches its limit.
    CallFrame* frame = FrameAt(f, f->frame_count++);
    std::memset(frame, 0, sizeof *frame);
  }
  // A name not used before, so the import has to run a top level and cannot be answered from the
  // cache.
  Module(lib_, "deep", kCounter);
  EXPECT_TRUE(IsNil(Import(lib_ + "/deep")));
  EXPECT_EQ(CountLines("Exceeded maximum call frames (64) loading module"), 1) << AllLines();
  // The filler frames are all zero bytes and own nothing, so resetting the count is enough to drop
  // them.
  f->frame_count = 0;
  ReleaseOwned();
}

TEST_F(ModuleLoaderTest, ExportsAreListedWithoutRunning) {
  Start();
  Module(lib_, "probe", "global hits = 0;\nfn Greet(n) { return n; }\nexport { Greet, hits };\nfn Main() { return 0; }\n");
  // The caller owns the result: each name and then the array itself are released with free.
  ModuleExportEntry* list = nullptr;
  const int32_t n = ListModuleExports((lib_ + "/probe").c_str(), &list);
  ASSERT_EQ(n, 2);
  // A set, because the order of the exports is not part of what is checked.
  std::set<std::string> names;
  for (int32_t i = 0; i < n; i++) {
    names.insert(list[i].name);
    std::free(list[i].name);
  }
  std::free(list);
  EXPECT_EQ(names, (std::set<std::string>{"Greet", "hits"}));
  EXPECT_EQ(ListModuleExports("https://127.0.0.1/probe", &list), 0);
  EXPECT_EQ(ListModuleExports((lib_ + "/absent").c_str(), &list), 0);
}

// A bundle image: header (bundle flag), the table, the dependencies' code
// regions, then the main section.
std::vector<uint8_t> BundleImage(const Out& main, const std::vector<std::pair<std::string, Out>>& deps,
                                 int32_t declared = -1, uint32_t cut = 0) {
  // The table is a 2-byte count and then 152 bytes per dependency: 64 name, 4 version, 8 offset, 4
  // size, 32 fingerprint, 1, 32 and 7. With one dependency the first code region starts 154 bytes
  // after the header.
  const uint32_t table = BYTECODE_HEADER_SIZE + 2 + 152 * static_cast<uint32_t>(deps.size());
  std::vector<uint32_t> offsets;
  uint32_t at = table;
  for (const auto& d : deps) {
    // Offsets count from the start of the image, so the regions must be appended below in this
    // same order.
    offsets.push_back(at);
    at += static_cast<uint32_t>(d.second.size());
  }
  HeaderFields fields;
  fields.flags = BYTECODE_FLAG_BUNDLE;
  // After the loop this is the end of the last dependency, which is where the main section begins.
  fields.regions[0] = at;
  fields.regions[5] = at + static_cast<uint32_t>(main.size());
  Out body;
  // A declared count of 0 or more replaces the real one without adding entries, so a test can
  // claim 1025 dependencies in a tiny image.
  body.U16(static_cast<uint32_t>(declared >= 0 ? declared : static_cast<int32_t>(deps.size())));
  for (size_t i = 0; i < deps.size(); i++) {
    char name[64] = {};
    // The name must fit the 64-byte field; the rest of the field stays zero.
    std::memcpy(name, deps[i].first.data(), deps[i].first.size());
    // The cut shortens only the recorded size, not the bytes: with 5, the region is said to end
    // five bytes early. It must not exceed the dependency's size, or the unsigned subtraction
    // wraps.
    body.Raw(name, 64).U32(0x01000000).U64(offsets[i]).U32(static_cast<uint32_t>(deps[i].second.size()) - cut);
    uint8_t fp[32] = {};
    body.Raw(fp, 32).U8(0);
    uint8_t key[32] = {};
    body.Raw(key, 32);
    for (int k = 0; k < 7; k++) body.U8(0);
  }
  for (const auto& d : deps) body.Add(d.second);
  // Only the header of this image is kept; the resize drops what follows it, and the table,
  // regions and main section take its place.
  std::vector<uint8_t> image = PackageImage(Out(), fields);
  image.resize(BYTECODE_HEADER_SIZE);
  image.insert(image.end(), body.b.begin(), body.b.end());
  image.insert(image.end(), main.b.begin(), main.b.end());
  return image;
}

TEST_F(ModuleLoaderTest, BundlesCarryTheirDependencies) {
  Start();
  const Out main = CompileToMain("fn Main() { return 0; }\n");
  // 1025 declared dependencies: refused, and the table stays as it was.
  EXPECT_FALSE(Loads(BundleImage(main, {}, 1025)));
  EXPECT_EQ(CountLines("[Bundle] TOC declares 1025 deps, limit is 1024"), 1) << AllLines();
  EXPECT_EQ(BundledDepCount(), 0);
  // A bundle with one dependency: registered, loaded on import, once.
  const Out dep = CompileToMain("global runs = 7;\nexport { runs };\nfn Main() { return 0; }\n");
  const std::vector<uint8_t> image = BundleImage(main, {{"helper", dep}});
  ASSERT_TRUE(Loads(image)) << AllLines();
  EXPECT_EQ(BundledDepCount(), 1);
  RegisterBundledDeps();
  Value a = Import("helper", "1");
  ASSERT_TRUE(IsModule(a)) << AllLines();
  EXPECT_EQ(ExportInt(a, "runs"), 7);
  EXPECT_TRUE(IsModule(Import("helper", "1")));
  EXPECT_EQ(CountLines("[Bundle] Loaded dep 'helper'"), 1) << AllLines();
  // A refused second bundle leaves the first one's table.
  EXPECT_FALSE(Loads(BundleImage(main, {}, 2000)));
  EXPECT_EQ(BundledDepCount(), 1);
  ReleaseOwned();
}

TEST_F(ModuleLoaderTest, ACarriedDependencyPinIsCheckedAgainstItsBytes) {
  Start();
  const Out main = CompileToMain("fn Main() { return 0; }\n");
  const Out dep = CompileToMain("global v = 3;\nexport { v };\nfn Main() { return 0; }\n");
  ASSERT_TRUE(Loads(BundleImage(main, {{"pinned", dep}}))) << AllLines();
  RegisterBundledDeps();
  // The bundle recorded an all-zero fingerprint; the pin of the real bytes
  // is what counts.
  EXPECT_TRUE(IsNil(Import("pinned", "1", std::string(64, '0').c_str())));
  Sha256Context ctx;
  Sha256Init(&ctx);
  // For a carried dependency the pin covers its code region alone, while the pin of a module on
  // disk covers the whole package file.
  Sha256Update(&ctx, dep.b.data(), dep.b.size());
  uint8_t digest[32];
  Sha256Final(&ctx, digest);
  // The refused pin just before does not spoil the dependency: with the right digest it still
  // loads.
  Value m = Import("pinned", "1", Sha256Hex(digest));
  ASSERT_TRUE(IsModule(m)) << AllLines();
  EXPECT_EQ(ExportInt(m, "v"), 3);
  // A cut region fails and the dependency stays importable.
  ASSERT_TRUE(Loads(BundleImage(main, {{"cut", dep}}, -1, 5))) << AllLines();
  RegisterBundledDeps();
  EXPECT_TRUE(IsNil(Import("cut", "1")));
  EXPECT_EQ(CountLines("[Bundle] Invalid chunk for dep 'cut'"), 1) << AllLines();
  ReleaseOwned();
}

TEST_F(ModuleLoaderTest, AnUnsignedDependencyUnderRequireSignedEndsTheProgramWithStatus4) {
  Start();
  const Out main = CompileToMain("fn Main() { return 0; }\n");
  const Out dep = CompileToMain("global v = 1;\nexport { v };\nfn Main() { return 0; }\n");
  ASSERT_TRUE(Loads(BundleImage(main, {{"unsigned_dep", dep}}))) << AllLines();
  // Set only after the bundle has loaded, so what is tested is the check made while registering.
  g_vm_options->word |= VM_OPTION_REQUIRE_SIGNED;
  // In host mode the dependency is only skipped.
  RegisterBundledDeps();
  EXPECT_EQ(CountLines("[Bundle] Dep 'unsigned_dep' was unsigned when bundled"), 1) << AllLines();
  EXPECT_TRUE(IsNil(Import("unsigned_dep", "1")));
  // Outside host mode the program ends with status 4.
  std::string err;
  // The program is expected to exit, which would end the test run too, so this part runs in a
  // child process.
  const int status = RunInChild(
      [](void*) {
        // Without the fixture's handler the message goes to stderr, where the parent can read it.
        KestroSetLogHandler(nullptr, nullptr);
        HostMode = false;
        RegisterBundledDeps();
        // Reached only if registering returns; status 0 then fails the check for 4.
        _exit(0);
      },
      nullptr, &err);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_NE(err.find("was unsigned when bundled"), std::string::npos) << err;
  g_vm_options->word &= static_cast<uint16_t>(~VM_OPTION_REQUIRE_SIGNED);
  ReleaseOwned();
}

// Through VM.Import, as import declarations use it: a module imported by
// its bare name is found on the library path and its exports bound; a
// cycle A -> B -> A is refused where it closes (that inner import gives
// nil) instead of loading the two modules again and again.
TEST_F(ModuleLoaderTest, ImportDeclarationsAndACycle) {
  library_path_ = lib_;
  Start();
  Module(lib_, "leaf", "global answer = 42;\nexport { answer };\nfn Main() { return 0; }\n", 0x01000000);
  // The main program imports cyc_a, which imports cyc_b, which asks for cyc_a while that one is
  // still loading.
  Module(lib_, "cyc_a", "import { b } from library(\"cyc_b\", \"1\");\nglobal a = 1;\nexport { a };\nfn Main() { return 0; }\n",
         0x01000000);
  Module(lib_, "cyc_b", "import { a } from library(\"cyc_a\", \"1\");\nglobal b = 2;\nexport { b };\nfn Main() { return 0; }\n",
         0x01000000);
  // KestroRunFile runs a program of its own, so the fixture's fiber must not stay current.
  LeaveFiber();
  const std::string program = dir_ + "/main.ks";
  FILE* f = std::fopen(program.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("import { answer } from library(\"leaf\", \"1\");\n"
             "fn Main() { Console.WriteLine(\"answer \", answer); return 0; }\n", f);
  std::fclose(f);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KestroRunFile(program.c_str()), 0) << AllLines();
  const std::string out = testing::internal::GetCapturedStdout();
  // The word and the number are looked for separately, so the spacing between printed arguments
  // does not matter.
  EXPECT_NE(out.find("answer"), std::string::npos) << out;
  EXPECT_NE(out.find("42"), std::string::npos) << out;
  f = std::fopen(program.c_str(), "w");
  std::fputs("import { a } from library(\"cyc_a\", \"1\");\nfn Main() { return 0; }\n", f);
  std::fclose(f);
  // Drops the first program's messages, so that the count below covers the cycle alone.
  lines_.clear();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = KestroRunFile(program.c_str());
  const std::string cycle_out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << cycle_out;  // the rest of the program goes on
  EXPECT_EQ(CountLines("Circular import of module '" + lib_ + "/cyc_a.ksc'"), 1) << AllLines() << cycle_out;
}

}  // namespace
}  // namespace kestro::test
