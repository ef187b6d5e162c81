/*
 * Holds the graph side of the memory engine. add_graph asks the graph LLM for entities and then
 * relations, embeds the entity names and stores both. It then gathers the stored relations near
 * each entity and asks the LLM which of them the new text contradicts, soft-deleting those.
 * search_graph extracts entities from the query, collects the relations near each entity's
 * embedding without repeats, and reranks them with BM25 against the query. Both need the graph
 * store and the graph LLM: add_graph reports their absence as a Config error, while search_graph
 * returns nothing.
 */
#include <algorithm>

#include "core/timestamp.hpp"
#include "graph/bm25.hpp"
#include "graph/extraction.hpp"
#include "store/memory_engine.hpp"
#include "trace/trace.hpp"

namespace kova::store {
namespace {

// The trace target both graph methods log under.
constexpr const char* kTarget = "kova_store::engine";

// Appends each result whose triple is not in `kept` yet, in arrival order.
void keep_new(std::vector<graph::GraphSearchResult>& kept, std::vector<graph::GraphSearchResult> results) {
  // Quadratic in the number of kept results. A triple already kept blocks later copies, so the
  // first entity that finds a relation decides its place and score.
  for (auto& r : results) {
    bool seen = std::any_of(kept.begin(), kept.end(), [&](const graph::GraphSearchResult& k) {
      return k.source == r.source && k.relationship == r.relationship && k.destination == r.destination;
    });
    if (!seen) kept.push_back(std::move(r));
  }
}

// Names stay in entity order, so the i-th embedding returned for them belongs to the i-th entity.
std::vector<std::string> names_of(const std::vector<graph::Entity>& entities) {
  std::vector<std::string> names;
  names.reserve(entities.size());
  for (const auto& e : entities) names.push_back(e.name);
  return names;
}

}  // namespace

asio::awaitable<Result<std::vector<GraphRelation>>> MemoryEngine::add_graph(std::string text, MemoryFilter filter) {
  if (!graph_) co_return fail(ErrorKind::Config, "graph store not configured");
  if (!graph_llm_) co_return fail(ErrorKind::Config, "graph LLM not configured");
  const auto& custom_prompt = config_.graph->custom_prompt;

  auto entities = co_await graph::extract_entities(*graph_llm_, text, custom_prompt);
  if (!entities) co_return std::unexpected(entities.error());
  KOVA_DEBUG(kTarget, "graph: extracted entities", {"count", entities->size()});
  // No entities means no relation call, no embedding and nothing stored.
  if (entities->empty()) co_return std::vector<GraphRelation>{};

  // Relation extraction is given no custom prompt, unlike entity extraction.
  auto relations = co_await graph::extract_relations(*graph_llm_, text, *entities, std::nullopt);
  if (!relations) co_return std::unexpected(relations.error());
  KOVA_DEBUG(kTarget, "graph: extracted relations", {"count", relations->size()});

  auto vectors = co_await embedder_->embed(names_of(*entities), providers::TextRole::Document);
  if (!vectors) co_return std::unexpected(vectors.error());

  const std::string now = now_timestamp();
  // Bounded by both sizes. If the embedder returns fewer vectors than entities, the remaining
  // entities get no embedding or timestamp here.
  for (std::size_t i = 0; i < entities->size() && i < vectors->size(); ++i) {
    (*entities)[i].embedding = (*vectors)[i];
    (*entities)[i].created_at = now;
  }
  // Entities and relations of one add share a single timestamp.
  for (auto& r : *relations) r.created_at = now;

  auto stored = co_await graph_->add_relations(*relations, *entities, filter);
  if (!stored) co_return std::unexpected(stored.error());

  // Runs after the new relations are stored: for each entity, up to 50 relations within a
  // threshold of 0.5, merged without repeated triples.
  std::vector<graph::GraphSearchResult> existing;
  for (const auto& vector : *vectors) {
    auto found = co_await graph_->search_by_embedding(vector, filter, 50, 0.5f);
    if (found) keep_new(existing, std::move(*found));  // a failed lookup only narrows the check
  }
  if (!existing.empty()) {
    auto deletions = co_await graph::extract_deletions(*graph_llm_, existing, text);
    // A failed conflict check only warns; the relations are already stored, so the add still
    // succeeds.
    if (!deletions) {
      KOVA_WARN(kTarget, "graph conflict detection failed", {"error", deletions.error().display()});
    } else if (!deletions->empty()) {
      KOVA_DEBUG(kTarget, "graph: soft-deleting contradicted relations", {"count", deletions->size()});
      // A failed invalidation does fail the add, even though the new relations were already stored
      // above.
      auto invalidated = co_await graph_->invalidate_relations(*deletions, filter);
      if (!invalidated) co_return std::unexpected(invalidated.error());
    }
  }

  std::vector<GraphRelation> out;
  out.reserve(relations->size());
  // Callers get only the triples; embeddings and timestamps are not returned.
  for (auto& r : *relations) out.push_back({std::move(r.source), std::move(r.relationship), std::move(r.destination)});
  co_return out;
}

asio::awaitable<Result<std::vector<graph::GraphSearchResult>>> MemoryEngine::search_graph(std::string query,
                                                                                         MemoryFilter filter,
                                                                                         std::size_t limit) {
  std::vector<graph::GraphSearchResult> kept;
  // An unconfigured graph is not an error for search: it yields no results.
  if (!graph_ || !graph_llm_) co_return kept;

  auto entities = co_await graph::extract_entities(*graph_llm_, query, config_.graph->custom_prompt);
  if (!entities) co_return std::unexpected(entities.error());
  if (entities->empty()) co_return kept;
  KOVA_DEBUG(kTarget, "graph search: extracted entities from query", {"count", entities->size()});

  auto vectors = co_await embedder_->embed(names_of(*entities), providers::TextRole::Document);
  if (!vectors) co_return std::unexpected(vectors.error());
  for (const auto& vector : *vectors) {
    // Fetches three times the requested count per entity, with threshold 0.5, so BM25 has more to
    // choose from; a limit of 0 asks for none. Any failed lookup fails the whole search.
    auto found = co_await graph_->search_by_embedding(vector, filter, limit * 3, 0.5f);
    if (!found) co_return std::unexpected(found.error());
    keep_new(kept, std::move(*found));
  }
  if (kept.empty()) co_return kept;

  // Reorders by BM25 relevance of each relation to the query text and cuts to `limit`.
  auto ranked = graph::bm25::rerank(kept, query, limit);
  KOVA_DEBUG(kTarget, "graph search: BM25 reranked", {"count", ranked.size()});
  co_return ranked;
}

}  // namespace kova::store
