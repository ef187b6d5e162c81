/*
 * Table-driven checks of `similarity` for each metric, including zero vectors, empty inputs and
 * operands of different lengths, plus `norm`.
 */
#include "vector/distance.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace kova::vector {
namespace {

TEST(DistanceTest, SimilarityTable) {
  struct Case {
    DistanceMetric metric;
    std::vector<float> a, b;
    float want;
  };
  // The cases show that the dot product runs over the shorter prefix while each norm covers its
  // whole vector: {3,4} against {3,4,12} gives 25/(5·13). A zero norm on either side yields 0.
  // Euclidean maps distance d to 1/(1+d), so {0,0} to {3,4} is 1/(1+5) = 1/6, and an empty query
  // gives d = 0 and therefore 1.
  const Case cases[] = {
      {DistanceMetric::Cosine, {1, 0}, {1, 0}, 1.0f},
      {DistanceMetric::Cosine, {1, 0}, {0, 1}, 0.0f},
      {DistanceMetric::Cosine, {1, 0}, {-1, 0}, -1.0f},
      {DistanceMetric::Cosine, {0, 0}, {1, 1}, 0.0f},      // zero query
      {DistanceMetric::Cosine, {1, 1}, {0, 0}, 0.0f},      // zero stored vector
      {DistanceMetric::Cosine, {3, 4}, {3, 4, 12}, 25.0f / (5.0f * 13.0f)},  // prefix dot, full norm
      {DistanceMetric::Cosine, {}, {1}, 0.0f},
      {DistanceMetric::DotProduct, {1, 2}, {3, 4, 5}, 11.0f},
      {DistanceMetric::DotProduct, {}, {3}, 0.0f},
      {DistanceMetric::Euclidean, {1, 2}, {1, 2}, 1.0f},
      {DistanceMetric::Euclidean, {0, 0}, {3, 4}, 1.0f / 6.0f},
      {DistanceMetric::Euclidean, {}, {3, 4}, 1.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(similarity(c.metric, c.a, c.b), c.want)
        << static_cast<int>(c.metric) << " " << c.a.size() << "/" << c.b.size();
  }
}

TEST(DistanceTest, NormIsTheRootOfTheInOrderSum) {
  std::vector<float> v = {3, 4};
  EXPECT_EQ(norm(v), 5.0f);
  EXPECT_EQ(norm({}), 0.0f);
}

}  // namespace
}  // namespace kova::vector
