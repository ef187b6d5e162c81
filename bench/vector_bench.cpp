// Flat-index search against the floors that bound it: one pass over every
// vector byte (memory bandwidth) and the scalar definition. Prints one JSON
// object; bench/vector_search.py adds faiss and numpy on the same data.
//
//   vector_bench N DIM REPEATS [DUMP_PATH]
//
// DUMP_PATH receives the query then the N vectors as raw float32.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "vector/flat_table.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kova::Json;
using kova::MemoryFilter;
using kova::Uuid;
using kova::vector::FlatTable;
namespace internal = kova::vector::internal;

template <class F>
double median_seconds(int repeats, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    auto start = Clock::now();
    f();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Reads every float of every row once: the least any exhaustive search costs.
__attribute__((target("avx512f"))) float sum_rows_avx512(const std::vector<const float*>& rows,
                                                         std::size_t dim) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  for (const float* row : rows) {
    std::size_t i = 0;
    for (; i + 32 <= dim; i += 32) {
      acc0 = _mm512_add_ps(acc0, _mm512_loadu_ps(row + i));
      acc1 = _mm512_add_ps(acc1, _mm512_loadu_ps(row + i + 16));
    }
    for (; i < dim; ++i) acc0 = _mm512_add_ps(acc0, _mm512_set1_ps(row[i]));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

// Seconds per insert and per removal when every entry has a value of its
// own under `key` (a run per conversation, or a user each): neither may grow
// with the count.
std::pair<double, double> own_scope_seconds(const char* key, std::size_t count, std::size_t dim) {
  FlatTable table;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> vector(dim);
  std::vector<kova::Uuid> ids;
  double insert = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (auto& x : vector) x = normal(rng);
    Json payload = {{"text", "memory"}, {"agent_id", "support"}, {key, "s" + std::to_string(i)}};
    ids.push_back(kova::new_memory_id());
    auto start = Clock::now();
    table.insert(ids.back(), vector, std::move(payload));
    insert += std::chrono::duration<double>(Clock::now() - start).count();
  }
  auto start = Clock::now();
  for (const auto& id : ids) table.remove(id);
  double remove = std::chrono::duration<double>(Clock::now() - start).count();
  return {insert / static_cast<double>(count), remove / static_cast<double>(count)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vector_bench N DIM REPEATS [DUMP_PATH]\n");
    return 2;
  }
  const std::size_t n = std::strtoull(argv[1], nullptr, 10);
  const std::size_t dim = std::strtoull(argv[2], nullptr, 10);
  const int repeats = std::atoi(argv[3]);
  const char* dump = argc > 4 ? argv[4] : nullptr;

  std::mt19937 rng(1234);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> vector(dim);
  std::vector<float> query(dim);
  for (auto& x : query) x = normal(rng);

  FlatTable fast;  // best kernel for this CPU
  std::ofstream out;
  if (dump) {
    out.open(dump, std::ios::binary);
    out.write(reinterpret_cast<const char*>(query.data()), static_cast<std::streamsize>(dim * sizeof(float)));
  }
  std::vector<Uuid> ids;
  ids.reserve(n);
  double insert_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& x : vector) x = normal(rng);
    if (dump) out.write(reinterpret_cast<const char*>(vector.data()), static_cast<std::streamsize>(dim * sizeof(float)));
    Uuid id = kova::new_memory_id();
    // Memories of many users arrive interleaved, as in time order: "u0"
    // holds every tenth row (the 10% filter below), and each of 90 others
    // every hundredth ("v1": the 1% filter). u0's memories belong to ten
    // agents in turn, so that one of them is 1% of the rows, spread over
    // u0's.
    Json payload = {{"text", "memory"}, {"user_id", i % 10 == 0 ? "u0" : "v" + std::to_string(i % 100)}};
    if (i % 10 == 0) payload["agent_id"] = "a" + std::to_string(i / 10 % 10);
    auto start = Clock::now();
    fast.insert(id, vector, std::move(payload));
    insert_total += std::chrono::duration<double>(Clock::now() - start).count();
    ids.push_back(id);
  }
  if (dump) out.close();

  // The same rows, for the bandwidth floor.
  std::vector<const float*> rows;
  rows.reserve(n);
  double floor_s = 0, floor_10pct_s = 0, floor_1pct_s = 0;
  {
    // A contiguous copy of the same vectors: the floor gets the friendliest
    // layout there is.
    std::vector<float> flat(n * dim);
    std::mt19937 rng2(1234);
    std::normal_distribution<float> normal2(0.0f, 1.0f);
    for (std::size_t d = 0; d < dim; ++d) (void)normal2(rng2);
    for (std::size_t i = 0; i < n * dim; ++i) flat[i] = normal2(rng2);
    for (std::size_t i = 0; i < n; ++i) rows.push_back(flat.data() + i * dim);
    volatile float sink = 0;
    floor_s = median_seconds(repeats, [&] { sink = sink + sum_rows_avx512(rows, dim); });
    // The filtered searches read a tenth and a hundredth of the rows; their
    // floor is as many contiguous rows.
    std::vector<const float*> tenth(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>((n + 9) / 10));
    std::vector<const float*> hundredth(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>((n + 99) / 100));
    floor_10pct_s = median_seconds(repeats, [&] { sink = sink + sum_rows_avx512(tenth, dim); });
    floor_1pct_s = median_seconds(repeats, [&] { sink = sink + sum_rows_avx512(hundredth, dim); });
  }

  volatile std::size_t hits = 0;
  double ours = median_seconds(repeats, [&] { hits = hits + fast.search(query, 5, nullptr).size(); });
  MemoryFilter ten_percent{"u0", {}, {}, {}};
  double filtered = median_seconds(repeats, [&] { hits = hits + fast.search(query, 5, &ten_percent).size(); });
  MemoryFilter one_percent{"v1", {}, {}, {}};
  double filtered_1pct = median_seconds(repeats, [&] { hits = hits + fast.search(query, 5, &one_percent).size(); });
  MemoryFilter one_agent{"u0", "a0", {}, {}};
  double filtered_agent = median_seconds(repeats, [&] { hits = hits + fast.search(query, 5, &one_agent).size(); });

  // The same rows in a table of another metric or kernel.
  auto rebuild = [&](kova::vector::DistanceMetric metric, internal::Isa isa) {
    auto table = std::make_unique<FlatTable>(metric, isa);
    std::mt19937 rng3(1234);
    std::normal_distribution<float> normal3(0.0f, 1.0f);
    for (std::size_t d = 0; d < dim; ++d) (void)normal3(rng3);
    for (std::size_t i = 0; i < n; ++i) {
      for (auto& x : vector) x = normal3(rng3);
      table->insert(ids[i], vector, Json{{"text", "memory"}});
    }
    return table;
  };
  auto same_hits = [&](const FlatTable& a, const FlatTable& b) {
    auto x = a.search(query, 5, nullptr);
    auto y = b.search(query, 5, nullptr);
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].id != y[i].id || x[i].score != y[i].score) return false;
    }
    return true;
  };
  using kova::vector::DistanceMetric;
  const int slow_repeats = std::max(1, repeats / 4);

  // The scalar definition over the same data.
  double scalar = 0;
  {
    auto slow = rebuild(DistanceMetric::Cosine, internal::Isa::Scalar);
    scalar = median_seconds(slow_repeats, [&] { hits = hits + slow->search(query, 5, nullptr).size(); });
    if (!same_hits(fast, *slow)) {
      std::fprintf(stderr, "kernel mismatch\n");
      return 1;
    }
  }
  // Euclidean search with the best kernel and with the scalar definition.
  double euclidean = 0, euclidean_scalar = 0;
  {
    auto best = rebuild(DistanceMetric::Euclidean, internal::best_isa());
    auto slow = rebuild(DistanceMetric::Euclidean, internal::Isa::Scalar);
    euclidean = median_seconds(repeats, [&] { hits = hits + best->search(query, 5, nullptr).size(); });
    euclidean_scalar = median_seconds(slow_repeats, [&] { hits = hits + slow->search(query, 5, nullptr).size(); });
    if (!same_hits(*best, *slow)) {
      std::fprintf(stderr, "Euclidean kernel mismatch\n");
      return 1;
    }
  }

  const auto own_run_1k = own_scope_seconds("run_id", 1000, dim);
  const auto own_run_50k = own_scope_seconds("run_id", 50000, dim);
  const auto own_user_1k = own_scope_seconds("user_id", 1000, dim);
  const auto own_user_50k = own_scope_seconds("user_id", 50000, dim);

  std::printf(
      "{\"n\": %zu, \"dim\": %zu, \"kernel\": \"%.*s\", \"search_s\": %.9g, \"filtered_10pct_s\": %.9g, "
      "\"filtered_1pct_s\": %.9g, \"filtered_agent_1pct_s\": %.9g, \"scalar_s\": %.9g, \"euclidean_s\": %.9g, "
      "\"euclidean_scalar_s\": %.9g, \"bandwidth_floor_s\": %.9g, \"floor_10pct_s\": %.9g, "
      "\"floor_1pct_s\": %.9g, \"insert_per_entry_s\": %.9g, \"overhead_bytes_per_entry\": %.2f, "
      "\"own_run_insert_1k_s\": %.9g, \"own_run_insert_50k_s\": %.9g, \"own_user_remove_1k_s\": %.9g, "
      "\"own_user_remove_50k_s\": %.9g}\n",
      n, dim, static_cast<int>(fast.kernel_name().size()), fast.kernel_name().data(), ours, filtered, filtered_1pct,
      filtered_agent, scalar, euclidean, euclidean_scalar, floor_s, floor_10pct_s, floor_1pct_s, insert_total / static_cast<double>(n),
      static_cast<double>(fast.overhead_bytes()) / static_cast<double>(n), own_run_1k.first, own_run_50k.first,
      own_user_1k.second, own_user_50k.second);
  return 0;
}
