/*
 * Drives open_graph_store for each provider through a private io_context and checks the exact
 * error text of each refused config. A default GraphConfig must produce a FlatGraph. The neo4j
 * cases build on one another, each adding one key, so each "required" error is reached in turn.
 * The last two neo4j cases fail at URI parsing and at connecting.
 */
#include "graph/graph_store.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "graph/flat_graph.hpp"

namespace kova::graph {
namespace {

TEST(GraphStoreFactoryTest, ProvidersAndRequiredKeys) {
  asio::io_context context;
  // restart() is needed because run() leaves the context stopped once it runs out of work. Without
  // it, the second call's coroutine would never run and get() would block.
  auto make = [&](GraphConfig c) {
    auto made = asio::co_spawn(context, open_graph_store(c, context.get_executor(), nullptr), asio::use_future);
    context.restart();
    context.run();
    return made.get();
  };

  GraphConfig flat;
  auto store = make(flat);
  ASSERT_TRUE(store);
  // A config left at its defaults must yield the in-memory FlatGraph.
  EXPECT_NE(dynamic_cast<FlatGraph*>(store->get()), nullptr);

  struct Case {
    GraphConfig config;
    std::string error;
  };
  GraphConfig neo4j;
  neo4j.provider = "neo4j";
  GraphConfig no_user = neo4j;
  no_user.neo4j_url = "bolt://localhost:7687";
  GraphConfig no_password = no_user;
  no_password.neo4j_username = "neo4j";
  GraphConfig capital;
  capital.provider = "Flat";
  // bad_url has all three keys, so it reaches URI parsing, which refuses the non-bolt scheme.
  GraphConfig bad_url = no_password;
  bad_url.neo4j_password = "secret123";
  bad_url.neo4j_url = "http://localhost:7687";
  // Port 1 gives a refused connection, which is reported as a Graph store error and not a Config
  // error.
  GraphConfig closed_port = bad_url;
  closed_port.neo4j_url = "bolt://127.0.0.1:1";
  // neo4j_path has complete keys as well, so only the path rule can refuse it.
  GraphConfig neo4j_path = bad_url;
  neo4j_path.path = "graph.db";
  const Case cases[] = {
      {neo4j, "Configuration error: neo4j_url is required"},
      {no_user, "Configuration error: neo4j_username is required"},
      {no_password, "Configuration error: neo4j_password is required"},
      {capital, "Configuration error: unknown graph provider: Flat"},
      {bad_url, "Graph store error: Neo4j config error: unsupported URI scheme `http`"},
      {closed_port, "Graph store error: Neo4j connection error: connection to 127.0.0.1:1 failed: Connection refused"},
      {neo4j_path, "Configuration error: graph.path applies to the \"flat\" provider only"},
  };
  for (const auto& c : cases) {
    auto result = make(c.config);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().display(), c.error);
  }
  GraphConfig kuzu;
  kuzu.provider = "kuzu";
  auto refused = make(kuzu);
  ASSERT_FALSE(refused);
  // Only the start of the payload is checked: rfind from position 0 returns 0 only on a prefix
  // match.
  EXPECT_EQ(refused.error().payload().rfind("kuzu provider requires the `kuzu` feature", 0), 0u);
}

}  // namespace
}  // namespace kova::graph
