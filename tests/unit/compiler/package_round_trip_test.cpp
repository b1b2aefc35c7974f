// Round trips: source compiled, serialised by the test writer before it is
// linked or run, written as a .ksc file, loaded and run, must print what
// the source prints and end with the same exit code -- with strings inline
// and pooled, signed under require-signed, through KestroRunFile and
// through KestroLoadBytecode into a context.
#include <gtest/gtest.h>

#include "compiler/compile_driver.h"
#include "package_fixture.h"

namespace kestro::test {
namespace {

// Each printed line depends on something the package must carry. Square's side of 2 gives "sq area
// 4", Circle gives 3.0 * 1.0 * 1.0 * 1.5 = 4.5, the floats sum to -0.25, and Risky(9) throws code
// 70 while Risky(1) passes. Main returns 3 so that the exit code can't be mistaken for a plain 0.
const char kProgram[] = R"(
class Shape {
    let name = "shape";
    let sides = [1, 2, 3];
    const UNIT = 1.5;
    fn Constructor(n) { this.name = n; }
    fn Area() { return 0; }
    fn Describe() { return this.name + " area " + this.Area(); }
    static fn Kind() { return "geometry"; }
}

class Square : Shape {
    let side = 2;
    fn Area() { return this.side * this.side; }
}

class Circle : Shape {
    let r = 1.0;
    fn Area() { return 3.0 * this.r * this.r * Shape.UNIT; }
}

fn Adder(n) {
    return fn(x) { return x + n; };
}

async fn Twice(n) {
    return n * 2;
}

fn Risky(n) {
    if (n > 2) { throw(70, "too big: " + n); }
    return n;
}

fn Main() {
    let shapes = [new Square("sq"), new Circle("ci"), new Shape("plain")];
    foreach (s in shapes) {
        Console.WriteLine(s.Describe());
    }
    Console.WriteLine(Shape.Kind(), " ", Shape.UNIT);
    let add5 = Adder(5);
    Console.WriteLine("closure ", add5(10));
    let config = {title: "pkg", count: 3, nested: {flag: true, letter: 'k'}};
    Console.WriteLine(config.title, " ", config.count, " ", config.nested.flag, " ", config.nested.letter);
    let floats = [0.5, 1.25, -2.0];
    let total = 0.0;
    foreach (f in floats) { total = total + f; }
    Console.WriteLine("total ", total, " big ", 4611686018427387904, " neg ", -17);
    Console.WriteLine("await ", await Twice(21));
    try {
        Risky(1);
        Risky(9);
    } catch (e) {
        Console.WriteLine("caught ", e.Code, " ", e.Error);
    }
    let text = "";
    let i = 0;
    while (i < 4) { text = text + i; i = i + 1; }
    Console.WriteLine("text ", text, " tail\twith\ttabs");
    return 3;
}
)";

// Compile and Run each start a VM and shut it down again, so neither may be called while a test
// holds a VM of its own open.
class RoundTripTest : public PackageTest {
 protected:
  // The program compiled in a fresh VM and serialised; the VM is shut down
  // again so that nothing compiled survives into the runs.
  Out Compile(const char* source, bool pool_strings) {
    // EXPECT is used because ASSERT macros return without a value and so can't stand in a function
    // that returns one.
    EXPECT_EQ(Init(nullptr), KESTRO_OK);
    AnalysisOptions options = DefaultAnalysisOptions();
    options.disabled_warnings |= 1u;
    Chunk* chunk = CompileSource(source, "round_trip.ks", 0, &options);
    EXPECT_NE(chunk, nullptr) << AllLines();
    Out main;
    // The chunk must be serialised before FreeChunk releases it. If compiling failed, an empty Out
    // is returned and the EXPECT above has already failed the test.
    if (chunk) main = ChunkSerializer(pool_strings).MainSectionOf(chunk);
    FreeChunk(chunk);
    KestroShutdownVM(0);
    return main;
  }
  // KestroRunFile of the path in a fresh VM: its standard output, and the
  // result in *code.
  std::string Run(const std::string& path, int* code, const KestroConfig* config = nullptr) {
    EXPECT_EQ(Init(config), KESTRO_OK);
    // Cleared after Init, so the lines a test reads afterwards exclude those of earlier runs and
    // of start-up.
    lines_.clear();
    // The capture encloses the run alone, keeping output from start-up and shutdown out of the
    // comparison. gtest allows one stdout capture at a time, so each must be ended before the next
    // begins.
    testing::internal::CaptureStdout();
    *code = KestroRunFile(path.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    KestroShutdownVM(0);
    return out;
  }
};

TEST_F(RoundTripTest, PackagesPrintWhatTheSourcePrints) {
  const std::string source = dir_ + "/round_trip.ks";
  FILE* f = std::fopen(source.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(kProgram, f);
  std::fclose(f);
  int source_code = 0;
  const std::string expected = Run(source, &source_code);
  // The source run supplies the expected text, so it is checked first; otherwise two runs failing
  // alike with empty output would compare equal.
  ASSERT_EQ(source_code, 3) << AllLines();
  ASSERT_NE(expected.find("sq area 4"), std::string::npos) << expected;
  ASSERT_NE(expected.find("caught 70 too big: 9"), std::string::npos) << expected;

  for (bool pooled : {false, true}) {
    // Compile has shut its VM down by the time the file is written, and Run below then starts
    // another.
    const std::string path = WritePackageFile(dir_, pooled ? "pooled.ksc" : "inline.ksc",
                                              PackageImage(Compile(kProgram, pooled)));
    int code = 0;
    EXPECT_EQ(Run(path, &code), expected) << (pooled ? "pooled" : "inline") << "\n" << AllLines();
    EXPECT_EQ(code, 3) << AllLines();
  }
}

TEST_F(RoundTripTest, SignedPackageRunsUnderRequireSigned) {
  const TestSigner signer(77);
  WriteKeys(signer.Hex() + " ci\n");
  std::vector<uint8_t> image = PackageImage(Compile("fn Main() { Console.WriteLine(\"signed ok\"); return 0; }", true));
  // Written before SignImage changes the image in place, so the two files come from a single
  // compilation and differ just by the signing.
  const std::string unsigned_path = WritePackageFile(dir_, "unsigned.ksc", image);
  SignImage(image, signer);
  const std::string signed_path = WritePackageFile(dir_, "signed.ksc", image);

  KestroConfig config = {};
  config.require_signed = 1;
  // A starting value that no expected result uses, so the 0 checked below must have come from the
  // run.
  int code = -99;
  EXPECT_EQ(Run(signed_path, &code, &config), "signed ok\n") << AllLines();
  EXPECT_EQ(code, 0);
  // Empty output shows that the package is refused before its Main prints anything, not stopped
  // part way.
  EXPECT_EQ(Run(unsigned_path, &code, &config), "");
  EXPECT_EQ(code, KESTRO_ELOAD);
  // Run clears the lines on entry, so this counts the refused run alone.
  EXPECT_EQ(CountLines("Package is unsigned"), 1) << AllLines();
  // Without the option the unsigned package runs.
  EXPECT_EQ(Run(unsigned_path, &code), "signed ok\n") << AllLines();
}

TEST_F(RoundTripTest, LoadBytecodeRunsTheTopLevelInAContext) {
  // The package is built before Init below because Compile shuts down the VM it uses.
  const std::string path = WritePackageFile(
      dir_, "lib.ksc", PackageImage(Compile("fn Triple(x) { return x * 3; }\nfn Main() { return 0; }", false)));
  ASSERT_EQ(Init(nullptr), KESTRO_OK);
  KestroContext* context = nullptr;
  ASSERT_EQ(KestroCreateContext(nullptr, &context), KESTRO_OK);
  ASSERT_EQ(KestroLoadBytecode(context, path.c_str()), KESTRO_OK) << AllLines();
  KestroValue arg = KestroInt(14);
  KestroValue result = 0;
  char err[128];
  // Triple can be called by name just because loading ran the top level that defines it; Main is
  // not called here. The argument 14 must come back as 14 * 3 = 42.
  ASSERT_EQ(KestroCall(context, "Triple", &arg, 1, &result, err, sizeof err), KESTRO_OK) << err;
  EXPECT_EQ(KestroAsInt(result), 42);
  KestroReleaseValue(result);
  // The two failures have distinct codes: a missing file is a load error, while a null context is
  // a bad argument even though the path is good.
  EXPECT_EQ(KestroLoadBytecode(context, (dir_ + "/none.ksc").c_str()), KESTRO_ELOAD);
  EXPECT_EQ(KestroLoadBytecode(nullptr, path.c_str()), KESTRO_EINVAL);
}

}  // namespace
}  // namespace kestro::test
