// Merge patches: the cases of RFC 7396 Appendix A (a target or patch that
// is not an object is refused by design), objects merged into themselves
// at every level, frozen targets, the depth limit, Diff's examples and the
// property that merging Diff(a, b) into a copy of a gives b.
#include <cstdint>
#include <random>
#include <string>

#include "core/compare.h"
#include "core/hash.h"
#include "core/class.h"
#include "core/object.h"
#include "core/property_map.h"
#include "lib/data/json_fixture.h"

namespace kestro::test {
namespace {

class JsonMergeTest : public JsonTest {
 protected:
  bool Merge(Value target, Value patch) { return J("Merge", {target, patch}) == VALUE_TRUE; }
  std::string Canon(Value v) { return Str(J("Canonicalize", {v})); }

  // A random object without nil members: a few keys shared between calls,
  // scalars, arrays and nested objects.
  std::string RandomObject(std::mt19937& random, int depth) {
    static const char* keys[] = {"a", "b", "c", "d", "e", "f"};
    std::string text = "{";
    const int n = static_cast<int>(random() % 5);
    for (int i = 0; i < n; i++) {
      if (i) text += ",";
      text += "\"";
      text += keys[random() % 6];
      text += "\":";
      switch (random() % (depth > 3 ? 4 : 6)) {
        case 0: text += std::to_string(static_cast<int>(random() % 3)); break;
        case 1: text += std::to_string(static_cast<int>(random() % 3)) + ".5"; break;
        case 2: text += random() % 2 ? "true" : "\"s\""; break;
        case 3: text += "[1,{\"x\":2}]"; break;
        default: text += RandomObject(random, depth + 1); break;
      }
    }
    return text + "}";
  }
};

TEST_F(JsonMergeTest, Rfc7396AppendixA) {
  const struct {
    const char* target;
    const char* patch;
    const char* result;  // null: refused, the target unchanged
  } cases[] = {
      {"{\"a\":\"b\"}", "{\"a\":\"c\"}", "{\"a\":\"c\"}"},
      {"{\"a\":\"b\"}", "{\"b\":\"c\"}", "{\"a\":\"b\",\"b\":\"c\"}"},
      {"{\"a\":\"b\"}", "{\"a\":null}", "{}"},
      {"{\"a\":\"b\",\"b\":\"c\"}", "{\"a\":null}", "{\"b\":\"c\"}"},
      {"{\"a\":[\"b\"]}", "{\"a\":\"c\"}", "{\"a\":\"c\"}"},
      {"{\"a\":\"c\"}", "{\"a\":[\"b\"]}", "{\"a\":[\"b\"]}"},
      {"{\"a\":{\"b\":\"c\"}}", "{\"a\":{\"b\":\"d\",\"c\":null}}", "{\"a\":{\"b\":\"d\"}}"},
      {"{\"a\":[{\"b\":\"c\"}]}", "{\"a\":[1]}", "{\"a\":[1]}"},
      {"[\"a\",\"b\"]", "[\"c\",\"d\"]", nullptr},
      {"{\"a\":\"b\"}", "[\"c\"]", nullptr},
      {"{\"a\":\"foo\"}", "null", nullptr},
      {"{\"a\":\"foo\"}", "\"bar\"", nullptr},
      {"{\"e\":null}", "{\"a\":1}", "{\"a\":1,\"e\":null}"},
      {"[1,2]", "{\"a\":\"b\",\"c\":null}", nullptr},
      {"{}", "{\"a\":{\"bb\":{\"ccc\":null}}}", "{\"a\":{\"bb\":{}}}"},
  };
  for (const auto& c : cases) {
    Value target = Parse(c.target);
    Value patch = Parse(c.patch);
    EXPECT_EQ(Merge(target, patch), c.result != nullptr) << c.target << " + " << c.patch;
    EXPECT_EQ(Canon(target), Canon(Parse(c.result ? c.result : c.target))) << c.target << " + " << c.patch;
  }
  EXPECT_FALSE(Merge(Parse("{}"), I(5)));
  EXPECT_FALSE(Merge(NilValue(), Parse("{}")));
  EXPECT_EQ(Code(), -1);
}

TEST_F(JsonMergeTest, SharedValuesAndSelfMerge) {
  Value o = Parse("{\"a\":1,\"b\":{\"c\":2,\"d\":3}}");
  Value patch = Parse("{\"a\":null,\"b\":{\"c\":5},\"e\":[1]}");
  EXPECT_TRUE(Merge(o, patch));
  EXPECT_EQ(Text(o), "{\"b\":{\"c\":5,\"d\":3},\"e\":[1]}");
  // Arrays are shared with the patch, not copied.
  EXPECT_EQ(MemberGet(o, HashName("e")), MemberGet(patch, HashName("e")));

  EXPECT_TRUE(Merge(o, o));
  EXPECT_EQ(Text(o), "{\"b\":{\"c\":5,\"d\":3},\"e\":[1]}");
  // A patch whose member is the target's own member: unchanged there too.
  Value b = MemberGet(o, HashName("b"));
  Value p = Keep(NewObject());
  RetainValue(b);
  MemberSetByValueKey(p, MakeStringCopy("b"), b);
  EXPECT_TRUE(Merge(o, p));
  EXPECT_EQ(Text(o), "{\"b\":{\"c\":5,\"d\":3},\"e\":[1]}");
  // A patch that holds the target below a key.
  Value q = Keep(NewObject());
  RetainValue(o);
  MemberSetByValueKey(q, MakeStringCopy("b"), o);
  EXPECT_TRUE(Merge(o, q));
  EXPECT_EQ(Code(), -1);
}

TEST_F(JsonMergeTest, FrozenTargetsRaise) {
  Value o = Parse("{\"a\":1,\"in\":{\"x\":1}}");
  Freeze(o);
  EXPECT_FALSE(Merge(o, Parse("{\"a\":2}")));
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
  EXPECT_FALSE(Merge(o, Parse("{\"a\":null}")));
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
  // Nested objects that are not frozen still merge; removing nothing is fine.
  EXPECT_TRUE(Merge(o, Parse("{\"in\":{\"x\":2},\"zz\":null}")));
  EXPECT_EQ(Text(o), "{\"a\":1,\"in\":{\"x\":2}}");
  Value v = Parse("{\"in\":{\"x\":1}}");
  Freeze(MemberGet(v, HashName("in")));
  EXPECT_FALSE(Merge(v, Parse("{\"in\":{\"y\":1}}")));
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
  EXPECT_EQ(Text(v), "{\"in\":{\"x\":1}}");
}

// Objects nested deeper than any text can give: {"k": {"k": ... {"k": leaf}}}.
TEST_F(JsonMergeTest, DepthLimit) {
  auto nested = [](int n, int64_t leaf) {
    Value inner = NewObject();
    MemberSetByValueKey(inner, MakeStringCopy("k"), MakeInt(leaf));
    for (int i = 1; i < n; i++) {
      Value outer = NewObject();
      MemberSetByValueKey(outer, MakeStringCopy("k"), inner);
      inner = outer;
    }
    return inner;
  };
  Value patch = Keep(nested(300, 1));
  Value target = Parse("{}");
  EXPECT_TRUE(Merge(target, patch));
  // Patch levels 0..256 are merged; the object at level 257 stays empty.
  int levels = 0;
  Value v = target;
  while (IsObject(v)) {
    levels++;
    Value next = MemberGet(v, HashName("k"));
    if (!next) {
      EXPECT_EQ(MapCount(ObjectMapOf(v)), 0u);
      break;
    }
    v = next;
  }
  EXPECT_EQ(levels, 258);
  // Diff gives up below 256 levels: a change deeper down is not seen.
  Value a = Keep(nested(300, 1));
  Value b = Keep(nested(300, 2));
  EXPECT_EQ(Run("Diff", {a, b}), "{}");
  Value changed = Keep(nested(200, 2));
  EXPECT_EQ(Run("Diff", {Keep(nested(200, 1)), changed}), Text(changed));
  EXPECT_EQ(Code(), -1);
}

TEST_F(JsonMergeTest, DiffExamples) {
  const struct {
    const char* a;
    const char* b;
    const char* diff;
  } cases[] = {
      {"{\"a\":1,\"b\":{\"c\":2,\"d\":3},\"x\":0}", "{\"a\":1,\"b\":{\"c\":5,\"d\":3},\"n\":true}",
       "{\"b\":{\"c\":5},\"n\":true,\"x\":null}"},
      {"{\"a\":1}", "{\"a\":1.0}", "{\"a\":1}"},
      {"{\"a\":[1,2]}", "{\"a\":[1,2]}", "{}"},
      {"{\"a\":[1,2]}", "{\"a\":[2,1]}", "{\"a\":[2,1]}"},
      {"{\"a\":{\"b\":1}}", "{\"a\":{\"b\":1}}", "{}"},
      {"{\"a\":{\"b\":1}}", "{\"a\":5}", "{\"a\":5}"},
      {"{\"a\":5}", "{\"a\":{\"b\":null}}", "{\"a\":{\"b\":null}}"},
      {"{}", "{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run("Diff", {Parse(c.a), Parse(c.b)}), c.diff) << c.a << " -> " << c.b;
  Value d = J("Diff", {Parse("{\"a\":1}"), Parse("{\"a\":1.0}")});
  EXPECT_TRUE(IsFloat(MemberGet(d, HashName("a"))));
  EXPECT_EQ(Run("Diff", {Parse("[1]"), Parse("{}")}), "nil");
  EXPECT_EQ(Run("Diff", {Parse("{}"), NilValue()}), "nil");
  EXPECT_EQ(Code(), -1);
}

TEST_F(JsonMergeTest, MergeOfDiffGivesTheTarget) {
  std::mt19937 random(7396);
  for (int round = 0; round < 400; round++) {
    const std::string a_text = RandomObject(random, 0);
    const std::string b_text = RandomObject(random, 0);
    Value a = Parse(a_text);
    Value b = Parse(b_text);
    Value copy = Parse(a_text);
    Value diff = J("Diff", {a, b});
    ASSERT_TRUE(Merge(copy, diff)) << a_text << " -> " << b_text;
    EXPECT_TRUE(ValuesEqual(copy, b)) << a_text << " -> " << b_text << ": " << Text(copy);
  }
}

}  // namespace
}  // namespace kestro::test
