/*
 * Computes the scalar reference scores: cosine, raw dot product and a Euclidean score. Each sum
 * runs in order from -0.0.
 */
#include "vector/distance.hpp"

#include <algorithm>
#include <cmath>

namespace kova::vector {

float norm(std::span<const float> v) {
  float sum = -0.0f;
  for (float x : v) sum = sum + x * x;
  return std::sqrt(sum);
}

float euclidean_score(float squared) { return 1.0f / (std::sqrt(squared) + 1.0f); }

float similarity(DistanceMetric metric, std::span<const float> a, std::span<const float> b) {
  std::size_t common = std::min(a.size(), b.size());
  switch (metric) {
    case DistanceMetric::Cosine: {
      float dot = -0.0f;
      for (std::size_t i = 0; i < common; ++i) dot = dot + a[i] * b[i];
      float denominator = norm(a) * norm(b);
      // Example: a = b = (3,4) gives a dot of 25 and norms of 5 and 5, so the score is 1. A zero
      // norm returns 0 instead of dividing.
      return denominator == 0.0f ? 0.0f : dot / denominator;
    }
    case DistanceMetric::DotProduct: {
      float dot = -0.0f;
      for (std::size_t i = 0; i < common; ++i) dot = dot + a[i] * b[i];
      // With no common element, +0.0 is returned rather than the -0.0 start value.
      return common == 0 ? 0.0f : dot;
    }
    case DistanceMetric::Euclidean: {
      float sum = -0.0f;
      for (std::size_t i = 0; i < common; ++i) {
        float d = a[i] - b[i];
        sum = sum + d * d;
      }
      // Example: (0,0) against (3,4) sums to 25, whose square root is 5, so the score is 1/6.
      // Identical vectors score 1.
      return euclidean_score(sum);
    }
  }
  return 0.0f;
}

}  // namespace kova::vector
