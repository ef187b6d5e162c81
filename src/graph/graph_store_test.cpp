#include "graph/graph_store.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "graph/flat_graph.hpp"

namespace kova::graph {
namespace {

TEST(GraphStoreFactoryTest, ProvidersAndRequiredKeys) {
  asio::io_context context;
  auto make = [&](GraphConfig c) { return create_graph_store(c, context.get_executor()); };

  GraphConfig flat;
  auto store = make(flat);
  ASSERT_TRUE(store);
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
  const Case cases[] = {
      {neo4j, "Configuration error: neo4j_url is required"},
      {no_user, "Configuration error: neo4j_username is required"},
      {no_password, "Configuration error: neo4j_password is required"},
      {capital, "Configuration error: unknown graph provider: Flat"},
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
  EXPECT_EQ(refused.error().payload().rfind("kuzu provider requires the `kuzu` feature", 0), 0u);
}

}  // namespace
}  // namespace kova::graph
