// The in-memory graph: entities and relations kept in insertion order, each
// collection behind its own reader-writer lock (entity lock always first).
#pragma once

#include <shared_mutex>

#include "graph/graph_store.hpp"

namespace kova::graph {

// Never fails. Every operation is a linear scan: meant for modest graphs.
class FlatGraph final : public GraphStore {
 public:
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
  struct Scope {
    std::optional<std::string> user_id, agent_id, run_id;
    bool in(const MemoryFilter& filter) const { return in_scope(user_id, agent_id, run_id, filter); }
  };
  struct StoredEntity {
    std::string name;
    std::string entity_type;
    std::optional<std::vector<float>> embedding;
    std::optional<std::string> created_at;
    Scope scope;
    std::uint32_t mentions = 0;
  };
  struct StoredRelation {
    std::string source, relationship, destination;
    std::optional<std::string> created_at;
    Scope scope;
    std::uint32_t mentions = 0;
    bool valid = true;
  };

  void merge_entities(const std::vector<Entity>& entities, const MemoryFilter& filter);

  std::shared_mutex entities_mutex_;  // guards entities_; taken before relations_mutex_
  std::vector<StoredEntity> entities_;
  std::shared_mutex relations_mutex_;  // guards relations_
  std::vector<StoredRelation> relations_;
};

}  // namespace kova::graph
