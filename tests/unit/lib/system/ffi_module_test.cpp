// The Ffi module against real plug-ins built beside the tests: loading and
// path resolution, pins, ABI versions, signatures, direct calls with every
// kind of result record (adoption against copying, homogeneous arrays,
// tables, borrowed bytes, oversized records, nesting limits), echoes of
// lent arguments, and the permission test.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/alloc.h"
#include "core/class.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/options.h"
#include "core/print.h"
#include "lib/system/ffi_fixture.h"
#include "lib/system/ffi_module.h"
#include "lib/system/ffi_values.h"

namespace kestro::test {
namespace {

// The pending error's code, cleared; -1 when none.
int32_t TakeError() {
  if (!HasPendingError()) return -1;
  // The code is read before clearing, and clearing matters: a leftover error would be taken for
  // the result of the next check.
  const int32_t code = PendingErrorCode();
  ClearPendingError();
  return code;
}

std::string Sha256OfFile(const std::string& path) {
  // A file that cannot be opened gives the digest of zero bytes, not a failure.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Sha256Context ctx;
  Sha256Init(&ctx);
  Sha256Update(&ctx, bytes.data(), bytes.size());
  uint8_t digest[32];
  Sha256Final(&ctx, digest);
  return Sha256Hex(digest);
}

class FfiModuleTest : public FfiTest {
 protected:
  // The text is in printed form: a message comes back inside double quotes and a missing one as
  // nil without quotes, so tests can compare with "nil".
  std::string LastError() { return Show(Ffi("LastError", {})); }
  // A copy has its own path and file, so a test can load, pin or replace it without touching the
  // plug-in that the other tests share.
  std::string Copy(const std::string& name, const char* plugin = "kestro_test_plugin") {
    const std::string to = At(name);
    EXPECT_EQ(std::system(("cp '" + PluginPath(plugin) + "' '" + to + "'").c_str()), 0);
    return to;
  }
  // The loader's handle lies in the value's aux field. Comparing handles tells whether two
  // distinct library values stand for one loaded library.
  static void* Handle(Value library) { return reinterpret_cast<void*>(AsObject(library)->aux); }
};

TEST_F(FfiModuleTest, EveryEntryNeedsAPermissionBit) {
  // Either bit is enough for access, so both must go before a refusal can be seen. FfiTest puts
  // the saved mask back in TearDown.
  g_vm_permission->permissions &= ~(PERM_FFI | PERM_UNSAFE);
  EXPECT_EQ(Show(Load()), "nil");
  EXPECT_EQ(TakeError(), ERR_UNSAFE_OPERATION);
  g_vm_permission->permissions |= PERM_UNSAFE;
  Value lib = Load();
  ASSERT_TRUE(IsPointer(lib));
  // The library is loaded before the bit is taken away, so the calls below have a valid library
  // and can fail for the permission alone.
  g_vm_permission->permissions &= ~PERM_UNSAFE;
  for (const char* entry : {"HasFunction", "GetFunction", "RemoveCallback"}) {
    EXPECT_EQ(Show(Ffi(entry, {lib, S("add")})), "nil") << entry;
    EXPECT_EQ(TakeError(), ERR_UNSAFE_OPERATION) << entry;
  }
  EXPECT_EQ(Show(Plug(lib, "add", {I(1), I(2)})), "nil");
  EXPECT_EQ(TakeError(), ERR_UNSAFE_OPERATION);
}

TEST_F(FfiModuleTest, LoadsResolveThroughThePluginDirectory) {
  Copy("widget.so");
  const char* saved = std::getenv("KESTRO_FFI");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved_text = saved ? saved : "";
  setenv("KESTRO_FFI", dir_.c_str(), 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A bare name, with and without the suffix, and a relative path whose
  // directory does not exist here.
  Value a = Ffi("Load", {S("widget"), NilValue()});
  Value b = Ffi("Load", {S("widget.so"), NilValue()});
  Value c = Ffi("Load", {S("no/such/dir/widget.so"), NilValue()});
  ASSERT_TRUE(IsPointer(a));
  ASSERT_TRUE(IsPointer(b));
  ASSERT_TRUE(IsPointer(c));
  // One library, distinct values.
  EXPECT_NE(a, b);
  // Equal handles under unequal values: the bare name, the name with suffix and the path with the
  // missing directory all reach the one copy in dir_.
  EXPECT_EQ(Handle(a), Handle(b));
  EXPECT_EQ(Handle(a), Handle(c));
  EXPECT_EQ(Show(Ffi("HasFunction", {b, S("add")})), "true");
  EXPECT_EQ(Show(Ffi("HasFunction", {a, S("nope")})), "false");
  // A HasFunction miss is an answer and leaves no message, unlike a failed GetFunction or Call,
  // which set one.
  EXPECT_EQ(Show(Ffi("LastError", {})), "nil");
  // Nothing found: the loader's message, no error.
  EXPECT_EQ(Show(Ffi("Load", {S("missing-plugin"), NilValue()})), "nil");
  EXPECT_FALSE(HasPending());
  EXPECT_NE(LastError(), "nil");
  // A variable that was not set before is removed again, since an empty one is a different state.
  if (saved) {
    setenv("KESTRO_FFI", saved_text.c_str(), 1);
  } else {
    unsetenv("KESTRO_FFI");
  }
}

TEST_F(FfiModuleTest, AbiVersionsAndVersion) {
  Value lib = Load();
  EXPECT_EQ(Show(Ffi("GetVersion", {lib})), "7");
  Value noabi = Load(PluginPath("kestro_test_plugin_noabi"));
  EXPECT_TRUE(IsPointer(noabi));  // only a warning
  EXPECT_EQ(Show(Load(PluginPath("kestro_test_plugin_abi3"))), "nil");
  // An ABI mismatch uses the same code as a wrong pin, so the message below is what tells the two
  // apart.
  EXPECT_EQ(TakeError(), ERR_CHECKSUM);
  const std::string why = LastError();
  EXPECT_NE(why.find("targets FFI ABI 3, this runtime speaks 2"), std::string::npos) << why;
  // A library value that is not (or no longer) loaded.
  Value stray = Keep(MakePointerValue(reinterpret_cast<void*>(0x10), 0));
  EXPECT_EQ(Show(Ffi("GetVersion", {stray})), "nil");
  EXPECT_EQ(TakeError(), ERR_RUNTIME);
}

TEST_F(FfiModuleTest, PinsCoverTheBytesLoaded) {
  const std::string path = Copy("pinned.so");
  const std::string pin = Sha256OfFile(path);
  // Hex digits of a pin may be in either case; the upper-case form is what finally loads the
  // library below.
  std::string upper = pin;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // One digit short of the 64 of a SHA-256 digest: a malformed pin is refused like a wrong one,
  // not ignored.
  EXPECT_EQ(Show(Ffi("Load", {S(path), S(pin.substr(0, 63))})), "nil");
  EXPECT_EQ(TakeError(), ERR_CHECKSUM);
  std::string wrong = pin;
  // Changing one digit is enough, and the choice ensures a difference: '0' becomes '1' and any
  // other digit becomes '0'.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_EQ(Show(Ffi("Load", {S(path), S(wrong)})), "nil");
  EXPECT_EQ(TakeError(), ERR_CHECKSUM);
  EXPECT_EQ(Show(Ffi("Load", {S(At("absent.so")), S(pin)})), "nil");
  // A file that cannot be read is an ordinary miss: nil and a message, with no pending error,
  // unlike a mismatch.
  EXPECT_EQ(TakeError(), -1);
  EXPECT_EQ(LastError(), "\"cannot read library file for checksum\"");
  Value lib = Ffi("Load", {S(path), S(upper)});
  ASSERT_TRUE(IsPointer(lib));
  EXPECT_EQ(Show(Plug(lib, "add", {I(2), I(3)})), "5");
  // With the option off the pin is not looked at.
  const uint16_t word = g_vm_options->word;
  g_vm_options->word &= static_cast<uint16_t>(~VM_OPTION_CHECK_PLUGIN_PINS);
  // The text "short" could not pass as a pin, so the load succeeds because the check is skipped.
  // The fresh copy has not been loaded before.
  EXPECT_TRUE(IsPointer(Ffi("Load", {S(Copy("unpinned.so")), S("short")})));
  // The option word belongs to the running VM and not to the fixture, so it is restored here for
  // the tests that follow.
  g_vm_options->word = word;
}

// The hook is a plain function pointer that is given the path alone, so the replacement file
// reaches it through this global.
std::string g_replace_with;
void ReplaceAfterHash(const char* path) {
  // The new file is written beside the old one and then renamed over it. The path thus leads to a
  // different file, while anything that still has the old one open keeps its bytes; copying onto
  // the path would change the old file itself.
  const std::string command = "cp '" + g_replace_with + "' '" + path + ".new' && mv '" + path + ".new' '" + path + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << command;
}

TEST_F(FfiModuleTest, AFileReplacedAfterHashingIsRefused) {
  const std::string path = Copy("swapped.so");
  g_replace_with = PluginPath("kestro_test_plugin_noabi");
  g_ffi_after_pin_hash = ReplaceAfterHash;
  // The pin is computed before Load starts, so it matches the original file. The hook then swaps
  // the file between hashing and loading, and Load has to notice that.
  EXPECT_EQ(Show(Ffi("Load", {S(path), S(Sha256OfFile(path))})), "nil");
  // Cleared before the second load, which would otherwise have its file replaced as well.
  g_ffi_after_pin_hash = nullptr;
  EXPECT_EQ(TakeError(), ERR_CHECKSUM);
  // The refused library is not kept: a later load of the new file hashes it.
  Value lib = Ffi("Load", {S(path), S(Sha256OfFile(path))});
  EXPECT_TRUE(IsPointer(lib));
}

TEST_F(FfiModuleTest, SignatureGrammar) {
  // The first and result fields hold type masks, with a union as the OR of its members: "u8 |
  // float" expects the int and float bits, so u8 counts as int. For refused texts both fields are
  // zero and are not compared.
  const struct {
    const char* text;
    int count;  // -1: refused
    uint32_t first;
    uint32_t result;
  } cases[] = {
      {"fn(int, string|nil): bool", 2, TYPE_INT, TYPE_BOOL},
      {"fn(): any", 0, 0, TYPE_ANY},
      {" fn ( u8 | float ,ptr ) : callable ", 2, TYPE_INT | TYPE_FLOAT, 0x830000},
      {"fn(number):numeric", 1, TYPE_NUMBER, TYPE_NUMBER},
      {"fn(int)", -1, 0, 0},
      {"fn(int,): int", -1, 0, 0},
      {"fn(integer): int", -1, 0, 0},
      {"fnx(): int", -1, 0, 0},
      {"fn(): int extra", -1, 0, 0},
      {"fn(Int): int", -1, 0, 0},
      {"fn(int,int,int,int,int,int,int,int,int,int,int,int,int,int,int,int): int", 16, TYPE_INT, TYPE_INT},
      {"fn(int,int,int,int,int,int,int,int,int,int,int,int,int,int,int,int,int): int", -1, 0, 0},
  };
  for (const auto& c : cases) {
    uint8_t count = 0;
    // Sixteen slots are exactly the parser's limit. The case with seventeen parameters must
    // therefore be refused without a seventeenth being stored.
    uint32_t params[16];
    uint32_t result = 0;
    const bool ok = ParseFfiSignature(c.text, &count, params, &result);
    EXPECT_EQ(ok, c.count >= 0) << c.text;
    if (!ok || c.count < 0) continue;
    EXPECT_EQ(count, c.count) << c.text;
    // With no parameters the array stays uninitialised, so its first slot may be read only when
    // the count is above zero.
    if (count) {
      EXPECT_EQ(params[0], c.first) << c.text;
    }
    EXPECT_EQ(result, c.result) << c.text;
  }
  // Through the entry: a refused text gives nil without an error or text.
  Value lib = Load();
  // The symbol exists and the signature lacks its return type, so the nil comes from the grammar
  // alone.
  EXPECT_EQ(Show(Ffi("GetFunction", {lib, S("add"), S("fn(int)")})), "nil");
  EXPECT_FALSE(HasPending());
  EXPECT_EQ(LastError(), "nil");
  Value fn = Ffi("GetFunction", {lib, S("add"), S("fn(int, int): int")});
  ASSERT_TRUE(IsHeapOfType(fn, TYPE_FFI_FUNCTION));
  EXPECT_EQ(reinterpret_cast<FfiFunctionDescriptor*>(AsObject(fn)->payload)->param_count, 2);
  EXPECT_EQ(Show(Ffi("GetFunction", {lib, S("no_such_symbol")})), "nil");
  EXPECT_NE(LastError(), "nil");
}

TEST_F(FfiModuleTest, CallPassesUpToFourArguments) {
  Value lib = Load();
  EXPECT_EQ(Show(Plug(lib, "add", {I(40), I(2)})), "42");
  EXPECT_EQ(Show(Plug(lib, "arg_count", {I(1), I(2), I(3), I(4)})), "4");
  // Six after the symbol is more than the entry takes.
  EXPECT_EQ(Show(Plug(lib, "arg_count", {I(1), I(2), I(3), I(4), I(5), I(6)})), "nil");
  EXPECT_EQ(TakeError(), ERR_INVALID_ARGUMENTS);
  // An unknown symbol is not raised as an error: the call gives nil, and the reason is left for
  // LastError. Too many arguments, just above, do raise one.
  EXPECT_EQ(Show(Plug(lib, "missing")), "nil");
  EXPECT_FALSE(HasPending());
  EXPECT_NE(LastError(), "nil");
}

TEST_F(FfiModuleTest, StringsArriveBorrowedAndResultsAreAdoptedOnlyWhenExact) {
  Value lib = Load();
  Value text = S("echo text");
  EXPECT_EQ(Show(Plug(lib, "describe", {text})), "\"4:1:9\"");
  // An echoed argument is an equal, new string.
  Value echoed = Plug(lib, "echo", {text});
  ASSERT_TRUE(IsString(echoed));
  // The plug-in was lent the argument, so handing it back must not hand back the caller's own
  // object.
  EXPECT_NE(echoed, text);
  EXPECT_EQ(std::string(StringText(AsObject(echoed)), AsObject(echoed)->length), std::string("echo text"));
  // 100 bytes with the exact length: adopted (the string holds the very
  // buffer); 3 bytes, a length of 0, or no NUL after the text: copied.
  Value adopted = Plug(lib, "make_tracked_string", {I(100), I(0)});
  // Asked straight after the make call, since its aux is taken as the address of the buffer which
  // that call produced.
  Value where = Plug(lib, "last_text");
  EXPECT_EQ(reinterpret_cast<uint64_t>(StringText(AsObject(adopted))), AsObject(where)->aux);
  const struct {
    int64_t n, mode;
    uint32_t length;
  } copied[] = {{3, 0, 3}, {100, 1, 100}, {20, 3, 20}, {0, 2, 20}};
  for (const auto& c : copied) {
    Value s = Plug(lib, "make_tracked_string", {I(c.n), I(c.mode)});
    Value p = Plug(lib, "last_text");
    ASSERT_TRUE(IsString(s));
    EXPECT_EQ(AsObject(s)->length, c.length) << c.n << " " << c.mode;
    // Mode 2 is checked by its length alone; for the others the string must not lie in the
    // plug-in's buffer.
    if (c.mode != 2) {
      EXPECT_NE(reinterpret_cast<uint64_t>(StringText(AsObject(s))), AsObject(p)->aux);
    }
  }
}

TEST_F(FfiModuleTest, ArrayResults) {
  Value lib = Load();
  Value ints = Plug(lib, "make_array", {I(0), I(4)});
  // An array whose items are all ints carries the element type in its own type. The mixed one
  // below, three floats and an int, has the plain array type.
  EXPECT_EQ(AsObject(ints)->type, TYPE_ARRAY | TYPE_INT);
  EXPECT_EQ(Show(ints), "[0, 10, 20, 30]");
  Value mixed = Plug(lib, "make_array", {I(1)});
  EXPECT_EQ(AsObject(mixed)->type, TYPE_ARRAY);
  EXPECT_EQ(Show(mixed), "[0.5, 1.5, 2.5, 9]");
  Value points = Plug(lib, "make_array", {I(2), I(1000)});
  ASSERT_TRUE(IsArray(points));
  ASSERT_EQ(AsObject(points)->length, 1000u);
  // Keep hands the element to the fixture, which releases it in TearDown.
  Value last = Keep(ArrayGetElement(points, 999));
  EXPECT_EQ(MapCount(ObjectMapOf(last)), 2u);
  EXPECT_EQ(Show(MemberGetByValueKey(last, S("x"))), "999");
  // Item i has x = i and y = 2i, so the last of 1000 gives 999 and 1998. Checking the end shows
  // that the whole array was converted.
  EXPECT_EQ(Show(MemberGetByValueKey(last, S("y"))), "1998");
  // An oversized record is refused as a whole; it is not cut down to the limit.
  EXPECT_EQ(Show(Plug(lib, "make_array", {I(3)})), "nil");  // 10,000,001 items
  EXPECT_EQ(Show(Plug(lib, "make_array", {I(4)})), "[]");
}

TEST_F(FfiModuleTest, TablesObjectsAndScalars) {
  Value lib = Load();
  Value table = Plug(lib, "make_table");
  ASSERT_TRUE(IsArray(table));
  ASSERT_EQ(AsObject(table)->length, 3u);
  for (uint32_t r = 0; r < 3; r++) {
    Value row = Keep(ArrayGetElement(table, r));
    EXPECT_EQ(MapCount(ObjectMapOf(row)), 2u);
    // Row r holds id r + 1, so ids run from 1 to 3, and each row becomes an object keyed by column
    // name.
    EXPECT_EQ(Show(MemberGetByValueKey(row, S("id"))), std::to_string(r + 1));
  }
  Value row = Keep(ArrayGetElement(table, 2));
  EXPECT_EQ(Show(MemberGetByValueKey(row, S("name"))), "\"cy\"");
  Value object = Plug(lib, "make_object");
  EXPECT_EQ(MapCount(ObjectMapOf(object)), 2u);  // the repeated key replaced
  EXPECT_EQ(Show(MemberGetByValueKey(object, S("k"))), "2");
  EXPECT_EQ(Show(MemberGetByValueKey(object, S(""))), "\"empty key\"");
  EXPECT_EQ(Show(Plug(lib, "make_misc", {I(0)})), "'9786'");
  EXPECT_EQ(Show(Plug(lib, "make_misc", {I(1)})), "true");
  Value fn = Plug(lib, "make_misc", {I(2)});
  ASSERT_TRUE(IsHeapOfType(fn, TYPE_FFI_FUNCTION));
  // A parsed signature has 0 to 16 parameters, so 255 cannot be mistaken for a real count.
  EXPECT_EQ(reinterpret_cast<FfiFunctionDescriptor*>(AsObject(fn)->payload)->param_count, 255);
  Value pointer = Plug(lib, "make_misc", {I(3)});
  ASSERT_TRUE(IsPointer(pointer));
  EXPECT_EQ(AsObject(pointer)->aux, 0x1234u);
  // The record's address goes to aux and its size to length, as 0x1234 and 16 here.
  EXPECT_EQ(AsObject(pointer)->length, 16u);
  EXPECT_EQ(Show(Plug(lib, "make_misc", {I(4)})), "nil");  // kind 99
  Value big = Plug(lib, "make_misc", {I(5)});
  // The largest 64-bit integer must come through unchanged, with no detour through a narrower type
  // or a double.
  EXPECT_EQ(ValueToInt(big), INT64_MAX);
}

TEST_F(FfiModuleTest, BytesResults) {
  Value lib = Load();
  Value block = Keep(NewBlock(4, 1));
  // Borrowed over a block argument: the same block comes back.
  Value same = Plug(lib, "make_bytes", {I(0), block});
  // Compares the values themselves, not the contents: the result is the caller's own block,
  // whereas an echoed string or container is a new value.
  EXPECT_EQ(same, block);
  EXPECT_EQ(Show(Plug(lib, "describe", {block})), "\"8:1:1:4\"");
  Value copy = Plug(lib, "make_bytes", {I(1)});
  ASSERT_TRUE(IsBlock(copy));
  EXPECT_EQ(BlockData(AsObject(copy))[3], 4);
  Value adopted = Plug(lib, "make_bytes", {I(2)});
  ASSERT_TRUE(IsBlock(adopted));
  EXPECT_EQ(BlockByteSize(AsObject(adopted)), 4u);
  // Adopted memory came from the plug-in, so this checks that the runtime accepts its four bytes
  // as a valid raw range.
  EXPECT_TRUE(IsRawRangeValid(reinterpret_cast<uint64_t>(BlockData(AsObject(adopted))), 4));
  EXPECT_EQ(Show(Plug(lib, "make_bytes", {I(3)})), "nil");  // element size 0
  EXPECT_EQ(Show(Plug(lib, "make_bytes", {I(4)})), "nil");  // 2^31 bytes
}

TEST_F(FfiModuleTest, EchoesOfLentContainersAreCopies) {
  Value lib = Load();
  Value inner = Arr({S("deep string"), I(5), F(1.5)});
  Value object = Keep(NewObject());
  MemberSetByValueKey(object, MakeStringCopy("list"), inner);
  // The object now holds inner as well as the test, so a second reference is needed, or the two
  // releases would free it twice.
  RetainValue(inner);
  MemberSetByValueKey(object, MakeInt(7), MakeStringCopy("int key"));
  // Covers arrays of one element type (int, float, bool, char), mixed ones, and one object that
  // appears twice in the same array.
  Value containers[] = {Arr({I(1), I(2)}), Arr({F(1.0), F(2.0)}), Arr({S("a"), I(1)}), object,
                        Arr({object, object}), Arr({MakeBool(true), MakeBool(false)}), Arr({MakeChar('x')})};
  for (Value v : containers) {
    Value echoed = Plug(lib, "echo", {v});
    EXPECT_NE(echoed, v);
    EXPECT_EQ(Show(echoed), Show(v));
  }
  Value echoed = Plug(lib, "echo", {object});
  // The integer key 7 comes back as the string "7". The comparison of printed forms above does not
  // show this, so the key is looked up directly.
  EXPECT_EQ(Show(MemberGetByValueKey(echoed, S("7"))), "\"int key\"");
}

TEST_F(FfiModuleTest, NestingStopsAt256Levels) {
  Value lib = Load();
  Value v = Keep(MakeInt(1));
  // One reference belongs to the fixture through Keep; this second one is for the first array
  // built in the loop.
  RetainValue(v);
  for (int i = 0; i < 300; i++) {
    Value outer = NewArray(1);
    ArrayAppend(outer, v, 0);
    // Each new array takes over the one before it, so after the loop the outermost of 300 holds
    // the whole chain and is the one value left to Keep.
    v = outer;
  }
  Keep(v);
  // 256 levels arrive as arrays; level 257 is nil (kind 0).
  EXPECT_EQ(Show(Plug(lib, "depth_of", {v})), "256");
  Value shallow = Arr({Arr({I(3)})});
  // The result is the innermost integer times 1000 plus the number of levels: 3 inside two arrays
  // gives 3002. In the deep case the integer 1 is cut off, so the bare count 256 remains.
  EXPECT_EQ(Show(Plug(lib, "depth_of", {shallow})), "3002");
}

}  // namespace
}  // namespace kestro::test
