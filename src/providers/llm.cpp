/*
 * Sends chat requests to OpenAI-compatible servers and decodes their replies. chat_completion
 * builds an ordered JSON body from the configuration and the messages. It posts the body inside a
 * trace span, using headers from json_headers and a retry and timeout policy from request_policy.
 * Transport failures, statuses outside 200-299 and undecodable bodies each become a different
 * error. read_chat_reply then takes the first choice's text, and create_llm builds a client only
 * for names that is_openai_compatible accepts.
 */
#include "providers/llm.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_reader.hpp"
#include "trace/span_executor.hpp"
#include "trace/trace.hpp"

namespace kova::providers {
namespace {

// {"choices": [{"message": {"content": "..."}}]}: only the first choice's
// content is kept, but every choice must have the required shape.
ReadStatus read_chat_response(JsonReader& reader, std::string& reply) {
  // Shared by every call of read_choice, so only the first array element writes `reply`; later
  // choices are still checked for shape. With an empty choices array `reply` is never written
  // here.
  bool first = true;
  auto read_choice = [&](JsonReader& r) -> ReadStatus {
    std::optional<std::string> content;
    auto read_message = [&content](JsonReader& rm) -> ReadStatus {
      const std::array fields = {FieldReader{"content", false, [&content](JsonReader& rc) {
        // Content is not required and goes through read_optional, so a message with no content or
        // with null content still reads (reply ""), while a non-string such as 5 is an invalid
        // type.
        return rc.read_optional(content, [](JsonReader& rs, std::string& v) { return rs.read_string(v); });
      }}};
      return rm.read_record("a message object", fields);
    };
    const std::array fields = {FieldReader{"message", true, read_message}};
    if (auto status = r.read_record("a choice object", fields); !status) return status;
    // Absent or null content becomes the empty string.
    if (first) reply = content.value_or("");
    first = false;
    return {};
  };
  const std::array fields = {FieldReader{"choices", true, [&](JsonReader& r) {
    return r.read_array("an array of choices", read_choice);
  }}};
  return reader.read_record("a chat completion object", fields);
}

}  // namespace

std::expected<std::string, std::string> read_chat_reply(std::string_view body) {
  return read_json_document<std::string>(body, read_chat_response);
}

bool is_openai_compatible(const std::string& provider) {
  return provider == "openai" || provider == "ollama" || provider == "vllm" || provider == "lmstudio" ||
         provider == "deepseek";
}

std::vector<net::HttpHeader> json_headers(const std::string& api_key) {
  return {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
}

net::RequestPolicy request_policy(std::optional<float> timeout_s, std::uint32_t max_retries) {
  net::RequestPolicy policy;
  // Seconds become whole milliseconds with a floor of 1 ms, e.g. 2.5 s gives 2500 ms and 0.0004 s
  // rounds to 0 and becomes 1 ms. Without a timeout the policy keeps its default.
  if (timeout_s) policy.timeout = std::chrono::milliseconds(std::max(1L, std::lround(*timeout_s * 1000.0)));
  policy.max_retries = max_retries;
  return policy;
}

OpenAICompatibleLlm::OpenAICompatibleLlm(LlmConfig config, asio::any_io_executor executor)
    : config_(std::move(config)), http_(std::move(executor)) {}

asio::awaitable<Result<LlmResponse>> OpenAICompatibleLlm::chat_completion(
    const std::vector<LlmMessage>& messages, const std::optional<ResponseFormat>& format) {
  std::string url = net::join_url(config_.base_url, "/chat/completions");
  nlohmann::ordered_json body;
  body["model"] = config_.model;
  body["messages"] = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    nlohmann::ordered_json message;
    message["role"] = m.role;
    message["content"] = m.content;
    body["messages"].push_back(std::move(message));
  }
  // The float goes through json_from_f32 so that 0.1f is written as 0.1, as the tests expect,
  // rather than as the longer double value of that float.
  body["temperature"] = json_from_f32(config_.temperature).get<double>();
  body["max_tokens"] = config_.max_tokens;
  // Added last, so in the ordered body it follows max_tokens.
  if (format) body["response_format"] = {{"type", format->type}};

  KOVA_DEBUG("kova_llm::openai", "sending chat completion request", {"url", url}, {"model", config_.model});
  // A span of its own, so that traces show how long the model took.
  auto span = KOVA_SPAN(trace::Level::Debug, "kova_llm::openai", "chat_completion_request", {"model", config_.model},
                        {"json", format.has_value()});
  // The post runs inside the span, so the span covers only the HTTP exchange and not the body
  // building before it.
  auto response = co_await trace::in_span(
      std::move(span), http_.post(url, json_headers(config_.api_key),
                                  body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                  request_policy(config_.timeout_s, config_.max_retries)));
  // Transport failures pass through with their own error, which has kind Http.
  if (!response) co_return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    // A non-2xx status is an Llm error carrying the status text and body, e.g. "HTTP 429 Too Many
    // Requests: ...".
    co_return fail(ErrorKind::Llm, net::status_error_text(*response));
  }
  auto reply = read_chat_reply(response->body);
  // A 2xx body that does not decode is reported as an Http error, not an Llm one.
  if (!reply) co_return fail(ErrorKind::Http, "error decoding response body: " + reply.error());
  co_return LlmResponse{std::move(*reply)};
}

Result<std::shared_ptr<LlmClient>> create_llm(const LlmConfig& config, asio::any_io_executor executor) {
  if (!is_openai_compatible(config.provider)) {
    return fail(ErrorKind::Config, "unknown LLM provider: " + config.provider);
  }
  return std::make_shared<OpenAICompatibleLlm>(config, std::move(executor));
}

}  // namespace kova::providers
