// JSON paths: the path syntax and its limits, Find and Exists with
// wildcards and their match cap, Set and Remove with the containers they
// create and the typed, hinted and frozen containers they meet, and
// FastSelect over raw text, against Find on the parsed text.
#include <cstdint>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/class.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/property_map.h"
#include "lib/data/json_fixture.h"
#include "lib/data/json_paths.h"

namespace kestro::test {
namespace {

// Checks one path syntax through two routes: entries that work on parsed values, and one that
// reads raw text. The path parser is called directly to test how text splits into segments, while
// the other helpers go through the script-facing entries and reduce results to text or a bool. A
// refusal shows as false or "nil", and some refusals also leave an error pending, which Code()
// must take before the next expected one. Tests of quiet refusals therefore end by expecting -1.
// The last test ties the routes together by comparing their results over generated paths.
class JsonPathsTest : public JsonTest {
 protected:
  // The segments of a path as "k:name", "i:3", "[*]" and "*", space
  // separated; "invalid" for a path that does not parse.
  static std::string Segments(const std::string& text) {
    // The parser gets a pointer and a size, so a NUL inside the path reaches it: the four bytes of
    // "a\0.b" give just "k:a".
    JsonPath path;
    const bool ok = ParseJsonPath(text.data(), text.size(), &path);
    std::string out;
    // Testing ok in the condition keeps the loop away from the segments of a failed parse.
    for (uint32_t i = 0; ok && i < path.count; i++) {
      const JsonPathSegment& s = path.segments[i];
      if (i) out += " ";
      // Both wildcards are told apart before the index test, because whatever falls through to the
      // last branch is printed as a plain key.
      if (s.index == JSON_SEGMENT_ANY_ELEMENT) out += "[*]";
      else if (IsAnyMemberSegment(s)) out += "*";
      else if (s.index >= 0) out += "i:" + std::to_string(s.index);
      else out += "k:" + std::string(s.key, s.key_length);
    }
    // Failed parses are released here too, and only after the key bytes have been copied into the
    // result.
    FreeJsonPath(&path);
    return ok ? out : "invalid";
  }
  // A member that holds null and a missing member both read as "nil" here; Exists is what
  // separates them.
  std::string Find(const std::string& path, Value v) { return Run("Find", {S(path), v}); }
  bool Exists(const std::string& path, Value v) { return J("Exists", {S(path), v}) == VALUE_TRUE; }
  bool Set(Value target, const std::string& path, Value v) { return J("Set", {target, S(path), v}) == VALUE_TRUE; }
  bool Remove(Value target, const std::string& path) { return J("Remove", {target, S(path)}) == VALUE_TRUE; }
  std::string Select(const std::string& path, const std::string& text) { return Run("FastSelect", {S(path), S(text)}); }
  // The null member c gives the tests a path that is present and yet has nothing below it.
  const char* kDoc = "{\"a\":{\"b\":[10,20,30]},\"c\":null}";
};

// Names are read leniently and indexes strictly. Empty names between dots give no segment, and an
// unclosed bracket or quote ends with the text, but a sign, a space or a missing number in an
// index refuses the whole path. After a bracket, "*" is a wildcard only when it stands alone:
// "a[0]*.b" has one, while "a[0]*x" gives the key "*x".
TEST_F(JsonPathsTest, Syntax) {
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"", ""},
      {"$", ""},
      {"$.", ""},
      {"a", "k:a"},
      {"$.a.b", "k:a k:b"},
      {"$a", "k:a"},
      {"a..b", "k:a k:b"},
      {".a.", "k:a"},
      {"a[0]", "k:a i:0"},
      {"a[0", "k:a i:0"},
      {"[0][1]", "i:0 i:1"},
      {"a[007]", "k:a i:7"},
      {"a['b.c']", "k:a k:b.c"},
      {"a[\"x'y\"]", "k:a k:x'y"},
      {"a['open", "k:a k:open"},
      {"a['k'", "k:a k:k"},
      {"a['k']b", "k:a k:k k:b"},
      {"[*]", "[*]"},
      {"[*", "[*]"},
      {"a.*", "k:a *"},
      {"*", "*"},
      {"['*']", "*"},
      {"a[0]*", "k:a i:0 *"},
      {"a[0]*.b", "k:a i:0 * k:b"},
      {"a[0]*x", "k:a i:0 k:*x"},
      {"a.$", "k:a k:$"},
      {"a]b", "k:a]b"},
      {"[2147483647]", "i:2147483647"},
      {"[2147483648]", "invalid"},
      {"[99999999999999999999]", "invalid"},
      {"[-1]", "invalid"},
      {"a[-1]", "invalid"},
      {"a[x]", "invalid"},
      {"[ 0]", "invalid"},
      {"[]", "invalid"},
      {"[", "invalid"},
      {std::string("a\0.b", 4), "k:a"},
      {std::string(8192, 'k'), "k:" + std::string(8192, 'k')},
      {std::string(8193, 'k'), "invalid"},
      {"['" + std::string(8193, 'k') + "']", "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Segments(c.path), c.want) << c.path;
  std::string many;
  // A path of 4096 segments parses, and the same path with one more is refused.
  for (int i = 0; i < 4096; i++) many += "[0]";
  EXPECT_NE(Segments(many), "invalid");
  EXPECT_EQ(Segments(many + ".x"), "invalid");
  // Dots alone make no segments, so this tests the byte limit without running into the segment
  // limit.
  EXPECT_EQ(Segments(std::string(JSON_PATH_MAX_BYTES, '.')), "");
  EXPECT_EQ(Segments(std::string(JSON_PATH_MAX_BYTES + 1, '.')), "invalid");
}

// Each wildcard adds one array level to the result, and members where the rest of the path finds
// nothing are left out. "*.b[0]" visits a and c, gets 10 from a and nothing from the null c, and
// gives "[10]". A wildcard that meets the wrong kind of container gives nil instead of an empty
// array.
TEST_F(JsonPathsTest, FindAndExists) {
  Value v = Parse(kDoc);
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"a.b[1]", "20"},
      {"$.a['b'][2]", "30"},
      {"a.b[3]", "nil"},
      {"a.b[*]", "[10,20,30]"},
      {"*", "[{\"b\":[10,20,30]},null]"},
      {"a.*", "[[10,20,30]]"},
      {"*.b[0]", "[10]"},
      {"*.*[*]", "[[[10,20,30]]]"},
      {"", "{\"a\":{\"b\":[10,20,30]},\"c\":null}"},
      {"$", "{\"a\":{\"b\":[10,20,30]},\"c\":null}"},
      {"a[0]", "nil"},
      {"a.b.x", "nil"},
      {"a.b[*].x", "[]"},
      {"[*]", "nil"},
      {"a.b.*", "nil"},
      {"a[-1]", "nil"},
      {"a[x]", "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.path, v), c.want) << c.path;
  EXPECT_TRUE(Exists("c", v));
  EXPECT_FALSE(Exists("d", v));
  EXPECT_FALSE(Exists("a.x[*]", v));
  // The wildcard reaches a real array, so Find gives "[]" and not nil, and that counts as existing
  // although no element has an x.
  EXPECT_TRUE(Exists("a.b[*].x", v));
  EXPECT_FALSE(Exists("a[-1]", v));
  EXPECT_FALSE(Exists("a", NilValue()));
  EXPECT_EQ(Run("Find", {NilValue(), v}), "nil");
  // Typed arrays give their items as numbers.
  Value ints = Keep(NewIntArray(3));
  ArrayInts(AsObject(ints))[2] = 42;
  EXPECT_EQ(Find("[2]", ints), "42");
  EXPECT_EQ(Find("[*]", ints), "[0,0,42]");
}

TEST_F(JsonPathsTest, WildcardMatchCap) {
  // The argument only reserves room: the array starts empty and has exactly the capped length
  // after the loop. NewIntArray, in contrast, starts with that many zero items.
  Value a = Keep(NewArray(JSON_WILDCARD_MAX_MATCHES + 1));
  for (uint32_t i = 0; i < JSON_WILDCARD_MAX_MATCHES; i++) ArrayAppend(a, MakeInt(i), 0);
  Value all = J("Find", {S("[*]"), a});
  ASSERT_TRUE(IsArray(all));
  EXPECT_EQ(AsObject(all)->length, JSON_WILDCARD_MAX_MATCHES);
  // One match over the cap makes the whole result nil; it is not cut down to the first matches.
  ArrayAppend(a, MakeInt(1), 0);
  EXPECT_EQ(Find("[*]", a), "nil");
  EXPECT_FALSE(Exists("[*]", a));
  // Only matches count: elements where the rest finds nothing do not.
  Value mostly_empty = Keep(NewArray(0));
  for (uint32_t i = 0; i < JSON_WILDCARD_MAX_MATCHES + 5; i++) ArrayAppend(mostly_empty, NewArray(0), 0);
  EXPECT_EQ(Find("[*][0]", mostly_empty), "[]");
  // The raw form has the same cap.
  std::string text = "[0";
  // The text already holds one zero, so the loop brings it to one element more than the cap.
  for (uint32_t i = 0; i < JSON_WILDCARD_MAX_MATCHES; i++) text += ",0";
  EXPECT_EQ(Select("[*]", text + "]"), "nil");
  // Cutting two characters drops one ",0" and leaves exactly the cap. With n elements the result
  // has n digits, n - 1 commas and 2 brackets, so 2n + 1 characters; for n = 3, "[0,0,0]" has 7.
  EXPECT_EQ(Select("[*]", text.substr(0, text.size() - 2) + "]").size(), 2 * JSON_WILDCARD_MAX_MATCHES + 1);
}

// The segment after a missing child decides what is created: a key makes an object, an index makes
// an array. An index may equal the length, which appends, so "grid[0][0]" makes two arrays and
// appends to each.
TEST_F(JsonPathsTest, SetCreatesContainers) {
  Value v = Parse(kDoc);
  EXPECT_TRUE(Set(v, "a.new.deep", I(1)));
  EXPECT_TRUE(Set(v, "list[0]", I(5)));
  EXPECT_TRUE(Set(v, "list[1]", S("x")));
  EXPECT_TRUE(Set(v, "a.b[3]", I(40)));
  EXPECT_TRUE(Set(v, "a.b[0]", I(9)));
  EXPECT_TRUE(Set(v, "grid[0][0]", VALUE_TRUE));
  EXPECT_TRUE(Set(v, "$.a['b.c']", I(2)));
  EXPECT_EQ(Text(v),
            "{\"a\":{\"b\":[9,20,30,40],\"new\":{\"deep\":1},\"b.c\":2},\"c\":null,\"list\":[5,\"x\"],"
            "\"grid\":[[true]]}");
  const struct {
    const char* path;
    const char* why;
  } refused[] = {
      {"a.b[5]", "index past the length"},
      {"a.b[*]", "wildcard last"},
      {"*.x", "wildcard on the way"},
      {"z[*]", "wildcard after a missing child"},
      {"$", "empty path"},
      {"", "empty path"},
      {"a.b.x", "key into an array"},
      {"a[0]", "index into an object"},
      {"c.x", "nil member on the way"},
      {"a.b[0].x", "number on the way"},
      {"a[x]", "invalid path"},
  };
  // A refused Set must leave no half-built containers behind; "z[*]", for example, must not leave
  // a new z.
  const std::string before = Text(v);
  for (const auto& r : refused) EXPECT_FALSE(Set(v, r.path, I(1))) << r.why;
  EXPECT_EQ(Text(v), before);
  EXPECT_FALSE(Set(S("text"), "a", I(1)));
  EXPECT_FALSE(Set(NilValue(), "a", I(1)));
  EXPECT_EQ(Code(), -1);
  // A top-level array takes indexes up to its length.
  Value a = Arr({});
  // Index 0 equals the length of the empty array, so this appends, and the key that follows makes
  // the new element an object.
  EXPECT_TRUE(Set(a, "[0].k", I(1)));
  EXPECT_EQ(Text(a), "[{\"k\":1}]");
}

// Unlike a bad path, a value that does not fit or a frozen container leaves an error pending, so
// Code() follows each refusal.
TEST_F(JsonPathsTest, SetObeysTypedHintedAndFrozenContainers) {
  Value ints = Keep(NewIntArray(2));
  EXPECT_TRUE(Set(ints, "[1]", I(7)));
  EXPECT_TRUE(Set(ints, "[2]", I(8)));
  EXPECT_FALSE(Set(ints, "[0]", F(1.5)));
  EXPECT_EQ(Code(), ERR_TYPE_MISMATCH);
  EXPECT_FALSE(Set(ints, "[0].x", I(1)));  // no object goes into an int array
  EXPECT_EQ(Code(), ERR_TYPE_MISMATCH);
  EXPECT_EQ(Text(ints), "[0,7,8]");
  Value floats = Keep(NewFloatArray(1));
  EXPECT_TRUE(Set(floats, "[0]", I(3)));
  EXPECT_TRUE(Set(floats, "[1]", F(0.5)));
  EXPECT_FALSE(Set(floats, "[0]", S("x")));
  EXPECT_EQ(Code(), ERR_TYPE_MISMATCH);
  EXPECT_EQ(Text(floats), "[3,0.5]");
  // The integer 3 was stored as a float. The text "3" cannot show that, so the type is checked as
  // well.
  EXPECT_TRUE(IsFloat(J("Find", {S("[0]"), floats})));
  Value strings = Arr({S("a")});
  // The type is changed by hand once the array holds only a string, so its content already fits
  // the new type.
  AsObject(strings)->type = TYPE_STRING_ARRAY;
  EXPECT_FALSE(Set(strings, "[0]", I(1)));
  EXPECT_EQ(Code(), ERR_TYPE_MISMATCH);
  EXPECT_TRUE(Set(strings, "[1]", S("b")));
  EXPECT_EQ(Text(strings), "[\"a\",\"b\"]");

  Value v = Parse(kDoc);
  Value a = MemberGet(v, HashName("a"));
  // Freezing marks this one object and nothing below it. What counts is the container being
  // written: "a.x" and removing "a.b" change a, while "a.b[0]" changes only the array.
  Freeze(a);
  EXPECT_FALSE(Set(v, "a.x", I(1)));
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
  EXPECT_TRUE(Set(v, "a.b[0]", I(1)));  // the array below is not frozen
  EXPECT_FALSE(Remove(v, "a.b"));
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
  Freeze(v);
  EXPECT_FALSE(Set(v, "new", I(1)));
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
  EXPECT_FALSE(Set(v, "n.m", I(1)));  // the missing container is never made
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
  Value frozen_list = Arr({I(1)});
  Freeze(frozen_list);
  EXPECT_FALSE(Set(frozen_list, "[0]", I(2)));
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
  EXPECT_FALSE(Remove(frozen_list, "[0]"));
  EXPECT_EQ(Code(), ERR_CONST_ASSIGN);
  EXPECT_EQ(Text(frozen_list), "[1]");
}

TEST_F(JsonPathsTest, Remove) {
  Value v = Parse(kDoc);
  // Later items move down, so [10,20,30] becomes [20,30] and index 2 is then past the end.
  EXPECT_TRUE(Remove(v, "a.b[0]"));
  EXPECT_EQ(Find("a.b", v), "[20,30]");
  EXPECT_FALSE(Remove(v, "a.zz"));
  EXPECT_FALSE(Remove(v, "a.b[2]"));
  EXPECT_FALSE(Remove(v, "a.b[*]"));
  EXPECT_FALSE(Remove(v, "*.b"));
  EXPECT_FALSE(Remove(v, "x.y"));
  EXPECT_FALSE(Remove(v, "$"));
  EXPECT_FALSE(Remove(v, "a[0]"));
  // Presence decides, not the value: the null member is removed once, and the second try finds
  // nothing.
  EXPECT_TRUE(Remove(v, "c"));
  EXPECT_FALSE(Remove(v, "c"));
  EXPECT_TRUE(Remove(v, "$.a['b'][1]"));
  EXPECT_EQ(Text(v), "{\"a\":{\"b\":[20]}}");
  Value floats = Keep(NewFloatArray(3));
  ArrayFloats(AsObject(floats))[2] = 2.5;
  EXPECT_TRUE(Remove(floats, "[0]"));
  EXPECT_EQ(Text(floats), "[0,2.5]");
  EXPECT_EQ(Code(), -1);
}

TEST_F(JsonPathsTest, FastSelectReadsOnlyWhatItNeeds) {
  EXPECT_EQ(Select("items[1].name", "{\"items\":[{\"name\":\"x\"},{\"name\":\"y\"}],\"junk\":[1,2,"), "\"y\"");
  // The last of several equal keys wins, so the walk goes on after a match. The later key counts
  // even if the rest of the path misses in it, yet text that breaks off before its value leaves
  // the earlier match standing.
  EXPECT_EQ(Select("k", "{\"k\":1,\"k\":2}"), "2");
  EXPECT_EQ(Select("k.a", "{\"k\":{\"a\":1},\"k\":{\"b\":2}}"), "nil");
  EXPECT_EQ(Select("k", "{\"k\":1,\"k\":"), "1");
  EXPECT_EQ(Select("k", "{\"x\":[1,,],\"k\":1}"), "nil");
  EXPECT_EQ(Select("[1]", "[1,2,3"), "2");
  EXPECT_EQ(Select("[1]", "[1,{\"a\":[}],2"), "nil");
  EXPECT_EQ(Select("[5]", "[1,2]"), "nil");
  EXPECT_EQ(Select("", " [1, 2] trailing"), "[1,2]");
  EXPECT_EQ(Select("a", "[1]"), "nil");
  EXPECT_EQ(Select("[0]", "{\"a\":1}"), "nil");
  EXPECT_EQ(Select("a", ""), "nil");
  EXPECT_EQ(Select("a", "{\"a\":1"), "1");
  EXPECT_EQ(Select("k\\u0065y", "{}"), "nil");
  // Keys in the text are compared after their escapes are decoded.
  EXPECT_EQ(Select("key", "{\"k\\u0065y\":3}"), "3");
  EXPECT_EQ(Select("*", "{\"a\":1,\"b\":[2]}"), "[1,[2]]");
  EXPECT_EQ(Select("[*].a", "[{\"a\":1},{\"b\":2},{\"a\":3}]"), "[1,3]");
  // A wildcard needs its container to be read through to the end, so unfinished text gives nil,
  // whereas "[1]" above succeeds without a closing bracket.
  EXPECT_EQ(Select("[*]", "[1,2"), "nil");
  EXPECT_EQ(Select("[*].x", "[{\"x\":1},{\"y\":2},{\"x\":[3]c]"), "nil");
  EXPECT_EQ(Select("*", "{\"a\":1,\"b\":[3]c}"), "nil");
  EXPECT_EQ(Select("a[-1]", "{\"a\":[1]}"), "nil");
  EXPECT_EQ(Run("FastSelect", {S("a"), NilValue()}), "nil");
  // Skipped values are passed over loosely: malformed numbers away from the
  // path do not stop the walk.
  EXPECT_EQ(Select("b", "{\"a\":+1.,\"b\":2}"), "2");
  // Deep text: skipping and descending both stop at the depth limit.
  auto second_of = [](int depth) {
    std::string text = "[";
    text.append(static_cast<size_t>(depth), '[').append(static_cast<size_t>(depth), ']');
    return text.append(",7]");
  };
  EXPECT_EQ(Select("[1]", second_of(300)), "nil");
  EXPECT_EQ(Select("[1]", second_of(200)), "7");
  std::string path;
  for (int i = 0; i < 300; i++) path += "[0]";
  EXPECT_EQ(Select(path, std::string(300, '[') + std::string(300, ']')), "nil");
  EXPECT_EQ(Code(), -1);
}

// Every path to every node of valid documents, and wildcard forms of them,
// select what Find finds in the parsed document.
TEST_F(JsonPathsTest, FastSelectAgreesWithFind) {
  const char* docs[] = {
      "{\"a\":{\"b\":[10,20,{\"c\":[true,null]}]},\"c\":null,\"d\":\"x\\ny\"}",
      "[[1,2],[3,[4,5]],{},[],{\"k\":{\"k\":{\"k\":1}}}]",
      "{\"dup\":1,\"x\":{\"dup\":[1]},\"dup\":{\"y\":2}}",
      "{\"esc\\u0041ped\":{\"\\u00e9\":[0.5,-1e3,\"\\ud83d\\ude00\"]},\"list\":[{\"n\":1},{\"n\":2},{\"m\":3}]}",
      "7",
  };
  for (const char* doc : docs) {
    Value v = Parse(doc);
    // These run on every document whether or not they suit it, so misses and wrong container kinds
    // must agree too.
    std::vector<std::string> paths = {"", "*", "[*]", "*.*", "[*][*]", "[*].*", "*[*]", "missing", "[9]"};
    // Paths of every node, by walking the parsed value.
    std::vector<std::pair<std::string, Value>> work = {{"", v}};
    while (!work.empty()) {
      // The entry is copied, not bound by reference, because pop_back destroys it while prefix and
      // node are still needed.
      auto [prefix, node] = work.back();
      work.pop_back();
      paths.push_back(prefix);
      if (IsArray(node)) {
        for (uint32_t i = 0; i < AsObject(node)->length; i++) {
          work.push_back({prefix + "[" + std::to_string(i) + "]", ArrayValues(AsObject(node))[i]});
          paths.push_back(prefix + "[*]");
        }
      } else if (IsObject(node)) {
        MapIterator it = MapIterBegin(ObjectMapOf(node));
        while (MapIterNext(&it)) {
          const std::string key(StringText(AsObject(it.key)), AsObject(it.key)->length);
          work.push_back({prefix + "['" + key + "']", it.value});
          // At the root the prefix is empty and this gives ".*", which works because a leading dot
          // makes no segment.
          paths.push_back(prefix + ".*");
          paths.push_back(prefix + "['" + key + "'][*]");
        }
      }
    }
    for (const std::string& path : paths) {
      EXPECT_EQ(Select(path, doc), Find(path, v)) << doc << " at " << path;
    }
  }
}

}  // namespace
}  // namespace kestro::test
