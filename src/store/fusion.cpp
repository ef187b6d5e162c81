/*
 * Merges two rankings of search hits into one using reciprocal rank fusion, keyed by memory id.
 * Each distinct memory gets one accumulator holding its summed weight, its rank in each list and a
 * pointer to its hit. The pointer goes to `a`'s copy if the memory appears there, else to `b`'s.
 * The top `limit` accumulators are partially sorted into place. Their hits are then moved out of
 * the by-value inputs with the sum rescaled as the score.
 */
#include "store/fusion.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace kova::store {
std::vector<vector::VectorSearchResult> fuse(std::vector<vector::VectorSearchResult> a,
                                             std::vector<vector::VectorSearchResult> b, std::size_t k,
                                             std::size_t limit) {
  // A rank of kAbsent marks a list that lacks the memory; being the largest value, it loses every
  // rank tie-break against a real rank.
  constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  struct Fused {
    double sum = 0;
    std::size_t rank_a = kAbsent, rank_b = kAbsent;
    // Points into `a` or `b`. Both are this function's own copies and are never resized after the
    // pointers are taken, so the pointers stay valid until the hits are moved out.
    vector::VectorSearchResult* hit;
  };
  std::vector<Fused> fused;
  fused.reserve(a.size() + b.size());
  std::unordered_map<Uuid, std::size_t> at;
  // Ranks here count from 0, so k + rank + 1 is the header's k + rank with rank counted from 1:
  // with k = 60 the first hit weighs 1/61 and the second 1/62.
  auto weight = [k](std::size_t rank) { return 1.0 / static_cast<double>(k + rank + 1); };
  for (std::size_t r = 0; r < a.size(); ++r) {
    at.emplace(a[r].id, fused.size());
    fused.push_back({weight(r), r, kAbsent, &a[r]});
  }
  for (std::size_t r = 0; r < b.size(); ++r) {
    // A memory already taken from `a` adds `b`'s weight and records its rank in `b`; its hit stays
    // the one from `a`.
    auto [it, added] = at.emplace(b[r].id, fused.size());
    if (added) {
      fused.push_back({weight(r), kAbsent, r, &b[r]});
    } else {
      fused[it->second].sum += weight(r);
      fused[it->second].rank_b = r;
    }
  }
  // Strict ordering: a higher sum first, then the smaller rank in `a`, then the smaller rank in
  // `b`.
  auto better = [](const Fused& x, const Fused& y) {
    if (x.sum != y.sum) return x.sum > y.sum;
    if (x.rank_a != y.rank_a) return x.rank_a < y.rank_a;
    return x.rank_b < y.rank_b;
  };
  // Clamped to the number of distinct memories, so a large limit returns them all and a limit of 0
  // returns nothing.
  auto end = fused.begin() + static_cast<std::ptrdiff_t>(std::min(limit, fused.size()));
  std::partial_sort(fused.begin(), end, fused.end(), better);
  // The sum for a memory first in both lists, 1/(k+1) twice. With k = 60 that is 2/61, and a
  // memory first in one list only scores (1/61)/(2/61) = 0.5.
  const double best = 2.0 / static_cast<double>(k + 1);
  std::vector<vector::VectorSearchResult> out;
  for (auto it = fused.begin(); it != end; ++it) {
    it->hit->score = static_cast<float>(it->sum / best);
    out.push_back(std::move(*it->hit));
  }
  return out;
}

}  // namespace kova::store
