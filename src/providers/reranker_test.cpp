/*
 * Tests the reranking providers: reading a score out of a model's reply, building the judging
 * prompt, an LLM reranker that asks a chat endpoint about each document on its own, a Cohere
 * reranker that posts one request for all documents, and the factory's configuration checks. The
 * RerankerTest fixture builds documents and clients aimed at the fake services of ServiceTest.
 * Each test queues canned replies there, runs rerank to completion, then checks the ranked results
 * and the requests the fake recorded.
 */
#include "providers/reranker.hpp"

#include <chrono>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testing/fake_services.hpp"

namespace kova::providers {
namespace {

// The cases pin how a reply becomes a score in [0, 1]: "1.7" clamps to 1.0 and "-0.3" to 0.0, but
// after "Score: " the minus is not read and 0.3 comes out. "about 0.2 or 0.9" takes the first
// number, 0.2. "0.85." with its second dot, "nan", ".." and a reply without digits are unreadable
// and score 0.5, while "inf" clamps to 1.0.
TEST(RerankScoreTest, ReadingTheReply) {
  struct Case {
    const char* reply;
    float score;
  };
  const Case cases[] = {
      {"0.85", 0.85f},       {"  0.85\n", 0.85f},   {"\n\t0.85 ", 0.85f},  {"Score: 0.85", 0.85f},
      {"1.7", 1.0f},         {"-0.3", 0.0f},        {"Score: -0.3", 0.3f}, {"0.85.", 0.5f},
      {"no digits", 0.5f},   {"", 0.5f},            {"1", 1.0f},           {"0", 0.0f},
      {".5", 0.5f},          {"5.", 1.0f},          {"1e-1", 0.1f},        {"about 0.2 or 0.9", 0.2f},
      {"nan", 0.5f},         {"inf", 1.0f},         {"-inf", 0.0f},        {"..", 0.5f},
      {"0.4 (fairly)", 0.4f},
  };
  // The reply is printed in quotes on failure, so cases that differ only in whitespace can be told
  // apart.
  for (const auto& c : cases) EXPECT_FLOAT_EQ(read_relevance_score(c.reply), c.score) << '"' << c.reply << '"';
}

// The query goes into the template first, so a "{document}" inside the query text is then replaced
// by the document too, as the expected "where the doc?" shows.
TEST(RerankPromptTest, QueryIsReplacedBeforeDocument) {
  std::string prompt = build_rerank_prompt("where {document}?", "the doc");
  EXPECT_EQ(prompt,
            "Rate the relevance of the following document to the query on a scale from 0.0 to 1.0.\n"
            "Respond with ONLY a single number (e.g. 0.85). No explanation.\n\n"
            "Query: where the doc?\n\n"
            "Document: the doc\n\n"
            "Score:");
}

class RerankerTest : public kova::testing::ServiceTest {
 protected:
  // Document i has text "doc i", payload {"i": i} and vector score 0.9 - 0.1 * i, so doc 0 has 0.9
  // and doc 3 has 0.6; tests compare vector_score against these.
  std::vector<RerankDocument> documents(int n) {
    std::vector<RerankDocument> docs;
    for (int i = 0; i < n; ++i) {
      docs.push_back({new_memory_id(), "doc " + std::to_string(i), Json{{"i", i}}, 0.9f - 0.1f * i});
    }
    return docs;
  }
  // Built through the factory so that its checks run; the dereference assumes the config is
  // accepted.
  std::shared_ptr<RerankerClient> llm_reranker() {
    RerankerConfig c;
    c.provider = "llm";
    c.base_url = services.url("/v1");
    c.model = "judge";
    return *create_reranker(c, runtime.executor());
  }
  // Built directly so that its endpoint can be the fake's rerank path.
  std::shared_ptr<RerankerClient> cohere() {
    return std::make_shared<CohereReranker>("co-key", "rerank-v3.5", runtime.executor(), services.url("/v2/rerank"));
  }
};

// Neither provider sends a request for an empty list, and both return an empty result rather than
// an error.
TEST_F(RerankerTest, EmptyDocumentsSendNothing) {
  for (auto reranker : {llm_reranker(), cohere()}) {
    auto results = run(reranker->rerank("q", {}, 5));
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
  }
  EXPECT_TRUE(services.requests().empty());
}

// The smallest chat-completions body the reranker reads: choices[0].message.content.
Json chat_reply(std::string_view content) { return Json{{"choices", {{{"message", {{"content", content}}}}}}}; }

// The prompt of document i names "doc i" and nothing else does: replies
// are matched to documents, whatever order the requests arrive in.
std::string about(int i) { return "Document: doc " + std::to_string(i) + "\\n"; }

// Scores are doc 0 0.2, doc 1 0.9, doc 2 0.2 and doc 3 0.5 (unreadable reply), so the order is 1,
// 3, 0, 2 and top_n 3 drops doc 2.
TEST_F(RerankerTest, LlmScoresEveryDocumentAndSortsStably) {
  auto docs = documents(4);
  const char* replies[] = {"0.2", "Score: 0.9", "0.2", "nothing"};
  // The last argument matches each reply to the one request whose prompt contains "Document: doc
  // i".
  for (int i = 0; i < 4; ++i) services.reply("chat", 200, chat_reply(replies[i]), 0, false, Json::object(), about(i));
  auto results = run(llm_reranker()->rerank("q", docs, 3));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].id, docs[1].id);
  EXPECT_FLOAT_EQ((*results)[0].score, 0.9f);
  EXPECT_EQ((*results)[1].id, docs[3].id);  // 0.5 for the unreadable reply
  EXPECT_EQ((*results)[2].id, docs[0].id);  // equal 0.2 scores keep their order
  EXPECT_FLOAT_EQ((*results)[2].vector_score, 0.9f);
  EXPECT_EQ((*results)[2].payload["i"], 0);

  // One request per document, four in all, even though only three results are kept.
  Json requests = services.requests();
  ASSERT_EQ(requests.size(), 4u);
  // A multiset, because the requests run concurrently and their arrival order is not fixed.
  std::multiset<std::string> prompts;
  for (const Json& request : requests) {
    Json body = Json::parse(request["body"].get<std::string>());
    EXPECT_EQ(body["model"], "judge");
    EXPECT_EQ(body["max_tokens"], 50);
    EXPECT_EQ(body["temperature"], 0.0);
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    EXPECT_FALSE(body.contains("response_format"));
    prompts.insert(body["messages"][0]["content"].get<std::string>());
  }
  std::multiset<std::string> expected;
  for (int i = 0; i < 4; ++i) expected.insert(build_rerank_prompt("q", "doc " + std::to_string(i)));
  EXPECT_EQ(prompts, expected);
}

// Doc 0's 500 reply scores 0.5 instead of failing the call, so doc 1 at 0.7 ranks first.
TEST_F(RerankerTest, LlmFailuresScoreHalfAndTopNZeroStillScoresAll) {
  auto docs = documents(2);
  services.reply("chat", 500, Json("down"), 0, false, Json::object(), about(0));
  services.reply("chat", 200, chat_reply("0.7"), 0, false, Json::object(), about(1));
  auto results = run(llm_reranker()->rerank("q", docs, 5));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].id, docs[1].id);
  EXPECT_FLOAT_EQ((*results)[1].score, 0.5f);

  services.reset();
  // With top_n 0 the result is empty, yet the two recorded requests show both documents were still
  // scored.
  auto none = run(llm_reranker()->rerank("q", docs, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(services.requests().size(), 2u);
}

// Twenty documents are scored eight at a time: with every reply held, eight
// requests arrive and no more until the replies come.
TEST_F(RerankerTest, LlmScoresAtMostEightDocumentsAtATime) {
  auto docs = documents(20);
  for (int i = 0; i < 20; ++i) {
    // Doc i scores i / 100, so doc 19 ranks highest; the fifth argument holds each reply until
    // release.
    services.reply("chat", 200, chat_reply(std::to_string(i / 100.0)), 0, true, Json::object(), about(i));
  }
  auto reranker = llm_reranker();
  // Spawned with a future, so the test thread can watch the requests arrive while the rerank is
  // still waiting.
  auto pending = asio::co_spawn(runtime.executor(), reranker->rerank("q", docs, 20), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to ten seconds for the first eight requests.
  while (services.requests().size() < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The extra pause gives a ninth request time to arrive if the limit of eight did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(services.requests().size(), 8u);
  // Releasing the held replies lets the remaining twelve requests go out.
  services.release();
  auto results = pending.get();
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*results)[i].id, docs[19 - i].id);  // by score, highest first
  EXPECT_EQ(services.requests().size(), 20u);
}

TEST_F(RerankerTest, CohereRequestAndResults) {
  auto docs = documents(5);
  // The reply names index 7, past the five documents, and leaves some documents out; with top_n 2
  // only doc 0 (0.8) and doc 2 (0.3) come back, so the out-of-range entry at 0.99 is dropped.
  services.reply("rerank", 200, Json::parse(R"({"id":"r","results":[
      {"index":2,"relevance_score":0.3},{"index":7,"relevance_score":0.99},
      {"index":0,"relevance_score":0.8},{"index":4,"relevance_score":0.3}]})"));
  auto results = run(cohere()->rerank("what?", docs, 2));
  ASSERT_TRUE(results) << results.error().display();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].id, docs[0].id);
  EXPECT_FLOAT_EQ((*results)[0].score, 0.8f);
  EXPECT_EQ((*results)[1].id, docs[2].id);  // tie with index 4 keeps the reply's order
  // vector_score carries the document's own score into the result, apart from the reranker's
  // score.
  EXPECT_FLOAT_EQ((*results)[1].vector_score, docs[2].score);

  Json requests = services.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v2/rerank");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer co-key");
  // Compared as an exact string: key order, document order and the requested top_n are all fixed.
  EXPECT_EQ(requests[0]["body"],
            R"({"model":"rerank-v3.5","query":"what?","documents":["doc 0","doc 1","doc 2","doc 3","doc 4"],"top_n":2})");
}

// An error status is not returned as an error: the first top_n documents come back in input order,
// with their vector score as the score.
TEST_F(RerankerTest, CohereFallsBackOnErrorStatus) {
  auto docs = documents(3);
  services.reply("rerank", 401, Json{{"message", "invalid api token"}});
  auto results = run(cohere()->rerank("q", docs, 2));
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*results)[i].id, docs[i].id);
    EXPECT_EQ((*results)[i].score, docs[i].score);
    EXPECT_EQ((*results)[i].vector_score, docs[i].score);
  }
}

// A 200 reply missing relevance_score is a parse error, not a fallback; errors are checked by
// prefix, through rfind at position 0.
TEST_F(RerankerTest, CohereErrors) {
  auto docs = documents(2);
  services.reply_raw("rerank", 200, R"({"results":[{"index":0}]})");
  auto malformed = run(cohere()->rerank("q", docs, 2));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().display().rfind("Reranker error: Cohere response parse error: missing field `relevance_score`", 0), 0u)
      << malformed.error().display();

  // A connection failure is reported as an HTTP error, unlike the error status above, which falls
  // back.
  CohereReranker unreachable("k", "m", runtime.executor(), "http://127.0.0.1:1/v2/rerank");
  auto down = run(unreachable.rerank("q", docs, 2));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().display().rfind("Reranker error: Cohere HTTP error: POST http://127.0.0.1:1/v2/rerank", 0), 0u)
      << down.error().display();
}

// Configs list provider, model, api key and base URL in that order. Provider names are
// case-sensitive ("Cohere" is unknown), and base_url is checked before model.
TEST_F(RerankerTest, FactoryRequirements) {
  struct Case {
    RerankerConfig config;
    const char* error;
  };
  const Case cases[] = {
      {{"cohere", {}, {}, {}, 3}, "Configuration error: reranker api_key is required for Cohere"},
      {{"llm", "m", {}, {}, 3}, "Configuration error: reranker base_url is required for LLM reranker"},
      {{"llm", {}, {}, {}, 3}, "Configuration error: reranker base_url is required for LLM reranker"},
      {{"llm", {}, {}, "http://x", 3}, "Configuration error: reranker model is required for LLM reranker"},
      {{"Cohere", {}, "k", {}, 3}, "Configuration error: unknown reranker provider: Cohere"},
      {{"cohere", {}, "k", {}, 3}, nullptr},
      {{"llm", "m", {}, "http://x", 3}, nullptr},
  };
  for (const auto& c : cases) {
    auto reranker = create_reranker(c.config, runtime.executor());
    if (c.error) {
      ASSERT_FALSE(reranker) << c.error;
      EXPECT_EQ(reranker.error().display(), c.error);
    } else {
      EXPECT_TRUE(reranker) << c.config.provider;
    }
  }
}

}  // namespace
}  // namespace kova::providers
