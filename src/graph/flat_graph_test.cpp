/*
 * Tests the in-memory FlatGraph and the in_scope rule it filters by: how entities and relations
 * merge, how invalidation works, keyword and embedding search, deletion and reset, and concurrent
 * use. The fixture owns one FlatGraph and a two-thread runtime. run() blocks until an awaitable
 * completes, and by_embedding and keyword unwrap the search result with value(). The final test
 * instead spawns several coroutines that share the one graph.
 */
#include "graph/flat_graph.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace kova::graph {
namespace {

// Absent arguments stay nullopt, which in_scope treats as "any value". The metadata part is always
// empty.
MemoryFilter scope(std::optional<std::string> user, std::optional<std::string> agent = {},
                   std::optional<std::string> run = {}) {
  return {std::move(user), std::move(agent), std::move(run), std::nullopt};
}

Entity entity(std::string name, std::string type = "Person", std::optional<std::vector<float>> embedding = {}) {
  return {std::move(name), std::move(type), std::move(embedding), std::nullopt, 0};
}

// A valid relation with no creation time and zero mentions, which is enough for these tests.
Relation relation(std::string s, std::string r, std::string d) { return {s, r, d, std::nullopt, 0, true}; }

class FlatGraphTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }
  // The default threshold 0.5 keeps entities whose cosine with the query is at least one half.
  std::vector<GraphSearchResult> by_embedding(std::vector<float> e, const MemoryFilter& f, std::size_t limit = 10,
                                              float threshold = 0.5f) {
    return run(graph.search_by_embedding(e, f, limit, threshold)).value();
  }
  std::vector<GraphSearchResult> keyword(const std::string& q, const MemoryFilter& f, std::size_t limit = 10) {
    return run(graph.search(q, f, limit)).value();
  }

  runtime::Runtime runtime{2};
  FlatGraph graph;
};

// Each case pairs a stored scope (user, agent, run) with a filter. A filter field matches only
// when it is absent or equal to the stored value.
TEST(GraphScopeTest, AbsentFilterValuesAreWildcards) {
  struct Case {
    std::optional<std::string> user, agent, run;
    MemoryFilter filter;
    bool in;
  };
  const Case cases[] = {
      {"u1", "a1", {}, scope("u1"), true},         // stored more specific: found
      {"u1", {}, {}, scope("u1", "a1"), false},    // stored without agent: not found under one
      {{}, {}, {}, scope({}), true},
      {{}, {}, {}, scope("u1"), false},
      {"u2", {}, {}, scope("u1"), false},
      {"u1", "a1", "r1", scope("u1", "a1", "r1"), true},
      {"u1", "a1", "r1", scope({}, {}, "r2"), false},
  };
  // in_scope is called directly with the stored fields, without going through a graph.
  for (const auto& c : cases) EXPECT_EQ(in_scope(c.user, c.agent, c.run, c.filter), c.in);
}

TEST_F(FlatGraphTest, EntitiesMergeByExactNameWithinScope) {
  auto u1 = scope("u1");
  ASSERT_TRUE(run(graph.add_entities({entity("Alice", "Person", std::vector<float>{1, 0})}, u1)));
  ASSERT_TRUE(run(graph.add_entities({entity("Alice", "Friend")}, u1)));  // no embedding: old one kept
  // The lowercase "alice" is a second entity, because names merge only when they are equal
  // exactly.
  ASSERT_TRUE(run(graph.add_entities({entity("alice", "Person", std::vector<float>{0, 1})}, u1)));
  ASSERT_TRUE(run(graph.add_relations({relation("Alice", "knows", "alice")}, {}, u1)));
  // "Alice" still carries its first embedding, so it is found by it.
  auto found = by_embedding({1, 0}, u1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FLOAT_EQ(*found[0].score, 1.0f);
  // Both names hold: the relation is found once through each entity.
  EXPECT_EQ(by_embedding({1, 1}, u1).size(), 1u);
}

TEST_F(FlatGraphTest, RelationsMergeAndInvalidationNeverRevives) {
  auto u1 = scope("u1");
  auto r = relation("USER", "works_at", "Google");
  std::vector<Entity> ends = {entity("USER", "Person", std::vector<float>{1, 0}), entity("Google", "Organization")};
  ASSERT_TRUE(run(graph.add_relations({r}, ends, u1)));
  // The second add finds the same valid triple and merges into it, so keyword search still returns
  // one result.
  ASSERT_TRUE(run(graph.add_relations({r}, ends, u1)));
  EXPECT_EQ(keyword("google", u1).size(), 1u);

  // A triple that matches nothing, here x y z, is ignored and does not cause an error.
  ASSERT_TRUE(run(graph.invalidate_relations({{"USER", "works_at", "Google"}, {"x", "y", "z"}}, u1)));
  EXPECT_TRUE(keyword("google", u1).empty());
  EXPECT_TRUE(by_embedding({1, 0}, u1).empty());

  // The invalid record stays invalid; the same triple is stored again as a new valid record.
  ASSERT_TRUE(run(graph.add_relations({r}, ends, u1)));  // a fresh record
  EXPECT_EQ(keyword("google", u1).size(), 1u);
  EXPECT_EQ(by_embedding({1, 0}, u1).size(), 1u);
}

TEST_F(FlatGraphTest, KeywordSearchIgnoresCaseAndHonoursLimitAndScope) {
  auto u1 = scope("u1");
  ASSERT_TRUE(run(graph.add_relations(
      {relation("alice", "likes", "tea"), relation("Bob", "MET", "ALICE"), relation("carol", "alice_fan", "x")}, {},
      u1)));
  ASSERT_TRUE(run(graph.add_relations({relation("alice", "owns", "cat")}, {}, scope("u2"))));
  // ALI matches alice as source, ALICE as destination and alice_fan as label, and results come in
  // insertion order. u2's "alice owns cat" is out of scope.
  auto hits = keyword("ALI", u1);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].source, "alice");
  EXPECT_EQ(hits[1].source, "Bob");
  EXPECT_FALSE(hits[0].score.has_value());
  EXPECT_EQ(keyword("ALI", u1, 2).size(), 2u);
  // A limit of 0 yields no results, even though there are matches.
  EXPECT_TRUE(keyword("ALI", u1, 0).empty());
  EXPECT_EQ(keyword("", u1).size(), 3u);
  // A filter without a user matches every user, so u2's relation makes 4.
  EXPECT_EQ(keyword("ali", scope({})).size(), 4u);
}

TEST_F(FlatGraphTest, EmbeddingSearchThresholdOrderAndDuplicates) {
  auto u = scope("u");
  std::vector<Entity> entities = {
      entity("A", "T", std::vector<float>{1, 0}),       // similarity 1
      entity("B", "T", std::vector<float>{0.6f, 0.8f}), // 0.6
      entity("C", "T", std::vector<float>{0, 1}),       // 0: below threshold
      entity("D", "T"),                                 // no embedding
      entity("Z", "T", std::vector<float>{0, 0}),       // zero vector: 0
  };
  // Only A (cosine 1) and B (0.6) clear 0.5 for query {1, 0}. A reaches r2 and r3. B reaches r1,
  // r2 and r5, and r2 already came through A. That gives four results.
  ASSERT_TRUE(run(graph.add_relations({relation("B", "r1", "C"), relation("A", "r2", "B"), relation("D", "r3", "A"),
                                       relation("C", "r4", "D"), relation("Z", "r5", "B")},
                                      entities, u)));
  auto hits = by_embedding({1, 0}, u);
  ASSERT_EQ(hits.size(), 4u);
  // A's relations (r2, r3) with 1.0 first, then B's remaining ones (r1, r5) with 0.6.
  EXPECT_EQ(hits[0].relationship, "r2");
  EXPECT_EQ(hits[1].relationship, "r3");
  EXPECT_EQ(hits[2].relationship, "r1");
  EXPECT_EQ(hits[3].relationship, "r5");
  EXPECT_FLOAT_EQ(*hits[0].score, 1.0f);
  EXPECT_FLOAT_EQ(*hits[2].score, 0.6f);
  // The limit cuts the ordered list, keeping the two relations that score 1.0.
  EXPECT_EQ(by_embedding({1, 0}, u, 2).size(), 2u);
  EXPECT_TRUE(by_embedding({1, 0}, scope("other")).empty());
}

TEST_F(FlatGraphTest, DeleteAllNeedsAUserAndResetClearsEverything) {
  ASSERT_TRUE(run(graph.add_relations({relation("a", "r", "b")}, {entity("a")}, scope("u1", "x"))));
  ASSERT_TRUE(run(graph.add_relations({relation("c", "r", "d")}, {entity("c")}, scope("u1", {}, "run"))));
  ASSERT_TRUE(run(graph.add_relations({relation("e", "r", "f")}, {entity("e")}, scope({}))));
  // With no user_id, delete_all removes nothing, even though agent x owns a record.
  ASSERT_TRUE(run(graph.delete_all(scope({}, "x"))));
  EXPECT_EQ(keyword("", scope({})).size(), 3u);
  // All of u1's records go, whatever their agent or run: the agent in the filter is not used for
  // deletion.
  ASSERT_TRUE(run(graph.delete_all(scope("u1", "other-agent"))));
  auto left = keyword("", scope({}));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].source, "e");
  ASSERT_TRUE(run(graph.reset()));
  EXPECT_TRUE(keyword("", scope({})).empty());
}

// Removing a user's records moves everyone else's: merging, searching and
// invalidating must still find exactly the records they found before.
TEST_F(FlatGraphTest, OtherUsersRecordsStayFoundAfterADeleteAll) {
  // a and b each add the same pair twice, so their second pass merges instead of adding. y is a
  // name shared by every user.
  for (const char* user : {"a", "b", "c", "b", "a"}) {
    ASSERT_TRUE(run(graph.add_relations({relation(std::string("x") + user, "knows", "y"), relation("y", "likes", "z")},
                                        {entity("x" + std::string(user), "T", std::vector<float>{1, 0}),
                                         entity("y", "T", std::vector<float>{1, 0})},
                                        scope(user))));
  }
  ASSERT_TRUE(run(graph.delete_all(scope("b"))));
  // Merged again, not added: one relation per triple and user.
  ASSERT_TRUE(run(graph.add_relations({relation("y", "likes", "z")}, {entity("y")}, scope("c"))));
  auto c = keyword("", scope("c"));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].source, "xc");
  EXPECT_EQ(c[1].source, "y");
  EXPECT_TRUE(keyword("", scope("b")).empty());
  // xa and y both have embedding {1, 0}, so a's two relations both reach an entity with cosine 1.
  EXPECT_EQ(by_embedding({1, 0}, scope("a")).size(), 2u);
  EXPECT_EQ(by_embedding({1, 0}, scope("c")).size(), 2u);

  ASSERT_TRUE(run(graph.invalidate_relations({{"y", "likes", "z"}}, scope("c"))));
  ASSERT_EQ(keyword("", scope("c")).size(), 1u);
  ASSERT_EQ(keyword("", scope("a")).size(), 2u);  // a's own copy stays valid
  // An invalid relation is never revived: the same triple is added anew.
  ASSERT_TRUE(run(graph.add_relations({relation("y", "likes", "z")}, {}, scope("c"))));
  EXPECT_EQ(keyword("likes", scope("c")).size(), 1u);
  // a's two records plus c's xc-knows-y and c's new y-likes-z. c's invalid copy is not counted.
  EXPECT_EQ(keyword("", scope({})).size(), 4u);
}

// Each of 200 rounds picks one of three users from seed and i. It adds a relation from one of
// seven names and runs both searches. Every 50th round it invalidates n1 r m for that user. It
// returns the total number of embedding hits.
asio::awaitable<int> churn(FlatGraph* graph, int seed) {
  int found = 0;
  for (int i = 0; i < 200; ++i) {
    MemoryFilter f{"u" + std::to_string((seed + i) % 3), std::nullopt, std::nullopt, std::nullopt};
    // Every embedding {1, k}, with k from 0 to 4, has cosine at least 1/√2 ≈ 0.707 with the query
    // {1, 1}. So any round whose add succeeds finds hits above 0.5.
    std::vector<Entity> ends = {Entity{"n" + std::to_string(i % 7), "T", std::vector<float>{1, static_cast<float>(i % 5)}, std::nullopt, 0}};
    std::vector<Relation> rels = {Relation{"n" + std::to_string(i % 7), "r", "m", std::nullopt, 0, true}};
    (void)co_await graph->add_relations(rels, ends, f);
    std::vector<float> q = {1, 1};
    auto hits = co_await graph->search_by_embedding(q, f, 5, 0.5f);
    if (hits) found += static_cast<int>(hits->size());
    (void)co_await graph->search("n", f, 5);
    if (i % 50 == 0) {
      std::vector<RelationTriple> triples = {{"n1", "r", "m"}};
      (void)co_await graph->invalidate_relations(triples, f);
    }
  }
  co_return found;
}

TEST_F(FlatGraphTest, ConcurrentAddsAndSearches) {
  std::vector<std::future<int>> tasks;
  // Eight coroutines run on the runtime's executor against one graph, each with its own future.
  for (int t = 0; t < 8; ++t) tasks.push_back(asio::co_spawn(runtime.executor(), churn(&graph, t), asio::use_future));
  int found = 0;
  // get() blocks the test thread until each coroutine finishes, and rethrows anything the
  // coroutine threw.
  for (auto& t : tasks) found += t.get();
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace kova::graph
