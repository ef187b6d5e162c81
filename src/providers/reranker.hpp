// Rerankers: reorder search hits by relevance to the query text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "net/http_client.hpp"
#include "providers/llm.hpp"

namespace kova::providers {

struct RerankDocument {
  Uuid id;
  std::string text;
  Json payload;
  float score = 0.0f;  // vector similarity
};

struct RerankResult {
  Uuid id;
  std::string text;
  Json payload;
  float score = 0.0f;         // the reranker's relevance
  float vector_score = 0.0f;  // the document's own score
};

// Shared by all concurrent searches; usable from any thread. An empty
// document list returns an empty list without any request.
class RerankerClient {
 public:
  virtual ~RerankerClient() = default;
  // At most `top_n` results, most relevant first.
  virtual asio::awaitable<Result<std::vector<RerankResult>>> rerank(
      std::string_view query, const std::vector<RerankDocument>& documents, std::size_t top_n) = 0;
};

// Cohere's rerank service. A status outside 200-299 is not an error: the
inline constexpr const char* kCohereEndpoint = "https://api.cohere.com/v2/rerank";

// documents come back in their given order with their own scores.
class CohereReranker final : public RerankerClient {
 public:
  // `endpoint` is the full rerank URL; only tests give another than Cohere's.
  CohereReranker(std::string api_key, std::string model, asio::any_io_executor executor,
                 std::string endpoint = kCohereEndpoint, net::RequestPolicy policy = {});

  asio::awaitable<Result<std::vector<RerankResult>>> rerank(
      std::string_view query, const std::vector<RerankDocument>& documents, std::size_t top_n) override;

 private:
  const std::string api_key_;
  const std::string model_;
  const std::string endpoint_;
  const net::RequestPolicy policy_;
  net::HttpClient http_;
};

// Asks a chat model for a 0.0-1.0 score per document, one document after
// another. Never fails: an unusable reply or a failed call scores 0.5.
class LlmReranker final : public RerankerClient {
 public:
  explicit LlmReranker(std::shared_ptr<LlmClient> llm);

  asio::awaitable<Result<std::vector<RerankResult>>> rerank(
      std::string_view query, const std::vector<RerankDocument>& documents, std::size_t top_n) override;

 private:
  std::shared_ptr<LlmClient> llm_;
};

// The scoring prompt with "{query}" replaced first, then "{document}".
std::string build_rerank_prompt(std::string_view query, std::string_view document);

// How a scoring reply becomes a score: the whole trimmed reply if it reads
// as a number, else the first run of digits and dots that does, else 0.5;
// clamped into [0, 1]. A reply that reads as NaN counts as unreadable.
float read_relevance_score(std::string_view reply);

// One scored document of a hosted rerank reply.
struct RerankScore {
  std::uint64_t index = 0;
  float relevance = 0.0f;
};

// Reads a hosted rerank reply {"results": [{"index": n, "relevance_score": x}]}
// (other members ignored); the error is the reader's message.
std::expected<std::vector<RerankScore>, std::string> read_rerank_reply(std::string_view body);

// "cohere" (needs api_key) or "llm" (needs base_url, then model).
Result<std::shared_ptr<RerankerClient>> create_reranker(const RerankerConfig& config,
                                                        asio::any_io_executor executor);

}  // namespace kova::providers
