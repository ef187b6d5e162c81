// Keyword search over the flat table: the postings must agree with a BM25
// computed from scratch over whatever the table holds after any sequence of
// changes.
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/uuid.hpp"
#include "core/words.hpp"
#include "vector/flat_table.hpp"
#include "vector/fusion.hpp"

namespace kova::vector {
namespace {

// The default owner "u" is the one the filters below ask for.
Json entry(std::string text, const char* user = "u") {
  return {{"text", std::move(text)}, {"user_id", user}};
}

// Identifiers differ only in the last byte, so i must stay below 256.
Uuid nth(int i) {
  Uuid id;
  id.bytes[0] = 0x01;
  id.bytes[15] = static_cast<std::uint8_t>(i);
  return id;
}

std::vector<Uuid> ids_of(const std::vector<VectorSearchResult>& hits) {
  std::vector<Uuid> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

TEST(FlatTableTextTest, RanksByWordsAndFollowsEveryChange) {
  FlatTable table;
  std::vector<float> v = {1, 0};
  table.insert(nth(1), v, entry("Alice likes spicy Thai food"));
  table.insert(nth(2), v, entry("Bob is allergic to peanuts"));
  table.insert(nth(3), v, entry("Thai food, Thai food, always Thai food", "other"));
  table.insert(nth(4), v, {{"user_id", "u"}});  // no text: never a keyword hit

  // Case and punctuation in the query are expected not to matter. nth(3) repeats both words and
  // outranks nth(1); nth(2) and the textless nth(4) match nothing.
  EXPECT_EQ(ids_of(table.text_search("thai FOOD?", 10, nullptr)), (std::vector<Uuid>{nth(3), nth(1)}));
  MemoryFilter mine;
  mine.user_id = "u";
  // The owner filter drops nth(3), which belongs to "other".
  EXPECT_EQ(ids_of(table.text_search("thai food", 10, &mine)), std::vector<Uuid>{nth(1)});
  // A query with no words, or a limit of 0, gives no hits.
  EXPECT_TRUE(table.text_search("?!", 10, nullptr).empty());
  EXPECT_TRUE(table.text_search("thai", 0, nullptr).empty());

  // Replacing the text moves the entry to its new words; its old ones forget it.
  table.insert(nth(1), v, entry("Alice moved to Lisbon"));
  EXPECT_EQ(ids_of(table.text_search("thai", 10, nullptr)), std::vector<Uuid>{nth(3)});
  EXPECT_EQ(ids_of(table.text_search("lisbon", 10, nullptr)), std::vector<Uuid>{nth(1)});
  // So does a payload update, and a vector of another length (another block).
  ASSERT_TRUE(table.update(nth(2), std::nullopt, entry("Bob likes Lisbon")));
  ASSERT_TRUE(table.update(nth(3), std::vector<float>{1, 0, 0}, std::nullopt));
  // Both hold "lisbon" once, but nth(2) has three words against nth(1)'s four, so BM25's length
  // normalisation ranks it first.
  EXPECT_EQ(ids_of(table.text_search("lisbon", 10, nullptr)), (std::vector<Uuid>{nth(2), nth(1)}));
  EXPECT_EQ(ids_of(table.text_search("thai", 10, nullptr)), std::vector<Uuid>{nth(3)});
  // The vector-only update kept the old payload, owner included.
  EXPECT_EQ(table.text_search("thai", 1, nullptr)[0].payload["user_id"], "other");

  table.remove(nth(2));
  EXPECT_EQ(ids_of(table.text_search("lisbon bob", 10, nullptr)), std::vector<Uuid>{nth(1)});
  table.reset();
  EXPECT_TRUE(table.text_search("lisbon", 10, nullptr).empty());
  table.insert(nth(5), v, entry("Lisbon again"));
  EXPECT_EQ(ids_of(table.text_search("lisbon", 10, nullptr)), std::vector<Uuid>{nth(5)});
}

TEST(FlatTableTextTest, EqualScoresKeepCreationOrder) {
  FlatTable table;
  std::vector<float> v = {1};
  for (int i : {7, 3, 5}) table.insert(nth(i), v, entry("same words"));
  // Inserted as 7, 3, 5 with equal scores, the expected pair is nth(3), nth(5), so nth(7), though
  // inserted first, falls past the limit.
  EXPECT_EQ(ids_of(table.text_search("words", 2, nullptr)), (std::vector<Uuid>{nth(3), nth(5)}));
}

TEST(FlatTableTextTest, HybridFusesBothRankingsUnderTheFilter) {
  FlatTable table;
  table.insert(nth(1), std::vector<float>{1, 0}, entry("rivers and lakes"));
  table.insert(nth(2), std::vector<float>{0.8f, 0.6f}, entry("the Lisbon tram"));
  table.insert(nth(3), std::vector<float>{0, 1}, entry("clouds"));
  table.insert(nth(4), std::vector<float>{1, 0}, entry("the Lisbon tram", "other"));
  MemoryFilter mine;
  mine.user_id = "u";
  std::vector<float> query = {1, 0.1f};
  // At each depth, both single rankings are cut to depth under the filter, and hybrid_search must
  // equal their fusion with k 60 and limit 2, scores included.
  for (std::size_t depth : {1u, 2u, 10u}) {
    auto vector_ids = ids_of(table.search(query, depth, &mine));
    auto word_ids = ids_of(table.text_search("lisbon tram", depth, &mine));
    auto expected = fuse(vector_ids, word_ids, 60, 2);
    auto hits = table.hybrid_search(query, "lisbon tram", 2, depth, 60, &mine);
    ASSERT_EQ(hits.size(), expected.size()) << depth;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const auto& f = expected[i];
      // A fused entry gives its id through its vector rank when it has one, else through its word
      // rank.
      EXPECT_EQ(hits[i].id, f.in_a != FusedRank::kAbsent ? vector_ids[f.in_a] : word_ids[f.in_b]);
      EXPECT_EQ(hits[i].score, f.score);
      EXPECT_EQ(hits[i].payload["user_id"], "u");
    }
  }
  // At depth 10, nth(2) is second by vector and first by words (1/62 + 1/61). nth(1) is first by
  // vector only (1/61) and nth(3) third (1/63), so the order is 2, 1, 3.
  EXPECT_EQ(ids_of(table.hybrid_search(query, "lisbon tram", 3, 10, 60, &mine)),
            (std::vector<Uuid>{nth(2), nth(1), nth(3)}));
  EXPECT_TRUE(table.hybrid_search(query, "lisbon", 0, 10, 60, &mine).empty());
}

// BM25 from scratch over the live texts, best first, ties by identifier.
std::vector<std::pair<Uuid, double>> reference(const std::map<Uuid, std::string>& live, const std::string& query) {
  // Texts without words are skipped, so they count neither as documents nor toward the average
  // length.
  std::map<Uuid, std::vector<std::string>> docs;
  double total = 0;
  for (const auto& [id, text] : live) {
    auto w = words::tokenize(text);
    if (w.empty()) continue;
    total += static_cast<double>(w.size());
    docs[id] = std::move(w);
  }
  std::vector<std::string> q = words::tokenize(query);
  std::sort(q.begin(), q.end());
  q.erase(std::unique(q.begin(), q.end()), q.end());
  std::vector<std::pair<Uuid, double>> out;
  // No documents means no hits, and it avoids dividing by zero for the average.
  if (docs.empty()) return out;
  double n = static_cast<double>(docs.size()), average = total / n;
  for (const auto& [id, w] : docs) {
    double score = 0;
    bool hit = false;
    for (const auto& t : q) {
      double containing = 0;
      // containing counts the documents holding t at least once.
      for (const auto& [other, ow] : docs) containing += std::count(ow.begin(), ow.end(), t) > 0 ? 1 : 0;
      double count = static_cast<double>(std::count(w.begin(), w.end(), t));
      if (count == 0) continue;
      hit = true;
      score += words::weight(words::idf(n, containing), count, static_cast<double>(w.size()), average);
    }
    if (hit) out.emplace_back(id, score);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

TEST(FlatTableTextTest, RandomChangesAgreeWithBm25FromScratch) {
  const std::vector<std::string> vocabulary = {"red", "green", "blue", "tea", "coffee", "lisbon", "paris", "cat"};
  std::mt19937 rng(11);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto text = [&] {
    std::string t;
    // Each text has between 0 and 5 words, so some entries and queries have none.
    for (std::size_t i = 0, n = pick(6); i < n; ++i) t += vocabulary[pick(vocabulary.size())] + " ";
    return t;
  };
  FlatTable table;
  std::map<Uuid, std::string> live;
  for (int step = 0; step < 3000; ++step) {
    // Only 40 identifiers, so identifiers repeat and steps often replace or remove an existing
    // entry.
    Uuid id = nth(static_cast<int>(pick(40)));
    std::vector<float> v(1 + pick(2), 1.0f);  // two lengths: entries move between blocks
    // One case in five removes. One changes only the vector when the entry exists and otherwise
    // falls through to an insert. The other three insert or replace the text.
    switch (pick(5)) {
      case 0:
        table.remove(id);
        live.erase(id);
        break;
      case 1:
        if (table.update(id, v, std::nullopt)) break;
        [[fallthrough]];
      default: {
        std::string t = text();
        table.insert(id, v, entry(t));
        live[id] = t;
      }
    }
    // Step 0 included, the table is emptied every 50 steps.
    if (step % 50 == 0) {
      table.reset();
      live.clear();
    }
    std::string query = text();
    auto want = reference(live, query);
    // A limit of 100 exceeds the 40 identifiers, so the whole ranking is compared.
    auto got = table.text_search(query, 100, nullptr);
    ASSERT_EQ(got.size(), want.size()) << "step " << step << " query " << query;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].first) << "step " << step << " hit " << i;
      EXPECT_FLOAT_EQ(got[i].score, static_cast<float>(want[i].second)) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace kova::vector
