/*
 * Tests for FlatTable that check ranking order, scores equal bit for bit to the scalar
 * `similarity()`, agreement between screened and fully scored search, ties and NaN, insert, update
 * and remove, scope and metadata filters, list order, and bytes of overhead. The helpers
 * `payload()` and `ids()` build payloads and identifiers that let a hit be traced back to the row
 * that made it. Several tests build one table for each supported Isa and each metric and compare
 * its scores against a plain computation.
 */
#include "vector/flat_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>

#include <gtest/gtest.h>

namespace kova::vector {
namespace {

// "n" records the entry's index, so a hit's payload leads back to the vector that made it; a null
// `user` leaves "user_id" out, giving an entry with no user.
Json payload(const char* user, int n = 0) {
  Json p = {{"text", "t" + std::to_string(n)}, {"n", n}};
  if (user) p["user_id"] = user;
  return p;
}

// The index is split over bytes 14 (high) and 15 (low), so up to 65536 identifiers differ.
// ListIsInIdentifierOrderWithOptionalLimit expects identifier order to follow the index.
std::vector<Uuid> ids(std::size_t n) {
  std::vector<Uuid> out;
  for (std::size_t i = 0; i < n; ++i) {
    Uuid id;
    id.bytes[15] = static_cast<std::uint8_t>(i);
    id.bytes[14] = static_cast<std::uint8_t>(i >> 8);
    id.bytes[0] = 0x01;  // keep them away from nil
    out.push_back(id);
  }
  return out;
}

// The table uses the default metric, Cosine. For the query {1, 0.1}: {1,0} scores 1/√1.01 ≈ 0.995,
// {1,1} scores 1.1/(√2·√1.01) ≈ 0.774, {0,1} scores 0.1/√1.01 ≈ 0.0995 and {-1,0} scores ≈ -0.995.
// That gives the order 0, 2, 1, 3.
TEST(FlatTableTest, HigherScoresComeFirstAndLimitCuts) {
  FlatTable table;
  auto id = ids(4);
  table.insert(id[0], std::vector<float>{1, 0}, payload("a", 0));
  table.insert(id[1], std::vector<float>{0, 1}, payload("a", 1));
  table.insert(id[2], std::vector<float>{1, 1}, payload("a", 2));
  table.insert(id[3], std::vector<float>{-1, 0}, payload("a", 3));

  std::vector<float> query = {1, 0.1f};
  auto hits = table.search(query, 10, nullptr);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].id, id[0]);
  EXPECT_EQ(hits[1].id, id[2]);
  EXPECT_EQ(hits[2].id, id[1]);
  EXPECT_EQ(hits[3].id, id[3]);
  EXPECT_EQ(hits[0].payload["n"], 0);
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);

  // A limit of zero gives nothing. A limit of two keeps the top two, so the second hit is entry 2.
  EXPECT_TRUE(table.search(query, 0, nullptr).empty());
  auto two = table.search(query, 2, nullptr);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].id, id[2]);
}

// The query has 40 values, yet all 300 entries (lengths 37, 40 and 19, all in one table) come
// back. Each score must equal what `similarity()` gives for that pair. Every fiftieth row is all
// zeros.
TEST(FlatTableTest, ScoresEqualTheScalarDefinition) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  for (internal::Isa isa : {internal::Isa::Scalar, internal::Isa::Avx2, internal::Isa::Avx512}) {
    if (!internal::isa_supported(isa)) continue;
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::DotProduct, DistanceMetric::Euclidean}) {
      FlatTable table(metric, isa);
      std::vector<std::vector<float>> vectors;
      auto id = ids(300);
      for (std::size_t i = 0; i < id.size(); ++i) {
        std::size_t dim = i % 3 == 0 ? 37 : (i % 3 == 1 ? 40 : 19);  // mixed lengths
        std::vector<float> v(dim);
        for (auto& x : v) x = i % 50 == 0 ? 0.0f : u(rng);
        table.insert(id[i], v, payload(i % 2 ? "odd" : "even", static_cast<int>(i)));
        vectors.push_back(v);
      }
      std::vector<float> query(40);
      for (auto& x : query) x = u(rng);
      // The fields run user, agent, run, metadata. Odd indexes get user "odd", so 150 of the 300
      // entries pass.
      MemoryFilter odd{"odd", {}, {}, {}};
      for (const MemoryFilter* filter : std::vector<const MemoryFilter*>{nullptr, &odd}) {
        auto hits = table.search(query, 1000, filter);
        EXPECT_EQ(hits.size(), filter ? 150u : 300u);
        for (const auto& hit : hits) {
          std::size_t i = hit.payload["n"].get<std::size_t>();
          float want = similarity(metric, query, vectors[i]);
          // Comparing bits rather than values tells +0 from -0 and lets two NaNs with the same
          // bits compare equal.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(hit.score), std::bit_cast<std::uint32_t>(want))
              << internal::isa_name(isa) << " metric " << static_cast<int>(metric) << " entry " << i;
        }
      }
    }
  }
}

// Small limits screen rows by a cheap estimate before scoring the rest
// exactly; the hits, their scores and their order must be what scoring
// every row in order gives, on data made to defeat an estimate: exact and
// one-ulp ties, scaled copies, zero vectors, values over a wide range, and
// rows whose products overflow, underflow or are NaN.
TEST(FlatTableTest, ScreenedSearchRanksExactlyAsScoringEveryRow) {
  // Only Isas that are supported and that have a screening kernel are tested; with none, the test
  // is skipped.
  std::vector<internal::Isa> screening;
  for (internal::Isa isa : {internal::Isa::Avx2, internal::Isa::Avx512}) {
    if (internal::isa_supported(isa) && internal::screen_dot_kernel(isa) != nullptr) screening.push_back(isa);
  }
  if (screening.empty()) GTEST_SKIP() << "no screening on this CPU";
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1, 1);
  // `ldexp` with these exponents scales values by 2^-40 up to 2^40.
  std::uniform_int_distribution<int> exponent(-40, 40);
  for (internal::Isa isa : screening) {
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::DotProduct, DistanceMetric::Euclidean}) {
      // Both tables get the same rows and payloads. The Scalar table is the reference that the
      // screened table's hits, order and score bits must match.
      FlatTable screened(metric, isa), exact(metric, internal::Isa::Scalar);
      std::vector<std::vector<float>> stored;
      auto id = ids(3000);
      for (std::size_t i = 0; i < id.size(); ++i) {
        // Every seventh row (i % 7 == 3) has 397 values and the rest have 400, so rows of two
        // lengths sit in the same table.
        const std::size_t dim = i % 7 == 3 ? 397 : 400;  // two lengths, so batches split
        std::vector<float> v(dim);
        // A row can copy or scale an earlier row only when both have the same length; otherwise it
        // stays all zeros.
        const std::vector<float>* earlier = stored.empty() ? nullptr : &stored[rng() % stored.size()];
        const bool copyable = earlier && earlier->size() == dim;
        // Row 0 is forced to the default case, so it is random. Row 1 is forced to case 10, giving
        // values in (1.6, 1.8]. Cases 1 and 8 need rows 0 and 1 to exist before they can copy
        // them.
        switch (i == 0 ? 9 : i == 1 ? 10 : rng() % 10) {
          case 0: if (copyable) v = *earlier; break;  // exact tie
          case 1:
            // The first row but for one ulp: a crowd of near-ties at the top
            // when it is the query.
            if (i > 0 && stored[0].size() == dim) {
              v = stored[0];
              float& x = v[rng() % dim];
              // Moving one value one ulp toward 2 or -2 steps it up or down by the smallest amount
              // a float allows.
              x = std::nextafter(x, rng() % 2 ? 2.0f : -2.0f);
            }
            break;
          case 2: if (copyable) for (std::size_t k = 0; k < dim; ++k) v[k] = (*earlier)[k] * 4.0f; break;
          case 3: break;  // zero vector
          case 4: for (auto& x : v) x = std::ldexp(u(rng), exponent(rng)); break;
          case 5:
            // Products underflow; in half the rows, so do some of the
            // squares of a norm just over the least bounded one.
            for (auto& x : v) x = u(rng) * (i % 2 || rng() % 2 ? 1e-25f : 1e-12f);
            break;
          // 1e25 squared is 1e50, past the float maximum of about 3.4e38; 1e17 squared is 1e34,
          // just under it.
          case 6: for (auto& x : v) x = u(rng) * (i % 2 ? 1e25f : 1e17f); break;  // products overflow, or nearly
          case 7:
            for (auto& x : v) x = u(rng);
            // One value per row is NaN in odd rows and +infinity in even rows, so every score that
            // touches it is NaN or infinite.
            v[rng() % dim] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
            break;
          case 8:
            // The second row's terms summed in another order: a crowd of
            // ties, to the last bits, at the top for the constant query.
            if (stored[1].size() == dim) {
              v = stored[1];
              std::shuffle(v.begin(), v.end(), rng);
            }
            break;
          // 2 − (0.2 + 0.2·|u|) with |u| in [0, 1) lies in (1.6, 1.8], so every value is positive
          // and close to the others.
          case 10: for (auto& x : v) x = 2.0f - (0.2f + 0.2f * std::fabs(u(rng))); break;
          default: for (auto& x : v) x = u(rng); break;
        }
        stored.push_back(v);
        Json p = payload(i % 3 ? "a" : "b", static_cast<int>(i));
        screened.insert(id[i], v, p);
        exact.insert(id[i], v, p);
      }
      // The first four queries are random; the fourth spreads its values over the `ldexp` range.
      std::vector<std::vector<float>> queries;
      for (int q = 0; q < 4; ++q) {
        std::vector<float> query(400);
        for (auto& x : query) x = q == 3 ? std::ldexp(u(rng), exponent(rng)) : u(rng);
        queries.push_back(query);
      }
      queries.push_back(stored[0]);
      queries.push_back(stored[rng() % 100]);  // its duplicates tie at the top
      // A constant 1e-20 query makes products with small rows fall into or below the denormal
      // range.
      queries.push_back(std::vector<float>(400, 1e-20f));
      queries.push_back(std::vector<float>(400, 2.0f));
      queries.push_back(std::vector<float>(stored[0].begin(), stored[0].begin() + 397));  // rows longer
      const MemoryFilter only_a{"a", {}, {}, {}};
      for (const auto& query : queries) {
        // Each query is run at four limits, with no filter and with user "a" (rows whose index is
        // not a multiple of 3), against both tables.
        for (std::size_t limit : {1, 3, 10, 128}) {
          for (const MemoryFilter* filter : std::vector<const MemoryFilter*>{nullptr, &only_a}) {
            auto got = screened.search(query, limit, filter);
            auto want = exact.search(query, limit, filter);
            // The hit count, each hit's identifier and each score's bits must match rank by rank,
            // so ties must break the same way in both tables.
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t k = 0; k < got.size(); ++k) {
              ASSERT_EQ(got[k].id, want[k].id) << internal::isa_name(isa) << " metric " << static_cast<int>(metric)
                                               << " limit " << limit << " rank " << k;
              ASSERT_EQ(std::bit_cast<std::uint32_t>(got[k].score), std::bit_cast<std::uint32_t>(want[k].score));
            }
          }
        }
      }
    }
  }
}

// Under Cosine, {2,0} and {5,0} both score exactly 1 against {1,0}, and the zero vector scores 0
// rather than NaN. The order of the two tied entries is not checked.
TEST(FlatTableTest, EqualScoresAllAppearAndZeroVectorsScoreZero) {
  FlatTable table;
  auto id = ids(3);
  table.insert(id[0], std::vector<float>{2, 0}, payload("a"));
  table.insert(id[1], std::vector<float>{5, 0}, payload("a"));
  table.insert(id[2], std::vector<float>{0, 0}, payload("a"));
  auto hits = table.search(std::vector<float>{1, 0}, 3, nullptr);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].score, 1.0f);
  EXPECT_EQ(hits[1].score, 1.0f);
  EXPECT_EQ(hits[2].id, id[2]);
  EXPECT_EQ(hits[2].score, 0.0f);

  // An all-zero query scores every row 0, including the nonzero ones.
  for (const auto& hit : table.search(std::vector<float>{0, 0}, 3, nullptr)) EXPECT_EQ(hit.score, 0.0f);
}

// The NaN row ranks below the row that scores -1, so NaN comes after every number.
TEST(FlatTableTest, NaNScoresRankLast) {
  FlatTable table;
  auto id = ids(3);
  table.insert(id[0], std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 1}, payload("a"));
  table.insert(id[1], std::vector<float>{-1, 0}, payload("a"));
  table.insert(id[2], std::vector<float>{1, 0}, payload("a"));
  auto hits = table.search(std::vector<float>{1, 0}, 3, nullptr);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, id[2]);
  EXPECT_EQ(hits[1].id, id[1]);
  EXPECT_EQ(hits[2].id, id[0]);
  EXPECT_TRUE(std::isnan(hits[2].score));
}

// The first 100 rows all equal the query, making a 100-way tie at the top. Each smaller limit must
// return a prefix of the larger one, so ties break the same way at every limit.
TEST(FlatTableTest, LargeLimitsKeepTheSameOrder) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1, 1);
  FlatTable table;
  auto id = ids(600);
  for (auto& i : id) {
    std::vector<float> v = {u(rng), u(rng), u(rng)};
    // `&i - id.data()` is the element's index in `id`.
    if (&i - id.data() < 100) v = {1, 1, 1};  // many ties
    table.insert(i, v, payload("a"));
  }
  std::vector<float> q = {1, 1, 1};
  auto all = table.search(q, 600, nullptr);
  auto some = table.search(q, 300, nullptr);
  auto few = table.search(q, 100, nullptr);
  ASSERT_EQ(all.size(), 600u);
  for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(some[i].id, all[i].id) << i;
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(few[i].id, all[i].id) << i;
}

// A second insert of the same identifier replaces both vector and payload, even with a new length,
// and leaves the size at one.
TEST(FlatTableTest, InsertReplacesAndUpdateChangesWhatIsGiven) {
  FlatTable table;
  auto id = ids(2);
  table.insert(id[0], std::vector<float>{1, 0}, payload("a", 1));
  table.insert(id[0], std::vector<float>{0, 1, 0}, payload("b", 2));  // replaced whole, new length
  EXPECT_EQ(table.size(), 1u);
  auto got = table.get(id[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(got->second["n"], 2);

  // With both parts absent the update still reports the entry as stored and changes nothing.
  EXPECT_TRUE(table.update(id[0], std::nullopt, std::nullopt));
  EXPECT_EQ(table.get(id[0])->second["n"], 2);

  EXPECT_TRUE(table.update(id[0], std::nullopt, payload("c", 3)));
  EXPECT_EQ(table.get(id[0])->first, (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(table.get(id[0])->second["n"], 3);

  EXPECT_TRUE(table.update(id[0], std::vector<float>{0, 0, 2}, std::nullopt));
  EXPECT_EQ(table.get(id[0])->first, (std::vector<float>{0, 0, 2}));
  EXPECT_EQ(table.get(id[0])->second["n"], 3);

  EXPECT_TRUE(table.update(id[0], std::vector<float>{5}, std::nullopt));  // another length
  EXPECT_EQ(table.get(id[0])->first, (std::vector<float>{5}));
  EXPECT_EQ(table.get(id[0])->second["n"], 3);

  // Updating an absent identifier returns false and creates no entry, even when a vector and a
  // payload are given.
  EXPECT_FALSE(table.update(id[1], std::vector<float>{1}, payload("x")));
  EXPECT_FALSE(table.get(id[1]));
  EXPECT_EQ(table.size(), 1u);
}

// Three entries with the same vector: two under different users and one with no user.
TEST(FlatTableTest, ScopeColumnsFollowPayloadChanges) {
  FlatTable table;
  auto id = ids(3);
  table.insert(id[0], std::vector<float>{1, 0}, payload("alice"));
  table.insert(id[1], std::vector<float>{1, 0}, payload("bob"));
  table.insert(id[2], std::vector<float>{1, 0}, payload(nullptr));
  MemoryFilter alice{"alice", {}, {}, {}};
  MemoryFilter bob{"bob", {}, {}, {}};
  MemoryFilter carol{"carol", {}, {}, {}};
  std::vector<float> q = {1, 0};
  EXPECT_EQ(table.search(q, 10, &alice).size(), 1u);
  EXPECT_TRUE(table.search(q, 10, &carol).empty());

  // Changing only the payload's user moves the entry out of alice's scope and into bob's.
  table.update(id[0], std::nullopt, payload("bob"));
  EXPECT_TRUE(table.search(q, 10, &alice).empty());
  EXPECT_EQ(table.search(q, 10, &bob).size(), 2u);

  Json numeric = payload(nullptr);
  numeric["user_id"] = 5;  // not a string: matches no scope filter
  table.update(id[1], std::nullopt, numeric);
  MemoryFilter five{"5", {}, {}, {}};
  EXPECT_TRUE(table.search(q, 10, &five).empty());
  EXPECT_EQ(table.search(q, 10, &bob).size(), 1u);

  // After the removal, bob has no entries left; the unfiltered search still finds id[1] and id[2].
  table.remove(id[0]);
  EXPECT_TRUE(table.search(q, 10, &bob).empty());
  EXPECT_EQ(table.search(q, 10, nullptr).size(), 2u);
}

// Entries are stored by user and vector length and move when either
// changes; whatever changes came before, every entry must hold what it was
// last given, and a scope filter must find what a full scan filtered
// afterwards finds, in the same order (ties included: the vectors repeat, so
// many scores are equal).
// One user's many rows span several chunks, an agent's rows among them
// sit in blocks of their own, and removals move rows from chunk to chunk.
TEST(FlatTableTest, LongBlocksScoreEveryPassingEntryByTheScalarDefinition) {
  // There are 2100 entries, all under user "u", and every 37th has agent "rare" (57 of them).
  // Removing every fifth (420 entries) leaves 1680, of which 45 are rare, since the 12 multiples
  // of 185 go.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  const std::size_t dim = 100;
  for (internal::Isa isa : {internal::Isa::Scalar, internal::Isa::Avx2, internal::Isa::Avx512}) {
    if (!internal::isa_supported(isa)) continue;
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::DotProduct, DistanceMetric::Euclidean}) {
      FlatTable table(metric, isa);
      std::map<int, std::vector<float>> kept;
      auto id = ids(2100);
      for (std::size_t i = 0; i < id.size(); ++i) {
        std::vector<float> v(dim);
        for (auto& x : v) x = u(rng);
        Json p = payload("u", static_cast<int>(i));
        p["agent_id"] = i % 37 == 0 ? "rare" : "common";
        table.insert(id[i], v, p);
        kept[static_cast<int>(i)] = v;
      }
      for (std::size_t i = 0; i < id.size(); i += 5) {
        table.remove(id[i]);
        kept.erase(static_cast<int>(i));
      }
      std::vector<float> query(dim);
      for (auto& x : query) x = u(rng);
      const MemoryFilter everyone{"u", {}, {}, {}}, rare{"u", "rare", {}, {}};
      for (const MemoryFilter* filter : {&everyone, &rare}) {
        std::size_t want_hits = 0;
        for (const auto& [n, v] : kept) want_hits += filter->agent_id ? n % 37 == 0 : 1;
        // The limit is the full count, so every passing entry must come back, each scored exactly.
        auto hits = table.search(query, id.size(), filter);
        ASSERT_EQ(hits.size(), want_hits) << internal::isa_name(isa);
        for (const auto& hit : hits) {
          int n = hit.payload["n"].get<int>();
          ASSERT_TRUE(kept.count(n)) << n;
          float want = similarity(metric, query, kept[n]);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(hit.score), std::bit_cast<std::uint32_t>(want))
              << internal::isa_name(isa) << " metric " << static_cast<int>(metric) << " entry " << n;
        }
      }
    }
  }
}

// A randomized model check: 40 rounds of 60 random operations on 300 identifiers. After each
// round, get, search and list must agree with a map that mirrors every change.
TEST(FlatTableTest, ScopedSearchAgreesWithAFilteredFullScanAfterAnyChanges) {
  FlatTable table;
  auto id = ids(300);
  std::mt19937 rng(11);
  const char* users[] = {"a", "b", "c", nullptr};
  const char* agents[] = {"x", "y"};
  const char* runs[] = {"r", nullptr};
  auto random_vector = [&] {
    // One vector in four has length 3. Values are only 0, 1 or 2, so many scores tie exactly.
    std::vector<float> v(rng() % 4 == 0 ? 3 : 2);  // two blocks: entries move between them
    for (auto& x : v) x = static_cast<float>(rng() % 3);
    return v;
  };
  auto random_payload = [&] {
    Json p = payload(users[rng() % 4], static_cast<int>(rng() % 1000));
    p["agent_id"] = agents[rng() % 2];
    if (const char* run = runs[rng() % 2]) p["run_id"] = run;
    return p;
  };
  // An absent "user_id" or "run_id" becomes a null Json, which never equals a filter's string.
  // "agent_id" is always set, so it is read directly.
  auto matches = [](const Json& p, const MemoryFilter& f) {
    return (!f.user_id || p.value("user_id", Json()) == *f.user_id) &&
           (!f.agent_id || p["agent_id"] == *f.agent_id) && (!f.run_id || p.value("run_id", Json()) == *f.run_id);
  };
  // Changing an entry's user or agent moves it to another block; changing
  // its run rewrites its row's column.
  std::vector<MemoryFilter> filters = {{"a", {}, {}, {}}, {"b", {}, {}, {}}, {"c", "y", {}, {}},
                                       {{}, "x", {}, {}}, {{}, {}, "r", {}},  {"a", "x", "r", {}}};
  std::vector<float> query = {1, 2, 0.5f};
  std::map<Uuid, std::pair<std::vector<float>, Json>> model;
  for (int round = 0; round < 40; ++round) {
    for (int op = 0; op < 60; ++op) {
      const Uuid& target = id[rng() % id.size()];
      const bool stored = model.count(target) != 0;
      // Cases 0 and 1 both insert, so inserts are twice as likely as each other operation; case 4
      // removes.
      switch (rng() % 5) {
        case 0:
        case 1: {
          auto v = random_vector();
          auto p = random_payload();
          table.insert(target, v, p);
          model[target] = {v, p};
          break;
        }
        case 2: {
          auto p = random_payload();
          // The update must return true exactly when the model holds the identifier, whatever its
          // part.
          EXPECT_EQ(table.update(target, std::nullopt, p), stored);
          if (stored) model[target].second = p;
          break;
        }
        case 3: {
          auto v = random_vector();
          EXPECT_EQ(table.update(target, v, std::nullopt), stored);
          if (stored) model[target].first = v;
          break;
        }
        default:
          table.remove(target);
          model.erase(target);
          break;
      }
    }
    ASSERT_EQ(table.size(), model.size());
    for (const auto& [entry, want] : model) {
      auto got = table.get(entry);
      ASSERT_TRUE(got) << "round " << round;
      EXPECT_EQ(got->first, want.first) << "round " << round;
      EXPECT_EQ(got->second, want.second) << "round " << round;
    }
    // Each filtered search must equal the unfiltered search with non-matching hits skipped, in the
    // same order and with equal scores; filtered list is checked the same way against the
    // unfiltered list.
    auto everything = table.search(query, 1000, nullptr);
    auto listed = table.list(nullptr, std::nullopt);
    for (const auto& f : filters) {
      auto hits = table.search(query, 1000, &f);
      std::size_t at = 0;
      for (const auto& want : everything) {
        if (!matches(want.payload, f)) continue;
        ASSERT_LT(at, hits.size()) << "round " << round;
        EXPECT_EQ(hits[at].id, want.id) << "round " << round << " hit " << at;
        EXPECT_EQ(hits[at].score, want.score);
        ++at;
      }
      EXPECT_EQ(at, hits.size()) << "round " << round;
      auto scoped = table.list(&f, std::nullopt);
      std::size_t k = 0;
      for (const auto& [entry, p] : listed) {
        if (!matches(p, f)) continue;
        ASSERT_LT(k, scoped.size());
        EXPECT_EQ(scoped[k++].first, entry);
      }
      EXPECT_EQ(k, scoped.size());
    }
  }
}

// The helper runs the same changes twice, once with the departing entries under user "big" and
// once with no user on them, so the two overheads differ only in what the departed user might
// still hold.
TEST(FlatTableTest, AUserWhoseEntriesAreAllGoneHoldsNothing) {
  // The same changes with and without a user on the entries that go: what
  // is left over must not hold the departed user's rows.
  auto run = [](const char* departing) {
    FlatTable table;
    auto id = ids(1001);
    for (std::size_t i = 0; i < 1000; ++i) table.insert(id[i], std::vector<float>{1, 0}, payload(departing));
    table.insert(id[1000], std::vector<float>{1, 0}, payload("small"));
    for (std::size_t i = 0; i < 999; ++i) table.remove(id[i]);
    table.update(id[999], std::nullopt, payload("small"));  // the last one changes user
    MemoryFilter small{"small", {}, {}, {}};
    // User "small" ends with id[1000] and id[999], the last of the original thousand, after its
    // user changed.
    EXPECT_EQ(table.search(std::vector<float>{1, 0}, 10, &small).size(), 2u);
    return static_cast<long>(table.overhead_bytes());
  };
  long with_user = run("big");
  long without = run(nullptr);
  // The run with a departed user may hold at most 63 bytes more than the run without one.
  EXPECT_LT(with_user - without, 64) << with_user << " against " << without;
}

TEST(FlatTableTest, MetadataAndScopeFiltersCombine) {
  FlatTable table;
  auto id = ids(4);
  auto with = [](const char* user, const char* agent, const char* category) {
    Json p = payload(user);
    p["agent_id"] = agent;
    p["metadata"] = {{"category", category}};
    return p;
  };
  table.insert(id[0], std::vector<float>{1, 0}, with("u", "a1", "work"));
  table.insert(id[1], std::vector<float>{1, 0}, with("u", "a2", "work"));
  table.insert(id[2], std::vector<float>{1, 0}, with("u", "a1", "home"));
  table.insert(id[3], std::vector<float>{1, 0}, payload("u"));  // no metadata
  // User, agent and metadata conditions must all hold, which leaves only id[0].
  MemoryFilter filter{"u", "a1", {}, Json{{"category", "work"}}};
  auto hits = table.search(std::vector<float>{1, 0}, 10, &filter);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, id[0]);

  // NOT of category "work" passes the "home" entry and the entry with no metadata, listed in
  // identifier order.
  MemoryFilter not_work{"u", {}, {}, Json::parse(R"({"NOT": [{"category": "work"}]})")};
  auto listed = table.list(&not_work, std::nullopt);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, id[2]);
  EXPECT_EQ(listed[1].first, id[3]);

  // A filter with no scope fields and an empty metadata object passes all four entries.
  MemoryFilter empty_filter{{}, {}, {}, Json::object()};
  EXPECT_EQ(table.list(&empty_filter, std::nullopt).size(), 4u);
}

TEST(FlatTableTest, ListIsInIdentifierOrderWithOptionalLimit) {
  FlatTable table;
  auto id = ids(50);
  std::mt19937 rng(1);
  std::vector<Uuid> shuffled = id;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // Entries go in shuffled, yet list returns them in identifier order.
  for (const auto& i : shuffled) table.insert(i, std::vector<float>{1}, payload("a"));
  auto all = table.list(nullptr, std::nullopt);
  ASSERT_EQ(all.size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(all[i].first, id[i]);
  // A limit of five returns the first five in identifier order; a limit of zero returns none.
  auto first = table.list(nullptr, 5);
  ASSERT_EQ(first.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(first[i].first, id[i]);
  EXPECT_TRUE(table.list(nullptr, 0).empty());
}

TEST(FlatTableTest, ManyRemovalsKeepEveryOtherEntryReachable) {
  FlatTable table;
  auto id = ids(2000);
  for (std::size_t i = 0; i < id.size(); ++i) {
    table.insert(id[i], std::vector<float>{static_cast<float>(i), 1}, payload("a", static_cast<int>(i)));
  }
  // Removing indexes 0, 3, …, 1998 takes 667 entries away; removing id[0] a second time is
  // expected not to throw.
  for (std::size_t i = 0; i < id.size(); i += 3) table.remove(id[i]);
  table.remove(id[0]);  // absent: no error
  // Every remaining entry must still be found with its own vector and payload after the removals.
  for (std::size_t i = 0; i < id.size(); ++i) {
    auto got = table.get(id[i]);
    if (i % 3 == 0) {
      EXPECT_FALSE(got) << i;
    } else {
      ASSERT_TRUE(got) << i;
      EXPECT_EQ(got->second["n"], i);
      EXPECT_EQ(got->first[0], static_cast<float>(i));
    }
  }
  EXPECT_EQ(table.size(), 2000u - 667u);
  // After reset the size is zero and search finds nothing.
  table.reset();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(table.search(std::vector<float>{1, 1}, 5, nullptr).empty());
}

TEST(FlatTableTest, OverheadPerEntryIsSmall) {
  FlatTable table;
  auto id = ids(1);
  std::mt19937 rng(5);
  const std::size_t n = 20000;
  // There are 20000 entries of eight values: nine in ten under user "a", the rest under "b".
  for (std::size_t i = 0; i < n; ++i) {
    Uuid u = new_memory_id();
    table.insert(u, std::vector<float>(8, 1.0f), payload(i % 10 ? "a" : "b"));
  }
  double per_entry = static_cast<double>(table.overhead_bytes()) / n;
  // Overhead is averaged over all 20000 entries.
  EXPECT_LT(per_entry, 96.0) << per_entry;  // generous: capacity slack included
}

// At 1536 floats a row takes 6144 bytes, so the 96 KB chunk named above holds 16 rows.
TEST(FlatTableTest, ManyUsersWithOneEntryEachStaySmall) {
  // Each user's rows are kept together; a user with one entry must not cost
  // a chunk of rows (96 KB at this length).
  FlatTable table;
  const std::size_t users = 2000;
  std::vector<float> v(1536, 0.5f);
  for (std::size_t i = 0; i < users; ++i) table.insert(new_memory_id(), v, payload(("user" + std::to_string(i)).c_str()));
  double per_entry = static_cast<double>(table.overhead_bytes()) / users;
  // The limit is under 1024 bytes of overhead per entry, which is a sixth of one row's 6144 bytes.
  EXPECT_LT(per_entry, 1024.0) << per_entry;
  MemoryFilter one{"user1234", {}, {}, {}};
  // Among 2000 single-entry users, a user filter still finds its user's one entry.
  EXPECT_EQ(table.search(v, 5, &one).size(), 1u);
}

}  // namespace
}  // namespace kova::vector
