// The flat graph: entities and relations kept in insertion order, each
// collection behind its own reader-writer lock (entity lock always first),
// with hash indexes by name, triple, endpoint and user, so that merging and
// a user's searches do not scan the whole graph. In memory it is lost when
// dropped; opened on a file, the file keeps it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/graph_store.hpp"
#include "sqlite/worker.hpp"

namespace kova::graph {

// In memory it never fails. With a file, each change writes the current state of the
// records it touched on the file's worker thread before the call returns;
// a write that fails is reported and the next write of those records
// repairs it, as every write stores the latest state.
class FlatGraph final : public GraphStore, public std::enable_shared_from_this<FlatGraph> {
 public:
  FlatGraph() = default;

  // The graph kept in the file that `file` owns: checks the file (as the
  // durable vector index does), loads it and creates missing tables. Every
  // failure is a GraphStore error naming the path.
  static asio::awaitable<Result<std::shared_ptr<FlatGraph>>> open(std::shared_ptr<sqlite::Worker> file);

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
    std::int64_t key;  // stable identity of the record in the file
    std::string name;
    std::string entity_type;
    std::optional<std::vector<float>> embedding;
    std::optional<std::string> created_at;
    Scope scope;
    std::uint32_t mentions = 0;
  };
  struct StoredRelation {
    std::int64_t key;
    std::string source, relationship, destination;
    std::optional<std::string> created_at;
    Scope scope;
    std::uint32_t mentions = 0;
    bool valid = true;
    std::string lower_source = {}, lower_relationship = {}, lower_destination = {};  // for text search
  };
  // Positions in entities_ or relations_, ascending.
  using Positions = std::vector<std::size_t>;
  struct EntityIndex {
    std::unordered_map<std::string, Positions> by_name, by_user;
  };
  struct RelationIndex {
    std::unordered_map<std::string, Positions> by_triple, by_endpoint, by_user;
  };
  // Keys of the records one change touched.
  struct Touched {
    std::vector<std::int64_t> entities, relations;
  };

  void merge_entities(const std::vector<Entity>& entities, const MemoryFilter& filter, Touched& touched);
  // Appends a record and indexes it; the caller holds its collection's lock.
  void append(StoredEntity entity);
  void append(StoredRelation relation);
  // Rebuilds both indexes after records were removed; the caller holds both locks.
  void reindex();
  // Writes the current state of the touched records (absent ones are
  // deleted); nothing in memory.
  asio::awaitable<Result<void>> persist(Touched touched);
  Result<void> load(sqlite3* db);
  Result<void> write(sqlite3* db, const Touched& touched);

  std::shared_ptr<sqlite::Worker> file_;  // constant after open; null in memory
  std::shared_mutex entities_mutex_;      // guards entities_ and next_entity_key_; taken before relations_mutex_
  std::vector<StoredEntity> entities_;
  EntityIndex entity_index_;
  std::int64_t next_entity_key_ = 1;
  std::shared_mutex relations_mutex_;  // guards relations_ and next_relation_key_
  std::vector<StoredRelation> relations_;
  RelationIndex relation_index_;
  std::int64_t next_relation_key_ = 1;
};

}  // namespace kova::graph
