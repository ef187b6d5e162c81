// Reciprocal rank fusion: one ranking of entries out of two.
#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/uuid.hpp"

namespace kova::vector {

struct FusedRank {
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  std::size_t in_a = kAbsent, in_b = kAbsent;  // rank in each ranking, from 0
  float score = 0.0f;
};

// The identifiers of `a` and `b` (each best first, without repeats) ranked
// by the sum, over the rankings that hold one, of 1 / (k + rank), rank
// counted from 1. The score is that sum divided by its greatest possible
// value, 2 / (k + 1): 1 for an entry first in both, 0.5 for one first in
// only one. Equal sums keep the better rank in `a`, then in `b`. At most
// `limit`.
std::vector<FusedRank> fuse(std::span<const Uuid> a, std::span<const Uuid> b, std::size_t k, std::size_t limit);

}  // namespace kova::vector
