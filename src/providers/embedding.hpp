// Embedding models: the EmbeddingClient interface and its OpenAI-compatible client.
#pragma once

#include <expected>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace kova::providers {

// What the texts of one call are. Models that embed stored texts and
// queries differently are told which through the configuration's `document`
// and `query` sections; without them both are sent alike.
enum class TextRole { Document, Query };

// Shared by all concurrent callers; usable from any thread.
class EmbeddingClient {
 public:
  virtual ~EmbeddingClient() = default;
  // One vector per element of the server's "data", in that order; neither
  // their number nor their length is checked against `texts`.
  virtual asio::awaitable<Result<std::vector<std::vector<float>>>> embed(
      const std::vector<std::string>& texts, TextRole role) = 0;
};

// One POST of all `texts` to `base_url` + "/embeddings" per call, except
// when the client already has as many requests out as it has connections
// (net::kMaxConnections): then the call waits, as its request would have,
// and rides with the other waiting calls of its role in one request, sent
// as soon as a request ends (up to kMaxMergedTexts texts). Each gets its own
// vectors back. A merged request that fails, or whose reply does not hold
// one vector per text, is sent again call by call, so that no call fails
// for another's texts.
class OpenAICompatibleEmbedding final : public EmbeddingClient {
 public:
  OpenAICompatibleEmbedding(EmbeddingConfig config, asio::any_io_executor executor);

  asio::awaitable<Result<std::vector<std::vector<float>>>> embed(const std::vector<std::string>& texts,
                                                                 TextRole role) override;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with merged requests still out
};

// The most texts one merged request carries (a single call's are never split).
constexpr std::size_t kMaxMergedTexts = 256;

// The five OpenAI-compatible names build the client; "fastembed" and any
// other name are Config errors.
// Reads a reply body {"data": [{"embedding": [numbers]}]} (other members
// ignored); the error is the reader's message.
std::expected<std::vector<std::vector<float>>, std::string> read_embedding_reply(std::string_view body);

Result<std::shared_ptr<EmbeddingClient>> create_embedding(const EmbeddingConfig& config,
                                                          asio::any_io_executor executor);

}  // namespace kova::providers
