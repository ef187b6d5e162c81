#include "providers/embedding.hpp"

#include <gtest/gtest.h>

#include "testing/fake_services.hpp"

namespace kova::providers {
namespace {

class EmbeddingTest : public kova::testing::ServiceTest {
 protected:
  EmbeddingConfig config(std::string suffix = "/v1") {
    EmbeddingConfig c;
    c.base_url = services.url(suffix);
    c.api_key = "k";
    c.model = "embed-4";
    return c;
  }
  Result<std::vector<std::vector<float>>> embed(const EmbeddingConfig& c, std::vector<std::string> texts,
                                                TextRole role = TextRole::Document) {
    OpenAICompatibleEmbedding client(c, runtime.executor());
    return run(client.embed(texts, role));
  }
};

TEST_F(EmbeddingTest, RequestBodyAndUrl) {
  auto a = embed(config("/v1/"), {"alpha", "beta"});
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].size(), 4u);
  ASSERT_TRUE(embed(config("/v1"), {}));
  Json requests = services.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1/embeddings");
  EXPECT_EQ(requests[1]["path"], "/v1/embeddings");
  EXPECT_EQ(requests[0]["body"], R"({"model":"embed-4","input":["alpha","beta"]})");
  EXPECT_EQ(requests[1]["body"], R"({"model":"embed-4","input":[]})");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer k");
}

TEST_F(EmbeddingTest, StoredTextsAndQueriesAreSentAsConfigured) {
  EmbeddingConfig c = config();
  ASSERT_TRUE(embed(c, {"x"}, TextRole::Query));  // no roles: both alike
  c.document = EmbeddingRoleConfig{"passage: ", std::nullopt, Json{{"input_type", "document"}}};
  c.query = EmbeddingRoleConfig{"", "embed-4-query", Json{{"input_type", "query"}, {"truncate", {"END"}}}};
  ASSERT_TRUE(embed(c, {"I like tea", ""}, TextRole::Document));
  ASSERT_TRUE(embed(c, {"what do I drink?"}, TextRole::Query));
  Json requests = services.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["body"], R"({"model":"embed-4","input":["x"]})");
  EXPECT_EQ(requests[1]["body"],
            R"({"model":"embed-4","input":["passage: I like tea","passage: "],"input_type":"document"})");
  EXPECT_EQ(requests[2]["body"],
            R"({"model":"embed-4-query","input":["what do I drink?"],"input_type":"query","truncate":["END"]})");
}

TEST_F(EmbeddingTest, VectorsComeBackAsTheServerSentThem) {
  services.reply("embeddings", 200, Json::parse(
      R"({"object":"list","data":[{"index":1,"embedding":[0.5,-1,2]},{"embedding":[]}],"usage":{"total":3}})"));
  auto vectors = embed(config(), {"a", "b", "c"});
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 2u);  // fewer than the texts: returned as is
  EXPECT_EQ((*vectors)[0], (std::vector<float>{0.5f, -1.0f, 2.0f}));
  EXPECT_TRUE((*vectors)[1].empty());
}

TEST_F(EmbeddingTest, Errors) {
  struct Case {
    int status;
    std::string body;
    std::string prefix;
  };
  const Case cases[] = {
      {401, "bad key", "Embedding error: HTTP 401 Unauthorized: bad key"},
      {500, "<html><body>oops</body></html>", "Embedding error: HTTP 500 Internal Server Error: <html><body>oops</body></html>"},
      {200, R"({"object":"list"})", "HTTP error: error decoding response body: missing field `data`"},
      {200, R"({"data":[{"embedding":[1,"x"]}]})", "HTTP error: error decoding response body: invalid type"},
      {200, R"({"data":[{"index":0}]})", "HTTP error: error decoding response body: missing field `embedding`"},
      // Beyond the float range it would be stored as infinity, and every
      // later search would score NaN.
      {200, R"({"data":[{"embedding":[0.5,1e39]}]})",
       "HTTP error: error decoding response body: invalid value: number 1e39, expected a 32-bit float"},
      {200, "not json", "HTTP error: error decoding response body: "},
  };
  for (const auto& c : cases) {
    services.reply_raw("embeddings", c.status, c.body);
    auto vectors = embed(config(), {"a"});
    ASSERT_FALSE(vectors) << c.body;
    EXPECT_EQ(vectors.error().display().rfind(c.prefix, 0), 0u) << vectors.error().display();
  }
}

TEST_F(EmbeddingTest, Factory) {
  EmbeddingConfig c = config();
  c.provider = "fastembed";
  auto fastembed = create_embedding(c, runtime.executor());
  ASSERT_FALSE(fastembed);
  EXPECT_EQ(fastembed.error().display(),
            "Configuration error: fastembed provider requires the `fastembed` feature to be enabled");
  c.provider = "Ollama";
  EXPECT_EQ(create_embedding(c, runtime.executor()).error().display(),
            "Configuration error: unknown embedding provider: Ollama");
  c.provider = "ollama";
  EXPECT_TRUE(create_embedding(c, runtime.executor()));
}

}  // namespace
}  // namespace kova::providers
