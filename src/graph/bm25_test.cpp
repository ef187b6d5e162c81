/*
 * Checks BM25 reranking of graph results: shared tokens lift a result and earn a positive score,
 * equal scores keep input order, and the limit cuts the list. It also covers the two fallbacks
 * that keep input order and scores, for a query without tokens and for documents without tokens.
 * The helper's default score of 0.7 is overwritten whenever real scoring runs.
 */
#include "graph/bm25.hpp"

#include <gtest/gtest.h>

namespace kova::graph::bm25 {
namespace {

GraphSearchResult result(std::string s, std::string r, std::string d, std::optional<float> score = 0.7f) {
  return {std::move(s), std::move(r), std::move(d), score};
}

TEST(Bm25Test, SharedTokensRankHigher) {
  std::vector<GraphSearchResult> results = {result("bob", "likes", "pizza"), result("alice", "works_at", "google")};
  auto ranked = rerank(results, "who works at google", 5);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].source, "alice");
  EXPECT_GT(*ranked[0].score, 0.0f);
  // Bob's document shares no query token, so each of its weights has tf 0 and its total is exactly
  // 0.
  EXPECT_EQ(*ranked[1].score, 0.0f);

  // No stemming: "work" does not match "works"; only "alice" matches.
  auto alice = rerank(results, "alice work", 5);
  EXPECT_EQ(alice[0].source, "alice");
  // Two documents, one containing "alice": idf = ln((2-1+0.5)/(1+0.5)+1) = ln 2; tf 1, dl 4, avgdl 3.5.
  double expected = std::log(2.0) * 2.2 / (1 + 1.2 * (0.75 * 4 / 3.5 + 0.25));
  EXPECT_FLOAT_EQ(*alice[0].score, static_cast<float>(expected));
}

TEST(Bm25Test, TiesKeepInputOrderAndLimitCuts) {
  std::vector<GraphSearchResult> results = {result("a", "r", "x"), result("b", "r", "x"), result("c", "r", "x")};
  // All three documents hold the same tokens and tie, so a stays before b and the limit of 2 drops
  // c.
  auto ranked = rerank(results, "x", 2);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].source, "a");
  EXPECT_EQ(ranked[1].source, "b");
}

TEST(Bm25Test, QueryWithoutTokensKeepsOrderAndScores) {
  std::vector<GraphSearchResult> results = {result("b", "r", "x", 0.9f), result("a", "r", "y", 0.6f)};
  // "?!" yields no tokens, so the first input result comes back with its own 0.9.
  auto ranked = rerank(results, "?!", 1);
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].source, "b");
  EXPECT_EQ(*ranked[0].score, 0.9f);
  EXPECT_TRUE(rerank({}, "x", 5).empty());
}

TEST(Bm25Test, DocumentsWithoutTokensKeepTheirOrder) {
  // Every field is punctuation, so the token total is zero and no average length exists; the input
  // order and scores survive.
  std::vector<GraphSearchResult> results = {result("!", "-", "?", 0.2f), result("_", ".", ",", 0.1f)};
  auto ranked = rerank(results, "alice", 5);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].source, "!");
  EXPECT_EQ(*ranked[0].score, 0.2f);
}

}  // namespace
}  // namespace kova::graph::bm25
