// Random sources: PCG32 against the published reference output and the
// generator seeding, ranged ints over the full span and by rejection, the
// moments of normal deviates and the spread of dice; the process-wide pool
// with injected bytes (refills, draws spanning a refill, rejection and the
// float construction of the Math entries); and Random.New's generators.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/class.h"
#include "core/hash.h"
#include "lib/builtin_fixture.h"
#include "lib/data/random_pcg32.h"
#include "lib/data/random_pool.h"

namespace kestro::test {
namespace {

constexpr int32_t kMath = 5;

TEST(Pcg32Test, ReproducesTheReferenceStreamAndSeeding) {
  // The reference generator seeded with (42, 54): increment 54 * 2 + 1.
  Pcg32 reference = Pcg32Seeded(42, (54u << 1) | 1u);
  const uint32_t published[] = {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu};
  for (uint32_t want : published) EXPECT_EQ(Pcg32Next(&reference), want);
  // The generator objects' fixed stream.
  Pcg32 g = Pcg32Seeded(42);
  EXPECT_EQ(g.state, 0x799bb7a22dcaa944ULL);
  EXPECT_EQ(g.inc, PCG32_INCREMENT);
  for (uint32_t want : {1898997482u, 1014631766u, 4096008554u}) EXPECT_EQ(Pcg32Next(&g), want);
  // Same seed, same sequences of every kind.
  Pcg32 a = Pcg32Seeded(7), b = Pcg32Seeded(7);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(Pcg32NextInt(&a, -5, 1000), Pcg32NextInt(&b, -5, 1000));
    EXPECT_EQ(Pcg32NextFloat(&a), Pcg32NextFloat(&b));
    EXPECT_EQ(Pcg32NextNormal(&a, 1.0, 2.0), Pcg32NextNormal(&b, 1.0, 2.0));
  }
}

TEST(Pcg32Test, FloatsAndRangedInts) {
  // A float takes two draws: (o1 >> 5) x 2^26 + (o2 >> 6), times 2^-53.
  Pcg32 g = Pcg32Seeded(42), h = g;
  const uint32_t o1 = Pcg32Next(&h), o2 = Pcg32Next(&h);
  EXPECT_EQ(Pcg32NextFloat(&g), (double(o1 >> 5) * 67108864.0 + double(o2 >> 6)) / 9007199254740992.0);
  EXPECT_EQ(g.state, h.state);
  for (int i = 0; i < 10000; i++) {
    const double f = Pcg32NextFloat(&g);
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
    ASSERT_EQ(Pcg32NextInt(&g, 5, 5), 5);
  }
  // The whole int range takes one 64-bit value (two draws) as it is.
  h = g;
  const uint64_t high = Pcg32Next(&h), low = Pcg32Next(&h);
  EXPECT_EQ(Pcg32NextInt(&g, INT64_MIN, INT64_MAX), static_cast<int64_t>(uint64_t(INT64_MIN) + ((high << 32) | low)));
  EXPECT_EQ(g.state, h.state);
}

TEST(Pcg32Test, NormalMomentsAndDiceSpread) {
  Pcg32 g = Pcg32Seeded(2024);
  const int n = 100000;
  double sum = 0, sum2 = 0, sum3 = 0, sum4 = 0;
  for (int i = 0; i < n; i++) {
    const double x = Pcg32NextNormal(&g, 0.0, 1.0);
    sum += x;
    sum2 += x * x;
    sum3 += x * x * x;
    sum4 += x * x * x * x;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.015);
  EXPECT_NEAR(sum2 / n, 1.0, 0.02);
  EXPECT_NEAR(sum3 / n, 0.0, 0.05);
  EXPECT_NEAR(sum4 / n, 3.0, 0.1);
  double shifted = 0;
  for (int i = 0; i < 1000; i++) shifted += Pcg32NextNormal(&g, 10.0, 0.5);
  EXPECT_NEAR(shifted / 1000, 10.0, 0.1);
  // Chi-square of 60000 dice over 5 degrees of freedom, below the 0.1% bound.
  int counts[7] = {};
  for (int i = 0; i < 60000; i++) {
    const int64_t d = Pcg32NextInt(&g, 1, 6);
    ASSERT_GE(d, 1);
    ASSERT_LE(d, 6);
    counts[d]++;
  }
  double chi2 = 0;
  for (int k = 1; k <= 6; k++) chi2 += (counts[k] - 10000.0) * (counts[k] - 10000.0) / 10000.0;
  EXPECT_LT(chi2, 20.52);
}

// The pool's refills come from a queue of injected bytes.
std::vector<uint8_t> g_injected;
size_t g_injected_at = 0;
int g_refills = 0;
void InjectedBytes(void* buffer, uint64_t n) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  for (uint64_t i = 0; i < n; i++)
    out[i] = g_injected_at < g_injected.size() ? g_injected[g_injected_at++] : static_cast<uint8_t>(i);
  g_refills++;
}

class RandomPoolTest : public BuiltinTest {
 protected:
  void SetUp() override {
    BuiltinTest::SetUp();
    g_random_pool_source = InjectedBytes;
    RandomPoolReset();
    g_injected.clear();
    g_injected_at = 0;
    g_refills = 0;
  }
  void TearDown() override {
    g_random_pool_source = RandomBytes;
    RandomPoolReset();
    BuiltinTest::TearDown();
  }
  // The next draws give these 64-bit values, little-endian.
  static void Queue64(std::initializer_list<uint64_t> values) {
    for (uint64_t v : values)
      for (int i = 0; i < 8; i++) g_injected.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Value Run(const char* entry, std::vector<Value> args) { return Call(kMath, entry, args); }
  Value I(int64_t n) { return Keep(MakeInt(n)); }
};

TEST_F(RandomPoolTest, DrawsSpanRefillsInOrder) {
  for (int i = 0; i < 512; i++) g_injected.push_back(static_cast<uint8_t>(i * 7));
  uint8_t first[253];
  RandomPoolTake(first, sizeof first);
  EXPECT_EQ(g_refills, 1);
  EXPECT_EQ(first[252], static_cast<uint8_t>(252 * 7));
  // 8 bytes with 3 left: those 3, then 5 from a fresh refill.
  uint64_t want = 0;
  for (int k = 7; k >= 0; k--) want = (want << 8) | static_cast<uint8_t>((253 + k) * 7);
  EXPECT_EQ(RandomPoolDraw64(), want);
  EXPECT_EQ(g_refills, 2);
  EXPECT_EQ(RandomPoolDraw32(), uint32_t(static_cast<uint8_t>(261 * 7)) | uint32_t(static_cast<uint8_t>(262 * 7)) << 8 |
                                     uint32_t(static_cast<uint8_t>(263 * 7)) << 16 | uint32_t(static_cast<uint8_t>(264 * 7)) << 24);
}

TEST_F(RandomPoolTest, MathEntriesOverInjectedBytes) {
  Queue64({0, ~uint64_t(0), uint64_t(1) << 11});
  auto real = [&](Value v) { return FloatOf(AsObject(v)); };
  EXPECT_EQ(real(Run("Random", {})), 0.0);
  EXPECT_EQ(real(Run("Random", {})), 1.0 - 0x1p-53);  // never 1.0
  EXPECT_EQ(real(Run("Random", {})), 0x1p-53);
  RandomPoolReset();
  g_injected.clear();
  g_injected_at = 0;
  // Span 3: only 2^64 - 1 lies at or above the limit and is drawn again.
  Queue64({~uint64_t(0), 5});
  EXPECT_EQ(ValueToInt(Run("RandomInt", {I(10), I(12)})), 12);
  EXPECT_EQ(g_injected_at, 16u);
  RandomPoolReset();
  g_injected.clear();
  g_injected_at = 0;
  Queue64({0x8000000000000000ULL, 0x0123456789ABCDEFULL, 7, 0x3});
  EXPECT_EQ(ValueToInt(Run("RandomInt", {I(INT64_MIN), I(INT64_MAX)})), 0);  // lo + x, wrapping
  EXPECT_EQ(ValueToInt(Run("RandomInt", {I(-1), I(-1)})), -1);
  EXPECT_EQ(Run("RandBool", {}), VALUE_TRUE);   // low bit of 7
  EXPECT_EQ(Run("RandBool", {}), VALUE_FALSE);  // the draw after: 0
  EXPECT_EQ(Show(Run("RandomInt", {I(3), I(2)})), "nil");
  EXPECT_EQ(Show(Run("RandFloat", {I(2), I(2)})), "nil");
  EXPECT_EQ(Show(Run("RandFloat", {I(3), F(std::nan(""))})), "nil");
  EXPECT_EQ(Show(Run("RandChoice", {Arr({})})), "nil");
  EXPECT_EQ(Show(Run("RandChoice", {NilValue()})), "nil");
}

TEST_F(RandomPoolTest, RangesAndChoicesOverRealBytes) {
  g_random_pool_source = RandomBytes;
  Value raw_floats = Keep(NewFloatArray(1));
  ArrayFloats(AsObject(raw_floats))[0] = 2.5;
  Value raw_ints = Keep(NewIntArray(1));
  ArrayInts(AsObject(raw_ints))[0] = 9;
  int seen[7] = {};
  for (int i = 0; i < 2000; i++) {
    const int64_t d = ValueToInt(Run("RandomInt", {I(1), I(6)}));
    ASSERT_GE(d, 1);
    ASSERT_LE(d, 6);
    seen[d]++;
    const double r = FloatOf(AsObject(Run("RandFloat", {I(1), I(2)})));
    ASSERT_GE(r, 1.0);
    ASSERT_LE(r, 2.0);
    const double u = FloatOf(AsObject(Run("Random", {})));
    ASSERT_LT(u, 1.0);
    ASSERT_EQ(ValueToInt(Run("RandChoice", {Arr({I(7)})})), 7);
  }
  for (int k = 1; k <= 6; k++) EXPECT_GT(seen[k], 200) << k;
  EXPECT_EQ(FloatOf(AsObject(Run("RandChoice", {raw_floats}))), 2.5);
  EXPECT_EQ(ValueToInt(Run("RandChoice", {raw_ints})), 9);
  Value s = S("item");
  EXPECT_EQ(Run("RandChoice", {Arr({s})}), s);
}

TEST_F(RandomPoolTest, GeneratorsAreSeededAndCheckTheirReceiver) {
  Value g = Call(31, "New", {I(42)});
  ASSERT_TRUE(IsInstance(g));
  EXPECT_FALSE(HasPendingError());
  // The methods refuse a receiver of another kind.
  Value next = MemberGetByValueKey(g, S("Next"));
  ASSERT_TRUE(IsHeapOfType(next, TYPE_BUILTIN));
  Value foreign[] = {I(7)};
  EXPECT_EQ(Show(BuiltinOf(next)->implementation(foreign, 1)), "nil");
  EXPECT_EQ(TakePendingCode(), ERR_RUNTIME);
  Value self[] = {g};
  EXPECT_EQ(ValueToInt(BuiltinOf(next)->implementation(self, 1)), 1898997482);
}

}  // namespace
}  // namespace kestro::test
