#include "store/memory_engine.hpp"

#include "core/timestamp.hpp"
#include "store/payload.hpp"
#include "trace/span_executor.hpp"
#include "trace/trace.hpp"

namespace kova::store {
namespace {

constexpr const char* kTarget = "kova_store::engine";

KovaError memory_not_found(const Uuid& id) { return KovaError(ErrorKind::NotFound, "memory " + id.to_string()); }

}  // namespace

asio::awaitable<Result<std::shared_ptr<MemoryEngine>>> MemoryEngine::create(MemoryEngineConfig config,
                                                                           asio::any_io_executor executor) {
  std::shared_ptr<MemoryEngine> engine(new MemoryEngine());
  engine->config_ = std::move(config);
  const MemoryEngineConfig& c = engine->config_;

  auto llm = providers::create_llm(c.llm, executor);
  if (!llm) co_return std::unexpected(llm.error());
  engine->llm_ = *llm;

  auto embedder = providers::create_embedding(c.embedding, executor);
  if (!embedder) co_return std::unexpected(embedder.error());
  engine->embedder_ = *embedder;

  auto index = vector::create_vector_index(c.vector);
  if (!index) co_return std::unexpected(index.error());
  engine->vector_index_ = *index;

  auto history = co_await history::SqliteHistory::open(c.history.db_path);
  if (!history) co_return std::unexpected(history.error());
  engine->history_ = *history;

  if (c.reranker) {
    auto reranker = providers::create_reranker(*c.reranker, executor);
    if (!reranker) co_return std::unexpected(reranker.error());
    engine->reranker_ = *reranker;
  }

  if (c.graph) {
    auto store = graph::create_graph_store(*c.graph, executor);
    if (!store) co_return std::unexpected(store.error());
    engine->graph_ = *store;
    if (c.graph->llm) {
      auto graph_llm = providers::create_llm(*c.graph->llm, executor);
      if (!graph_llm) co_return std::unexpected(graph_llm.error());
      engine->graph_llm_ = *graph_llm;
    } else {
      engine->graph_llm_ = engine->llm_;
    }
  }

  KOVA_INFO(kTarget, "MemoryEngine initialized", {"reranker", engine->reranker_ != nullptr},
            {"graph", engine->graph_ != nullptr});
  co_return engine;
}

asio::awaitable<Result<MemoryItem>> MemoryEngine::get(Uuid memory_id) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "get", {"memory_id", memory_id.to_string()});
  auto body = [](MemoryEngine* self, Uuid id) -> asio::awaitable<Result<MemoryItem>> {
    auto entry = co_await self->vector_index_->get(id);
    if (!entry) co_return std::unexpected(entry.error());
    if (!*entry) co_return std::unexpected(memory_not_found(id));
    co_return payload_to_memory_item(id, (*entry)->second, std::nullopt);
  };
  co_return co_await trace::in_span(std::move(span), body(this, memory_id));
}

asio::awaitable<Result<std::vector<MemoryItem>>> MemoryEngine::get_all(Scope scope, std::optional<Json> filters) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "get_all", {"user_id", scope.user_id},
                        {"agent_id", scope.agent_id}, {"run_id", scope.run_id});
  auto body = [](MemoryEngine* self, MemoryFilter filter) -> asio::awaitable<Result<std::vector<MemoryItem>>> {
    auto entries = co_await self->vector_index_->list(&filter, std::nullopt);
    if (!entries) co_return std::unexpected(entries.error());
    std::vector<MemoryItem> items;
    items.reserve(entries->size());
    for (const auto& [id, payload] : *entries) items.push_back(payload_to_memory_item(id, payload, std::nullopt));
    co_return items;
  };
  co_return co_await trace::in_span(std::move(span), body(this, scope.filter(std::move(filters))));
}

asio::awaitable<Result<void>> MemoryEngine::update(Uuid memory_id, std::string text) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "update", {"memory_id", memory_id.to_string()});
  auto body = [](MemoryEngine* self, Uuid id, std::string new_text) -> asio::awaitable<Result<void>> {
    auto entry = co_await self->vector_index_->get(id);
    if (!entry) co_return std::unexpected(entry.error());
    if (!*entry) co_return std::unexpected(memory_not_found(id));
    Json payload = std::move((*entry)->second);
    std::optional<std::string> old_text = payload_text(payload);

    std::vector<std::string> texts = {new_text};
    auto vectors = co_await self->embedder_->embed(texts);
    if (!vectors) co_return std::unexpected(vectors.error());
    std::vector<float> vector = vectors->empty() ? std::vector<float>{} : std::move(vectors->front());

    payload["text"] = new_text;
    payload["updated_at"] = now_timestamp();
    std::optional<std::span<const float>> new_vector = std::span<const float>(vector);
    auto updated = co_await self->vector_index_->update(id, new_vector, std::move(payload));
    if (!updated) co_return std::unexpected(updated.error());
    auto event = co_await self->history_->add_event(id, std::move(old_text), std::move(new_text), MemoryAction::Update);
    if (!event) co_return std::unexpected(event.error());
    co_return Result<void>{};
  };
  co_return co_await trace::in_span(std::move(span), body(this, memory_id, std::move(text)));
}

asio::awaitable<Result<void>> MemoryEngine::remove(Uuid memory_id) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "delete", {"memory_id", memory_id.to_string()});
  auto body = [](MemoryEngine* self, Uuid id) -> asio::awaitable<Result<void>> {
    auto entry = co_await self->vector_index_->get(id);
    if (!entry) co_return std::unexpected(entry.error());
    std::optional<std::string> old_text = *entry ? payload_text((*entry)->second) : std::nullopt;
    auto removed = co_await self->vector_index_->remove(id);
    if (!removed) co_return std::unexpected(removed.error());
    auto event = co_await self->history_->add_event(id, std::move(old_text), std::nullopt, MemoryAction::Delete);
    if (!event) co_return std::unexpected(event.error());
    co_return Result<void>{};
  };
  co_return co_await trace::in_span(std::move(span), body(this, memory_id));
}

asio::awaitable<Result<void>> MemoryEngine::delete_all(Scope scope) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "delete_all", {"user_id", scope.user_id},
                        {"agent_id", scope.agent_id}, {"run_id", scope.run_id});
  auto body = [](MemoryEngine* self, MemoryFilter filter) -> asio::awaitable<Result<void>> {
    auto entries = co_await self->vector_index_->list(&filter, std::nullopt);
    if (!entries) co_return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
      auto removed = co_await self->vector_index_->remove(entry.first);
      if (!removed) co_return std::unexpected(removed.error());
    }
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
  co_return co_await trace::in_span(std::move(span), history_->get_history(memory_id));
}

asio::awaitable<Result<void>> MemoryEngine::reset() {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "reset");
  auto body = [](MemoryEngine* self) -> asio::awaitable<Result<void>> {
    auto index = co_await self->vector_index_->reset();
    if (!index) co_return std::unexpected(index.error());
    auto rows = co_await self->history_->reset();
    if (!rows) co_return std::unexpected(rows.error());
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
