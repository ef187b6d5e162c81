// The brute-force index: every search compares the query with every stored
// vector that passes the filter. In memory it is lost when dropped; opened
// on a file, the file is the source of truth and the table its cache.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>

#include "sqlite/worker.hpp"
#include "vector/flat_table.hpp"
#include "vector/vector_index.hpp"

namespace kova::vector {

// Searches, gets and lists share one reader-writer lock; changes hold it
// exclusively. The lock covers only in-memory work and never a suspension.
//
// With a file, every change commits there first and reaches the table only
// then, on the file's worker thread in commit order, so the two never
// disagree; a change has been synced to disk when its call returns.
class FlatIndex final : public VectorIndex, public std::enable_shared_from_this<FlatIndex> {
 public:
  explicit FlatIndex(DistanceMetric metric = DistanceMetric::Cosine,
                     internal::Isa isa = internal::best_isa());

  // The index kept in the file that `file` owns: checks that the file is a
  // Kova file whose vector schema this build reads, loads every entry, and
  // creates the tables when they are missing. Every failure is a
  // VectorStore error naming the path; a refused file is not modified.
  static asio::awaitable<Result<std::shared_ptr<FlatIndex>>> open(std::shared_ptr<sqlite::Worker> file,
                                                                   DistanceMetric metric = DistanceMetric::Cosine,
                                                                   internal::Isa isa = internal::best_isa());

  asio::awaitable<Result<void>> insert(Uuid id, std::span<const float> vector, Json payload) override;
  asio::awaitable<Result<std::vector<VectorSearchResult>>> search(std::span<const float> query,
                                                                  std::size_t limit,
                                                                  const MemoryFilter* filter) override;
  asio::awaitable<Result<std::vector<VectorSearchResult>>> text_search(std::string query, std::size_t limit,
                                                                       const MemoryFilter* filter) override;
  asio::awaitable<Result<std::vector<VectorSearchResult>>> hybrid_search(std::span<const float> query_vector,
                                                                         std::string query, std::size_t limit,
                                                                         std::size_t depth, std::size_t rrf_k,
                                                                         const MemoryFilter* filter) override;
  asio::awaitable<Result<void>> remove(Uuid id) override;
  asio::awaitable<Result<void>> update(Uuid id, std::optional<std::span<const float>> vector,
                                       std::optional<Json> payload) override;
  asio::awaitable<Result<std::optional<std::pair<std::vector<float>, Json>>>> get(Uuid id) override;
  asio::awaitable<Result<std::vector<std::pair<Uuid, Json>>>> list(
      const MemoryFilter* filter, std::optional<std::size_t> limit) override;
  asio::awaitable<Result<void>> reset() override;

  // The same changes with `also` (statements of another store on the same
  // file, such as a history row) committed in the same transaction. In
  // memory `also` must be empty.
  asio::awaitable<Result<void>> insert(Uuid id, std::span<const float> vector, Json payload, sqlite::Write also);
  asio::awaitable<Result<void>> update(Uuid id, std::optional<std::span<const float>> vector,
                                       std::optional<Json> payload, sqlite::Write also);
  asio::awaitable<Result<void>> remove(Uuid id, sqlite::Write also);
  asio::awaitable<Result<void>> reset(sqlite::Write also);

  // The file's connection; null in memory.
  const std::shared_ptr<sqlite::Worker>& file() const { return file_; }

  std::size_t size() const;

  // The dot-product kernel picked for this CPU ("avx512", "avx2", "scalar").
  std::string_view kernel_name() const { return table_.kernel_name(); }

 private:
  // Runs `write` in a transaction on the file, then `apply` to the table.
  asio::awaitable<Result<void>> commit(std::function<Result<void>(sqlite3*)> write, sqlite::Write also,
                                       std::function<Result<void>()> apply);
  Result<void> load(sqlite3* db);

  std::shared_ptr<sqlite::Worker> file_;  // constant after open
  mutable std::shared_mutex mutex_;       // guards table_
  FlatTable table_;
};

}  // namespace kova::vector
