// Similarity measures, defined by their scalar computation: 32-bit floats,
// every sum taken from the first element to the last starting at -0.0,
// multiply then add. The fast kernels must match these bit for bit.
#pragma once

#include <span>

namespace kova::vector {

enum class DistanceMetric { Cosine, DotProduct, Euclidean };

// `a` is the query, `b` the stored vector. Only the common prefix enters a
// dot product or a distance; Cosine takes each norm over its whole vector
// and is 0 when either norm is 0.
float similarity(DistanceMetric metric, std::span<const float> a, std::span<const float> b);

// The Euclidean score of a squared distance: 1 / (sqrt(squared) + 1), which
// never rises as `squared` grows.
float euclidean_score(float squared);

// sqrt of the in-order sum of squares.
float norm(std::span<const float> v);

}  // namespace kova::vector
