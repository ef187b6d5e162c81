// Chat models: the LlmClient interface and its OpenAI-compatible client.
#pragma once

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
#include "net/http_client.hpp"

namespace kova::providers {

struct LlmMessage {
  std::string role;
  std::string content;

  static LlmMessage system(std::string content) { return {"system", std::move(content)}; }
  static LlmMessage user(std::string content) { return {"user", std::move(content)}; }
};

// Asks the server for a reply of one kind; json() asks for one JSON object.
struct ResponseFormat {
  std::string type;
  static ResponseFormat json() { return {"json_object"}; }
};

struct LlmResponse {
  std::string content;
};

// Shared by all concurrent callers; usable from any thread.
class LlmClient {
 public:
  virtual ~LlmClient() = default;
  // The first choice's reply text, unchanged ("" when there is none).
  virtual asio::awaitable<Result<LlmResponse>> chat_completion(
      const std::vector<LlmMessage>& messages, const std::optional<ResponseFormat>& format) = 0;
};

// One POST to `base_url` + "/chat/completions" per call.
class OpenAICompatibleLlm final : public LlmClient {
 public:
  // Builds the client whatever the configured provider name says.
  OpenAICompatibleLlm(LlmConfig config, asio::any_io_executor executor);

  asio::awaitable<Result<LlmResponse>> chat_completion(
      const std::vector<LlmMessage>& messages, const std::optional<ResponseFormat>& format) override;

 private:
  const LlmConfig config_;
  net::HttpClient http_;
};

// "openai", "ollama", "vllm", "lmstudio" and "deepseek" build an
// OpenAICompatibleLlm; any other name is "unknown LLM provider: <name>".
Result<std::shared_ptr<LlmClient>> create_llm(const LlmConfig& config, asio::any_io_executor executor);

// Reads a chat completion body {"choices": [{"message": {"content": ...}}]}
// into the first choice's content ("" when null); the error is the reader's message.
std::expected<std::string, std::string> read_chat_reply(std::string_view body);

// Whether `provider` is one of the five OpenAI-compatible names.
bool is_openai_compatible(const std::string& provider);

// Headers of every model request: "Bearer <key>" (even for an empty key)
// and the JSON content type.
std::vector<net::HttpHeader> json_headers(const std::string& api_key);

// The request policy of a model section's `timeout_s` and `max_retries`.
net::RequestPolicy request_policy(std::optional<float> timeout_s, std::uint32_t max_retries);

}  // namespace kova::providers
