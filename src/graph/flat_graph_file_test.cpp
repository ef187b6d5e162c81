/*
 * Checks that a FlatGraph opened on a database file gives the same search answers after it is
 * closed and opened again. Each test gets its own temporary directory, named from a new memory id,
 * and TearDown removes it. open() starts an owned SQLite worker on the file and blocks on
 * FlatGraph::open through the test's runtime. view() records a user's state as two string lists,
 * so states taken before and after a reopen compare with ==.
 */
#include "graph/flat_graph.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace kova::graph {
namespace {

namespace fs = std::filesystem;

// Filters on the user only: agent, run and metadata stay empty, so they match any value.
MemoryFilter scope(std::optional<std::string> user) { return {std::move(user), std::nullopt, std::nullopt, std::nullopt}; }

class FlatGraphFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kova_graph_" + new_memory_id().to_string());
    fs::create_directories(dir_);
    path_ = (dir_ / "graph.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // On failure the EXPECT records the error's display text, and nullptr is returned instead of a
  // graph.
  std::shared_ptr<FlatGraph> open() {
    auto graph = runtime.block_on(FlatGraph::open(sqlite::Worker::start_owned(path_)));
    EXPECT_TRUE(graph) << graph.error().display();
    return graph ? *graph : nullptr;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }
  // Every valid relation of `user`, and what embedding search finds for it.
  std::pair<std::vector<std::string>, std::vector<std::string>> view(FlatGraph& g, const std::string& user) {
    std::vector<std::string> keyword, nearby;
    auto found = run(g.search("", scope(user), 100)).value();
    for (auto& r : found) {
      keyword.push_back(r.source + " " + r.relationship + " " + r.destination);
    }
    auto close = run(g.search_by_embedding({1, 0}, scope(user), 100, 0.5f)).value();
    for (auto& r : close) {
      nearby.push_back(r.source + " " + r.relationship + " " + r.destination + " " + std::to_string(*r.score));
    }
    return {keyword, nearby};
  }

  fs::path dir_;
  std::string path_;
  runtime::Runtime runtime{2};
};

TEST_F(FlatGraphFileTest, EveryKindOfChangeSurvivesReopening) {
  // decltype of this unevaluated call only names the pair type that view returns; nothing runs
  // here.
  decltype(view(std::declval<FlatGraph&>(), "")) alice, bob;
  {
    // The inner block ends this handle's life, so the next open() reads the file afresh.
    auto g = open();
    std::vector<Entity> entities = {{"alice", "person", std::vector<float>{1, 0}, "t0", 0},
                                    {"tea", "drink", std::vector<float>{0, 1}, std::nullopt, 0}};
    std::vector<Relation> relations = {{"alice", "likes", "tea", "t0", 0, true},
                                       {"alice", "lives_in", "porto", std::nullopt, 0, true}};
    ASSERT_TRUE(run(g->add_relations(relations, entities, scope("a"))));
    ASSERT_TRUE(run(g->add_relations({relations[0]}, {entities[0]}, scope("a"))));  // mentions grow
    ASSERT_TRUE(run(g->add_relations(relations, entities, scope("b"))));
    // porto is invalidated for a and lisbon is added, so a keeps likes tea and lives_in lisbon.
    // delete_all removes b's copies. carol has no relation, so it shows in neither view.
    ASSERT_TRUE(run(g->invalidate_relations({{"alice", "lives_in", "porto"}}, scope("a"))));
    ASSERT_TRUE(run(g->add_relations({{"alice", "lives_in", "lisbon", std::nullopt, 0, true}}, {}, scope("a"))));
    ASSERT_TRUE(run(g->delete_all(scope("b"))));
    ASSERT_TRUE(run(g->add_entities({{"carol", "person", std::nullopt, std::nullopt, 0}}, scope("c"))));
    alice = view(*g, "a");
    bob = view(*g, "b");
  }
  auto g = open();
  EXPECT_EQ(view(*g, "a"), alice);
  EXPECT_EQ(view(*g, "b"), bob);
  EXPECT_EQ(alice.first, (std::vector<std::string>{"alice likes tea", "alice lives_in lisbon"}));
  EXPECT_TRUE(bob.first.empty());

  // New records after a reload take fresh keys: nothing loaded is overwritten.
  ASSERT_TRUE(run(g->add_relations({{"tea", "grows_in", "china", std::nullopt, 0, true}}, {}, scope("a"))));
  ASSERT_TRUE(run(g->reset()));
  // This is std::shared_ptr::reset, unlike g->reset() above, which empties the graph; it drops the
  // handle before the same file is opened anew.
  g.reset();
  g = open();
  // The graph reset was written to the file: the reopened graph has none of a's relations,
  // including the one added after the reload.
  EXPECT_TRUE(view(*g, "a").first.empty());
}

}  // namespace
}  // namespace kova::graph
