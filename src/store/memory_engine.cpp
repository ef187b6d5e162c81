/*
 * Builds a memory engine from configuration and runs the record operations on it: fetching,
 * listing, updating, removing, bulk deletion, history and reset. `create` builds each component in
 * turn and returns the first error it meets; `assemble` wraps the finished components. Durable
 * SQLite-backed stores reuse the vector store's worker when their path resolves to the same file.
 * Each operation opens a trace span and runs its body under it. Single-record writes go through
 * `writer_`, which pairs a vector-index change with a history row. `delete_all` goes to the vector
 * index directly, so it writes no history.
 */
#include "store/memory_engine.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/timestamp.hpp"
#include "store/payload.hpp"
#include "trace/span_executor.hpp"
#include "trace/trace.hpp"

namespace kova::store {
namespace {

// Trace target shared by the engine's log lines and spans.
constexpr const char* kTarget = "kova_store::engine";

// Its message, "memory <id>", is what callers see after the "Not found" prefix.
KovaError memory_not_found(const Uuid& id) { return KovaError(ErrorKind::NotFound, "memory " + id.to_string()); }


// A durable store's path, which must name a file.
Result<std::string> file_path(std::string_view key, const std::string& path) {
  // An empty path, SQLite's ":memory:" name and "file:" URIs are all rejected, so a durable store
  // always points at a real file; any other string is returned unchanged.
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) {
    return fail(ErrorKind::Config, fmt::format("{} must name a file, not \"{}\"", key, path));
  }
  return path;
}

// Whether two paths name the same file, used to decide whether stores can share one SQLite worker.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  auto ca = std::filesystem::weakly_canonical(a, ea);
  auto cb = std::filesystem::weakly_canonical(b, eb);
  // If either path cannot be canonicalised, the raw strings are compared instead; otherwise
  // "./v.db" and "v.db" resolve to the same canonical path and count as one file.
  return ea || eb ? a == b : ca == cb;
}

}  // namespace

// `writer_` is declared after `vector_index_` and `history_`, so by the time it is built from them
// they already hold the moved-in components.
MemoryEngine::MemoryEngine(MemoryEngineConfig config, Components c)
    : config_(std::move(config)),
      llm_(std::move(c.llm)),
      embedder_(std::move(c.embedder)),
      vector_index_(std::move(c.index)),
      history_(std::move(c.history)),
      reranker_(std::move(c.reranker)),
      graph_(std::move(c.graph)),
      graph_llm_(std::move(c.graph_llm)),
      writer_(vector_index_, history_) {}

// The constructor is private, so `std::make_shared` cannot reach it; the engine is built with
// `new` and handed straight to a shared owner.
std::shared_ptr<MemoryEngine> MemoryEngine::assemble(MemoryEngineConfig config, Components components) {
  std::shared_ptr<MemoryEngine> engine(new MemoryEngine(std::move(config), std::move(components)));
  KOVA_INFO(kTarget, "MemoryEngine initialized", {"reranker", engine->reranker_ != nullptr},
            {"graph", engine->graph_ != nullptr});
  return engine;
}

// Each failed step returns its error at once, so components built so far are released without
// forming an engine.
asio::awaitable<Result<std::shared_ptr<MemoryEngine>>> MemoryEngine::create(MemoryEngineConfig config,
                                                                           asio::any_io_executor executor) {
  // `config` is only read through this alias until the final `assemble`, which moves it, so no
  // member is read after the move.
  const MemoryEngineConfig& c = config;
  Components parts;

  auto llm = providers::create_llm(c.llm, executor);
  if (!llm) co_return std::unexpected(llm.error());
  parts.llm = *llm;

  auto embedder = providers::create_embedding(c.embedding, executor);
  if (!embedder) co_return std::unexpected(embedder.error());
  parts.embedder = *embedder;

  // Stays null when the vector store has no path; everything that would share it then opens its
  // own storage.
  std::shared_ptr<sqlite::Worker> vector_file;
  if (c.vector.path) {
    auto path = file_path("vector.path", *c.vector.path);
    if (!path) co_return std::unexpected(path.error());
    vector_file = sqlite::Worker::start_owned(*path);
  }
  // Keyword and hybrid search are checked before the index is opened: with any search mode other
  // than Vector, only the "flat" provider or an empty provider name passes.
  bool needs_words = c.search && c.search->mode != SearchMode::Vector;
  if (needs_words && c.vector.provider != "flat" && !c.vector.provider.empty()) {
    co_return fail(ErrorKind::Config, "keyword and hybrid search need the flat vector store");
  }
  auto index = co_await vector::open_vector_index(c.vector, vector_file, executor);
  if (!index) co_return std::unexpected(index.error());
  parts.index = *index;

  // History reuses the vector worker only when the vector store has a path that resolves to the
  // history database's file; otherwise history opens its own path.
  bool history_shares = vector_file && same_file(*c.vector.path, c.history.db_path);
  // (Two statements: GCC 12 miscompiles a co_await inside a conditional.)
  Result<std::shared_ptr<history::SqliteHistory>> history = fail(ErrorKind::Other, "");
  if (history_shares) {
    history = co_await history::SqliteHistory::open(vector_file);
  } else {
    history = co_await history::SqliteHistory::open(c.history.db_path);
  }
  if (!history) co_return std::unexpected(history.error());
  parts.history = *history;

  if (c.reranker) {
    auto reranker = providers::create_reranker(*c.reranker, executor);
    if (!reranker) co_return std::unexpected(reranker.error());
    parts.reranker = *reranker;
  }

  if (c.graph) {
    std::shared_ptr<sqlite::Worker> graph_file;
    if (c.graph->path) {
      auto path = file_path("graph.path", *c.graph->path);
      if (!path) co_return std::unexpected(path.error());
      // The graph path is compared only with the vector path; on a match the graph shares the
      // vector worker, otherwise it gets a worker of its own.
      graph_file = vector_file && same_file(*c.vector.path, *path) ? vector_file : sqlite::Worker::start_owned(*path);
    }
    auto store = co_await graph::open_graph_store(*c.graph, executor, graph_file);
    if (!store) co_return std::unexpected(store.error());
    parts.graph = *store;
    // Without its own LLM settings, the graph uses the main LLM client, so `graph_llm` is set
    // whenever `graph` is.
    if (c.graph->llm) {
      auto graph_llm = providers::create_llm(*c.graph->llm, executor);
      if (!graph_llm) co_return std::unexpected(graph_llm.error());
      parts.graph_llm = *graph_llm;
    } else {
      parts.graph_llm = parts.llm;
    }
  }
  co_return assemble(std::move(config), std::move(parts));
}

asio::awaitable<Result<MemoryItem>> MemoryEngine::get(Uuid memory_id) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "get", {"memory_id", memory_id.to_string()});
  // The body is a lambda with no captures that takes its state as parameters, so the coroutine
  // frame owns copies. A lambda with captures would leave the frame pointing into a closure that
  // is gone before `in_span` resumes it. The raw `self` means the engine must outlive the call.
  auto body = [](MemoryEngine* self, Uuid id) -> asio::awaitable<Result<MemoryItem>> {
    auto entry = co_await self->vector_index_->get(id);
    if (!entry) co_return std::unexpected(entry.error());
    // An index error is passed on as it is; a successful lookup that finds nothing becomes
    // NotFound.
    if (!*entry) co_return std::unexpected(memory_not_found(id));
    // Single fetches carry no score, so `score` is nullopt.
    co_return payload_to_memory_item(id, std::move((*entry)->second), std::nullopt);
  };
  co_return co_await trace::in_span(std::move(span), body(this, memory_id));
}

asio::awaitable<Result<std::vector<MemoryItem>>> MemoryEngine::get_all(Scope scope, std::optional<Json> filters) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "get_all", {"user_id", scope.user_id},
                        {"agent_id", scope.agent_id}, {"run_id", scope.run_id});
  auto body = [](MemoryEngine* self, MemoryFilter filter) -> asio::awaitable<Result<std::vector<MemoryItem>>> {
    // Items come back in the order the index lists them; with the flat index the tests see
    // creation order.
    auto entries = co_await self->vector_index_->list(&filter, std::nullopt);
    if (!entries) co_return std::unexpected(entries.error());
    std::vector<MemoryItem> items;
    items.reserve(entries->size());
    for (auto& [id, payload] : *entries) items.push_back(payload_to_memory_item(id, std::move(payload), std::nullopt));
    co_return items;
  };
  co_return co_await trace::in_span(std::move(span), body(this, scope.filter(std::move(filters))));
}

asio::awaitable<Result<void>> MemoryEngine::update(Uuid memory_id, std::string text) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "update", {"memory_id", memory_id.to_string()});
  auto body = [](MemoryEngine* self, Uuid id, std::string new_text) -> asio::awaitable<Result<void>> {
    // The entry is fetched first, so an unknown id fails with NotFound before any embedding
    // request is made.
    auto entry = co_await self->vector_index_->get(id);
    if (!entry) co_return std::unexpected(entry.error());
    if (!*entry) co_return std::unexpected(memory_not_found(id));
    Json payload = std::move((*entry)->second);
    std::optional<std::string> old_text = payload_text(payload);

    std::vector<std::string> texts = {new_text};
    // The new text is embedded before anything is written, so a failed embedding leaves the stored
    // record and its history unchanged.
    auto vectors = co_await self->embedder_->embed(texts, providers::TextRole::Document);
    if (!vectors) co_return std::unexpected(vectors.error());
    // If the embedder returns no vectors, an empty vector is passed to the writer.
    std::vector<float> vector = vectors->empty() ? std::vector<float>{} : std::move(vectors->front());

    // Only "text" and "updated_at" are replaced. Scope, metadata and "created_at" stay as stored,
    // and the old text goes to the writer for the UPDATE history row.
    payload["text"] = new_text;
    payload["updated_at"] = now_timestamp();
    co_return co_await self->writer_.update(id, vector, std::move(payload), std::move(old_text), std::move(new_text));
  };
  co_return co_await trace::in_span(std::move(span), body(this, memory_id, std::move(text)));
}

asio::awaitable<Result<void>> MemoryEngine::remove(Uuid memory_id) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "delete", {"memory_id", memory_id.to_string()});
  auto body = [](MemoryEngine* self, Uuid id) -> asio::awaitable<Result<void>> {
    auto entry = co_await self->vector_index_->get(id);
    if (!entry) co_return std::unexpected(entry.error());
    // A missing entry is not an error here: the writer still removes the id and records a DELETE
    // whose old value is empty.
    std::optional<std::string> old_text = *entry ? payload_text((*entry)->second) : std::nullopt;
    co_return co_await self->writer_.remove(id, std::move(old_text));
  };
  co_return co_await trace::in_span(std::move(span), body(this, memory_id));
}

asio::awaitable<Result<void>> MemoryEngine::delete_all(Scope scope) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "delete_all", {"user_id", scope.user_id},
                        {"agent_id", scope.agent_id}, {"run_id", scope.run_id});
  auto body = [](MemoryEngine* self, MemoryFilter filter) -> asio::awaitable<Result<void>> {
    auto entries = co_await self->vector_index_->list(&filter, std::nullopt);
    if (!entries) co_return std::unexpected(entries.error());
    // Entries are removed one by one through the index, not the writer, so no DELETE history rows
    // are written. The first failure stops the loop, and entries already removed stay removed.
    for (const auto& entry : *entries) {
      auto removed = co_await self->vector_index_->remove(entry.first);
      if (!removed) co_return std::unexpected(removed.error());
    }
    // The graph is cleared with the same scope filter, and only after every vector entry is gone.
    if (self->graph_) {
      auto cleared = co_await self->graph_->delete_all(filter);
      if (!cleared) co_return std::unexpected(cleared.error());
    }
    co_return Result<void>{};
  };
  co_return co_await trace::in_span(std::move(span), body(this, scope.filter()));
}

asio::awaitable<Result<std::vector<MemoryEvent>>> MemoryEngine::history(Uuid memory_id) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "history", {"memory_id", memory_id.to_string()});
  // There are no locals to keep alive, so the history store's awaitable goes straight under the
  // span without a body lambda.
  co_return co_await trace::in_span(std::move(span), history_->get_history(memory_id));
}

asio::awaitable<Result<void>> MemoryEngine::reset() {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "reset");
  auto body = [](MemoryEngine* self) -> asio::awaitable<Result<void>> {
    // The writer's reset clears both the vector index and the history, as the tests show. Its
    // failure result is returned as it stands, and the graph is then left untouched.
    auto cleared = co_await self->writer_.reset();
    if (!cleared) co_return cleared;
    if (self->graph_) {
      auto graph = co_await self->graph_->reset();
      if (!graph) co_return std::unexpected(graph.error());
    }
    KOVA_INFO(kTarget, "MemoryEngine reset");
    co_return Result<void>{};
  };
  co_return co_await trace::in_span(std::move(span), body(this));
}

}  // namespace kova::store
