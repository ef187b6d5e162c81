// The memory engine: owns every component the configuration names and
// offers the memory operations. Held through a shared owner; any number of
// operations may run at once on the runtime's threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "graph/graph_store.hpp"
#include "history/sqlite_history.hpp"
#include "providers/embedding.hpp"
#include "providers/llm.hpp"
#include "providers/reranker.hpp"
#include "store/writer.hpp"
#include "vector/vector_index.hpp"

namespace kova::store {

// The scope of an add, a search or a listing; absent members do not restrict.
struct Scope {
  std::optional<std::string> user_id = std::nullopt;
  std::optional<std::string> agent_id = std::nullopt;
  std::optional<std::string> run_id = std::nullopt;

  MemoryFilter filter(std::optional<Json> filters = std::nullopt) const {
    return {user_id, agent_id, run_id, std::move(filters)};
  }
};

// What an engine is made of. The first four are required; graph_llm is
// present exactly when graph is.
struct Components {
  std::shared_ptr<providers::LlmClient> llm;
  std::shared_ptr<providers::EmbeddingClient> embedder;
  std::shared_ptr<vector::VectorIndex> index;
  std::shared_ptr<history::SqliteHistory> history;
  std::shared_ptr<providers::RerankerClient> reranker = nullptr;
  std::shared_ptr<graph::GraphStore> graph = nullptr;
  std::shared_ptr<providers::LlmClient> graph_llm = nullptr;
};

class MemoryEngine : public std::enable_shared_from_this<MemoryEngine> {
 public:
  // Builds the components in order (LLM, embedding, vector index, history,
  // reranker, graph store, graph LLM); the first failure ends construction.
  // HTTP clients run on `executor`. Durable stores whose paths name the
  // history's file share its connection.
  static asio::awaitable<Result<std::shared_ptr<MemoryEngine>>> create(MemoryEngineConfig config,
                                                                      asio::any_io_executor executor);
  // An engine over components built elsewhere; `config` supplies the
  // prompts and the reranker's multiplier.
  static std::shared_ptr<MemoryEngine> assemble(MemoryEngineConfig config, Components components);

  // Stores the conversation: every non-system message as it stands when
  // `infer` is false, else what the LLM decides the facts change.
  asio::awaitable<Result<AddResult>> add(std::vector<ChatMessage> messages, Scope scope, std::optional<Json> metadata,
                                         bool infer);
  // The memories nearest to `query` in scope, best first, and related graph
  // relations. `mode` overrides the configuration's search mode; in hybrid
  // mode a memory's score is its fused rank score (see vector::fuse()).
  asio::awaitable<Result<SearchResult>> search(std::string query, Scope scope, std::size_t limit,
                                               std::optional<Json> filters, bool rerank,
                                               std::optional<SearchMode> mode = std::nullopt);
  // NotFound "memory <id>" when absent.
  asio::awaitable<Result<MemoryItem>> get(Uuid memory_id);
  asio::awaitable<Result<std::vector<MemoryItem>>> get_all(Scope scope, std::optional<Json> filters);
  // Re-embeds and replaces the text, keeping every other payload member.
  asio::awaitable<Result<void>> update(Uuid memory_id, std::string text);
  // Succeeds for an unknown identifier too (and records the DELETE).
  asio::awaitable<Result<void>> remove(Uuid memory_id);
  asio::awaitable<Result<void>> delete_all(Scope scope);
  asio::awaitable<Result<std::vector<MemoryEvent>>> history(Uuid memory_id);
  asio::awaitable<Result<void>> reset();

  // The graph branch: merge a text into the graph; find relations for a query.
  asio::awaitable<Result<std::vector<GraphRelation>>> add_graph(std::string text, MemoryFilter filter);
  asio::awaitable<Result<std::vector<graph::GraphSearchResult>>> search_graph(std::string query, MemoryFilter filter,
                                                                            std::size_t limit);

  const MemoryEngineConfig& config() const { return config_; }

 private:
  MemoryEngine(MemoryEngineConfig config, Components components);

  asio::awaitable<Result<AddResult>> add_raw(std::vector<ChatMessage> messages, Scope scope,
                                             std::optional<Json> metadata);
  asio::awaitable<Result<AddResult>> add_inferred(std::vector<ChatMessage> messages, Scope scope,
                                                  std::optional<Json> metadata);

  // All set at construction and never replaced.
  MemoryEngineConfig config_;
  std::shared_ptr<providers::LlmClient> llm_;
  std::shared_ptr<providers::EmbeddingClient> embedder_;
  std::shared_ptr<vector::VectorIndex> vector_index_;
  std::shared_ptr<history::SqliteHistory> history_;
  std::shared_ptr<providers::RerankerClient> reranker_;    // optional
  std::shared_ptr<graph::GraphStore> graph_;               // optional
  std::shared_ptr<providers::LlmClient> graph_llm_;        // present exactly when graph_ is
  MemoryWriter writer_;
};

}  // namespace kova::store
