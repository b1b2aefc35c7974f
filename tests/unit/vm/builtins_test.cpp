// The built-in catalogue and calling convention: module order and name
// lookups, the record and constant layouts, the lazy name-hash index,
// display names (and the value printer's use of them), the argument checks
// of the calling convention with their log lines, and the permission test. Modules whose functions are not built yet have empty
// tables, so a stand-in module is put in a table slot where a test needs
// entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/fiber.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/options.h"
#include "core/print.h"
#include "core/string.h"
#include "kestro.h"
#include "support/heap_fixture.h"
#include "vm/builtins.h"
#include "vm/call.h"
#include "vm/host_modules.h"

namespace kestro {
namespace {

// "<prefix><n>".
std::string Numbered(const char* prefix, int n) {
  // 32 bytes are ample for the one use below: the largest number is 124 * 7919 = 981956, giving
  // "Entry981956", 11 characters and the terminator. A longer text would be cut, not written past
  // the end.
  char text[32];
  std::snprintf(text, sizeof text, "%s%d", prefix, n);
  return text;
}

// ---- A stand-in module -------------------------------------------------------
Value Count(Value*, int32_t argc) { return MakeInt(argc); }

// The braced list holds the parameter masks by position. Places left out are zero, and a zero mask
// accepts any argument, so kIntArg tests its first argument and nothing after it.
constexpr TypeSignature kIntArg = {TYPE_INT, {TYPE_INT}, 0};
constexpr TypeSignature kUntyped = {TYPE_ANY, {}, 0};

const char kEmptyText[] = "";
// The position in this array is the entry index that the lookups return, and the tests below use
// the positions directly: 1 is Sqrt, 2 to 4 are the constants, 5 is the dotted name. Reordering
// the entries breaks them.
const BuiltinEntry kStandInEntries[] = {
    BuiltinFunctionEntry(Count, 1, 0, BUILTIN_JIT_PURE, &kIntArg),     // Abs
    BuiltinFunctionEntry(Count, 1, 0, BUILTIN_JIT_PURE, &kIntArg),     // Sqrt
    BuiltinFloatConstant(3.141592653589793),                            // PI
    BuiltinIntConstant(-7),                                             // Seven
    BuiltinStringConstant(kEmptyText, 0, 0xef46db3751d8e999ull),        // Empty
    BuiltinFunctionEntry(Count, 0, BUILTIN_VARIADIC, 0, &kUntyped),     // ConsoleColor.Red
};
// Runs parallel to kStandInEntries: name e belongs to entry e. The last name contains a dot
// itself, to show that a lookup does not split it.
const char* const kStandInNames[] = {"Abs", "Sqrt", "PI", "Seven", "Empty", "ConsoleColor.Red"};
// The last field is the number of entries and has to agree with both arrays, since neither carries
// an end mark.
const BuiltinModule kStandIn = {"Math", kStandInEntries, kStandInNames, 6};

constexpr int32_t MATH = 5;

// The module table, the options word and the permission block are global, and the tests write to
// them. The fixture saves all three and puts them back, so that no test depends on which ones ran
// before it.
class BuiltinsTest : public test::HeapTest {
 protected:
  // The values are saved after the base set-up, so what TearDown restores is the state in which
  // the test body started.
  void SetUp() override {
    HeapTest::SetUp();
    saved_math_ = BuiltinModuleTable[MATH];
    saved_options_ = g_vm_options->word;
    saved_permission_ = *g_vm_permission;
  }
  void TearDown() override {
    BuiltinModuleTable[MATH] = saved_math_;
    g_vm_options->word = saved_options_;
    *g_vm_permission = saved_permission_;
    g_current_fiber = nullptr;
    KestroSetLogHandler(nullptr, nullptr);
    HeapTest::TearDown();
  }
  void UseStandIn() { BuiltinModuleTable[MATH] = &kStandIn; }

  const BuiltinModule* saved_math_ = nullptr;
  uint16_t saved_options_ = 0;
  PermissionBlock saved_permission_ = {};
};

// ---- Catalogue and name lookups ----------------------------------------------

TEST_F(BuiltinsTest, CatalogueHoldsTheThirtyTwoModulesInOperandOrder) {
  // The index in this list is the module operand, so inserting a name in the middle renumbers
  // everything behind it. If the module count grows without a name being added here, the last
  // places are null and the name comparison fails; more names than the count do not compile.
  static const char* const kOrder[BUILTIN_MODULE_COUNT] = {
      "Object", "VM",     "Array",  "Hash",   "Json",      "Math",        "Net",    "String",
      "Stream", "Timers", "Console", "Debug", "File",      "Path",        "Directory", "Time",
      "Os",     "Buffer", "Regex",  "Fiber",  "Scheduler", "Collections", "Memory", "Event",
      "Crypto", "Convert", "Class", "Ffi",    "FileWatch", "Type",        "Char",   "Random"};
  for (int32_t m = 0; m < BUILTIN_MODULE_COUNT; m++) {
    // Fatal, because the next line reads the name through this pointer.
    ASSERT_NE(BuiltinModuleTable[m], nullptr) << m;
    EXPECT_STREQ(BuiltinModuleTable[m]->name, kOrder[m]) << m;
    // The reverse direction: looking a name up has to lead back to the slot it was read from.
    EXPECT_EQ(FindModuleIndex(kOrder[m]), m) << kOrder[m];
  }
}

TEST_F(BuiltinsTest, ModuleNamesAreMatchedExactly) {
  // Near misses of "Math": other case, a trailing space, a prefix and a longer word. "Mat" and
  // "Maths" would be found by a comparison that stops at the end of the shorter text.
  for (const char* miss : {"math", "MATH", "Math ", "Mat", "", "Maths"}) {
    EXPECT_EQ(FindModuleIndex(miss), -1) << "'" << miss << "'";
  }
  // A null name counts as not found and is not read.
  EXPECT_EQ(FindModuleIndex(nullptr), -1);
}

TEST_F(BuiltinsTest, EntryLookupsByNameAndHash) {
  UseStandIn();
  // Both lookups have to agree on the index, as one goes by the text and the other by its hash.
  for (int32_t e = 0; e < 6; e++) {
    EXPECT_EQ(FindBuiltinIndex(MATH, kStandInNames[e]), e) << kStandInNames[e];
    EXPECT_EQ(FindBuiltinByHash(MATH, HashName(kStandInNames[e])), e) << kStandInNames[e];
  }
  // A dotted entry name is one name; its parts are not.
  EXPECT_EQ(FindBuiltinIndex(MATH, "Red"), -1);
  EXPECT_EQ(FindBuiltinIndex(MATH, "sqrt"), -1);
  EXPECT_EQ(FindBuiltinIndex(MATH, nullptr), -1);
  EXPECT_EQ(FindBuiltinByHash(MATH, HashName("Cbrt")), -1);
  // Valid modules are 0 to 31, so -1 and 32 are the nearest values outside. Both lookups have to
  // reject such a number before they use it as an index into the table.
  for (int32_t bad : {-1, 32, 63, 64, 1000}) {
    EXPECT_EQ(FindBuiltinIndex(bad, "Abs"), -1) << bad;
    EXPECT_EQ(FindBuiltinByHash(bad, HashName("Abs")), -1) << bad;
  }
  // A module without entries finds nothing.
  EXPECT_EQ(FindBuiltinIndex(31, "Next"), -1);
  // 31 is Random, the last slot of the catalogue, so this is also the highest module number that
  // passes the range test.
  EXPECT_EQ(FindBuiltinByHash(31, HashName("Next")), -1);
}

TEST_F(BuiltinsTest, HashIndexIsBuiltOnceAndFollowsTheSlotsRecord) {
  UseStandIn();
  // The first lookup by hash builds the index. It has to come before the byte count is read, so
  // that the memory of the index is already part of the baseline.
  EXPECT_EQ(FindBuiltinByHash(MATH, HashName("Abs")), 0);
  const uint64_t after_first = heap_->allocated_bytes;
  // Misses are repeated as well as hits: a lookup that took "not found" for "no index yet" would
  // allocate again each time and raise the byte count.
  for (int i = 0; i < 3; i++) EXPECT_EQ(FindBuiltinByHash(MATH, HashName("Nope")), -1);
  EXPECT_EQ(FindBuiltinByHash(MATH, HashName("Sqrt")), 1);
  EXPECT_EQ(heap_->allocated_bytes, after_first) << "the index was built again";

  // Another record in the slot gets its own index.
  static const char* const kOther[] = {"Sqrt", "Abs"};
  const BuiltinModule other = {"Math", kStandInEntries, kOther, 2};
  BuiltinModuleTable[MATH] = &other;
  EXPECT_EQ(FindBuiltinByHash(MATH, HashName("Sqrt")), 0);
  EXPECT_EQ(FindBuiltinByHash(MATH, HashName("PI")), -1);
  // Switching back has to be noticed too: PI is found at 2 again, although the index used last had
  // no such name.
  UseStandIn();
  EXPECT_EQ(FindBuiltinByHash(MATH, HashName("PI")), 2);
}

TEST_F(BuiltinsTest, HashIndexFindsEveryEntryOfALargeModule) {
  // 125 entries, as Math will have: 256 slots, with probing past taken slots.
  constexpr int N = 125;
  // The record points at these arrays, and name_ptrs points into the strings. Each string is
  // complete before its c_str() is taken and is not changed afterwards, so the pointers stay valid
  // for the lookups.
  static std::string names[N];
  static const char* name_ptrs[N];
  static BuiltinEntry entries[N];
  for (int i = 0; i < N; i++) {
    // The step gives suffixes of different lengths, Entry0, Entry7919, Entry15838 and so on, all
    // distinct, so each hash has one right answer.
    names[i] = Numbered("Entry", i * 7919);
    name_ptrs[i] = names[i].c_str();
    entries[i] = BuiltinIntConstant(i);
  }
  const BuiltinModule big = {"Math", entries, name_ptrs, N};
  BuiltinModuleTable[MATH] = &big;
  for (int i = 0; i < N; i++) {
    // 125 names in 256 slots fill nearly half of the index, so some names meet a slot that is
    // taken. Such a name must still resolve to its own index and not to that of the entry it
    // collided with.
    ASSERT_EQ(FindBuiltinByHash(MATH, HashName(name_ptrs[i])), i) << name_ptrs[i];
  }
  // 1 is not a multiple of 7919, so this name is absent. The search has to end with -1 in a
  // well-filled index as well.
  EXPECT_EQ(FindBuiltinByHash(MATH, HashName("Entry1")), -1);
}

// ---- Records and constants -----------------------------------------------------

TEST_F(BuiltinsTest, FunctionEntryIsAStaticBuiltinCell) {
  // Two required and three optional arguments allow counts 2 to 5. In the fit word bit n stands
  // for count n, so the bits are 4 + 8 + 16 + 32 = 0x3C, and the length word compared below
  // carries them above the two count bytes.
  const BuiltinEntry e = BuiltinFunctionEntry(Count, 2, 3, BUILTIN_JIT_EFFECTS, &kIntArg);
  Value v = BuiltinEntryValue(&e);
  const HeapObject* o = AsObject(v);
  EXPECT_EQ(o->flags, HEAP_STATIC | BUILTIN_JIT_EFFECTS);
  // A static cell is not counted: it stays at zero for its whole life, and zero does not mean that
  // it can be freed.
  EXPECT_EQ(o->ref_count, 0u);
  EXPECT_EQ(o->type, TYPE_BUILTIN);
  // required, optional, the fit word: known, 2 to 5 arguments, a kind test on the first
  EXPECT_EQ(o->length, 2u | (3u << 8) | ((BUILTIN_FIT_KNOWN | 0x3Cu | BUILTIN_FIT_TYPED) << 16));
  EXPECT_EQ(BuiltinOf(v)->implementation, &Count);
  EXPECT_EQ(BuiltinOf(v)->signature, &kIntArg);
  EXPECT_TRUE(IsCallable(v));
  // The record lies in the local variable e. A release that treated it as a heap object would hand
  // stack memory to the allocator, so the pair must leave the cell untouched.
  RetainValue(v);
  ReleaseValue(v);
  EXPECT_EQ(o->ref_count, 0u);
}

TEST_F(BuiltinsTest, ConstantEntriesReadAsStaticValuesOfTheirKind) {
  Value pi = BuiltinEntryValue(&kStandInEntries[2]);
  Value seven = BuiltinEntryValue(&kStandInEntries[3]);
  Value empty = BuiltinEntryValue(&kStandInEntries[4]);
  EXPECT_TRUE(IsFloat(pi));
  // Exact equality is right here, since the constant is stored and read back without any
  // arithmetic.
  EXPECT_EQ(FloatOf(AsObject(pi)), 3.141592653589793);
  EXPECT_TRUE(IsInt(seven));
  // An integer constant is a boxed cell even when it is as small as -7, because the entry itself
  // is the object the value points to. Reading it as an immediate would be wrong.
  EXPECT_EQ(BoxedIntOf(AsObject(seven)), -7);
  EXPECT_TRUE(IsString(empty));
  EXPECT_EQ(AsObject(empty)->length, 0u);
  EXPECT_STREQ(StringText(AsObject(empty)), "");
  EXPECT_EQ(ValueKey(empty), HashName(""));
  // These releases have no matching retain. With counting they would take the count below zero, so
  // the unchanged zero shows that static cells are skipped.
  for (Value v : {pi, seven, empty}) {
    EXPECT_TRUE(IsStaticValue(v));
    ReleaseValue(v);
    EXPECT_EQ(AsObject(v)->ref_count, 0u);
  }
}

// ---- Display names -------------------------------------------------------------

TEST_F(BuiltinsTest, DisplayNameOfTableRecordsOnly) {
  UseStandIn();
  EXPECT_STREQ(BuiltinDisplayName(&kStandInEntries[1].function), "Math.Sqrt");
  // The module name and the entry name are joined with one dot, and the dot inside the entry name
  // is kept as it is.
  EXPECT_STREQ(BuiltinDisplayName(&kStandInEntries[5].function), "Math.ConsoleColor.Red");
  // One buffer: the next call overwrites the text.
  const char* first = BuiltinDisplayName(&kStandInEntries[0].function);
  BuiltinDisplayName(&kStandInEntries[1].function);
  // The pointer obtained for Abs now reads Math.Sqrt. Code that needs two names at once has to
  // copy the first before it asks for the second.
  EXPECT_STREQ(first, "Math.Sqrt");

  // The same contents at another address. A record is recognised by its place in a module's table
  // and not by its fields, so the copy has no name.
  const BuiltinEntry copy = kStandInEntries[1];
  Value runtime = MakeBuiltin(Count, 0, 0);
  // This address lies within the table but 8 bytes into an entry. A test of the address range
  // alone would accept it, so the offset has to be a whole number of entries too.
  const BuiltinDef* inside = reinterpret_cast<const BuiltinDef*>(
      reinterpret_cast<const char*>(&kStandInEntries[1]) + 8);  // not the start of an entry
  for (const BuiltinDef* other : {&copy.function, BuiltinOf(runtime), inside, static_cast<const BuiltinDef*>(nullptr)}) {
    EXPECT_STREQ(BuiltinDisplayName(other), "<unknown builtin>");
  }
  ReleaseValue(runtime);

  // A host function has a record as well, but it belongs to a registered module and not to the
  // built-in table, so it gets the same text as an unknown one.
  KestroModuleFunction fn = {"Get", Count, 0, {0}, 0, 0, 0};
  ASSERT_EQ(RegisterHostModule("Net2", &fn, 1), HOST_MODULE_OK);
  // Host functions are looked up by the low 32 bits of the name hash, hence the narrowing, whereas
  // the built-in lookup takes all 64.
  EXPECT_STREQ(BuiltinDisplayName(FindHostFunctionByHash(FindHostModule("Net2"), uint32_t(HashName("Get")))),
               "<unknown builtin>");
  // The registration is global, so it is undone here and Net2 does not remain for later tests.
  FreeHostModules();
}

TEST_F(BuiltinsTest, PrintedBuiltinShowsItsDisplayName) {
  UseStandIn();
  // Text still waiting in the stdout buffer would otherwise be written into the capture and spoil
  // the exact comparison.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  PrintValue(BuiltinEntryValue(&kStandInEntries[1]));
  Value runtime = MakeBuiltin(Count, 0, 0);
  // The bar marks where the first value's output ends, so that surplus text from either call shows
  // up on its own side.
  std::printf("|");
  PrintValue(runtime);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Math.Sqrt|<unknown builtin>");
  ReleaseValue(runtime);
}

// ---- Argument checks -------------------------------------------------------------

Value RecordValue(const BuiltinDef* record) { return ObjectValue(reinterpret_cast<const HeapObject*>(record)); }

struct LogLine {
  int level;
  std::string text;
};
// Filled by Capture, which gets no user pointer here and therefore needs a global. The message is
// copied into a string, so the line can be read after the logger has returned.
std::vector<LogLine> g_lines;
void Capture(int level, const char* message, void*) { g_lines.push_back({level, message}); }

// Adds log capture to the saved state of BuiltinsTest. Verbose is switched on because the line
// about too many arguments is logged at info level and would not appear without it; the base
// TearDown restores the word and removes the handler.
class ArgumentCheckTest : public BuiltinsTest {
 protected:
  void SetUp() override {
    BuiltinsTest::SetUp();
    g_lines.clear();
    g_vm_options->word = static_cast<uint16_t>(g_vm_options->word | VM_OPTION_VERBOSE);
    KestroSetLogHandler(Capture, nullptr);
  }
  // Runs the check on a copy of the arguments; the first log line it wrote
  // ("" for none; raising with no fiber may log a report after it), with
  // the pending code in *code (-1 when none).
  std::string Check(const BuiltinDef& record, std::vector<Value> args, int32_t* code, bool* passed) {
    // Old lines are dropped so that the front line belongs to this call. The vector copies the
    // words but takes no references: a failed check releases what they refer to, so a caller
    // passing a heap value must hold one more reference than it wants to keep.
    g_lines.clear();
    *passed = CheckArguments(RecordValue(&record), args.data(), static_cast<int32_t>(args.size()));
    *code = TakePendingCode();
    // The pending code has been taken by now, which also clears it, so the next call starts
    // without an error left over from this one.
    return g_lines.empty() ? std::string() : g_lines.front().text;
  }
};

// Builds a record by hand with a fit word of 0, which means that no precomputed answer is known.
// Records from BuiltinFunctionEntry have the word filled in, and the fit test below compares the
// two.
BuiltinDef Record(uint8_t required, uint8_t optional, const TypeSignature* signature) {
  return BuiltinDef{HEAP_STATIC, 0, TYPE_BUILTIN, required, optional, 0, Count, signature};
}

TEST_F(ArgumentCheckTest, ArityAndNullSlots) {
  static const TypeSignature untyped = {TYPE_ANY, {}, 0};
  const Value one = MakeInt(1);
  struct Case {
    const char* what;
    uint8_t required, optional;
    std::vector<Value> args;
    const char* line;  // null: passes
    int level;
  };
  // A variadic record accepts 64 arguments beyond the required ones, so with one required 65 is
  // the last count that passes and 66 the first that fails.
  std::vector<Value> sixty_five(65, one);
  std::vector<Value> sixty_six(66, one);
  // The signature accepts every kind, so a row can fail by its count or by a null slot alone. Too
  // few is an error, too many is info. Positions in messages start at 1: the null word at index 1
  // is reported as argument 2.
  const Case cases[] = {
      {"exact", 2, 0, {one, one}, nullptr, 0},
      {"with optional", 1, 2, {one, one, one}, nullptr, 0},
      {"too few", 2, 1, {one}, "Function expects at least 2 arguments, got 1", LOG_LEVEL_ERROR},
      {"too many", 1, 2, {one, one, one, one}, "Function expects at most 3 arguments, got 4", LOG_LEVEL_INFO},
      {"none given", 1, 0, {}, "Function expects at least 1 arguments, got 0", LOG_LEVEL_ERROR},
      {"variadic at its limit", 1, BUILTIN_VARIADIC, sixty_five, nullptr, 0},
      {"variadic past its limit", 1, BUILTIN_VARIADIC, sixty_six, "Function expects at most 65 arguments, got 66",
       LOG_LEVEL_INFO},
      {"null slot", 0, 3, {one, 0, one}, "Argument 2 is NULL (malformed bytecode / stack imbalance)",
       LOG_LEVEL_ERROR},
  };
  for (const Case& c : cases) {
    const BuiltinDef r = Record(c.required, c.optional, &untyped);
    int32_t code = 0;
    bool passed = false;
    std::string line = Check(r, c.args, &code, &passed);
    if (!c.line) {
      EXPECT_TRUE(passed) << c.what;
      EXPECT_EQ(code, -1) << c.what;
      EXPECT_EQ(line, "") << c.what;
    } else {
      EXPECT_FALSE(passed) << c.what;
      EXPECT_EQ(code, ERR_INVALID_ARGUMENTS) << c.what;
      EXPECT_EQ(line, c.line) << c.what;
      // Fatal, since front() of an empty vector is undefined and the level is read from it next.
      ASSERT_FALSE(g_lines.empty());
      EXPECT_EQ(g_lines.front().level, c.level) << c.what;
    }
  }
}

TEST_F(ArgumentCheckTest, TheTooManyLineIsShownOnlyWhenVerbose) {
  g_vm_options->word = static_cast<uint16_t>(g_vm_options->word & ~VM_OPTION_VERBOSE);
  const BuiltinDef r = Record(0, 0, nullptr);
  int32_t code = 0;
  bool passed = true;
  // Searches for the text instead of expecting no line at all, because raising the error without a
  // fiber may log a report of its own. Hiding the line does not change the verdict: the call still
  // fails with the same code.
  EXPECT_EQ(Check(r, {MakeInt(1)}, &code, &passed).find("Function expects"), std::string::npos);
  EXPECT_FALSE(passed);
  EXPECT_EQ(code, ERR_INVALID_ARGUMENTS);
}

TEST_F(ArgumentCheckTest, KindsAgainstSignatureWords) {
  Value text = MakeStringCopy("text");
  Value pi = MakeFloat(3.5);
  Value big = MakeInt(int64_t(1) << 62);  // boxed
  Value runtime = MakeBuiltin(Count, 0, 0);
  const Value nil = NilValue();
  struct Case {
    uint32_t word;
    Value arg;
    const char* line;  // null: passes
  };
  // A parameter word is a set of kinds, and one match is enough. TYPE_ARRAY together with an
  // element kind reads as an array of that kind, "[int]". The nullable bit does not appear in the
  // message, and a kind without a name is printed as "unknown".
  const Case cases[] = {
      {TYPE_INT, MakeInt(3), nullptr},
      {TYPE_INT, big, nullptr},
      {TYPE_BOOL, VALUE_TRUE, nullptr},
      {TYPE_CHAR, MakeChar('x'), nullptr},
      {TYPE_STRING, text, nullptr},
      {TYPE_NUMBER, pi, nullptr},
      {TYPE_ANY, text, nullptr},
      {0, text, nullptr},
      // Nil passes every typed slot.
      {TYPE_ARRAY, nil, nullptr},
      {TYPE_OBJECT, nil, nullptr},
      {TYPE_CLASS, nil, nullptr},
      {TYPE_INT, nil, nullptr},
      {TYPE_CALLABLE, runtime, nullptr},
      {TYPE_INT, text, "Argument 1: expected int, got string"},
      {TYPE_INT | TYPE_NULLABLE, text, "Argument 1: expected int, got string"},
      {TYPE_STRING, MakeChar('x'), "Argument 1: expected string, got char"},
      {TYPE_STRING, VALUE_FALSE, "Argument 1: expected string, got bool"},
      {TYPE_BOOL, MakeInt(0), "Argument 1: expected bool, got int"},
      {TYPE_NUMBER, text, "Argument 1: expected number, got string"},
      {TYPE_CALLABLE, text, "Argument 1: expected fn, got string"},
      {TYPE_ARRAY, pi, "Argument 1: expected array, got float"},
      {TYPE_ARRAY | TYPE_INT, text, "Argument 1: expected [int], got string"},
      {TYPE_INT | TYPE_STRING | TYPE_NIL, pi, "Argument 1: expected int | string | nil, got float"},
      {TYPE_CLASS | TYPE_INSTANCE, runtime, "Argument 1: expected class | instance, got builtin_function"},
      {TYPE_EXCEPTION, text, "Argument 1: expected unknown, got string"},
  };
  for (const Case& c : cases) {
    const TypeSignature sig = {TYPE_ANY, {c.word}, 0};
    const BuiltinDef r = Record(1, 0, &sig);
    RetainValue(c.arg);  // the failed check releases its copy
    int32_t code = 0;
    bool passed = false;
    std::string line = Check(r, {c.arg}, &code, &passed);
    // After a pass the arguments still belong to the caller, so the reference added above is given
    // back here. After a failure the check has already released it.
    if (passed) ReleaseValue(c.arg);
    EXPECT_EQ(passed, c.line == nullptr) << std::hex << c.word;
    EXPECT_EQ(line, c.line ? c.line : "") << std::hex << c.word;
    EXPECT_EQ(code, c.line ? ERR_INVALID_ARGUMENTS : -1) << std::hex << c.word;
  }
  for (Value v : {text, pi, big, runtime}) ReleaseValue(v);
}

TEST_F(ArgumentCheckTest, OnlyTheFirstSixArgumentsOfAFixedArityAreTypeTested) {
  // Seven arguments are passed below against these six masks. A char in sixth place is refused,
  // while the one in seventh place has no mask and goes through.
  const TypeSignature sig = {TYPE_ANY, {TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_INT, TYPE_STRING}, 0};
  const BuiltinDef fixed = Record(0, 15, &sig);  // as Path.Combine
  const Value i = MakeInt(1);
  int32_t code = 0;
  bool passed = false;
  EXPECT_EQ(Check(fixed, {i, i, i, i, i, MakeChar('s'), MakeChar('s')}, &code, &passed),
            "Argument 6: expected string, got char");
  EXPECT_FALSE(passed);
  EXPECT_EQ(Check(fixed, {i, i, i, i, i, NilValue(), MakeChar('7')}, &code, &passed), "");
  EXPECT_TRUE(passed);
  // A variadic entry's arguments skip the type test.
  const BuiltinDef variadic = Record(0, BUILTIN_VARIADIC, &sig);
  // The first mask is int and the first argument a char, which a fixed record would refuse.
  EXPECT_EQ(Check(variadic, {MakeChar('a'), VALUE_TRUE}, &code, &passed), "");
  EXPECT_TRUE(passed);
}

TEST_F(ArgumentCheckTest, AFailedCheckReleasesAndClearsTheArguments) {
  Value text = MakeStringCopy("held");
  RetainValue(text);  // ours, plus the array's
  Value args[2] = {MakeInt(1), text};
  // The first argument fits and the second does not. Both slots are cleared all the same, and the
  // string drops from two references to one, which shows that it was released exactly once.
  const TypeSignature sig = {TYPE_ANY, {TYPE_INT, TYPE_INT}, 0};
  const BuiltinDef r = Record(2, 0, &sig);
  EXPECT_FALSE(CheckArguments(RecordValue(&r), args, 2));
  EXPECT_EQ(TakePendingCode(), ERR_INVALID_ARGUMENTS);
  EXPECT_EQ(args[0], 0u);
  EXPECT_EQ(args[1], 0u);
  EXPECT_EQ(AsObject(text)->ref_count, 1u);
  ReleaseValue(text);
}

// The per-count test a built-in call makes from the record's fit word
// agrees with the full signature walk, for every count, kind and null word,
// and declines (to CheckArguments) wherever the walk does.
template <int32_t N>
void ExpectFitOfAgrees(const BuiltinDef& known, const BuiltinDef& unknown, const std::vector<Value>& pool,
                       uint32_t* seed) {
  // Every pair of kinds in the first two places, arbitrary ones after them.
  const size_t n = pool.size();
  Value args[N];
  for (size_t a = 0; a < n; a++) {
    // With a single argument there is no second place to vary, so the inner loop runs once instead
    // of repeating the same list for each kind.
    for (size_t b = 0; b < (N >= 2 ? n : 1); b++) {
      for (int32_t i = 0; i < N; i++) {
        *seed = *seed * 1103515245u + 12345u;
        // Places from the third on are drawn from the generator. The shift takes its upper bits,
        // because the low bits of such a generator repeat after a short period.
        args[i] = pool[i == 0 ? a : i == 1 ? b : (*seed >> 16) % n];
      }
      // The full walk over the signature serves as the reference. The short test has to give the
      // same answer from the fit word, and also for a record whose fit word is 0.
      const bool full = BuiltinArgumentsFit(&known, args, N);
      EXPECT_EQ(BuiltinArgumentsFitOf<N>(&known, args), full)
          << "required " << int(known.required) << " optional " << int(known.optional) << " count " << N
          << " kinds " << a << "," << b;
      EXPECT_EQ(BuiltinArgumentsFitOf<N>(&unknown, args), full);
    }
  }
}

TEST_F(ArgumentCheckTest, TheFitWordDecidesAsTheFullTest) {
  Value text = MakeStringCopy("text");
  Value pi = MakeFloat(3.5);
  Value big = MakeInt(int64_t(1) << 62);  // boxed
  Value list = NewArray(0);
  Value runtime = MakeBuiltin(Count, 0, 0);
  // One value of each interesting kind, ending with the null word. The lists built from the pool
  // borrow these values: the fit tests release nothing, so one release each at the end is enough.
  const std::vector<Value> pool = {MakeInt(3), big,   VALUE_TRUE, MakeChar('x'), NilValue(), text,
                                   pi,         list,  runtime,    0};
  static const TypeSignature kSignatures[] = {
      {TYPE_ANY, {}, 0},
      {TYPE_ANY, {TYPE_INT}, 0},
      {TYPE_ANY, {TYPE_ARRAY, TYPE_ANY}, 0},
      {TYPE_ANY, {TYPE_STRING | TYPE_NULLABLE, TYPE_NUMBER, TYPE_CALLABLE}, 0},
      {TYPE_ANY, {TYPE_ANY, TYPE_ANY | TYPE_NULLABLE, TYPE_BOOL, TYPE_CHAR, TYPE_ARRAY | TYPE_INT}, 0},
      {TYPE_ANY, {TYPE_NUMERIC, TYPE_OBJECT_LIKE, TYPE_INT | TYPE_STRING, TYPE_FLOAT, TYPE_NIL}, 0},
  };
  // Nine count pairs times seven signatures, the null one included, give 63 pairs of records. Each
  // is tried with 10 single arguments and 100 pairs at each of the counts 2 to 5, which makes 410
  // lists.
  const struct {
    uint8_t required, optional;
  } counts[] = {{0, 0}, {1, 0}, {1, 2}, {2, 0}, {2, 3}, {3, 0}, {5, 0}, {0, BUILTIN_VARIADIC}, {2, BUILTIN_VARIADIC}};
  // A fixed start value, carried on from call to call, makes the argument lists the same in every
  // run, so a failure can be repeated.
  uint32_t seed = 7;
  for (const auto& c : counts) {
    for (const TypeSignature* sig : {static_cast<const TypeSignature*>(nullptr), &kSignatures[0], &kSignatures[1],
                                     &kSignatures[2], &kSignatures[3], &kSignatures[4], &kSignatures[5]}) {
      const BuiltinDef known = BuiltinFunctionEntry(Count, c.required, c.optional, 0, sig).function;
      const BuiltinDef unknown = Record(c.required, c.optional, sig);
      // Makes sure that the two records really take different routes. If both fit words were
      // known, or neither, the comparison would prove much less.
      ASSERT_NE(known.fit & BUILTIN_FIT_KNOWN, 0);
      ASSERT_EQ(unknown.fit, 0);
      ExpectFitOfAgrees<1>(known, unknown, pool, &seed);
      ExpectFitOfAgrees<2>(known, unknown, pool, &seed);
      ExpectFitOfAgrees<3>(known, unknown, pool, &seed);
      ExpectFitOfAgrees<4>(known, unknown, pool, &seed);
      ExpectFitOfAgrees<5>(known, unknown, pool, &seed);
    }
  }
  for (Value v : {text, pi, big, list, runtime}) ReleaseValue(v);
}

// ---- Permissions -----------------------------------------------------------------

TEST_F(BuiltinsTest, PermissionTest) {
  struct Case {
    uint32_t word, asked;
    bool granted;
  };
  // When several bits are asked for, holding one of them is enough: FFI alone satisfies UNSAFE |
  // FFI but not UNSAFE. The last row holds a bit outside the asked set and is refused.
  const Case cases[] = {
      {0, PERM_UNSAFE, false},
      {PERM_UNSAFE, PERM_UNSAFE, true},
      {PERM_FFI, PERM_UNSAFE, false},
      {PERM_FFI, PERM_UNSAFE | PERM_FFI, true},
      {PERM_UNSAFE, PERM_UNSAFE | PERM_FFI, true},
      {0x4, PERM_UNSAFE | PERM_FFI, false},
  };
  for (const Case& c : cases) {
    g_vm_permission->permissions = c.word;
    EXPECT_EQ(RequirePermission(c.asked), c.granted) << c.word << " " << c.asked;
    // Taking the code also clears it, so the error of a refused row is not seen by the next one.
    EXPECT_EQ(TakePendingCode(), c.granted ? -1 : ERR_UNSAFE_OPERATION) << c.word << " " << c.asked;
  }
  // A running fiber's own word replaces the VM's.
  static Fiber fiber;
  // The fiber is static and keeps its contents between runs of the test in one process, so it is
  // reset first.
  fiber = Fiber{};
  fiber.permission.permissions = PERM_FFI;
  // The VM grants nothing from here on, so a grant can come from the fiber's own word alone.
  g_vm_permission->permissions = 0;
  g_current_fiber = &fiber;
  EXPECT_TRUE(RequirePermission(PERM_FFI));
  EXPECT_FALSE(RequirePermission(PERM_UNSAFE));
  EXPECT_TRUE(fiber.flags & EXCEPTION_PENDING);
  // The refusal was recorded on the fiber, so it has to be cleared while that fiber is still the
  // current one.
  ClearPendingError();
  g_current_fiber = nullptr;
}

}  // namespace
}  // namespace kestro
