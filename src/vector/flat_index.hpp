// The in-memory brute-force index: every search compares the query with
// every stored vector that passes the filter. Lost when dropped.
#pragma once

#include <shared_mutex>
#include <string_view>

#include "vector/flat_table.hpp"
#include "vector/vector_index.hpp"

namespace kova::vector {

// Searches, gets and lists share one reader-writer lock; changes hold it
// exclusively. The lock covers only in-memory work and never a suspension.
class FlatIndex final : public VectorIndex {
 public:
  explicit FlatIndex(DistanceMetric metric = DistanceMetric::Cosine,
                     internal::Isa isa = internal::best_isa());

  asio::awaitable<Result<void>> insert(Uuid id, std::span<const float> vector, Json payload) override;
  asio::awaitable<Result<std::vector<VectorSearchResult>>> search(std::span<const float> query,
                                                                  std::size_t limit,
                                                                  const MemoryFilter* filter) override;
  asio::awaitable<Result<void>> remove(Uuid id) override;
  asio::awaitable<Result<void>> update(Uuid id, std::optional<std::span<const float>> vector,
                                       std::optional<Json> payload) override;
  asio::awaitable<Result<std::optional<std::pair<std::vector<float>, Json>>>> get(Uuid id) override;
  asio::awaitable<Result<std::vector<std::pair<Uuid, Json>>>> list(
      const MemoryFilter* filter, std::optional<std::size_t> limit) override;
  asio::awaitable<Result<void>> reset() override;

  // The dot-product kernel picked for this CPU ("avx512", "avx2", "scalar").
  std::string_view kernel_name() const { return table_.kernel_name(); }

 private:
  mutable std::shared_mutex mutex_;  // guards table_
  FlatTable table_;
};

}  // namespace kova::vector
