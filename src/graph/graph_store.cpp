#include "graph/graph_store.hpp"

#include "graph/flat_graph.hpp"

namespace kova::graph {

Result<std::shared_ptr<GraphStore>> create_graph_store(const GraphConfig& config, asio::any_io_executor) {
  if (config.provider == "flat") return std::make_shared<FlatGraph>();
  if (config.provider == "kuzu") {
    return fail(ErrorKind::Config,
                "kuzu provider requires the `kuzu` feature, which this build does not include; "
                "use the \"flat\" or \"neo4j\" graph provider instead");
  }
  if (config.provider == "neo4j") {
    if (!config.neo4j_url) return fail(ErrorKind::Config, "neo4j_url is required");
    if (!config.neo4j_username) return fail(ErrorKind::Config, "neo4j_username is required");
    if (!config.neo4j_password) return fail(ErrorKind::Config, "neo4j_password is required");
    return fail(ErrorKind::Config, "the neo4j graph store is not available in this build yet");
  }
  return fail(ErrorKind::Config, "unknown graph provider: " + config.provider);
}

asio::awaitable<Result<std::shared_ptr<GraphStore>>> open_graph_store(const GraphConfig& config,
                                                                      asio::any_io_executor executor,
                                                                      std::shared_ptr<sqlite::Worker> file) {
  if (!config.path) co_return create_graph_store(config, std::move(executor));
  if (config.provider != "flat") co_return fail(ErrorKind::Config, "graph.path applies to the \"flat\" provider only");
  auto graph = co_await FlatGraph::open(std::move(file));
  if (!graph) co_return std::unexpected(graph.error());
  co_return *graph;
}

}  // namespace kova::graph
