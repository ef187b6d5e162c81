// The knowledge graph in a Neo4j database, one parameterised Cypher
// statement per step over our Bolt client. Entities are `Entity` nodes
// unique by name and shared by every scope (their scope properties are the
// creator's); relations are `RELATES` relationships merged per (source,
// label, destination). Searches only return relations whose own scope
// matches the filter, and delete_all never removes another user's data.
#pragma once

#include <memory>

#include "graph/bolt/client.hpp"
#include "graph/graph_store.hpp"

namespace kova::graph {

// The statement search_by_embedding runs, for benchmarks that time it.
extern const std::string kNeo4jEmbeddingSearch;

class Neo4jGraphStore final : public GraphStore {
 public:
  // Connects with `neo4j_url`, `neo4j_username`, `neo4j_password` and the
  // optional `neo4j_database`, and makes sure the name constraint exists.
  static asio::awaitable<Result<std::shared_ptr<GraphStore>>> connect(const GraphConfig& config,
                                                                      asio::any_io_executor executor);

  explicit Neo4jGraphStore(std::shared_ptr<bolt::Client> client) : client_(std::move(client)) {}

  asio::awaitable<Result<void>> add_entities(const std::vector<Entity>& entities, const MemoryFilter& filter) override;
  asio::awaitable<Result<void>> add_relations(const std::vector<Relation>& relations,
                                              const std::vector<Entity>& entities,
                                              const MemoryFilter& filter) override;
  asio::awaitable<Result<std::vector<GraphSearchResult>>> search(const std::string& query, const MemoryFilter& filter,
                                                                 std::size_t limit) override;
  asio::awaitable<Result<std::vector<GraphSearchResult>>> search_by_embedding(const std::vector<float>& embedding,
                                                                              const MemoryFilter& filter,
                                                                              std::size_t limit,
                                                                              float threshold) override;
  asio::awaitable<Result<void>> invalidate_relations(const std::vector<RelationTriple>& triples,
                                                     const MemoryFilter& filter) override;
  asio::awaitable<Result<void>> delete_all(const MemoryFilter& filter) override;
  asio::awaitable<Result<void>> reset() override;

 private:
  // Runs `statement` without reading rows; a failure becomes a GraphStore
  // error whose text starts with `what`.
  asio::awaitable<Result<void>> run(const char* what, const std::string& statement, bolt::Map parameters);

  const std::shared_ptr<bolt::Client> client_;
};

}  // namespace kova::graph
