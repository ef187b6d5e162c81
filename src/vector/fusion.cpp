/*
 * Merges two rankings into one by reciprocal rank fusion: each identifier gets one entry, its
 * weights from both rankings are summed, and only the best `limit` entries are sorted out.
 */
#include "vector/fusion.hpp"

#include <algorithm>
#include <unordered_map>

namespace kova::vector {

std::vector<FusedRank> fuse(std::span<const Uuid> a, std::span<const Uuid> b, std::size_t k, std::size_t limit) {
  struct Entry {
    double sum;
    FusedRank rank;
  };
  std::vector<Entry> entries;
  entries.reserve(a.size() + b.size());
  std::unordered_map<Uuid, std::size_t> at;
  // Rank r, counted from 0, weighs 1 / (k + r + 1), which is the header's 1 / (k + rank) with rank
  // counted from 1.
  auto weight = [k](std::size_t rank) { return 1.0 / static_cast<double>(k + rank + 1); };
  for (std::size_t r = 0; r < a.size(); ++r) {
    at.emplace(a[r], entries.size());
    entries.push_back({weight(r), {r, FusedRank::kAbsent}});
  }
  for (std::size_t r = 0; r < b.size(); ++r) {
    // An identifier already seen in `a` adds its `b` weight to that entry instead of getting a
    // second entry.
    auto [it, added] = at.emplace(b[r], entries.size());
    if (added) {
      entries.push_back({weight(r), {FusedRank::kAbsent, r}});
    } else {
      entries[it->second].sum += weight(r);
      entries[it->second].rank.in_b = r;
    }
  }
  auto better = [](const Entry& x, const Entry& y) {
    if (x.sum != y.sum) return x.sum > y.sum;
    if (x.rank.in_a != y.rank.in_a) return x.rank.in_a < y.rank.in_a;
    return x.rank.in_b < y.rank.in_b;
  };
  // A limit of 0 yields nothing.
  auto end = entries.begin() + static_cast<std::ptrdiff_t>(std::min(limit, entries.size()));
  std::partial_sort(entries.begin(), end, entries.end(), better);
  // With k = 60, best is 2/61, so an entry first in both rankings scores 1.
  const double best = 2.0 / static_cast<double>(k + 1);
  std::vector<FusedRank> out;
  out.reserve(static_cast<std::size_t>(end - entries.begin()));
  for (auto it = entries.begin(); it != end; ++it) {
    it->rank.score = static_cast<float>(it->sum / best);
    out.push_back(it->rank);
  }
  return out;
}

}  // namespace kova::vector
