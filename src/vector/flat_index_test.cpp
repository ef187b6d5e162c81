/*
 * Tests the vector index factory and the flat index through the VectorIndex interface. It checks
 * which provider names the factory accepts, the settings the hosted provider requires, and each
 * operation's results on a one-entry index. A concurrency test then runs eight coroutine workers
 * over sixty-four shared ids on a four-thread pool, counting any result that breaks list limits,
 * score order or score-to-payload agreement. The `run` helper drives one awaitable to completion
 * on its own io_context.
 */
#include "vector/flat_index.hpp"
#include "vector/upstash_index.hpp"

#include <atomic>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kova::vector {
namespace {

template <class T>
T run(asio::awaitable<T> operation) {
  asio::io_context context;
  // The coroutine is spawned onto a fresh context, and run() returns only when it finishes. By
  // then the future is ready, so get() never waits; get() also rethrows anything the operation
  // threw.
  auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
  context.run();
  return future.get();
}

TEST(FlatIndexTest, FactoryAcceptsFlatAndEmptyAndRejectsOthers) {
  asio::io_context io;
  for (const char* name : {"flat", ""}) {
    VectorConfig config;
    config.provider = name;
    auto index = create_vector_index(config, io.get_executor());
    ASSERT_TRUE(index.has_value()) << name;
    EXPECT_NE(dynamic_cast<FlatIndex*>(index->get()), nullptr);
  }
  // Provider matching is case-sensitive: "Flat" and "FLAT" get the same unknown-provider error as
  // "faiss".
  for (const char* name : {"Flat", "FLAT", "faiss"}) {
    VectorConfig config;
    config.provider = name;
    auto index = create_vector_index(config, io.get_executor());
    ASSERT_FALSE(index.has_value()) << name;
    EXPECT_EQ(index.error().display(), std::string("Configuration error: unknown vector store provider: ") + name);
  }
  // The hosted index needs its URL (checked first) and its token.
  VectorConfig upstash;
  upstash.provider = "upstash";
  upstash.upstash_token = "t";
  EXPECT_EQ(create_vector_index(upstash, io.get_executor()).error().display(),
            "Configuration error: upstash_url is required");
  upstash.upstash_token.reset();
  upstash.upstash_url = "https://example.invalid";
  EXPECT_EQ(create_vector_index(upstash, io.get_executor()).error().display(),
            "Configuration error: upstash_token is required");
  upstash.upstash_token = "t";
  auto hosted = create_vector_index(upstash, io.get_executor());
  ASSERT_TRUE(hosted.has_value());
  EXPECT_NE(dynamic_cast<UpstashVectorIndex*>(hosted->get()), nullptr);
}

TEST(FlatIndexTest, OperationsThroughTheInterface) {
  asio::io_context io;
  // A default-constructed config must yield an index; everything below uses only the base-class
  // pointer.
  auto created = create_vector_index(VectorConfig{}, io.get_executor());
  ASSERT_TRUE(created);
  std::shared_ptr<VectorIndex> index = *created;
  Uuid a = new_memory_id();
  Uuid missing = new_memory_id();
  std::vector<float> v = {1, 2, 3};

  ASSERT_TRUE(run(index->insert(a, v, Json{{"text", "x"}, {"user_id", "u"}})));
  auto hits = run(index->search(v, 5, nullptr));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // The stored vector searched against itself scores exactly 1, which a raw dot product would not
  // (1+4+9 = 14).
  EXPECT_FLOAT_EQ((*hits)[0].score, 1.0f);

  // Updating an absent id fails with NotFound, while removing one (below) still succeeds.
  auto updated = run(index->update(missing, std::nullopt, Json{{"text", "y"}}));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(updated.error().display(), "Not found: vector entry " + missing.to_string());

  EXPECT_TRUE(run(index->remove(missing)));
  auto got = run(index->get(a));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->second["text"], "x");
  EXPECT_FALSE(*run(index->get(missing)));

  // Scoped to user "u", the user_id in the inserted payload.
  MemoryFilter scope{"u", {}, {}, {}};
  EXPECT_EQ(run(index->list(&scope, std::nullopt))->size(), 1u);
  ASSERT_TRUE(run(index->reset()));
  EXPECT_TRUE(run(index->list(nullptr, std::nullopt))->empty());
}

// One worker of the concurrency test: random operations on shared ids.
asio::awaitable<int> churn(std::shared_ptr<FlatIndex> index, std::vector<Uuid> ids, unsigned seed, int ops) {
  std::mt19937 rng(seed);
  int inconsistencies = 0;
  MemoryFilter scope{"u", {}, {}, {}};
  for (int op = 0; op < ops; ++op) {
    const Uuid& id = ids[rng() % ids.size()];
    // x ranges over 0.00 to 0.99 in steps of 0.01, so every vector (x, 1-x, 0, 0) is nonzero.
    float x = static_cast<float>(rng() % 100) / 100.0f;
    std::vector<float> v = {x, 1.0f - x, 0, 0};
    // The payload records x so a search can recompute the score its row should have.
    Json p = {{"user_id", "u"}, {"v", x}};
    // The five cases are equally likely; the default one is a search.
    switch (rng() % 5) {
      case 0: (void)co_await index->insert(id, v, p); break;
      case 1: (void)co_await index->update(id, v, p); break;
      case 2: (void)co_await index->remove(id); break;
      case 3: {
        auto listed = co_await index->list(&scope, 10);
        if (!listed || listed->size() > 10) ++inconsistencies;
        break;
      }
      default: {
        std::vector<float> query = {1, 0, 0, 0};
        auto hits = co_await index->search(query, 10, &scope);
        if (!hits) {
          ++inconsistencies;
          break;
        }
        // Scores must never rise down the hit list.
        for (std::size_t i = 1; i < hits->size(); ++i) {
          if ((*hits)[i - 1].score < (*hits)[i].score) ++inconsistencies;
        }
        // Each hit's score must belong to the vector stored with its payload.
        for (const auto& hit : *hits) {
          float s = hit.payload["v"].get<float>();
          // This is the cosine with the query (1,0,0,0): x over sqrt(x² + (1-x)²). For x = 0.5 it
          // is 0.5 / 0.7071 = 0.7071. A payload paired with another write's row would miss by more
          // than 1e-5.
          float want = s == 0 ? 0.0f : s / std::sqrt(s * s + (1 - s) * (1 - s));
          if (std::fabs(hit.score - want) > 1e-5f) ++inconsistencies;
        }
      }
    }
  }
  co_return inconsistencies;
}

// Searches, inserts, updates and deletes from many tasks on four threads.
TEST(FlatIndexTest, ConcurrentOperationsStayConsistent) {
  auto index = std::make_shared<FlatIndex>();
  std::vector<Uuid> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(new_memory_id());
  for (const auto& id : ids) {
    // Every id starts present with x = 0, scoring 0 against the workers' query.
    ASSERT_TRUE(run(index->insert(id, std::vector<float>{0, 1, 0, 0}, Json{{"user_id", "u"}, {"v", 0.0}})));
  }
  asio::thread_pool pool(4);
  std::vector<std::future<int>> done;
  for (unsigned t = 0; t < 8; ++t) {
    // Seeds 0 to 7 give eight reproducible streams of 400 operations each, 3,200 in total. Each
    // worker gets its own copy of the id list.
    done.push_back(asio::co_spawn(pool, churn(index, ids, t, 400), asio::use_future));
  }
  int inconsistencies = 0;
  // get() waits for each worker; the pool is joined only after all have reported.
  for (auto& f : done) inconsistencies += f.get();
  pool.join();
  EXPECT_EQ(inconsistencies, 0);
}

}  // namespace
}  // namespace kova::vector
