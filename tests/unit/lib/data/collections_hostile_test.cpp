// Hostile use of the collections from native code: every method with
// missing, foreign and look-alike receivers; hidden fields replaced by
// anything; the core's copies and comparisons of linked kinds (working,
// independent copies; content equality); a million-node list and map
// released, printed and compared with a flat native stack; and the key
// collapse table of the one ValueKey.
#include <cstdlib>
#include <string>

#include "core/clone.h"
#include "core/compare.h"
#include "core/print.h"
#include "lib/data/collections_fixture.h"

namespace kestro::test {
namespace {

class CollectionsHostileTest : public CollectionsTest {
 protected:
  // One instance of each class, made by its constructor.
  std::vector<std::pair<const BuiltinClass*, Value>> Instances() {
    return {{&StackClass, New("Stack")},           {&QueueClass, New("Queue")},
            {&HashMapClass, New("HashMap")},       {&SetClass, New("Set")},
            {&PriorityQueueClass, New("PriorityQueue")}, {&LinkedListClass, New("LinkedList")},
            {&OrderedMapClass, New("OrderedMap")}};
  }
  // Calls every method of the class with the receiver and some arguments;
  // every pending error must be one of the expected codes.
  void CallEverything(const BuiltinClass* cls, Value receiver, const std::vector<int32_t>& allowed) {
    for (uint32_t i = 0; i < cls->method_count; i++) {
      const BuiltinMethod& m = cls->methods[i];
      for (int with_args = 0; with_args < 2; with_args++) {
        std::vector<Value> args;
        if (receiver) args.push_back(receiver);
        if (with_args) {
          args.push_back(S("k"));
          args.push_back(Int(2));
        }
        CallRecord(m.implementation, args);
        const int32_t code = TakePendingCode();
        if (code >= 0) {
          EXPECT_NE(std::find(allowed.begin(), allowed.end(), code), allowed.end()) << m.name << " code " << code;
        }
      }
    }
  }
};

TEST_F(CollectionsHostileTest, EveryMethodRefusesMissingForeignAndLookAlikeReceivers) {
  auto instances = Instances();
  Value look_alike = Keep(NewObject());
  for (const char* field : {"_array", "_map", "_vals", "_pris", "_min", "_head", "_tail"})
    MemberSet(look_alike, HashName(field), NewArray(0));
  for (auto& [cls, own] : instances) {
    std::vector<Value> receivers = {0, NilValue(), Int(1), look_alike, ObjectValue(&const_cast<BuiltinClass*>(cls)->cell)};
    for (auto& [other, value] : instances)
      if (other != cls) receivers.push_back(value);
    for (Value r : receivers) {
      for (uint32_t i = 0; i < cls->method_count; i++) {
        std::vector<Value> args;
        if (r) args.push_back(r);
        Value result = CallRecord(cls->methods[i].implementation, args);
        EXPECT_EQ(TakePendingCode(), ERR_RUNTIME) << cls->methods[i].name;
        // The neutral results: nil, false, 0, or true for IsEmpty.
        const std::string name = cls->methods[i].name;
        if (name == "IsEmpty") {
          EXPECT_EQ(result, VALUE_TRUE);
        } else {
          EXPECT_TRUE(IsNil(result) || result == VALUE_FALSE || result == MakeInt(0)) << name;
        }
      }
    }
    // The instances themselves are untouched.
    EXPECT_EQ(I(M(own, "Size")), 0);
  }
}

TEST_F(CollectionsHostileTest, HiddenFieldsReplacedByAnythingNeverCrash) {
  Value frozen = Keep(NewObject());
  AsObject(frozen)->flags |= HEAP_FROZEN;
  Value frozen_array = Keep(NewArray(2));
  AsObject(frozen_array)->flags |= HEAP_FROZEN;
  Value raw = Keep(NewIntArray(3));
  const std::vector<Value> junk = {NilValue(), Int(7), S("text"), Arr({Int(1), S("x")}), frozen, frozen_array, raw,
                                   Keep(NewObject())};
  for (size_t j = 0; j < junk.size(); j++) {
    for (auto& [cls, self] : Instances()) {
      // Put something in first, so that the private state is not empty.
      CallEverything(cls, self, {ERR_INVALID_ARGUMENTS, ERR_RUNTIME, ERR_CONST_ASSIGN});
      for (uint32_t f = 0; f < cls->field_count; f++) {
        RetainValue(junk[j]);
        InstanceFieldSetByIndex(self, static_cast<int32_t>(f), junk[j]);
        RetainValue(junk[(j + f + 1) % junk.size()]);
        // Another field gets another kind of junk.
        if (f + 1 < cls->field_count)
          InstanceFieldSetByIndex(self, static_cast<int32_t>(f + 1), junk[(j + f + 1) % junk.size()]);
        else
          ReleaseValue(junk[(j + f + 1) % junk.size()]);
        CallEverything(cls, self, {ERR_INVALID_ARGUMENTS, ERR_RUNTIME, ERR_CONST_ASSIGN});
      }
    }
  }
}

TEST_F(CollectionsHostileTest, LinkedKindsKeepWorkingWhateverTheirFieldsHold) {
  Value list = New("LinkedList");
  for (int i = 0; i < 5; i++) M(list, "PushBack", {Int(i)});
  Value second = Keep(InstanceFieldGetByIndex(list, 0));
  RetainValue(second);
  InstanceFieldSetByIndex(list, 0, NilValue());  // the head, as a script may
  InstanceFieldSetByIndex(list, 1, Int(3));
  EXPECT_EQ(I(M(list, "PopBack")), 4);
  EXPECT_EQ(I(M(list, "PopFront")), 0);
  EXPECT_EQ(Ints(M(list, "ToArray")), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(I(MemberGet(InstanceFieldGetByIndex(list, 0), HashName("_val"))), 1);  // the mirror is written again
  // A node popped earlier is detached: no successor, no back link.
  EXPECT_EQ(MapGet(ObjectMapOf(second), HashName("_next")), VALUE_NONE);
  EXPECT_EQ(AsObject(second)->aux, 0u);
  // Clear takes every node apart, a node a script still holds included.
  Value held = Keep(InstanceFieldGetByIndex(list, 1));
  RetainValue(held);
  M(list, "Clear");
  EXPECT_EQ(MapCount(ObjectMapOf(held)), 0u);
  EXPECT_EQ(AsObject(held)->aux, 0u);
  EXPECT_TRUE(IsNil(InstanceFieldGetByIndex(list, 0)));
  EXPECT_EQ(I(M(list, "Size")), 0);
  M(list, "PushBack", {Int(1)});
  M(list, "PushBack", {Int(2)});
  M(list, "PushBack", {Int(3)});

  Value map = New("OrderedMap");
  for (int i = 0; i < 4; i++) M(map, "Set", {Int(i), Int(i * 10)});
  Value index = Keep(InstanceFieldGetByIndex(map, 0));
  RetainValue(index);
  InstanceFieldSetByIndex(map, 0, Keep(NewObject()));
  RetainValue(NilValue());
  InstanceFieldSetByIndex(map, 1, NilValue());
  EXPECT_EQ(M(map, "Delete", {Int(0)}), VALUE_TRUE);
  EXPECT_EQ(M(map, "MoveToFront", {Int(3)}), VALUE_TRUE);
  EXPECT_EQ(Ints(M(map, "Keys")), (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(InstanceFieldGetByIndex(map, 0), index);
  // The index is frozen: a HashMap handed it refuses to change it.
  Value hm = New("HashMap");
  RetainValue(index);
  InstanceFieldSetByIndex(hm, 0, index);
  EXPECT_EQ(M(hm, "Set", {Int(9), Int(9)}), VALUE_FALSE);
  EXPECT_EQ(TakePendingCode(), ERR_CONST_ASSIGN);
  EXPECT_EQ(M(hm, "Delete", {Int(1)}), VALUE_FALSE);
  EXPECT_EQ(TakePendingCode(), ERR_CONST_ASSIGN);
  EXPECT_EQ(I(M(map, "Size")), 3);
}

TEST_F(CollectionsHostileTest, InstancesMadeWithoutTheirConstructorAreSafe) {
  // As reflection would make them: the class's instance with nil fields.
  New("LinkedList");
  New("OrderedMap");
  New("Stack");
  Value list = Keep(NewInstance(ObjectValue(&LinkedListClass.cell)));
  EXPECT_TRUE(IsNil(M(list, "PopBack")));
  M(list, "PushBack", {Int(4)});
  EXPECT_EQ(Ints(M(list, "ToArray")), std::vector<int64_t>{4});
  Value map = Keep(NewInstance(ObjectValue(&OrderedMapClass.cell)));
  EXPECT_EQ(M(map, "Set", {Int(1), Int(2)}), VALUE_FALSE);
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  Value stack = Keep(NewInstance(ObjectValue(&StackClass.cell)));
  EXPECT_TRUE(IsNil(M(stack, "Push", {Int(1)})));
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
}

TEST_F(CollectionsHostileTest, CopiesOfLinkedKindsWorkAndStayIndependent) {
  Value list = New("LinkedList");
  Value inner = Arr({Int(1)});
  M(list, "PushBack", {Int(1)});
  M(list, "PushBack", {inner});
  M(list, "PushFront", {S("a")});
  Value copy = Keep(CloneValue(list));
  ASSERT_TRUE(IsInstance(copy));
  EXPECT_EQ(I(M(copy, "Size")), 3);
  EXPECT_TRUE(ValuesEqual(list, copy));
  M(copy, "PushBack", {Int(9)});
  M(list, "PopFront");
  EXPECT_FALSE(ValuesEqual(list, copy));
  EXPECT_EQ(Show(M(list, "ToArray")), "[1, [1]]");
  EXPECT_EQ(Show(M(copy, "ToArray")), "[\"a\", 1, [1], 9]");
  EXPECT_NE(M(copy, "PeekFront"), inner);
  EXPECT_EQ(I(M(copy, "PopBack")), 9);
  EXPECT_EQ(I(M(copy, "PopBack")) + 0, 0);  // the copied array reads as 0
  EXPECT_EQ(I(M(copy, "Size")), 2);

  Value map = New("OrderedMap");
  M(map, "Set", {S("x"), Int(1)});
  M(map, "Set", {S("y"), Arr({Int(2)})});
  Value mcopy = Keep(CloneValue(map));
  EXPECT_TRUE(ValuesEqual(map, mcopy));
  M(mcopy, "MoveToFront", {S("y")});
  EXPECT_FALSE(ValuesEqual(map, mcopy));  // the order counts
  M(map, "Delete", {S("x")});
  EXPECT_EQ(Show(M(mcopy, "Keys")), "[\"y\", \"x\"]");
  EXPECT_EQ(Show(M(map, "Keys")), "[\"y\"]");
  EXPECT_EQ(I(M(mcopy, "Get", {S("x")})), 1);
  EXPECT_EQ(M(mcopy, "PopLast"), MakeInt(1));
  EXPECT_EQ(I(M(mcopy, "Size")), 1);
  // An empty list or map copies and compares too.
  EXPECT_TRUE(ValuesEqual(Keep(CloneValue(New("LinkedList"))), New("LinkedList")));
  EXPECT_FALSE(ValuesEqual(New("LinkedList"), New("OrderedMap")));
}

TEST_F(CollectionsHostileTest, MillionNodeChainsReleasePrintAndCompareFlat) {
  constexpr int64_t kNodes = 1000000;
  for (const char* kind : {"LinkedList", "OrderedMap"}) {
    const bool list = std::string(kind) == "LinkedList";
    Value a = New(kind);
    Value b = New(kind);
    for (int64_t i = 0; i < kNodes; i++) {
      for (Value target : {a, b}) {
        if (list) {
          M(target, "PushBack", {Int(i)});
        } else {
          M(target, "Set", {Int(i), Int(-i)});
        }
      }
      if (owned_.size() > 64) {  // the chaining results
        for (size_t k = 2; k < owned_.size(); k++) ReleaseValue(owned_[k]);
        owned_.resize(2);
        owned_[0] = a, owned_[1] = b;
      }
    }
    EXPECT_EQ(I(M(a, "Size")), kNodes);
    EXPECT_TRUE(ValuesEqual(a, b));
    Value c = Keep(CloneValue(a));
    EXPECT_FALSE(HasPendingError());
    EXPECT_TRUE(ValuesEqual(a, c));
    M(c, list ? "PopBack" : "PopLast");
    EXPECT_FALSE(ValuesEqual(a, c));
    testing::internal::CaptureStdout();
    PrintValue(a);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_LT(printed.size(), 100000u);
    EXPECT_NE(printed.find("..."), std::string::npos);
    TakePendingCode();
    // Released here, through the fixture: the heap's work list keeps the
    // native stack flat.
    for (Value v : owned_) ReleaseValue(v);
    owned_.clear();
    EXPECT_FALSE(HasPendingError());
  }
}

TEST_F(CollectionsHostileTest, KeysCollapseByTheirValueKey) {
  struct Case {
    const char* label;
    Value first, second;
    bool one_key;
  };
  Value built = Keep(MakeStringConcat("ab", 2, "c", 1));
  const Case cases[] = {
      {"int and bool", Int(1), VALUE_TRUE, true},
      {"int and char", Int(1), MakeChar(1), true},
      {"float and int", F(1.0), Int(1), false},
      {"zero and negative zero", F(0.0), F(-0.0), true},
      {"strings built apart", S("abc"), built, true},
      {"false and 0", VALUE_FALSE, Int(0), true},
      {"big int boxed apart", Keep(MakeInt(int64_t(1) << 62)), Keep(MakeInt(int64_t(1) << 62)), true},
      {"two arrays", Arr({}), Arr({}), false},
  };
  for (const Case& c : cases) {
    for (const char* kind : {"HashMap", "OrderedMap", "Set"}) {
      Value m = New(kind);
      const bool set = std::string(kind) == "Set";
      M(m, set ? "Add" : "Set", set ? std::vector<Value>{c.first} : std::vector<Value>{c.first, S("first")});
      M(m, set ? "Add" : "Set", set ? std::vector<Value>{c.second} : std::vector<Value>{c.second, S("second")});
      EXPECT_EQ(I(M(m, "Size")), c.one_key ? 1 : 2) << kind << ": " << c.label;
      EXPECT_EQ(M(m, "Has", {c.second}), VALUE_TRUE) << kind << ": " << c.label;
    }
  }
}

}  // namespace
}  // namespace kestro::test
