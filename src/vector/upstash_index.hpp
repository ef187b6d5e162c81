// The hosted index: memories kept in an Upstash Vector namespace, reached
// over its REST API. The service filters and ranks searches; listings page
// through the namespace and filter here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "net/http_client.hpp"
#include "vector/vector_index.hpp"

namespace kova::vector {

namespace upstash {

// A copy of `value` without its top-level null members (nested values are
// kept as they are).
Json strip_nulls(const Json& value);

// The service's filter text for `filter`, nothing when it yields no clause.
// A value that cannot be quoted safely (it holds both quote characters, or
// a backslash), a metadata name that is not letters, digits and "_", or an
// array or object operand is a VectorStore error naming the field: the
// filter is never widened.
Result<std::optional<std::string>> filter_text(const MemoryFilter& filter);

}  // namespace upstash

// Stateless apart from its settings; any number of calls may run at once.
// Keyword and hybrid search are not available here.
class UpstashVectorIndex final : public VectorIndex {
 public:
  UpstashVectorIndex(std::string url, std::string token, std::string name_space, asio::any_io_executor executor);

  asio::awaitable<Result<void>> insert(Uuid id, std::span<const float> vector, Json payload) override;
  asio::awaitable<Result<std::vector<VectorSearchResult>>> search(std::span<const float> query, std::size_t limit,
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
  asio::awaitable<Result<std::vector<std::pair<Uuid, Json>>>> list(const MemoryFilter* filter,
                                                                   std::optional<std::size_t> limit) override;
  asio::awaitable<Result<void>> reset() override;

 private:
  // POSTs `body` to the command `path` and returns the reply's "result".
  asio::awaitable<Result<Json>> post(std::string_view path, std::string body);
  asio::awaitable<Result<void>> upsert(const Uuid& id, std::span<const float> vector, const Json& payload);
  std::string url(std::string_view path) const;

  const std::string base_;
  const std::string token_;
  const std::string namespace_;
  net::HttpClient http_;
};

}  // namespace kova::vector
