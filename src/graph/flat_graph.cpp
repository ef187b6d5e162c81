#include "graph/flat_graph.hpp"

#include <algorithm>
#include <mutex>

#include "core/unicode.hpp"
#include "vector/distance.hpp"

namespace kova::graph {
namespace {

bool same_triple(const std::string& s, const std::string& r, const std::string& d, const RelationTriple& t) {
  return s == t.source && r == t.relationship && d == t.destination;
}

}  // namespace

void FlatGraph::merge_entities(const std::vector<Entity>& entities, const MemoryFilter& filter, Touched& touched) {
  std::unique_lock lock(entities_mutex_);
  for (const Entity& entity : entities) {
    auto found = std::find_if(entities_.begin(), entities_.end(), [&](const StoredEntity& stored) {
      return stored.name == entity.name && stored.scope.in(filter);
    });
    if (found != entities_.end()) {
      ++found->mentions;
      if (entity.embedding) found->embedding = entity.embedding;
      if (found->entity_type != entity.entity_type) found->entity_type = entity.entity_type;
      touched.entities.push_back(found->key);
      continue;
    }
    entities_.push_back({next_entity_key_++, entity.name, entity.entity_type, entity.embedding, entity.created_at,
                         {filter.user_id, filter.agent_id, filter.run_id}, 1});
    touched.entities.push_back(entities_.back().key);
  }
}

asio::awaitable<Result<void>> FlatGraph::add_entities(const std::vector<Entity>& entities,
                                                      const MemoryFilter& filter) {
  Touched touched;
  merge_entities(entities, filter, touched);
  co_return co_await persist(std::move(touched));
}

asio::awaitable<Result<void>> FlatGraph::add_relations(const std::vector<Relation>& relations,
                                                       const std::vector<Entity>& entities,
                                                       const MemoryFilter& filter) {
  Touched touched;
  merge_entities(entities, filter, touched);  // releases the entity lock before the relation lock
  std::unique_lock lock(relations_mutex_);
  for (const Relation& relation : relations) {
    RelationTriple triple{relation.source, relation.relationship, relation.destination};
    auto found = std::find_if(relations_.begin(), relations_.end(), [&](const StoredRelation& stored) {
      return stored.valid && stored.scope.in(filter) &&
             same_triple(stored.source, stored.relationship, stored.destination, triple);
    });
    if (found != relations_.end()) {
      ++found->mentions;
      touched.relations.push_back(found->key);
      continue;
    }
    relations_.push_back({next_relation_key_++, relation.source, relation.relationship, relation.destination,
                          relation.created_at, {filter.user_id, filter.agent_id, filter.run_id}, 1, true});
    touched.relations.push_back(relations_.back().key);
  }
  lock.unlock();
  co_return co_await persist(std::move(touched));
}

asio::awaitable<Result<std::vector<GraphSearchResult>>> FlatGraph::search(const std::string& query,
                                                                         const MemoryFilter& filter,
                                                                         std::size_t limit) {
  std::vector<GraphSearchResult> results;
  std::string needle = to_lower(query);
  std::shared_lock lock(relations_mutex_);
  for (const StoredRelation& r : relations_) {
    if (results.size() >= limit) break;
    if (!r.valid || !r.scope.in(filter)) continue;
    if (to_lower(r.source).find(needle) != std::string::npos ||
        to_lower(r.destination).find(needle) != std::string::npos ||
        to_lower(r.relationship).find(needle) != std::string::npos) {
      results.push_back({r.source, r.relationship, r.destination, std::nullopt});
    }
  }
  co_return results;
}

asio::awaitable<Result<std::vector<GraphSearchResult>>> FlatGraph::search_by_embedding(
    const std::vector<float>& embedding, const MemoryFilter& filter, std::size_t limit, float threshold) {
  std::vector<GraphSearchResult> results;
  std::shared_lock entity_lock(entities_mutex_);
  std::vector<std::pair<const std::string*, float>> close;
  for (const StoredEntity& e : entities_) {
    if (!e.embedding || !e.scope.in(filter)) continue;
    float similarity = vector::similarity(vector::DistanceMetric::Cosine, embedding, *e.embedding);
    if (similarity >= threshold) close.emplace_back(&e.name, similarity);
  }
  if (close.empty()) co_return results;

  std::shared_lock relation_lock(relations_mutex_);
  std::vector<RelationTriple> seen;
  for (const auto& [name, similarity] : close) {
    for (const StoredRelation& r : relations_) {
      if (!r.valid || !r.scope.in(filter) || (r.source != *name && r.destination != *name)) continue;
      RelationTriple triple{r.source, r.relationship, r.destination};
      if (std::find(seen.begin(), seen.end(), triple) != seen.end()) continue;
      seen.push_back(triple);
      results.push_back({r.source, r.relationship, r.destination, similarity});
    }
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const GraphSearchResult& a, const GraphSearchResult& b) { return *a.score > *b.score; });
  if (results.size() > limit) results.resize(limit);
  co_return results;
}

asio::awaitable<Result<void>> FlatGraph::invalidate_relations(const std::vector<RelationTriple>& triples,
                                                              const MemoryFilter& filter) {
  Touched touched;
  std::unique_lock lock(relations_mutex_);
  for (StoredRelation& r : relations_) {
    if (!r.valid || !r.scope.in(filter)) continue;
    for (const RelationTriple& t : triples) {
      if (same_triple(r.source, r.relationship, r.destination, t)) {
        r.valid = false;
        touched.relations.push_back(r.key);
        break;
      }
    }
  }
  lock.unlock();
  co_return co_await persist(std::move(touched));
}

asio::awaitable<Result<void>> FlatGraph::delete_all(const MemoryFilter& filter) {
  if (!filter.user_id) co_return Result<void>{};
  const std::string& user = *filter.user_id;
  Touched touched;
  std::unique_lock entity_lock(entities_mutex_);
  std::unique_lock relation_lock(relations_mutex_);
  std::erase_if(relations_, [&](const StoredRelation& r) {
    if (r.scope.user_id != user) return false;
    touched.relations.push_back(r.key);
    return true;
  });
  std::erase_if(entities_, [&](const StoredEntity& e) {
    if (e.scope.user_id != user) return false;
    touched.entities.push_back(e.key);
    return true;
  });
  relation_lock.unlock();
  entity_lock.unlock();
  co_return co_await persist(std::move(touched));
}

asio::awaitable<Result<void>> FlatGraph::reset() {
  Touched touched;
  std::unique_lock entity_lock(entities_mutex_);
  std::unique_lock relation_lock(relations_mutex_);
  for (const StoredRelation& r : relations_) touched.relations.push_back(r.key);
  for (const StoredEntity& e : entities_) touched.entities.push_back(e.key);
  relations_.clear();
  entities_.clear();
  relation_lock.unlock();
  entity_lock.unlock();
  co_return co_await persist(std::move(touched));
}

}  // namespace kova::graph
