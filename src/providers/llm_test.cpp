/*
 * Tests OpenAICompatibleLlm against fake services: the exact request body and headers, URL joining
 * with an empty key, and reply decoding with error mapping per status and body. It also covers
 * transport failures and which provider names the factory accepts. Each ask builds a new client,
 * sends a fixed system and user conversation and runs it to completion. services.requests()
 * returns what the fake server received, so the assertions check the wire format directly.
 */
#include "providers/llm.hpp"

#include <gtest/gtest.h>

#include "testing/fake_services.hpp"

namespace kova::providers {
namespace {

class LlmTest : public kova::testing::ServiceTest {
 protected:
  // Defaults give a "/v1" base on the fake server, a nonempty key and temperature 0.1f.
  LlmConfig config(std::string base_url_suffix = "/v1", std::string key = "sk-test") {
    LlmConfig c;
    c.base_url = services.url(base_url_suffix);
    c.api_key = std::move(key);
    c.model = "m";
    c.temperature = 0.1f;
    return c;
  }
  Result<LlmResponse> ask(const LlmConfig& c, std::optional<ResponseFormat> format = std::nullopt) {
    OpenAICompatibleLlm llm(c, runtime.executor());
    std::vector<LlmMessage> messages = {LlmMessage::system("be brief"), LlmMessage::user("hi")};
    return run(llm.chat_completion(messages, format));
  }
};

TEST_F(LlmTest, RequestBodyHasExactlyTheConfiguredMembersInOrder) {
  ASSERT_TRUE(ask(config()));
  ASSERT_TRUE(ask(config(), ResponseFormat::json()));
  Json requests = services.requests();
  ASSERT_EQ(requests.size(), 2u);
  // max_tokens 1000 comes from LlmConfig's default, since config() does not set it. The body must
  // match byte for byte, member order included.
  EXPECT_EQ(requests[0]["body"],
            R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
            R"("temperature":0.1,"max_tokens":1000})");
  EXPECT_EQ(requests[1]["body"],
            R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
            R"("temperature":0.1,"max_tokens":1000,"response_format":{"type":"json_object"}})");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer sk-test");
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
}

TEST_F(LlmTest, TrailingSlashesAndEmptyKey) {
  ASSERT_TRUE(ask(config("/v1///", "")));
  Json requests = services.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Extra trailing slashes on the base URL collapse into one separator.
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  // An empty key still sends the "Bearer " prefix.
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer ");
}

TEST_F(LlmTest, RepliesAndErrors) {
  struct Case {
    int status;
    Json body;
    std::optional<std::string> content;  // expected reply, or nothing for an error
    std::string error;                    // expected display text prefix
  };
  // The second choice is ignored, unknown members such as "usage" are allowed, and content
  // whitespace is kept as sent.
  const Case cases[] = {
      {200, Json::parse(R"({"choices":[{"message":{"content":"hello"}},{"message":{"content":"later"}}]})"), "hello", ""},
      {200, Json::parse(R"({"choices":[]})"), "", ""},
      {200, Json::parse(R"({"choices":[{"message":{"content":null}}]})"), "", ""},
      {200, Json::parse(R"({"choices":[{"message":{"role":"assistant"}}],"usage":{}})"), "", ""},
      {200, Json::parse(R"({"choices":[{"message":{"content":"  {\"a\":1}  "}}]})"), "  {\"a\":1}  ", ""},
      {429, Json::parse(R"({"error":"slow down"})"), std::nullopt, R"(LLM error: HTTP 429 Too Many Requests: {"error": "slow down"})"},
      {500, Json("boom"), std::nullopt, "LLM error: HTTP 500 Internal Server Error: \"boom\""},
      {200, Json::parse(R"({"id":"x"})"), std::nullopt, "HTTP error: error decoding response body: missing field `choices`"},
      {200, Json::parse(R"({"choices":[{}]})"), std::nullopt, "HTTP error: error decoding response body: missing field `message`"},
      {200, Json::parse(R"({"choices":[{"message":{"content":5}}]})"), std::nullopt, "HTTP error: error decoding response body: invalid type"},
  };
  for (const auto& c : cases) {
    // Each case replaces the fake "chat" reply before the next request.
    services.reply("chat", c.status, c.body);
    auto reply = ask(config());
    if (c.content) {
      ASSERT_TRUE(reply) << c.body << ": " << reply.error().display();
      EXPECT_EQ(reply->content, *c.content) << c.body;
    } else {
      ASSERT_FALSE(reply) << c.body;
      // rfind at position 0 is a prefix check, so only the start of the error text must match.
      EXPECT_EQ(reply.error().display().rfind(c.error, 0), 0u) << reply.error().display();
    }
  }
}

TEST_F(LlmTest, TransportFailureIsHttp) {
  LlmConfig c = config();
  // Port 1 on loopback is expected to refuse the connection, giving a transport failure.
  c.base_url = "http://127.0.0.1:1/v1";
  auto reply = ask(c);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ErrorKind::Http);
}

TEST_F(LlmTest, FactoryAcceptsTheFiveNamesOnly) {
  for (const char* name : {"openai", "ollama", "vllm", "lmstudio", "deepseek"}) {
    LlmConfig c = config();
    c.provider = name;
    EXPECT_TRUE(create_llm(c, runtime.executor())) << name;
  }
  // Names match exactly: case differs for "OpenAI", and the empty name is rejected too.
  for (const char* name : {"", "OpenAI", "anthropic"}) {
    LlmConfig c = config();
    c.provider = name;
    auto llm = create_llm(c, runtime.executor());
    ASSERT_FALSE(llm) << name;
    EXPECT_EQ(llm.error().display(), std::string("Configuration error: unknown LLM provider: ") + name);
  }
}

}  // namespace
}  // namespace kova::providers
