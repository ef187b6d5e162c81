// The vector index: memories as (identifier, embedding, JSON payload)
// entries, searched by similarity within a scope and metadata filter.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "core/uuid.hpp"
#include "sqlite/worker.hpp"

namespace kova::vector {

// One search hit; `payload` is a copy the caller owns.
struct VectorSearchResult {
  Uuid id;
  float score = 0.0f;  // higher is more similar
  Json payload;
};

// Shared by all concurrent engine calls; every operation is safe to call
// from any thread at any time. Spans and filters are borrowed for the
// duration of the call; payloads are taken over. An absent filter (null)
// matches every entry.
class VectorIndex {
 public:
  virtual ~VectorIndex() = default;

  // Stores the entry, replacing any entry with the same identifier whole.
  virtual asio::awaitable<Result<void>> insert(Uuid id, std::span<const float> vector,
                                               Json payload) = 0;

  // At most `limit` hits, best first.
  virtual asio::awaitable<Result<std::vector<VectorSearchResult>>> search(
      std::span<const float> query, std::size_t limit, const MemoryFilter* filter) = 0;

  // At most `limit` entries whose "text" shares words with `query`, best
  // first by BM25 (the score), equal scores in creation order.
  virtual asio::awaitable<Result<std::vector<VectorSearchResult>>> text_search(
      std::string query, std::size_t limit, const MemoryFilter* filter) = 0;

  // search() and text_search(), each taking its best `depth`, fused into
  // one ranking of at most `limit` (see fuse() for the order and the score).
  virtual asio::awaitable<Result<std::vector<VectorSearchResult>>> hybrid_search(
      std::span<const float> query_vector, std::string query, std::size_t limit, std::size_t depth,
      std::size_t rrf_k, const MemoryFilter* filter) = 0;

  // Removing an identifier that is not stored is not an error.
  virtual asio::awaitable<Result<void>> remove(Uuid id) = 0;

  // Replaces the vector and/or the payload when given; NotFound when the
  // identifier is not stored.
  virtual asio::awaitable<Result<void>> update(Uuid id, std::optional<std::span<const float>> vector,
                                               std::optional<Json> payload) = 0;

  // Copies of the stored vector and payload, or nothing.
  virtual asio::awaitable<Result<std::optional<std::pair<std::vector<float>, Json>>>> get(Uuid id) = 0;

  // Matching entries in ascending identifier order (creation order), at
  // most `limit` when given.
  virtual asio::awaitable<Result<std::vector<std::pair<Uuid, Json>>>> list(
      const MemoryFilter* filter, std::optional<std::size_t> limit) = 0;

  // Removes every entry.
  virtual asio::awaitable<Result<void>> reset() = 0;
};

// Builds the index the section names: "flat" or "" for the in-memory index,
// "upstash" for the hosted one (its requests run on `executor`; it needs
// upstash_url and upstash_token); anything else is a Config error "unknown
// vector store provider: <name>". A section with a `path` needs
// open_vector_index().
Result<std::shared_ptr<VectorIndex>> create_vector_index(const VectorConfig& config, asio::any_io_executor executor);

// The same, and for a section with a `path` the durable flat index kept in
// `file`, the connection the caller opened on that path (see
// sqlite::Worker::start_owned). A path with another provider, or one that
// names no file, is a Config error.
asio::awaitable<Result<std::shared_ptr<VectorIndex>>> open_vector_index(const VectorConfig& config,
                                                                        std::shared_ptr<sqlite::Worker> file,
                                                                        asio::any_io_executor executor);

}  // namespace kova::vector
