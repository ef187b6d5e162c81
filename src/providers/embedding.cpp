#include "providers/embedding.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "providers/llm.hpp"
#include "trace/span_executor.hpp"
#include "trace/trace.hpp"

namespace kova::providers {
namespace {

using Vectors = std::vector<std::vector<float>>;

// {"data": [{"embedding": [numbers]}]}; other members are ignored.
ReadStatus read_embedding_response(JsonReader& reader, Vectors& vectors) {
  // Numbers are read into one buffer that keeps its room from item to item,
  // then copied at their exact length: growing each vector as it is read
  // allocated and copied it about a dozen times at 1,536 dimensions.
  std::vector<float> numbers;
  numbers.reserve(256);
  auto read_item = [&vectors, &numbers](JsonReader& r) -> ReadStatus {
    numbers.clear();
    auto read_numbers = [&numbers](JsonReader& rv) { return rv.read_f32_array("an array of numbers", numbers); };
    const std::array fields = {FieldReader{"embedding", true, read_numbers}};
    if (auto status = r.read_record("an embedding object", fields); !status) return status;
    vectors.emplace_back(numbers.begin(), numbers.end());
    return {};
  };
  const std::array fields = {FieldReader{"data", true, [&](JsonReader& r) {
    return r.read_array("an array of embeddings", read_item);
  }}};
  return reader.read_record("an embedding response object", fields);
}

}  // namespace

std::expected<Vectors, std::string> read_embedding_reply(std::string_view body) {
  return read_json_document<Vectors>(body, read_embedding_response);
}

OpenAICompatibleEmbedding::OpenAICompatibleEmbedding(EmbeddingConfig config, asio::any_io_executor executor)
    : config_(std::move(config)), http_(std::move(executor)) {}

asio::awaitable<Result<Vectors>> OpenAICompatibleEmbedding::embed(const std::vector<std::string>& texts,
                                                                 TextRole role) {
  std::string url = net::join_url(config_.base_url, "/embeddings");
  const auto& as = role == TextRole::Query ? config_.query : config_.document;
  const std::string& model = as && as->model ? *as->model : config_.model;
  nlohmann::ordered_json body;
  body["model"] = model;
  if (as && !as->prefix.empty()) {
    auto& input = body["input"] = nlohmann::ordered_json::array();
    for (const auto& text : texts) input.push_back(as->prefix + text);
  } else {
    body["input"] = texts;
  }
  if (as) {
    for (const auto& [key, value] : as->fields.items()) body[key] = value;
  }
  KOVA_DEBUG("kova_embedding::openai", "sending embedding request", {"url", url}, {"model", model},
             {"count", texts.size()});
  // A span of its own, so that traces show how long the model took.
  auto span = KOVA_SPAN(trace::Level::Debug, "kova_embedding::openai", "embedding_request", {"model", model},
                        {"count", texts.size()});
  auto response = co_await trace::in_span(
      std::move(span), http_.post(url, json_headers(config_.api_key),
                                  body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                  request_policy(config_.timeout_s, config_.max_retries)));
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    co_return fail(ErrorKind::Embedding, net::status_error_text(*response));
  }
  auto vectors = read_embedding_reply(response->body);
  if (!vectors) co_return fail(ErrorKind::Http, "error decoding response body: " + vectors.error());
  co_return std::move(*vectors);
}

Result<std::shared_ptr<EmbeddingClient>> create_embedding(const EmbeddingConfig& config,
                                                          asio::any_io_executor executor) {
  if (config.provider == "fastembed") {
    return fail(ErrorKind::Config, "fastembed provider requires the `fastembed` feature to be enabled");
  }
  if (!is_openai_compatible(config.provider)) {
    return fail(ErrorKind::Config, "unknown embedding provider: " + config.provider);
  }
  return std::make_shared<OpenAICompatibleEmbedding>(config, std::move(executor));
}

}  // namespace kova::providers
