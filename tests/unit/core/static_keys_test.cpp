// The static keys: every name is found by its NameHash as a static, frozen
// string cell of the right text, length and inline flag; hashes that are no
// key's are absent; and the cells are immune to reference counting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/hash.h"
#include "core/property_map.h"
#include "core/static_keys.h"
#include "core/string.h"
#include "support/heap_fixture.h"

namespace kestro {
namespace {

TEST(StaticKeys, TheTableHoldsTheNamesInStrictByteOrder) {
  for (uint32_t i = 1; i < STATIC_KEY_COUNT; i++) {
    EXPECT_LT(std::strcmp(StaticKeyTable[i - 1], StaticKeyTable[i]), 0)
        << StaticKeyTable[i - 1] << " / " << StaticKeyTable[i];
  }
  EXPECT_STREQ(StaticKeyTable[0], "*");
  EXPECT_STREQ(StaticKeyTable[STATIC_KEY_COUNT - 1], "version");
}

TEST(StaticKeys, EveryKeyIsFoundAsAStaticStringOfItsName) {
  InitStaticKeys();
  InitStaticKeys();  // a second call changes nothing
  for (uint32_t i = 0; i < STATIC_KEY_COUNT; i++) {
    const char* name = StaticKeyTable[i];
    const size_t length = std::strlen(name);
    Value key = FindStaticKey(HashName(name));
    ASSERT_TRUE(IsString(key)) << name;
    const HeapObject* o = AsObject(key);
    EXPECT_EQ(o->length, length) << name;
    EXPECT_EQ(std::string(StringText(o), o->length), name);
    EXPECT_EQ(StringText(o)[length], '\0') << name;
    EXPECT_EQ(o->aux, HashName(name)) << name;
    EXPECT_EQ(o->ref_count, 1u) << name;
    EXPECT_EQ(o->flags & (HEAP_STATIC | HEAP_FROZEN), HEAP_STATIC | HEAP_FROZEN) << name;
    EXPECT_EQ((o->flags & HEAP_INLINE) != 0, length <= STRING_INLINE_MAX) << name;
    EXPECT_EQ(FindStaticKey(HashName(name)), key) << name << ": one cell per name";
  }
}

TEST(StaticKeys, NamedExamples) {
  struct Case {
    const char* name;
    uint32_t length;
    bool inline_text;
  };
  const Case cases[] = {
      {"StackTrace", 10, false}, {"sha256", 6, true},        {"*", 1, true},
      {"Content-Type", 12, false}, {"_zip_entries", 12, false}, {"PopBack", 7, true},
      {"PopFirst", 8, false},
  };
  for (const Case& c : cases) {
    Value key = FindStaticKey(HashName(c.name));
    ASSERT_NE(key, VALUE_NONE) << c.name;
    EXPECT_EQ(AsObject(key)->length, c.length) << c.name;
    EXPECT_EQ((AsObject(key)->flags & HEAP_INLINE) != 0, c.inline_text) << c.name;
    EXPECT_STREQ(StringText(AsObject(key)), c.name);
  }
}

TEST(StaticKeys, HashesOfOtherNamesAreAbsent) {
  const char* others[] = {"", "stacktrace", "StackTrace ", "Sha256", "Contents", "_zip", "Stack", "versions"};
  for (const char* name : others) EXPECT_EQ(FindStaticKey(HashName(name)), VALUE_NONE) << '"' << name << '"';
  // Hashes sharing a key's index slot but not its hash.
  const uint64_t h = HashName("Name");
  for (uint64_t high = 1; high < 64; high++) EXPECT_EQ(FindStaticKey(h ^ (high << 40)), VALUE_NONE);
  EXPECT_EQ(FindStaticKey(0), VALUE_NONE);
}

class StaticKeyCountingTest : public test::HeapTest {};

TEST_F(StaticKeyCountingTest, KeysIgnoreRetainAndReleaseAsMapKeys) {
  Value key = FindStaticKey(HashName("Value"));
  ASSERT_NE(key, VALUE_NONE);
  const uint32_t live = heap_->live_count;
  // A member store keys the entry with the static key; replacing the entry
  // releases the old key, which must leave the cell intact.
  PropertyMap* map = MapNew();
  MapSet(map, key, HashName("Value"), MakeInt(1), 1);
  RetainValue(key);
  MapSet(map, key, HashName("Value"), MakeInt(2), 1);
  ReleaseValue(key);
  MapClear(map, MAP_CLEAR_RELEASE);
  MapFree(map);
  EXPECT_EQ(AsObject(key)->ref_count, 1u);
  EXPECT_EQ(AsObject(key)->type, TYPE_STRING);
  EXPECT_STREQ(StringText(AsObject(key)), "Value");
  EXPECT_EQ(heap_->live_count, live);
}

}  // namespace
}  // namespace kestro
