/*
 * Runs OpenAICompatibleEmbedding against the fixture's fake services and checks the request bodies
 * it sends. The merging tests first fill every connection with calls whose replies are held, queue
 * more calls on one strand so their arrival order is fixed, then release the held replies and
 * compare the bodies sent after the held ones. A multiset is used because merged requests may
 * reach the server in either order. Results of merged calls are compared with the same texts
 * embedded by a fresh client, which never merges.
 */
#include "providers/embedding.hpp"

#include <future>
#include <set>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake_services.hpp"

namespace kova::providers {
namespace {

using Vectors = std::vector<std::vector<float>>;

class EmbeddingTest : public kova::testing::ServiceTest {
 protected:
  // Model "embed-4" and key "k" appear in the expected bodies and as "Bearer k"; suffix is the
  // base URL's path, so tests can try a trailing slash.
  EmbeddingConfig config(std::string suffix = "/v1") {
    EmbeddingConfig c;
    c.base_url = services.url(suffix);
    c.api_key = "k";
    c.model = "embed-4";
    return c;
  }
  // A new client per call has no other request out, so its call is always sent alone.
  Result<std::vector<std::vector<float>>> embed(const EmbeddingConfig& c, std::vector<std::string> texts,
                                                TextRole role = TextRole::Document) {
    OpenAICompatibleEmbedding client(c, runtime.executor());
    return run(client.embed(texts, role));
  }

  // Starts as many held calls as the client has connections, so that the
  // next calls wait; release() lets them all go.
  std::vector<std::future<Result<Vectors>>> occupy_every_connection(OpenAICompatibleEmbedding& client) {
    // Static because embed's coroutine keeps a reference to its texts, and the spawned calls
    // outlive this function.
    static const std::vector<std::string> held = {"held"};
    std::vector<std::future<Result<Vectors>>> calls;
    for (std::size_t i = 0; i < net::kMaxConnections; ++i) {
      // One held reply per call, each a single one-number vector, sent only after
      // services.release().
      services.reply("embeddings", 200, Json{{"data", {{{"embedding", {1.0}}}}}}, 0, true);
      // Each of these calls finds fewer than net::kMaxConnections requests out and takes a slot,
      // so every later call waits.
      calls.push_back(asio::co_spawn(runtime.executor(), client.embed(held, TextRole::Document), asio::use_future));
    }
    // Waits until all of them have reached the server, so the count is full before the test starts
    // more calls.
    wait_for_requests(net::kMaxConnections);
    return calls;
  }

  // The bodies of the requests after the first `skip`.
  std::multiset<std::string> bodies_after(std::size_t skip) {
    std::multiset<std::string> bodies;
    Json requests = services.requests();
    // Requests are recorded in arrival order, so skipping the first net::kMaxConnections leaves
    // what was sent after the held calls.
    for (std::size_t i = skip; i < requests.size(); ++i) bodies.insert(requests[i]["body"].get<std::string>());
    return bodies;
  }
};

TEST_F(EmbeddingTest, RequestBodyAndUrl) {
  // The trailing slash of "/v1/" is dropped, giving the same path as "/v1".
  auto a = embed(config("/v1/"), {"alpha", "beta"});
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].size(), 4u);
  // An empty list still makes a request, with an empty input array.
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
  // The document section adds a prefix to every text, empty ones included, plus a field; the query
  // section swaps the model and adds two fields, placed after input in the order given.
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
  // The reply's index, object and usage members are ignored, and its vectors are kept in its
  // order.
  services.reply("embeddings", 200, Json::parse(
      R"({"object":"list","data":[{"index":1,"embedding":[0.5,-1,2]},{"embedding":[]}],"usage":{"total":3}})"));
  auto vectors = embed(config(), {"a", "b", "c"});
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 2u);  // fewer than the texts: returned as is
  EXPECT_EQ((*vectors)[0], (std::vector<float>{0.5f, -1.0f, 2.0f}));
  // An empty embedding is accepted as is.
  EXPECT_TRUE((*vectors)[1].empty());
}

TEST_F(EmbeddingTest, Errors) {
  struct Case {
    int status;
    std::string body;
    std::string prefix;
  };
  // Non-2xx replies are Embedding errors carrying status_error_text; replies that fail to decode
  // are Http errors.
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
  // rfind(prefix, 0) == 0 tests that the message starts with prefix; the last case gives only the
  // fixed part because the reader's message follows it.
  for (const auto& c : cases) {
    services.reply_raw("embeddings", c.status, c.body);
    auto vectors = embed(config(), {"a"});
    ASSERT_FALSE(vectors) << c.body;
    EXPECT_EQ(vectors.error().display().rfind(c.prefix, 0), 0u) << vectors.error().display();
  }
}

// Calls made while every connection is busy wait, as their requests would
// have, then go out together, one request per role; each call gets the
// vectors of its own texts.
TEST_F(EmbeddingTest, CallsBeyondTheConnectionCapRideTogether) {
  EmbeddingConfig c = config();
  // Only queries get a prefix; document texts go out unprefixed.
  c.query = EmbeddingRoleConfig{"query: ", std::nullopt, Json::object()};
  OpenAICompatibleEmbedding client(c, runtime.executor());
  auto busy = occupy_every_connection(client);
  const std::vector<std::pair<std::vector<std::string>, TextRole>> calls = {
      {{"q1"}, TextRole::Query}, {{"d1", "d2"}, TextRole::Document}, {{"q2"}, TextRole::Query},
      {{"d3"}, TextRole::Document}, {{"q3"}, TextRole::Query}};
  // Started on one strand, so that they queue in this order.
  auto strand = asio::make_strand(runtime.executor());
  std::vector<std::future<Result<Vectors>>> waiting;
  for (const auto& [texts, role] : calls) {
    // Five calls queue in the order q1, d1 d2, q2, d3, q3, with arrivals 0 to 4.
    waiting.push_back(asio::co_spawn(strand, client.embed(texts, role), asio::use_future));
  }
  // Gives the calls time to queue; no request beyond the held ones has gone out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(services.requests().size(), net::kMaxConnections);
  // As the held requests end, the oldest waiting call, q1, picks the query queue first: q1, q2 and
  // q3 go in one request, and d1 to d3 go in the next.
  services.release();
  for (auto& f : busy) EXPECT_TRUE(f.get());
  std::vector<Result<Vectors>> got;
  for (auto& f : waiting) got.push_back(f.get());
  EXPECT_EQ(bodies_after(net::kMaxConnections),
            (std::multiset<std::string>{R"({"model":"embed-4","input":["query: q1","query: q2","query: q3"]})",
                                        R"({"model":"embed-4","input":["d1","d2","d3"]})"}));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(got[i]) << got[i].error().display();
    // Each call must get exactly the vectors its own texts get when sent alone.
    auto alone = embed(c, calls[i].first, calls[i].second);
    ASSERT_TRUE(alone);
    EXPECT_EQ(*got[i], *alone) << i;
  }
}

// A merged request holds at most kMaxMergedTexts texts; calls ride in the
// order they came, so a call that would not fit goes first in the next one.
TEST_F(EmbeddingTest, MergedRequestsKeepToTheTextCapInArrivalOrder) {
  OpenAICompatibleEmbedding client(config(), runtime.executor());
  auto busy = occupy_every_connection(client);
  auto texts = [](std::string_view tag, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(fmt::format("{}{}", tag, i));
    return out;
  };
  // These calls carry 200, 100 and 1 texts. After the 200-text call, adding 100 would make 300,
  // over the 256 cap, so the first merged request holds only a0 to a199 and the next holds b and
  // c, 101 texts.
  const std::vector<std::vector<std::string>> calls = {texts("a", kMaxMergedTexts - 56), texts("b", 100),
                                                       texts("c", 1)};
  auto strand = asio::make_strand(runtime.executor());  // queued in this order
  std::vector<std::future<Result<Vectors>>> waiting;
  for (const auto& call : calls) {
    waiting.push_back(asio::co_spawn(strand, client.embed(call, TextRole::Document), asio::use_future));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  services.release();
  for (auto& f : busy) EXPECT_TRUE(f.get());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto got = waiting[i].get();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->size(), calls[i].size());
  }
  // The expected body for one call, or for two merged calls with a's texts before b's.
  auto body = [](const std::vector<std::string>& a, const std::vector<std::string>& b = {}) {
    nlohmann::ordered_json request;  // the client's key order
    request["model"] = "embed-4";
    request["input"] = a;
    for (const auto& t : b) request["input"].push_back(t);
    return request.dump();
  };
  EXPECT_EQ(bodies_after(net::kMaxConnections),
            (std::multiset<std::string>{body(calls[0]), body(calls[1], calls[2])}));
}

// A merged request that fails, or whose reply does not hold one vector per
// text, is sent again call by call: no call fails for another's texts.
TEST_F(EmbeddingTest, AMergedRequestAnsweredAmissIsSentAgainCallByCall) {
  // Two ways a merged request goes amiss: a 200 with one vector for two texts, and a 400.
  const std::pair<int, Json> replies[] = {{200, Json{{"data", {{{"embedding", {1.0}}}}}}},
                                          {400, Json{{"error", "input too long"}}}};
  for (const auto& [status, reply] : replies) {
    // Fresh services and a fresh client each round, so bodies_after counts from this round's held
    // requests.
    services.reset();
    OpenAICompatibleEmbedding client(config(), runtime.executor());
    auto busy = occupy_every_connection(client);
    services.reply("embeddings", status, reply, 0, false, Json::object(), R"("a1","a2")");
    const std::vector<std::string> a1 = {"a1"}, a2 = {"a2"};
    auto strand = asio::make_strand(runtime.executor());  // queued in this order
    auto first = asio::co_spawn(strand, client.embed(a1, TextRole::Document), asio::use_future);
    auto second = asio::co_spawn(strand, client.embed(a2, TextRole::Document), asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    services.release();
    for (auto& f : busy) EXPECT_TRUE(f.get());
    auto one = first.get();
    auto two = second.get();
    // Three bodies: the merged one, then each call on its own.
    EXPECT_EQ(bodies_after(net::kMaxConnections),
              (std::multiset<std::string>{R"({"model":"embed-4","input":["a1","a2"]})",
                                          R"({"model":"embed-4","input":["a1"]})",
                                          R"({"model":"embed-4","input":["a2"]})"}))
        << status;
    ASSERT_TRUE(one && two) << status;
    EXPECT_EQ(*one, *embed(config(), a1)) << status;
    EXPECT_EQ(*two, *embed(config(), a2)) << status;
  }
}

// A waiting call whose caller gives up leaves at once, and its texts are
// not sent; the calls waiting with it are.
TEST_F(EmbeddingTest, ACancelledWaitingCallLeavesAtOnce) {
  OpenAICompatibleEmbedding client(config(), runtime.executor());
  auto busy = occupy_every_connection(client);
  const std::vector<std::string> gone = {"gone"}, kept = {"kept"};
  asio::cancellation_signal signal;
  // The signal's slot is bound to the first call only.
  auto cancelled = asio::co_spawn(runtime.executor(), client.embed(gone, TextRole::Document),
                                  asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  auto waiting = asio::co_spawn(runtime.executor(), client.embed(kept, TextRole::Document), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Emitted on the runtime's executor, where the calls run, not on the test thread.
  asio::post(runtime.executor(), [&signal] { signal.emit(asio::cancellation_type::terminal); });
  // The cancelled call ends while the held requests are still out, with the error its cancellation
  // handler set.
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto outcome = cancelled.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "HTTP error: POST " + services.url("/v1/embeddings") + ": cancelled");
  services.release();
  for (auto& f : busy) EXPECT_TRUE(f.get());
  EXPECT_TRUE(waiting.get());
  // The cancelled waiter is marked done, so it is dropped from the queue before the batch is
  // built.
  EXPECT_EQ(bodies_after(net::kMaxConnections),
            (std::multiset<std::string>{R"({"model":"embed-4","input":["kept"]})"}));
}

TEST_F(EmbeddingTest, Factory) {
  EmbeddingConfig c = config();
  c.provider = "fastembed";
  auto fastembed = create_embedding(c, runtime.executor());
  ASSERT_FALSE(fastembed);
  EXPECT_EQ(fastembed.error().display(),
            "Configuration error: fastembed provider requires the `fastembed` feature to be enabled");
  // Provider names are matched case-sensitively: "Ollama" is unknown, while "ollama" builds a
  // client.
  c.provider = "Ollama";
  EXPECT_EQ(create_embedding(c, runtime.executor()).error().display(),
            "Configuration error: unknown embedding provider: Ollama");
  c.provider = "ollama";
  EXPECT_TRUE(create_embedding(c, runtime.executor()));
}

}  // namespace
}  // namespace kova::providers
