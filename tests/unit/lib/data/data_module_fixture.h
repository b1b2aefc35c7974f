// The data-module tests' fixture: the built-in fixture plus calls that skip
// the argument check, as compiled code and direct callbacks make them, and
// a value of every kind.
#pragma once

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/callable_values.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/object.h"
#include "lib/builtin_fixture.h"

namespace kestro::test {

class DataModuleTest : public BuiltinTest {
 protected:
  void SetUp() override {
    BuiltinTest::SetUp();
    live_at_start_ = heap_->live_count;
  }
  // Everything the test kept is released first: then no cell may be left.
  void TearDown() override {
    for (Value v : owned_) ReleaseValue(v);
    owned_.clear();
    ClearPendingError();
    EXPECT_EQ(heap_->live_count, live_at_start_) << "cells leaked by this test";
    BuiltinTest::TearDown();
  }

  Value I(int64_t n) { return Keep(MakeInt(n)); }

  // module.entry's implementation on the arguments as they are; the
  // result is kept.
  Value Direct(int32_t module, const char* entry, std::vector<Value> args) {
    const int32_t index = FindBuiltinIndex(module, entry);
    EXPECT_GE(index, 0) << entry;
    if (index < 0) return NilValue();
    return Keep(BuiltinModuleTable[module]->entries[index].function.implementation(args.data(),
                                                                                   static_cast<int32_t>(args.size())));
  }

  // A plain object of string keys; the values' references are taken.
  Value Obj(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value o = NewObject();
    for (const auto& [key, value] : entries) {
      RetainValue(value);
      MemberSetByValueKey(o, MakeStringCopy(key), value);
    }
    return Keep(o);
  }

  // A class named `name` declaring the fields, each default retained.
  Value FieldClass(const char* name, std::initializer_list<std::pair<const char*, Value>> fields) {
    Value c = NewClass();
    ClassOf(c)->name = MakeStringCopy(name);
    for (const auto& [key, value] : fields) {
      RetainValue(value);
      ClassMemberSet(c, HashName(key), MEMBER_FIELD, value, MakeStringCopy(key));
    }
    return Keep(c);
  }

  // One value of every kind a built-in may meet.
  std::vector<Value> EveryKind() {
    Value c = FieldClass("K", {{"f", MakeInt(1)}});
    Value frozen = Obj({{"a", MakeInt(1)}});
    AsObject(frozen)->flags |= HEAP_FROZEN;
    Value int_array = Keep(NewIntArray(2));
    Value hinted = Arr({MakeChar('x')});
    AsObject(hinted)->type = TYPE_ARRAY | TYPE_CHAR;
    const int32_t keys = FindBuiltinIndex(0, "Keys");
    return {
        0,  // the null word
        NilValue(),
        VALUE_TRUE,
        VALUE_FALSE,
        MakeChar('A'),
        MakeChar(0x1F600),
        MakeInt(0),
        MakeInt(-7),
        I(INT64_MIN),
        I(INT64_MAX),
        F(0.5),
        F(-0.0),
        F(std::numeric_limits<double>::quiet_NaN()),
        F(std::numeric_limits<double>::infinity()),
        S(""),
        S("42"),
        S(" true "),
        S("x"),
        S(std::string("a\0b", 3)),
        Arr({}),
        Arr({S("k"), MakeInt(1)}),
        Arr({Arr({S("k"), MakeInt(1)})}),
        int_array,
        Keep(NewFloatArray(1)),
        hinted,
        Obj({}),
        Obj({{"a", MakeInt(1)}, {"b", S("two")}}),
        frozen,
        Keep(NewBlock(4, 1)),
        c,
        Keep(NewInstance(c)),
        BuiltinEntryValue(&BuiltinModuleTable[0]->entries[keys]),
        Keep(MakeBoundMethod(Obj({}), BuiltinEntryValue(&BuiltinModuleTable[0]->entries[keys]))),
    };
  }

  uint32_t live_at_start_ = 0;
};

}  // namespace kestro::test
