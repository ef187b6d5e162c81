/*
 * Checks fuse on small rankings of numbered identifiers: its order through ties, empty inputs and
 * limits, and the scores and ranks it keeps.
 */
#include "vector/fusion.hpp"

#include <gtest/gtest.h>

namespace kova::vector {
namespace {

// Identifiers differ only in the last byte, so numbers must stay below 256.
std::vector<Uuid> ranking(std::initializer_list<int> numbers) {
  std::vector<Uuid> out;
  for (int i : numbers) {
    Uuid id;
    id.bytes[15] = static_cast<std::uint8_t>(i);
    out.push_back(id);
  }
  return out;
}

// Each fused entry as its number, found through its rank in a or b.
std::vector<int> numbers(const std::vector<FusedRank>& fused, const std::vector<Uuid>& a, const std::vector<Uuid>& b) {
  std::vector<int> out;
  for (const auto& f : fused) out.push_back((f.in_a != FusedRank::kAbsent ? a[f.in_a] : b[f.in_b]).bytes[15]);
  return out;
}

TEST(FusionTest, RanksBySummedReciprocalRanks) {
  struct Case {
    std::vector<Uuid> a, b;
    std::size_t limit;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {ranking({1, 2, 3}), ranking({3, 2, 4}), 10, {3, 2, 1, 4}},  // 1/63 + 1/61 > 2/62
      {ranking({1, 2}), ranking({2, 1}), 10, {1, 2}},              // equal sums: a decides
      {ranking({1}), ranking({2}), 10, {1, 2}},                    // disjoint, a first
      {ranking({}), ranking({5, 6}), 10, {5, 6}},
      {ranking({1, 2, 3}), ranking({}), 2, {1, 2}},
      {ranking({}), ranking({}), 3, {}},
      {ranking({1, 2}), ranking({2}), 0, {}},
  };
  // Every case uses k = 60, which the sums noted beside the cases assume.
  for (const auto& c : cases) EXPECT_EQ(numbers(fuse(c.a, c.b, 60, c.limit), c.a, c.b), c.expected);
}

TEST(FusionTest, ScoreIsTheSumOverItsBestValueAndRanksAreKept) {
  auto a = ranking({1, 2}), b = ranking({1, 3});
  auto fused = fuse(a, b, 60, 10);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_FLOAT_EQ(fused[0].score, 1.0f);
  EXPECT_EQ(fused[0].in_a, 0u);
  EXPECT_EQ(fused[0].in_b, 0u);
  // 2 is second in a and 3 is second in b, each worth 1/62 against a best of 2/61.
  EXPECT_FLOAT_EQ(fused[1].score, static_cast<float>((1.0 / 62) / (2.0 / 61)));
  // The sums are equal, and 2 comes first because its in_a of 1 is below 3's kAbsent.
  EXPECT_EQ(fused[1].score, fused[2].score);
  EXPECT_EQ(fused[1].in_b, FusedRank::kAbsent);
  EXPECT_EQ(fused[2].in_a, FusedRank::kAbsent);
  EXPECT_EQ(fused[2].in_b, 1u);
  // With k = 0, an entry first in only one ranking has 1/1 over a best of 2/1, so 0.5.
  EXPECT_FLOAT_EQ(fuse(ranking({7}), ranking({}), 0, 1)[0].score, 0.5f);
}

}  // namespace
}  // namespace kova::vector
