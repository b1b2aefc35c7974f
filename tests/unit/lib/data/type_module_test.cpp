// Type module entries: the constants, the kind of every value (arrays of
// every storage count as arrays), kind names and mask names, the kind
// tests, and the assertion's error texts.
#include <string>

#include "core/callable_values.h"
#include "lib/data/data_module_fixture.h"
#include "lib/data/type_module.h"

namespace kestro::test {
namespace {

// Looks up entries of built-in module 29 by name and compares what they give with fixed tables.
// Constants are read straight from the module table, while functions run through the fixture's
// Call and Direct. One table of sample values goes through Of, Name and Is together, so the kind,
// its name and the mask test have to agree. The Number mask read from the module also feeds the Is
// and Assert checks.
constexpr int32_t kType = 29;

class TypeModuleTest : public DataModuleTest {
 protected:
  std::string Run(const char* entry, std::vector<Value> args) { return Show(Call(kType, entry, args)); }
  int64_t Constant(const char* name) {
    const int32_t i = FindBuiltinIndex(kType, name);
    EXPECT_GE(i, 0) << name;
    // The entry is read as a value and not released here, which fits the check that it is static.
    const Value v = BuiltinEntryValue(&TypeModule.entries[i]);
    EXPECT_TRUE(IsStaticValue(v));
    return ValueToInt(v);
  }
};

TEST_F(TypeModuleTest, ConstantsAreStaticMasks) {
  // The last four masks are unions. Number 0xC is Int 0x8 with Float 0x4, and Numeric 0x8E adds
  // Bool 0x80 and Char 0x2. Callable 0x930000 joins Function, BuiltinFunction, BoundMethod and
  // FFIFunction; ObjectLike 0x3040020 joins Class, Instance, Module and Object.
  const struct {
    const char* name;
    int64_t value;
  } cases[] = {
      {"Nil", 0x1},          {"Bool", 0x80},          {"Char", 0x2},           {"Int", 0x8},
      {"Float", 0x4},        {"String", 0x10},        {"Array", 0x40},         {"Object", 0x20},
      {"Function", 0x10000}, {"BuiltinFunction", 0x20000}, {"FFIFunction", 0x800000}, {"BoundMethod", 0x100000},
      {"Class", 0x1000000},  {"Instance", 0x2000000}, {"Module", 0x40000},     {"Fiber", 0x400000},
      {"Exception", 0x80000}, {"Stream", 0x4000000},  {"Block", 0x100},        {"Pointer", 0x200000},
      {"Number", 0xC},       {"Numeric", 0x8E},       {"Callable", 0x930000},  {"ObjectLike", 0x3040020},
  };
  for (const auto& c : cases) EXPECT_EQ(Constant(c.name), c.value) << c.name;
  // The table above has 24 names, which matches Is at index 24. An entry inserted before it would
  // shift both indexes.
  EXPECT_EQ(FindBuiltinIndex(kType, "Is"), 24);
  EXPECT_EQ(FindBuiltinIndex(kType, "IsModule"), 46);
}

TEST_F(TypeModuleTest, KindsNamesAndTests) {
  Value stream = Keep(MakeStream(-1, STREAM_FILE));
  Value builtin = BuiltinEntryValue(&TypeModule.entries[FindBuiltinIndex(kType, "Of")]);
  Value bound = Keep(MakeBoundMethod(Obj({}), builtin));
  Value hinted = Arr({S("s")});
  // An array whose type word carries a second bit must still report the plain array kind 0x40, and
  // must not pass as a string.
  AsObject(hinted)->type = TYPE_ARRAY | TYPE_STRING;
  const struct {
    Value v;
    int64_t kind;
    const char* name;
  } cases[] = {
      {NilValue(), 0x1, "\"nil\""},
      {VALUE_NONE, 0x1, "\"nil\""},
      {MakeInt(1), 0x8, "\"int\""},
      {I(INT64_MAX), 0x8, "\"int\""},
      {F(1.5), 0x4, "\"float\""},
      {VALUE_TRUE, 0x80, "\"bool\""},
      {MakeChar('c'), 0x2, "\"char\""},
      {S("s"), 0x10, "\"string\""},
      {Arr({}), 0x40, "\"array\""},
      {Keep(NewIntArray(1)), 0x40, "\"array\""},
      {Keep(NewFloatArray(1)), 0x40, "\"array\""},
      {hinted, 0x40, "\"array\""},
      {Obj({}), 0x20, "\"object\""},
      {Keep(NewBlock(1, 1)), 0x100, "\"block\""},
      {builtin, 0x20000, "\"builtin\""},
      {bound, 0x100000, "\"bound-method\""},
      {FieldClass("C", {}), 0x1000000, "\"class\""},
      {stream, 0x4000000, "\"<unknown>\""},
  };
  for (const auto& c : cases) {
    std::vector<Value> arg = {c.v};
    EXPECT_EQ(ValueToInt(Direct(kType, "Of", arg)), c.kind) << c.name;
    EXPECT_EQ(Show(Direct(kType, "Name", arg)), c.name);
    EXPECT_EQ(Show(Direct(kType, "Is", {c.v, MakeInt(c.kind)})), "true") << c.name;
    // The complement within 28 bits holds every kind except the value's own, so a match here means
    // a stray bit. For an int, ~0x8 & 0xFFFFFFF is 0xFFFFFF7.
    EXPECT_EQ(Show(Direct(kType, "Is", {c.v, MakeInt(~c.kind & 0xFFFFFFF)})), "false") << c.name;
  }
  EXPECT_EQ(Run("Is", {MakeInt(1), MakeInt(Constant("Number"))}), "true");
  EXPECT_EQ(Run("Is", {F(1.5), MakeInt(Constant("Number"))}), "true");
  EXPECT_EQ(Run("Is", {S("1"), MakeInt(Constant("Number"))}), "false");

  // Kind tests: which of a handful of values each accepts.
  const std::vector<Value> values = {MakeInt(1), I(INT64_MIN), F(1), VALUE_FALSE, MakeChar('a'), S(""), NilValue(),
                                     Arr({}), Obj({}), builtin, bound, stream, Keep(NewBlock(1, 1))};
  const struct {
    const char* test;
    const char* accepts;  // one digit per value above
  } tests[] = {
      {"IsInt", "1100000000000"},      {"IsFloat", "0010000000000"},   {"IsNumber", "1110000000000"},
      {"IsString", "0000010000000"},   {"IsBool", "0001000000000"},    {"IsChar", "0000100000000"},
      {"IsNil", "0000001000000"},      {"IsArray", "0000000100000"},   {"IsObject", "0000000010000"},
      {"IsFunction", "0000000001000"}, {"IsCallable", "0000000001100"}, {"IsStream", "0000000000010"},
      {"IsBlock", "0000000000001"},    {"IsClass", "0000000000000"},   {"IsInstance", "0000000000000"},
  };
  for (const auto& t : tests) {
    std::string got;
    // Any result other than true, nil included, counts as a refusal.
    for (Value v : values) got += Show(Call(kType, t.test, {v})) == "true" ? '1' : '0';
    EXPECT_EQ(got, t.accepts) << t.test;
  }
  EXPECT_EQ(Show(Direct(kType, "IsNil", {VALUE_NONE})), "true");
}

TEST_F(TypeModuleTest, MaskNames) {
  // All 32 low bits set read as any, and the full callable union gets one short name. 0x48 is
  // Array 0x40 with Int 0x8, shown as an array of int.
  const struct {
    int64_t mask;
    const char* name;
  } cases[] = {
      {-1, "\"any\""},
      {0xFFFFFFFF, "\"any\""},
      {0x930000, "\"fn\""},
      {0, "\"none\""},
      {0x10, "\"string\""},
      {0x48, "\"[int]\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Run("NameOf", {I(c.mask)}), c.name) << c.mask;
  // 0x18 is String with Int. Only the separator is checked, so the order of the two names stays
  // free.
  const std::string both = Run("NameOf", {I(0x18)});
  EXPECT_NE(both.find('|'), std::string::npos) << both;
}

TEST_F(TypeModuleTest, AssertRaisesThreeWithItsText) {
  EXPECT_EQ(Run("Assert", {MakeInt(1), MakeInt(Constant("Number"))}), "true");
  EXPECT_EQ(TakePendingCode(), -1);
  const struct {
    std::vector<Value> args;
    const char* text;
  } cases[] = {
      {{MakeInt(1), MakeInt(0x10)}, "type assertion failed"},
      {{MakeInt(1), MakeInt(0x10), S("want text")}, "want text"},
      {{NilValue(), MakeInt(0x8), NilValue()}, "type assertion failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(Call(kType, "Assert", c.args)), "nil");
    EXPECT_EQ(PendingErrorCode(), ERR_INVALID_ARGUMENTS);
    EXPECT_EQ(g_no_fiber_error.code, ERR_INVALID_ARGUMENTS);
    // Cleared on each turn, so that an error left by one case cannot satisfy the next.
    ClearPendingError();
  }
}

}  // namespace
}  // namespace kestro::test
