/*
 * Builds the GraphStore that a GraphConfig names. The checks run in a fixed order: a path given
 * with any provider other than flat, then kuzu, then neo4j's three required keys, then unknown
 * names. Only after all of these is a flat graph made. Provider names compare case-sensitively.
 * The flat graph is in memory unless a path is set, in which case it is opened on the caller's
 * `file` worker.
 */
#include "graph/graph_store.hpp"

#include "graph/flat_graph.hpp"
#include "graph/neo4j_graph_store.hpp"

namespace kova::graph {

asio::awaitable<Result<std::shared_ptr<GraphStore>>> open_graph_store(const GraphConfig& config,
                                                                      asio::any_io_executor executor,
                                                                      std::shared_ptr<sqlite::Worker> file) {
  // This check comes first, so a neo4j config with a path fails here even when its keys are
  // complete.
  if (config.path && config.provider != "flat") {
    co_return fail(ErrorKind::Config, "graph.path applies to the \"flat\" provider only");
  }
  if (config.provider == "kuzu") {
    co_return fail(ErrorKind::Config,
                   "kuzu provider requires the `kuzu` feature, which this build does not include; "
                   "use the \"flat\" or \"neo4j\" graph provider instead");
  }
  if (config.provider == "neo4j") {
    if (!config.neo4j_url) co_return fail(ErrorKind::Config, "neo4j_url is required");
    if (!config.neo4j_username) co_return fail(ErrorKind::Config, "neo4j_username is required");
    if (!config.neo4j_password) co_return fail(ErrorKind::Config, "neo4j_password is required");
    co_return co_await Neo4jGraphStore::connect(config, std::move(executor));
  }
  if (config.provider != "flat") co_return fail(ErrorKind::Config, "unknown graph provider: " + config.provider);
  // Without a path, `file` is never used, so it may be null.
  if (!config.path) co_return std::make_shared<FlatGraph>();
  auto graph = co_await FlatGraph::open(std::move(file));
  // The open error is passed on unchanged rather than wrapped in a Config error.
  if (!graph) co_return std::unexpected(graph.error());
  co_return *graph;
}

}  // namespace kova::graph
