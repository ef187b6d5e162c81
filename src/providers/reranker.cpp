/*
 * Chooses a reranker by provider name. "cohere" requires an api_key and defaults the model. "llm"
 * requires base_url, then model, and wraps an OpenAICompatibleLlm that uses temperature 0 and at
 * most 50 tokens. Any other name is a configuration error.
 */
#include "providers/reranker.hpp"

#include "trace/trace.hpp"

namespace kova::providers {

Result<std::shared_ptr<RerankerClient>> create_reranker(const RerankerConfig& config,
                                                        asio::any_io_executor executor) {
  if (config.provider == "cohere") {
    if (!config.api_key) return fail(ErrorKind::Config, "reranker api_key is required for Cohere");
    // Used when no model is configured.
    std::string model = config.model.value_or("rerank-v3.5");
    KOVA_INFO("kova_reranker", "using Cohere reranker", {"provider", "cohere"}, {"model", model});
    return std::make_shared<CohereReranker>(*config.api_key, model, std::move(executor), kCohereEndpoint,
                                            request_policy(config.timeout_s, config.max_retries));
  }
  if (config.provider == "llm") {
    if (!config.base_url) return fail(ErrorKind::Config, "reranker base_url is required for LLM reranker");
    if (!config.model) return fail(ErrorKind::Config, "reranker model is required for LLM reranker");
    KOVA_INFO("kova_reranker", "using LLM reranker", {"provider", "llm"}, {"model", *config.model});
    LlmConfig llm;
    // The name only has to be OpenAI-compatible; the client is built directly and does not check
    // it.
    llm.provider = "openai";
    llm.base_url = *config.base_url;
    // A missing key becomes "", which is still sent as "Bearer ".
    llm.api_key = config.api_key.value_or("");
    llm.model = *config.model;
    llm.temperature = 0.0f;
    // The reply is only read as a single number, so a small token limit is enough.
    llm.max_tokens = 50;
    llm.timeout_s = config.timeout_s;
    llm.max_retries = config.max_retries;
    return std::make_shared<LlmReranker>(std::make_shared<OpenAICompatibleLlm>(llm, std::move(executor)));
  }
  // Provider names are compared exactly, so "Cohere" is unknown.
  return fail(ErrorKind::Config, "unknown reranker provider: " + config.provider);
}

}  // namespace kova::providers
