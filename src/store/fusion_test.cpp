/*
 * Tests rank fusion on small hand-built rankings whose hits carry their number in the payload.
 * This lets the fused order be read back as plain integers. The cases cover overlap, ties, empty
 * inputs, limits and the rescaled score.
 */
#include "store/fusion.hpp"

#include <gtest/gtest.h>

namespace kova::store {
namespace {

using vector::VectorSearchResult;

// The ids differ only in their last byte, so each small i gives its own id.
Uuid nth(int i) {
  Uuid id;
  id.bytes[15] = static_cast<std::uint8_t>(i);
  return id;
}

std::vector<VectorSearchResult> ranking(std::initializer_list<int> ids) {
  std::vector<VectorSearchResult> out;
  // The score starts at 0 so that any score seen afterwards comes from fuse; the payload number
  // identifies the hit.
  for (int i : ids) out.push_back({nth(i), 0.0f, Json{{"n", i}}});
  return out;
}

std::vector<int> numbers(const std::vector<VectorSearchResult>& hits) {
  std::vector<int> out;
  for (const auto& h : hits) out.push_back(h.payload["n"].get<int>());
  return out;
}

TEST(FusionTest, RanksBySummedReciprocalRanks) {
  struct Case {
    std::vector<VectorSearchResult> a, b;
    std::size_t limit;
    std::vector<int> expected;
  };
  // The cases cover lists where one side is empty, both are empty and the limit is 0. In the
  // second case, memories 1 and 2 each sum 1/61 + 1/62, so only the rank in `a` separates them.
  const Case cases[] = {
      {ranking({1, 2, 3}), ranking({3, 2, 4}), 10, {3, 2, 1, 4}},  // 1/63 + 1/61 > 2/62
      {ranking({1, 2}), ranking({2, 1}), 10, {1, 2}},              // equal sums: a decides
      {ranking({1}), ranking({2}), 10, {1, 2}},                    // disjoint, a first
      {ranking({}), ranking({5, 6}), 10, {5, 6}},
      {ranking({1, 2, 3}), ranking({}), 2, {1, 2}},
      {ranking({}), ranking({}), 3, {}},
      {ranking({1, 2}), ranking({2}), 0, {}},
  };
  // Every case uses k = 60; the rankings are copied in because fuse takes them by value and moves
  // hits out.
  for (const auto& c : cases) EXPECT_EQ(numbers(fuse(c.a, c.b, 60, c.limit)), c.expected);
}

TEST(FusionTest, ScoreIsTheSumOverItsBestValue) {
  // Memory 1 is first in both lists. Memory 2 is second only in `a` and memory 3 second only in
  // `b`, so each of those two sums to 1/62.
  auto hits = fuse(ranking({1, 2}), ranking({1, 3}), 60, 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_FLOAT_EQ(hits[1].score, static_cast<float>((1.0 / 62) / (2.0 / 61)));
  // Memories 2 and 3 tie exactly; 2 comes first because it has a rank in `a` while 3's rank there
  // is kAbsent.
  EXPECT_EQ(hits[1].score, hits[2].score);
  EXPECT_EQ(numbers(hits), (std::vector<int>{1, 2, 3}));
  // With k = 0 a lone first hit sums to 1/1, against a best of 2/1, so its score is 0.5.
  EXPECT_FLOAT_EQ(fuse(ranking({7}), ranking({}), 0, 1)[0].score, 0.5f);
}

}  // namespace
}  // namespace kova::store
