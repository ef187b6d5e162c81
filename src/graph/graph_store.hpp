// The knowledge graph: entities and directed, labelled relations between
// them, scoped like memories, behind one asynchronous store interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "sqlite/worker.hpp"

namespace kova::graph {

struct Entity {
  std::string name;  // exactly as extracted; "USER" for the speaking user
  std::string entity_type;
  std::optional<std::vector<float>> embedding;
  std::optional<std::string> created_at;
  std::uint32_t mentions = 0;
};

struct Relation {
  std::string source;
  std::string relationship;
  std::string destination;
  std::optional<std::string> created_at;
  std::uint32_t mentions = 0;
  bool valid = true;
};

struct GraphSearchResult {
  std::string source;
  std::string relationship;
  std::string destination;
  std::optional<float> score;
};

// (source, relationship, destination).
struct RelationTriple {
  std::string source;
  std::string relationship;
  std::string destination;
  friend bool operator==(const RelationTriple&, const RelationTriple&) = default;
};

// Shared by all concurrent engine calls. Reads and writes take a
// MemoryFilter whose user_id, agent_id and run_id select the scope; its
// metadata filter plays no part.
class GraphStore {
 public:
  virtual ~GraphStore() = default;

  // Merges entities by exact name within the scope.
  virtual asio::awaitable<Result<void>> add_entities(const std::vector<Entity>& entities,
                                                     const MemoryFilter& filter) = 0;
  // Merges `entities`, then the relations by exact triple among valid ones.
  virtual asio::awaitable<Result<void>> add_relations(const std::vector<Relation>& relations,
                                                      const std::vector<Entity>& entities,
                                                      const MemoryFilter& filter) = 0;
  // Valid relations whose source, destination or label contains `query`,
  // ignoring case, in insertion order; no scores.
  virtual asio::awaitable<Result<std::vector<GraphSearchResult>>> search(const std::string& query,
                                                                        const MemoryFilter& filter,
                                                                        std::size_t limit) = 0;
  // Valid relations touching an entity whose embedding has cosine
  // similarity >= `threshold` with `embedding`, best first, each triple once.
  virtual asio::awaitable<Result<std::vector<GraphSearchResult>>> search_by_embedding(
      const std::vector<float>& embedding, const MemoryFilter& filter, std::size_t limit, float threshold) = 0;
  // Marks every valid relation in scope that equals one of `triples` invalid.
  virtual asio::awaitable<Result<void>> invalidate_relations(const std::vector<RelationTriple>& triples,
                                                             const MemoryFilter& filter) = 0;
  // Removes everything of the filter's user_id; nothing without one.
  virtual asio::awaitable<Result<void>> delete_all(const MemoryFilter& filter) = 0;
  virtual asio::awaitable<Result<void>> reset() = 0;
};

// "flat" builds an empty FlatGraph, or with a `path` the durable flat graph
// kept in `file`, the connection the caller opened on that path. "neo4j"
// connects to its server (its three keys are required). "kuzu", a `path`
// with another provider and unknown names are Config errors.
asio::awaitable<Result<std::shared_ptr<GraphStore>>> open_graph_store(const GraphConfig& config,
                                                                      asio::any_io_executor executor,
                                                                      std::shared_ptr<sqlite::Worker> file);

}  // namespace kova::graph
