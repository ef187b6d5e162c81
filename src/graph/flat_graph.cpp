/*
 * Keeps the flat graph's records in memory: merging extracted entities and relations into scoped
 * records, substring and embedding searches, invalidation, and removal by user or of everything.
 * Each change gathers the keys it altered into a Touched set while holding a unique lock, releases
 * the lock, and then awaits persist with that set. Records are only ever appended, so index
 * positions stay valid until a removal, after which reindex rebuilds every index. When both locks
 * are needed, the entity lock is taken first.
 */
#include "graph/flat_graph.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "core/unicode.hpp"
#include "vector/distance.hpp"

namespace kova::graph {
namespace {

using Positions = std::vector<std::size_t>;

// NUL separators keep the parts apart: ("ab", "c", "d") gives "ab\0c\0d", while ("a", "bc", "d")
// gives "a\0bc\0d".
std::string triple_key(std::string_view s, std::string_view r, std::string_view d) {
  std::string key;
  key.reserve(s.size() + r.size() + d.size() + 2);
  key.append(s).push_back('\0');
  key.append(r).push_back('\0');
  key.append(d);
  return key;
}

// Calls `visit(position)`, in insertion order and until it returns false, for
// every record a search in `filter`'s scope must look at: the user's records
// when a user is given (no other record can be in scope), else all `size`.
template <class Visit>
void visit_candidates(const std::unordered_map<std::string, Positions>& by_user, std::size_t size,
                      const MemoryFilter& filter, Visit visit) {
  if (!filter.user_id) {
    for (std::size_t i = 0; i < size; ++i) {
      if (!visit(i)) return;
    }
    return;
  }
  auto found = by_user.find(*filter.user_id);
  // A user with no records visits nothing at all.
  if (found == by_user.end()) return;
  // The user's list holds records of every agent and run, so `visit` must still check the full
  // scope itself.
  for (std::size_t i : found->second) {
    if (!visit(i)) return;
  }
}

}  // namespace

// The new record's position is the current count, read before the push. A record without a user id
// is indexed by name only.
void FlatGraph::append(StoredEntity entity) {
  std::size_t at = entities_.size();
  entity_index_.by_name[entity.name].push_back(at);
  if (entity.scope.user_id) entity_index_.by_user[*entity.scope.user_id].push_back(at);
  entities_.push_back(std::move(entity));
}

void FlatGraph::append(StoredRelation relation) {
  std::size_t at = relations_.size();
  // The lower-case copies are computed once here, so a search only has to lower its query.
  relation.lower_source = to_lower(relation.source);
  relation.lower_relationship = to_lower(relation.relationship);
  relation.lower_destination = to_lower(relation.destination);
  relation_index_.by_triple[triple_key(relation.source, relation.relationship, relation.destination)].push_back(at);
  relation_index_.by_endpoint[relation.source].push_back(at);
  // A self-loop, whose source equals its destination, is listed once under that name instead of
  // twice.
  if (relation.destination != relation.source) relation_index_.by_endpoint[relation.destination].push_back(at);
  if (relation.scope.user_id) relation_index_.by_user[*relation.scope.user_id].push_back(at);
  relations_.push_back(std::move(relation));
}

// Records are moved out and appended again in their old order. This keeps their keys and ascending
// order while positions close up after removals. The next-key counters are left alone, so removed
// keys are never handed out again.
void FlatGraph::reindex() {
  std::vector<StoredEntity> entities = std::move(entities_);
  std::vector<StoredRelation> relations = std::move(relations_);
  entities_.clear();
  relations_.clear();
  entity_index_ = {};
  relation_index_ = {};
  entities_.reserve(entities.size());
  relations_.reserve(relations.size());
  for (StoredEntity& e : entities) append(std::move(e));
  for (StoredRelation& r : relations) append(std::move(r));
}

// For each entity, finds the first record with exactly the same name whose scope fits the filter.
// A hit gains a mention, takes the new embedding only when one is given, and takes the new type. A
// miss becomes a new record with the next key, the filter's three ids as its scope and one
// mention.
void FlatGraph::merge_entities(const std::vector<Entity>& entities, const MemoryFilter& filter, Touched& touched) {
  std::unique_lock lock(entities_mutex_);
  for (const Entity& entity : entities) {
    StoredEntity* found = nullptr;
    if (auto named = entity_index_.by_name.find(entity.name); named != entity_index_.by_name.end()) {
      for (std::size_t i : named->second) {
        if (entities_[i].scope.in(filter)) {
          found = &entities_[i];
          break;
        }
      }
    }
    if (found) {
      ++found->mentions;
      if (entity.embedding) found->embedding = entity.embedding;
      if (found->entity_type != entity.entity_type) found->entity_type = entity.entity_type;
      touched.entities.push_back(found->key);
      continue;
    }
    append({next_entity_key_++, entity.name, entity.entity_type, entity.embedding, entity.created_at,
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

// Relations match only on the exact triple, among valid records in scope. An invalidated triple
// that is added again becomes a new record with a new key, while the old one stays invalid.
asio::awaitable<Result<void>> FlatGraph::add_relations(const std::vector<Relation>& relations,
                                                       const std::vector<Entity>& entities,
                                                       const MemoryFilter& filter) {
  Touched touched;
  merge_entities(entities, filter, touched);  // releases the entity lock before the relation lock
  std::unique_lock lock(relations_mutex_);
  for (const Relation& relation : relations) {
    StoredRelation* found = nullptr;
    auto same = relation_index_.by_triple.find(triple_key(relation.source, relation.relationship, relation.destination));
    if (same != relation_index_.by_triple.end()) {
      for (std::size_t i : same->second) {
        if (relations_[i].valid && relations_[i].scope.in(filter)) {
          found = &relations_[i];
          break;
        }
      }
    }
    if (found) {
      ++found->mentions;
      touched.relations.push_back(found->key);
      continue;
    }
    append({next_relation_key_++, relation.source, relation.relationship, relation.destination, relation.created_at,
            {filter.user_id, filter.agent_id, filter.run_id}, 1, true});
    touched.relations.push_back(relations_.back().key);
  }
  // write takes shared locks on both collections on the file's worker, so this unique lock must be
  // released before awaiting persist, or that job would wait on it.
  lock.unlock();
  co_return co_await persist(std::move(touched));
}

asio::awaitable<Result<std::vector<GraphSearchResult>>> FlatGraph::search(const std::string& query,
                                                                         const MemoryFilter& filter,
                                                                         std::size_t limit) {
  std::vector<GraphSearchResult> results;
  // The query is lowered once and matched as a substring of the lowered parts. An empty query
  // matches every relation, which yields the first `limit` valid relations in scope.
  std::string needle = to_lower(query);
  std::shared_lock lock(relations_mutex_);
  visit_candidates(relation_index_.by_user, relations_.size(), filter, [&](std::size_t i) {
    // This is checked before the record is examined, so a limit of 0 returns nothing, and visiting
    // stops at the first record after the results are full.
    if (results.size() >= limit) return false;
    const StoredRelation& r = relations_[i];
    if (!r.valid || !r.scope.in(filter)) return true;
    if (r.lower_source.find(needle) != std::string::npos || r.lower_destination.find(needle) != std::string::npos ||
        r.lower_relationship.find(needle) != std::string::npos) {
      results.push_back({r.source, r.relationship, r.destination, std::nullopt});
    }
    return true;
  });
  co_return results;
}

asio::awaitable<Result<std::vector<GraphSearchResult>>> FlatGraph::search_by_embedding(
    const std::vector<float>& embedding, const MemoryFilter& filter, std::size_t limit, float threshold) {
  std::vector<GraphSearchResult> results;
  // The entity lock stays held until the end, which keeps the name pointers in `close` valid while
  // relations are gathered.
  std::shared_lock entity_lock(entities_mutex_);
  std::vector<std::pair<const std::string*, float>> close;
  visit_candidates(entity_index_.by_user, entities_.size(), filter, [&](std::size_t i) {
    const StoredEntity& e = entities_[i];
    if (!e.embedding || !e.scope.in(filter)) return true;
    float similarity = vector::similarity(vector::DistanceMetric::Cosine, embedding, *e.embedding);
    if (similarity >= threshold) close.emplace_back(&e.name, similarity);
    return true;
  });
  if (close.empty()) co_return results;

  // Taken while the entity lock is still held, matching the order used on every other path that
  // needs both locks.
  std::shared_lock relation_lock(relations_mutex_);
  std::unordered_set<std::string> seen;
  for (const auto& [name, similarity] : close) {
    // Endpoints are indexed by name alone, so relations from other scopes are found here and
    // skipped below.
    auto touching = relation_index_.by_endpoint.find(*name);
    if (touching == relation_index_.by_endpoint.end()) continue;
    for (std::size_t i : touching->second) {
      const StoredRelation& r = relations_[i];
      if (!r.valid || !r.scope.in(filter)) continue;
      // A relation that touches two close entities is reported once, with the score of whichever
      // entity comes first in `close`. For example, with Alice at 0.9 inserted before Bob at 0.95,
      // "Alice -- knows -- Bob" scores 0.9.
      if (!seen.insert(triple_key(r.source, r.relationship, r.destination)).second) continue;
      results.push_back({r.source, r.relationship, r.destination, similarity});
    }
  }
  // Every result gathered here has a score. The stable sort keeps equal scores in the order they
  // were gathered.
  std::stable_sort(results.begin(), results.end(),
                   [](const GraphSearchResult& a, const GraphSearchResult& b) { return *a.score > *b.score; });
  if (results.size() > limit) results.resize(limit);
  co_return results;
}

// Every valid record in scope with the exact triple is marked invalid, not only the first. It
// stays stored and indexed, and searches skip it. Unknown triples are ignored.
asio::awaitable<Result<void>> FlatGraph::invalidate_relations(const std::vector<RelationTriple>& triples,
                                                              const MemoryFilter& filter) {
  Touched touched;
  std::unique_lock lock(relations_mutex_);
  for (const RelationTriple& t : triples) {
    auto same = relation_index_.by_triple.find(triple_key(t.source, t.relationship, t.destination));
    if (same == relation_index_.by_triple.end()) continue;
    for (std::size_t i : same->second) {
      StoredRelation& r = relations_[i];
      if (!r.valid || !r.scope.in(filter)) continue;
      r.valid = false;
      touched.relations.push_back(r.key);
    }
  }
  lock.unlock();
  co_return co_await persist(std::move(touched));
}

asio::awaitable<Result<void>> FlatGraph::delete_all(const MemoryFilter& filter) {
  // Without a user id nothing is removed, even when an agent or run id is given. With one, every
  // record of that user is removed, whatever its agent and run.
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
  // Erasing shifted the positions, so the indexes are rebuilt. persist then finds the removed keys
  // absent and deletes their rows.
  reindex();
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
  // next_entity_key_ and next_relation_key_ are not reset, so records added later are numbered
  // after the removed ones.
  reindex();
  relation_lock.unlock();
  entity_lock.unlock();
  co_return co_await persist(std::move(touched));
}

}  // namespace kova::graph
