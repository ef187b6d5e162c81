/*
 * Answers a memory search by running two lookups side by side: the query is embedded and ranked
 * against the vector index by vector, by keyword or by a fused hybrid of both, while the graph is
 * searched for relations. MemoryEngine::search picks the ranking from the configuration and the
 * call's mode, widens the fetch when reranking, and runs run_search inside a tracing span.
 * run_search joins both branches and keeps graph relations only when that branch succeeded. It
 * then either reranks the index hits down to the limit or returns them in the index's order.
 */
#include "runtime/join.hpp"
#include "store/memory_engine.hpp"
#include "store/payload.hpp"
#include "trace/span_executor.hpp"
#include "trace/trace.hpp"

namespace kova::store {
namespace {

constexpr const char* kTarget = "kova_store::engine";

using Hits = std::vector<vector::VectorSearchResult>;
using GraphHits = std::vector<graph::GraphSearchResult>;

// How the memories are ranked; `fetch` is how many the ranking yields.
struct Ranking {
  SearchConfig how;
  // Equals the caller's limit, or the limit times the reranker's top_k_multiplier when reranking,
  // so the reranker has more candidates to choose from.
  std::size_t fetch;
};

// The query's embedding (unless ranking by words alone), then the ranking.
asio::awaitable<Result<Hits>> memory_branch(providers::EmbeddingClient* embedder, vector::VectorIndex* index,
                                            std::string query, Ranking ranking, MemoryFilter filter) {
  std::vector<float> query_vector;
  // Keyword ranking works on the words alone, so the embedding call is skipped and query_vector
  // stays empty.
  if (ranking.how.mode != SearchMode::Keyword) {
    std::vector<std::string> texts = {query};
    auto vectors = co_await embedder->embed(texts, providers::TextRole::Query);
    // A failed embedding fails this branch, and run_search then returns that error for the whole
    // search.
    if (!vectors) co_return std::unexpected(vectors.error());
    if (!vectors->empty()) query_vector = std::move(vectors->front());
  }
  if (ranking.how.mode == SearchMode::Vector) co_return co_await index->search(query_vector, ranking.fetch, &filter);
  if (ranking.how.mode == SearchMode::Keyword) {
    co_return co_await index->text_search(std::move(query), ranking.fetch, &filter);
  }
  // Each ranking contributes at least as many hits as are asked for.
  std::size_t depth = std::max<std::size_t>(ranking.fetch, ranking.how.candidates);
  // Example: limit 20 with a multiplier of 5 gives fetch 100, and with 50 candidates configured
  // depth is max(100, 50) = 100; without reranking it is max(20, 50) = 50.
  co_return co_await index->hybrid_search(query_vector, std::move(query), ranking.fetch, depth, ranking.how.rrf_k,
                                          &filter);
}

asio::awaitable<Result<SearchResult>> run_search(MemoryEngine* self, providers::RerankerClient* reranker,
                                                 providers::EmbeddingClient* embedder, vector::VectorIndex* index,
                                                 std::string query, MemoryFilter filter, std::size_t limit,
                                                 Ranking ranking) {
  // The graph needs no query embedding: it starts at once, beside the
  // embedding and the ranking. Both run to completion before either result
  // is looked at.
  auto [hits, graph_hits] = co_await runtime::join(memory_branch(embedder, index, query, std::move(ranking), filter),
                                                   self->search_graph(query, filter, limit));
  // Only a failed index ranking fails the search; a failed graph search is logged and the result
  // then carries no relations.
  if (!hits) co_return std::unexpected(hits.error());

  SearchResult result;
  if (graph_hits) {
    result.relations.reserve(graph_hits->size());
    for (auto& r : *graph_hits) {
      result.relations.push_back({std::move(r.source), std::move(r.relationship), std::move(r.destination)});
    }
  } else {
    KOVA_WARN(kTarget, "graph search failed", {"error", graph_hits.error().display()});
  }

  if (reranker != nullptr && !hits->empty()) {
    std::vector<providers::RerankDocument> documents;
    for (const auto& hit : *hits) {
      // Hits whose payload yields no text are left out of the rerank input, so they cannot appear
      // in a reranked result.
      if (auto text = payload_text(hit.payload)) documents.push_back({hit.id, std::move(*text), hit.payload, hit.score});
    }
    auto reranked = co_await reranker->rerank(query, documents, limit);
    if (reranked) {
      KOVA_DEBUG(kTarget, "reranked results", {"count", reranked->size()});
      result.memories.reserve(reranked->size());
      for (auto& r : *reranked) result.memories.push_back(payload_to_memory_item(r.id, std::move(r.payload), r.score));
      // The reranker's order, count and scores replace those of the index.
      co_return result;
    }
    KOVA_WARN(kTarget, "reranking failed, using original results", {"error", reranked.error().display()});
    // The fetch was widened for the reranker, so without its cut this fallback trims the index
    // ranking back to the caller's limit.
    if (hits->size() > limit) hits->resize(limit);
  }
  result.memories.reserve(hits->size());
  for (auto& hit : *hits) {
    result.memories.push_back(payload_to_memory_item(hit.id, std::move(hit.payload), hit.score));
  }
  co_return result;
}

}  // namespace

asio::awaitable<Result<SearchResult>> MemoryEngine::search(std::string query, Scope scope, std::size_t limit,
                                                           std::optional<Json> filters, bool rerank,
                                                           std::optional<SearchMode> mode) {
  Ranking ranking{config_.search.value_or(SearchConfig{}), limit};
  if (mode) ranking.how.mode = *mode;
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "search", {"query", query}, {"user_id", scope.user_id},
                        {"agent_id", scope.agent_id}, {"run_id", scope.run_id}, {"limit", limit}, {"rerank", rerank},
                        {"mode", search_mode_name(ranking.how.mode)});
  // Reranking happens only when the call asks for it and a reranker client is present.
  providers::RerankerClient* reranker = rerank ? reranker_.get() : nullptr;
  if (reranker) ranking.fetch = limit * config_.reranker->top_k_multiplier;
  co_return co_await trace::in_span(
      std::move(span), run_search(this, reranker, embedder_.get(), vector_index_.get(), std::move(query),
                                  scope.filter(std::move(filters)), limit, std::move(ranking)));
}

}  // namespace kova::store
