// Reciprocal rank fusion: one ranking of memories out of two.
#pragma once

#include <cstddef>
#include <vector>

#include "vector/vector_index.hpp"

namespace kova::store {

// The memories of `a` and `b` (each best first, without repeats) ranked by
// the sum, over the rankings that hold one, of 1 / (k + rank), rank counted
// from 1. A hit's score is that sum divided by its greatest possible value,
// 2 / (k + 1): 1 for a memory first in both, 0.5 for one first in only one.
// Equal sums keep the better rank in `a`, then in `b`. At most `limit`.
std::vector<vector::VectorSearchResult> fuse(std::vector<vector::VectorSearchResult> a,
                                             std::vector<vector::VectorSearchResult> b, std::size_t k,
                                             std::size_t limit);

}  // namespace kova::store
