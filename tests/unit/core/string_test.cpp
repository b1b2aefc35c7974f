// String values: the 7/8-byte inline boundary, embedded NUL bytes, the size
// cap, lazy hashes, owned buffers, concatenation, and the in-place appends
// (refused on shared, inline, static and frozen strings; hash pending after),
// the string `+` fast path against the general operator, and the reuse of
// freed short texts.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>

#include "container_fixture.h"
#include "core/alloc.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/object.h"
#include "core/operators.h"
#include "core/string.h"

namespace kestro {
namespace {

using test::ContainerTest;

class StringTest : public ContainerTest {};

std::string Bytes(Value v) {
  const HeapObject* o = AsObject(v);
  return std::string(StringText(o), o->length);
}

TEST_F(StringTest, SevenBytesAreInlineEightAreNot) {
  Value seven = MakeStringCopy("abcdefg");
  Value eight = MakeStringCopy("abcdefgh");
  ASSERT_TRUE(IsString(seven));
  ASSERT_TRUE(IsString(eight));
  const HeapObject* s7 = AsObject(seven);
  const HeapObject* s8 = AsObject(eight);
  EXPECT_EQ(s7->flags & HEAP_INLINE, HEAP_INLINE);
  EXPECT_EQ(s7->length, 7u);
  EXPECT_EQ(StringText(s7), reinterpret_cast<const char*>(&s7->payload));
  EXPECT_STREQ(StringText(s7), "abcdefg");
  EXPECT_EQ(s8->flags & HEAP_INLINE, 0u);
  EXPECT_EQ(s8->length, 8u);
  EXPECT_STREQ(StringText(s8), "abcdefgh");
  EXPECT_EQ(s7->aux, HashName("abcdefg"));
  EXPECT_EQ(s8->aux, HashName("abcdefgh"));
  EXPECT_EQ(s7->flags & HEAP_HASH_PENDING, 0u);
  EXPECT_EQ(s7->ref_count, 1u);
  EXPECT_EQ(s7->flags & HEAP_LIVE, HEAP_LIVE);
  // The same boundary for the by-length constructors.
  Value l7 = MakeStringLen("1234567", 7, 11);
  Value l8 = MakeStringLazyHash("12345678", 8);
  EXPECT_EQ(AsObject(l7)->flags & HEAP_INLINE, HEAP_INLINE);
  EXPECT_EQ(AsObject(l7)->aux, 11u);
  EXPECT_EQ(AsObject(l8)->flags & HEAP_INLINE, 0u);
  EXPECT_EQ(Bytes(l8), "12345678");
  for (Value v : {seven, eight, l7, l8}) ReleaseValue(v);
}

TEST_F(StringTest, EmptyStringIsAnInlineStringOfLengthZero) {
  Value e = MakeStringCopy("");
  EXPECT_EQ(AsObject(e)->length, 0u);
  EXPECT_EQ(AsObject(e)->flags & HEAP_INLINE, HEAP_INLINE);
  EXPECT_EQ(AsObject(e)->aux, EMPTY_STRING_OBJECT.aux);
  EXPECT_STREQ(StringText(AsObject(e)), "");
  ReleaseValue(e);
}

TEST_F(StringTest, EmbeddedNulBytesCountAndHash) {
  const char inline_bytes[] = {'a', 0, 'b'};
  const char long_bytes[] = {'x', 'y', 0, 0, 'z', 'w', 'v', 'u', 't', 0, 's'};
  Value a = MakeStringLazyHash(inline_bytes, 3);
  Value b = MakeStringLen(long_bytes, sizeof long_bytes, Xxh64(long_bytes, sizeof long_bytes, 0));
  EXPECT_EQ(AsObject(a)->length, 3u);
  EXPECT_EQ(AsObject(a)->flags & HEAP_INLINE, HEAP_INLINE);
  EXPECT_EQ(Bytes(a), std::string(inline_bytes, 3));
  EXPECT_EQ(StringText(AsObject(a))[3], 0);
  EXPECT_EQ(AsObject(b)->length, sizeof long_bytes);
  EXPECT_EQ(Bytes(b), std::string(long_bytes, sizeof long_bytes));
  EXPECT_EQ(StringText(AsObject(b))[sizeof long_bytes], 0);
  // The hash covers every byte, not only those before the first NUL.
  EXPECT_EQ(StringComputeHash(a), Xxh64(inline_bytes, 3, 0));
  EXPECT_NE(StringComputeHash(a), HashName("a"));
  // MakeStringCopy stops at the first NUL.
  Value c = MakeStringCopy(long_bytes);
  EXPECT_EQ(AsObject(c)->length, 2u);
  for (Value v : {a, b, c}) ReleaseValue(v);
}

TEST_F(StringTest, NullTextGivesNil) {
  EXPECT_EQ(MakeStringCopy(nullptr), NilValue());
  EXPECT_EQ(MakeStringLen(nullptr, 3, 0), NilValue());
  EXPECT_EQ(MakeStringLazyHash(nullptr, 0), NilValue());
  EXPECT_FALSE(HasPendingError());
}

TEST_F(StringTest, LengthAboveTheCapRaisesAndGivesNil) {
  // The length is checked before any byte is read.
  static const char dummy[1] = {0};
  EXPECT_EQ(MakeStringLen(dummy, static_cast<uint32_t>(MAX_STRING_SIZE) + 1, 0), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(MakeStringLazyHash(dummy, 0xFFFFFFFFu), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
}

TEST_F(StringTest, LazyHashIsComputedOnDemand) {
  Value s = MakeStringLazyHash("a lazily hashed name", 20);
  HeapObject* o = AsObject(s);
  EXPECT_EQ(o->flags & HEAP_HASH_PENDING, HEAP_HASH_PENDING);
  EXPECT_EQ(o->aux, 0u);
  EXPECT_EQ(ValueKey(s), HashName("a lazily hashed name"));
  EXPECT_EQ(o->flags & HEAP_HASH_PENDING, 0u);
  EXPECT_EQ(o->aux, HashName("a lazily hashed name"));
  EXPECT_EQ(StringHashOf(o), o->aux);
  ReleaseValue(s);
}

TEST_F(StringTest, OwnedBufferIsAdoptedAndFreedWithTheString) {
  char* text = static_cast<char*>(std::malloc(4));
  std::memcpy(text, "own", 4);
  Value s = MakeStringOwned(text, 3, HashName("own"));
  EXPECT_EQ(AsObject(s)->flags & HEAP_INLINE, 0u);  // never inline
  EXPECT_EQ(StringText(AsObject(s)), text);
  EXPECT_EQ(ValueKey(s), HashName("own"));
  ReleaseValue(s);  // frees the buffer (the sanitizer build checks it)
}

TEST_F(StringTest, ConcatenationJoinsBytesAndRespectsTheCap) {
  Value s = MakeStringConcat("abc", 3, "defgh", 5);
  EXPECT_EQ(Bytes(s), "abcdefgh");
  EXPECT_EQ(AsObject(s)->flags & HEAP_HASH_PENDING, HEAP_HASH_PENDING);
  EXPECT_EQ(ValueKey(s), HashName("abcdefgh"));
  Value t = MakeStringConcat("ab", 2, "c", 1);
  EXPECT_EQ(AsObject(t)->flags & HEAP_INLINE, HEAP_INLINE);
  EXPECT_EQ(Bytes(t), "abc");
  Value empty = MakeStringConcat(nullptr, 0, nullptr, 0);
  EXPECT_EQ(AsObject(empty)->length, 0u);
  // Above the cap nothing is read or built.
  EXPECT_EQ(MakeStringConcat("x", MAX_STRING_SIZE, "y", 1), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  EXPECT_EQ(MakeStringConcat("x", ~uint64_t(0), "y", 2), NilValue());
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  // Exactly at the cap would be built; not attempted here (256 MiB).
  for (Value v : {s, t, empty}) ReleaseValue(v);
}

TEST_F(StringTest, AppendInPlaceKeepsTheCellAndSetsTheHashPending) {
  Value target = MakeStringCopy("twenty bytes of text");
  ASSERT_EQ(AsObject(target)->length, 20u);
  Value source = MakeStringCopy(", more");
  HeapObject* cell = AsObject(target);
  EXPECT_EQ(StringAppendInPlace(target, source), 1);
  EXPECT_EQ(AsObject(target), cell);
  EXPECT_EQ(Bytes(target), "twenty bytes of text, more");
  EXPECT_EQ(cell->flags & HEAP_HASH_PENDING, HEAP_HASH_PENDING);
  EXPECT_EQ(ValueKey(target), HashName("twenty bytes of text, more"));
  EXPECT_EQ(cell->flags & HEAP_HASH_PENDING, 0u);
  // An empty source: done, nothing changes (the hash stays computed).
  Value empty = MakeStringCopy("");
  EXPECT_EQ(StringAppendInPlace(target, empty), 1);
  EXPECT_EQ(cell->flags & HEAP_HASH_PENDING, 0u);
  EXPECT_EQ(cell->length, 26u);
  EXPECT_EQ(StringAppendInPlace(target, ObjectValue(&EMPTY_STRING_OBJECT)), 1);
  for (Value v : {target, source, empty}) ReleaseValue(v);
}

TEST_F(StringTest, AppendInPlaceIsRefusedWhereItWouldBeSeen) {
  Value source = MakeStringCopy("!");
  // Shared.
  Value shared = MakeStringCopy("a string held twice");
  RetainValue(shared);
  EXPECT_EQ(StringAppendInPlace(shared, source), 0);
  EXPECT_EQ(StringAppendIntInPlace(shared, 5), 0);
  EXPECT_EQ(Bytes(shared), "a string held twice");
  EXPECT_EQ(AsObject(shared)->flags & HEAP_HASH_PENDING, 0u);
  ReleaseValue(shared);
  // Inline.
  Value short_one = MakeStringCopy("short");
  EXPECT_EQ(StringAppendInPlace(short_one, source), 0);
  EXPECT_EQ(Bytes(short_one), "short");
  // Frozen.
  Value frozen = MakeStringCopy("a frozen string value");
  AsObject(frozen)->flags |= HEAP_FROZEN;
  EXPECT_EQ(StringAppendInPlace(frozen, source), 0);
  // Static.
  EXPECT_EQ(StringAppendInPlace(ObjectValue(&EMPTY_STRING_OBJECT), source), 0);
  EXPECT_EQ(EMPTY_STRING_OBJECT.length, 0u);
  // Not strings.
  Value target = MakeStringCopy("a proper target here");
  EXPECT_EQ(StringAppendInPlace(target, MakeInt(3)), 0);
  EXPECT_EQ(StringAppendInPlace(MakeInt(3), source), 0);
  EXPECT_EQ(StringAppendInPlace(target, 0), 0);
  EXPECT_EQ(StringAppendIntInPlace(MakeInt(3), 1), 0);
  EXPECT_EQ(StringAppendIntInPlace(NilValue(), 1), 0);
  EXPECT_FALSE(HasPendingError());
  for (Value v : {source, shared, short_one, frozen, target}) ReleaseValue(v);
}

TEST_F(StringTest, AppendInPlaceRespectsTheCapWithoutBuilding) {
  // A string whose recorded length sits just under the cap (an owned
  // buffer, which no constructor measures): the append is refused before
  // any byte moves.
  char* text = static_cast<char*>(std::malloc(16));
  std::memcpy(text, "fake long text!", 16);
  Value big = MakeStringOwned(text, static_cast<uint32_t>(MAX_STRING_SIZE) - 2, 0);
  Value three = MakeStringCopy("abc");
  EXPECT_EQ(StringAppendInPlace(big, three), 0);
  EXPECT_EQ(AsObject(big)->length, MAX_STRING_SIZE - 2);
  EXPECT_EQ(StringText(AsObject(big)), text);
  EXPECT_EQ(StringAppendIntInPlace(big, 100), 0);  // three digits: over
  EXPECT_EQ(AsObject(big)->length, MAX_STRING_SIZE - 2);
  EXPECT_FALSE(HasPendingError());
  AsObject(big)->length = 15;
  for (Value v : {big, three}) ReleaseValue(v);
}

TEST_F(StringTest, AppendToItselfDoublesTheText) {
  Value s = MakeStringCopy("0123456789");
  EXPECT_EQ(StringAppendInPlace(s, s), 1);
  EXPECT_EQ(Bytes(s), "01234567890123456789");
  for (int i = 0; i < 8; i++) ASSERT_EQ(StringAppendInPlace(s, s), 1);
  EXPECT_EQ(AsObject(s)->length, 20u << 8);
  EXPECT_EQ(Bytes(s).substr(5110, 10), "0123456789");
  ReleaseValue(s);
}

TEST_F(StringTest, AppendIntWritesDecimalText) {
  Value s = MakeStringCopy("numbers:");
  ASSERT_EQ(StringAppendIntInPlace(s, 0), 1);
  ASSERT_EQ(StringAppendIntInPlace(s, -7), 1);
  ASSERT_EQ(StringAppendIntInPlace(s, 1234567890123LL), 1);
  ASSERT_EQ(StringAppendIntInPlace(s, INT64_MIN), 1);
  ASSERT_EQ(StringAppendIntInPlace(s, INT64_MAX), 1);
  EXPECT_EQ(Bytes(s), "numbers:0-71234567890123-92233720368547758089223372036854775807");
  EXPECT_EQ(AsObject(s)->flags & HEAP_HASH_PENDING, HEAP_HASH_PENDING);
  ReleaseValue(s);
}

TEST_F(StringTest, RepeatedAppendIsAmortised) {
  Value s = MakeStringCopy("start of a long string");
  Value piece = MakeStringCopy("0123456789abcdef");
  std::string expected = "start of a long string";
  const char* last = StringText(AsObject(s));
  int moves = 0;
  for (int i = 0; i < 20000; i++) {
    ASSERT_EQ(StringAppendInPlace(s, piece), 1);
    expected += "0123456789abcdef";
    if (StringText(AsObject(s)) != last) {
      moves++;
      last = StringText(AsObject(s));
    }
  }
  EXPECT_EQ(Bytes(s), expected);
  EXPECT_LT(moves, 40);  // doubling: about log2(320000 / 23) reallocations
  ReleaseValue(s);
  ReleaseValue(piece);
}

// A fresh operand for one side of a `+` case: a text (a new string), else
// the int.
struct AddOperand {
  const char* text;
  int64_t n;
};

Value MakeOperand(const AddOperand& x) { return x.text ? MakeStringCopy(x.text) : MakeInt(x.n); }

TEST_F(StringTest, StringAddGivesTheGeneralOperatorsText) {
  // Each pair through StringAddOperands and through BinaryOpSlow (the
  // general path) on fresh operands: the same bytes, the hash pending or
  // right, the operands' counts taken over.
  const struct {
    AddOperand a, b;
  } cases[] = {
      {{"item", 0}, {nullptr, 7}},                          // stays inline
      {{"item", 0}, {nullptr, 1234567}},                    // inline text grows out of the cell
      {{"item", 0}, {nullptr, -1000}},                      // a sign
      {{"", 0}, {nullptr, 0}},
      {{"k", 0}, {nullptr, SMALL_INT_MIN}},                 // the widest small ints
      {{"k", 0}, {nullptr, SMALL_INT_MAX}},
      {{nullptr, 42}, {"x", 0}},                            // int on the left
      {{nullptr, -99}, {"a text past the inline size", 0}},
      {{"abc", 0}, {"defg", 0}},                            // exactly seven bytes
      {{"abcd", 0}, {"efgh", 0}},                           // eight: out of the cell
      {{"a heap text string", 0}, {" and more", 0}},        // heap text grows in place
      {{"a heap text string", 0}, {"", 0}},
  };
  for (const auto& c : cases) {
    Value fast_a = MakeOperand(c.a);
    Value fast_b = MakeOperand(c.b);
    Value r;
    ASSERT_TRUE(StringAddOperands(fast_a, fast_b, &r));
    Value slow_a = MakeOperand(c.a);
    Value slow_b = MakeOperand(c.b);
    Value expected = BinaryOpSlow(slow_a, slow_b, ARITH_ADD, 3);
    ASSERT_TRUE(IsString(r));
    ASSERT_TRUE(IsString(expected));
    EXPECT_EQ(Bytes(r), Bytes(expected));
    EXPECT_EQ(StringText(AsObject(r))[AsObject(r)->length], 0);
    EXPECT_EQ((AsObject(r)->flags & HEAP_INLINE) != 0, AsObject(r)->length <= STRING_INLINE_MAX);
    EXPECT_EQ(ValueKey(r), HashName(Bytes(expected).c_str()));
    EXPECT_EQ(AsObject(r)->ref_count, 1u);
    for (Value v : {r, slow_a, slow_b, expected}) ReleaseValue(v);
  }
  EXPECT_FALSE(HasPendingError());
}

TEST_F(StringTest, StringAddReusesOnlyAnUnsharedLeftString) {
  Value n = MakeInt(2048);
  // Only the operand holds it: the result is its own cell.
  Value lone = MakeStringCopy("item");
  HeapObject* cell = AsObject(lone);
  Value r;
  ASSERT_TRUE(StringAddOperands(lone, n, &r));
  EXPECT_EQ(AsObject(r), cell);
  EXPECT_EQ(Bytes(r), "item2048");
  ReleaseValue(r);
  // Held twice (a name and the operand), frozen, static, or the same string
  // on both sides: left as it was, a new string made.
  Value shared = MakeStringCopy("shared");
  RetainValue(shared);
  Value frozen = MakeStringCopy("frozen text value");
  AsObject(frozen)->flags |= HEAP_FROZEN;
  RetainValue(frozen);
  Value twice = MakeStringCopy("ab");
  RetainValue(twice);
  RetainValue(twice);  // a name and both operands
  for (Value kept : {shared, frozen, ObjectValue(&EMPTY_STRING_OBJECT)}) {
    const std::string before = Bytes(kept);
    const uint64_t hash = ValueKey(kept);
    ASSERT_TRUE(StringAddOperands(kept, n, &r));
    EXPECT_NE(AsObject(r), AsObject(kept));
    EXPECT_EQ(Bytes(r), before + "2048");
    EXPECT_EQ(Bytes(kept), before);
    EXPECT_EQ(ValueKey(kept), hash);
    ReleaseValue(r);
  }
  EXPECT_EQ(AsObject(shared)->ref_count, 1u);
  EXPECT_EQ(AsObject(frozen)->ref_count, 1u);
  ASSERT_TRUE(StringAddOperands(twice, twice, &r));
  EXPECT_EQ(Bytes(r), "abab");
  EXPECT_EQ(Bytes(twice), "ab");
  EXPECT_EQ(AsObject(twice)->ref_count, 1u);
  for (Value v : {r, shared, frozen, twice}) ReleaseValue(v);
  EXPECT_FALSE(HasPendingError());
}

TEST_F(StringTest, StringAddDeclinesOtherPairsAndOversizedResults) {
  // The general operator's cases (and its errors): nothing is taken over.
  Value s = MakeStringCopy("text");
  Value f = MakeFloat(1.5);
  Value big = MakeInt(SMALL_INT_MAX + int64_t(1));  // a boxed int
  const Value declined[][2] = {
      {s, f}, {f, s}, {s, MakeChar('c')}, {MakeChar('c'), s}, {s, VALUE_TRUE}, {s, NilValue()},
      {NilValue(), s}, {s, big}, {big, s}, {MakeInt(1), MakeInt(2)},
  };
  for (const auto& pair : declined) {
    Value r = 0;
    EXPECT_FALSE(StringAddOperands(pair[0], pair[1], &r));
    EXPECT_EQ(r, Value{0});
  }
  EXPECT_EQ(AsObject(s)->ref_count, 1u);
  EXPECT_EQ(Bytes(s), "text");
  // A result past the cap: declined before any byte moves, no error (the
  // general operator raises it).
  char* text = static_cast<char*>(std::malloc(16));
  std::memcpy(text, "fake long text!", 16);
  Value huge = MakeStringOwned(text, static_cast<uint32_t>(MAX_STRING_SIZE) - 2, 0);
  Value r = 0;
  EXPECT_FALSE(StringAddOperands(huge, MakeInt(100), &r));
  EXPECT_FALSE(StringAddOperands(huge, s, &r));
  EXPECT_EQ(AsObject(huge)->length, MAX_STRING_SIZE - 2);
  EXPECT_FALSE(HasPendingError());
  AsObject(huge)->length = 15;
  for (Value v : {s, f, big, huge}) ReleaseValue(v);
}

TEST_F(StringTest, FreedShortTextsAreReusedAndStillAccounted) {
  // (Each string is finalised here directly, as its release does when the
  // heap takes it back; the release after finds nothing left to free.)
  HeapState* h = g_heap;
  const uint32_t cached = h->text_cache_count;
  // A short heap text goes back to the cache and the next short string
  // takes it; the bytes are that string's own, the total counts length + 1.
  Value first = MakeStringCopy("a short heap text");
  const char* buffer = StringText(AsObject(first));
  FinalizeString(AsObject(first));
  ReleaseValue(first);
  ASSERT_EQ(h->text_cache_count, cached + 1);
  const uint64_t before = h->allocated_bytes;
  Value second = MakeStringLen("0123456789", 10, HashName("0123456789"));
  EXPECT_EQ(StringText(AsObject(second)), buffer);
  EXPECT_EQ(Bytes(second), "0123456789");
  EXPECT_EQ(h->allocated_bytes, before + 11);
  EXPECT_EQ(h->text_cache_count, cached);
  ReleaseValue(second);
  // A buffer of too few usable bytes (an adopted one of 9) and a long
  // text are freed, not cached; a full cache frees too.
  char* small = static_cast<char*>(std::malloc(9));
  std::memcpy(small, "eight by", 9);
  const bool too_small = malloc_usable_size(small) < TEXT_CACHE_BYTES;
  Value owned = MakeStringOwned(small, 8, HashName("eight by"));
  uint32_t count = h->text_cache_count;
  FinalizeString(AsObject(owned));
  if (too_small) {
    EXPECT_EQ(h->text_cache_count, count);
  }
  ReleaseValue(owned);
  std::string long_text(200, 'x');
  Value big = MakeStringCopy(long_text.c_str());
  count = h->text_cache_count;
  FinalizeString(AsObject(big));
  EXPECT_EQ(h->text_cache_count, count);
  ReleaseValue(big);
  std::vector<Value> many;
  for (uint32_t i = 0; i < 2 * TEXT_CACHE_SIZE; i++) many.push_back(MakeStringCopy("a short text again"));
  for (Value v : many) {
    EXPECT_EQ(Bytes(v), "a short text again");
    FinalizeString(AsObject(v));
    ReleaseValue(v);
  }
  EXPECT_EQ(h->text_cache_count, TEXT_CACHE_SIZE);
}

}  // namespace
}  // namespace kestro
