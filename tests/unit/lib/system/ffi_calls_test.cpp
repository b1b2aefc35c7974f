// Plug-in calls from running scripts: callbacks (per library, sixteen
// arguments at most, a raising callback caught by the script, a callback
// that would suspend its fiber, lent containers passed on to a callback),
// FFI function values with and without signatures, and Ffi.CallAsync
// (echoes, declared return types, refused callbacks and arguments). Each
// program runs through KestroRunFile in host mode with its standard output
// captured. Under qemu-user no worker thread starts: the pool is off there
// and background bodies run inline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kestro.h"
#include "lib/system/ffi_fixture.h"

namespace kestro::test {
namespace {

// Run starts and stops a VM for each program, so a test can run several programs under different
// permissions, and callbacks or libraries set up by one are not there for the next. The temporary
// directory holds the program file and lasts for the whole test.
class FfiScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/kestro-ffi-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // Run ends with the same call, so after a test that used Run this is a repeated shutdown.
    KestroShutdownVM(0);
    const std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }

  // Runs Main of the program (PLUGIN and NOABI replaced by the plug-in
  // paths) with the given permissions; its standard output.
  std::string Run(std::string source, uint32_t grant, int* status = nullptr) {
    // Each occurrence of the two words is replaced, wherever it stands in the program, so a script
    // must not use PLUGIN or NOABI for anything but a library path.
    for (const auto& [word, path] : {std::pair<std::string, std::string>{"PLUGIN", PluginPath()},
                                     {"NOABI", PluginPath("kestro_test_plugin_noabi")}}) {
      // The search resumes behind the inserted path. Starting again at the same place would loop
      // forever if the path itself contained the word.
      for (size_t at = source.find(word); at != std::string::npos; at = source.find(word, at + path.size()))
        source.replace(at, word.size(), path);
    }
    const std::string file = dir_ + "/program.ks";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // KestroRunFile opens the file.
    std::ofstream(file) << source;
    KestroConfig config = kestroConfigDefaults;
    config.grant_permissions = grant;
    // The variable counts as set whatever its text is, even when empty. The cast stores
    // 4294967295, the value with which this fixture turns the pool off.
    if (std::getenv("KESTRO_UNDER_EMULATOR")) config.io_pool = static_cast<uint32_t>(-1);
    EXPECT_EQ(KestroInitVM(&config), KESTRO_OK);
    // Capturing covers the run alone: what KestroInitVM or KestroShutdownVM might print stays out
    // of the compared text.
    testing::internal::CaptureStdout();
    const int rc = KestroRunFile(file.c_str());
    // Text still held in the stdio buffer has to reach the redirected descriptor before the
    // capture is read back.
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    KestroShutdownVM(0);
    if (status) *status = rc;
    return out;
  }

  std::string dir_;
};

// Run takes this as the whole permission mask, so a program given it holds no other permission.
constexpr uint32_t kPermFfi = 0x2;

TEST_F(FfiScriptTest, CallbacksRunPerLibraryWithAtMostSixteenArguments) {
  const char* program = R"(
fn Sum(a, b) { return a + b; }
// More than sixteen arguments would not fit these parameters.
fn Sixteen(p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15, p16) {
    return str(p1) + " " + str(p16);
}
fn Boom(x) { throw(41, "boom " + x); }
fn Length(list) { return len(list); }
fn Main() {
    let lib = Ffi.Load("PLUGIN", nil);
    let other = Ffi.Load("NOABI", nil);
    Console.WriteLine(Ffi.SetCallback(lib, "sum", Sum));
    Console.WriteLine(Ffi.Call(lib, "call_back", "sum", 2, 3));
    Console.WriteLine(Ffi.SetCallback(other, "other", Sum));
    Console.WriteLine(Ffi.Call(other, "call_back", "sum", 2, 3) == nil);
    Ffi.SetCallback(lib, "cb", Sixteen);
    Console.WriteLine(Ffi.Call(lib, "call_back_twenty"));
    Ffi.SetCallback(lib, "boom", Boom);
    try {
        let r = Ffi.Call(lib, "call_back", "boom", "inside");
        Console.WriteLine("not raised ", r);
    } catch (e) {
        Console.WriteLine("caught ", e.Code, " ", e.Error);
    }
    Console.WriteLine(Ffi.Call(lib, "call_back", "sum", 20, 22));
    Ffi.SetCallback(lib, "length", Length);
    Console.WriteLine(Ffi.Call(lib, "call_back", "length", [1, "two", [3]]));
    Console.WriteLine(Ffi.RemoveCallback(lib, "sum"), " ", Ffi.RemoveCallback(lib, "sum"));
    Console.WriteLine(Ffi.Call(lib, "call_back", "sum", 1, 1) == nil);
    return 0;
}
)";
  // The second library registers Sum as "other", so its call of "sum" gives nil although the first
  // library has that name. Of the twenty arguments offered, the first sixteen arrive, hence "1
  // 16". The 42 after the caught error shows that a raising callback leaves the library and its
  // other callbacks usable. The second removal of "sum" gives false, and calling it then gives
  // nil.
  EXPECT_EQ(Run(program, kPermFfi),
            "true\n5\ntrue\ntrue\n1 16\ncaught 41 boom inside\n42\n3\ntrue false\ntrue\n");
}

TEST_F(FfiScriptTest, ACallbackCannotSuspendItsFiber) {
  const char* program = R"(
async fn Later() { return 1; }
fn Waits(x) { return await Later(); }
fn Main() {
    let lib = Ffi.Load("PLUGIN", nil);
    Ffi.SetCallback(lib, "waits", Waits);
    try {
        Console.WriteLine("gave ", Ffi.Call(lib, "call_back", "waits", 1));
    } catch (e) {
        Console.WriteLine("caught ", e.Code);
    }
    Console.WriteLine("still ", Ffi.Call(lib, "add", 1, 2));
    return 0;
}
)";
  // Waits is entered from native code, so its await raises error 7 instead of suspending. The
  // error passes through Ffi.Call to the script's catch, which is why "gave" is not printed, and
  // the later add shows that the fiber goes on normally.
  EXPECT_EQ(Run(program, kPermFfi), "caught 7\nstill 3\n");
}

TEST_F(FfiScriptTest, FunctionValuesCheckSignaturesAndPermission) {
  const char* program = R"(
fn Main() {
    let lib = Ffi.Load("PLUGIN", nil);
    let add = Ffi.GetFunction(lib, "add", "fn(int, int): int");
    let loose = Ffi.GetFunction(lib, "add");
    let wrong = Ffi.GetFunction(lib, "add", "fn(int, int): string");
    Console.WriteLine(add(40, 2), " ", loose(1, 2), " ", Type.Of(add) == Type.FFIFunction);
    try { add("x", 1); } catch (e) { Console.WriteLine("args ", e.Code); }
    try { add(1); } catch (e) { Console.WriteLine("count ", e.Code); }
    try { wrong(1, 2); } catch (e) { Console.WriteLine("result ", e.Code, " ", e.Error); }
    let made = Ffi.Call(lib, "make_misc", 2);
    Console.WriteLine("made ", made(5, 6));
    return 0;
}
)";
  // Arguments are checked against the signature by type and by count, both with code 3. A wrong
  // return type shows up after the plug-in has returned, so GetFunction accepts the third
  // signature and the call raises 22. The loose value has no signature and takes its arguments
  // unchecked.
  EXPECT_EQ(Run(program, kPermFfi),
            "42 3 true\nargs 3\ncount 3\nresult 22 FFI 'add': signature declares return type string, plugin "
            "returned int\nmade 11\n");
  const char* refused = R"(
fn Main() {
    try { Ffi.Load("PLUGIN", nil); } catch (e) { Console.WriteLine("load ", e.Code); }
    return 0;
}
)";
  // Without the permission Load raises a catchable error, so the program itself still runs to its
  // end.
  EXPECT_EQ(Run(refused, 0), "load 14\n");
}

TEST_F(FfiScriptTest, BackgroundCalls) {
  const char* program = R"(
fn Main() {
    let lib = Ffi.Load("PLUGIN", nil);
    let add = Ffi.GetFunction(lib, "add", "fn(int, int): int");
    let echo = Ffi.GetFunction(lib, "echo");
    let wrong = Ffi.GetFunction(lib, "add", "fn(int, int): string");
    let back = Ffi.GetFunction(lib, "call_back");
    Ffi.SetCallback(lib, "cb", fn(a) => a);
    Console.WriteLine(await Ffi.CallAsync(add, [2, 40]));
    let nested = await Ffi.CallAsync(echo, [["a", [1, 2.5], {k: "v"}, 'c', true]]);
    Console.WriteLine(len(nested), " ", nested[0], " ", nested[1][1], " ", nested[2].k, " ", nested[3], " ", nested[4]);
    Console.WriteLine(await Ffi.CallAsync(echo, ["text"]));
    Console.WriteLine(await Ffi.CallAsync(wrong, [1, 2]) == nil);
    Console.WriteLine(await Ffi.CallAsync(back, ["cb", 1]) == nil);
    let refused = [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17], [1], [[Buffer.Create(4, 1)]]];
    for (let i = 0; i < 3; i++) {
        let f = i == 1 ? add : echo;
        try { await Ffi.CallAsync(f, refused[i]); Console.WriteLine("ran"); } catch (e) { Console.WriteLine("refused ", e.Code); }
    }
    return 0;
}
)";
  // Two kinds of failure differ here. Calls that fail once under way, by a wrong return type or an
  // attempted callback, make await give nil. Calls refused for their arguments raise code 3:
  // seventeen arguments, one argument for a signature of two, and a Buffer nested inside an array.
  EXPECT_EQ(Run(program, kPermFfi), "42\n5 a 2.5 v c true\ntext\ntrue\ntrue\nrefused 3\nrefused 3\nrefused 3\n");
}

}  // namespace
}  // namespace kestro::test
