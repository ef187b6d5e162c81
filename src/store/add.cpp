/*
 * Stores chat messages as memories along one of two paths, and only the raw path is defined here.
 * `add` opens an Info span tagged with the scope and message count. Under that span it awaits
 * either the inferring path or `add_raw`. `add_raw` embeds each non-system message as a document
 * and writes one memory per message through `writer_`. Each memory's payload carries the text,
 * role, scope and timestamps. When a graph is configured, it then extracts relations from all the
 * texts joined together.
 */
#include "core/timestamp.hpp"
#include "store/memory_engine.hpp"
#include "store/payload.hpp"
#include "trace/span_executor.hpp"
#include "trace/trace.hpp"

namespace kova::store {
namespace {

constexpr const char* kTarget = "kova_store::engine";

}  // namespace

asio::awaitable<Result<AddResult>> MemoryEngine::add(std::vector<ChatMessage> messages, Scope scope,
                                                     std::optional<Json> metadata, bool infer) {
  auto span = KOVA_SPAN(trace::Level::Info, kTarget, "add", {"user_id", scope.user_id}, {"agent_id", scope.agent_id},
                        {"run_id", scope.run_id}, {"infer", infer}, {"msg_count", messages.size()});
  // The `infer` flag alone picks the path, and both paths run inside the same span, so their logs
  // and timings nest under "add".
  if (infer) {
    co_return co_await trace::in_span(std::move(span),
                                      add_inferred(std::move(messages), std::move(scope), std::move(metadata)));
  }
  co_return co_await trace::in_span(std::move(span), add_raw(std::move(messages), std::move(scope), std::move(metadata)));
}

asio::awaitable<Result<AddResult>> MemoryEngine::add_raw(std::vector<ChatMessage> messages, Scope scope,
                                                         std::optional<Json> metadata) {
  AddResult result;
  // System messages are dropped before embedding. When nothing remains, an empty result is
  // returned without calling the embedder or the writer.
  std::erase_if(messages, [](const ChatMessage& m) { return m.role == "system"; });
  if (messages.empty()) co_return result;

  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (const auto& m : messages) texts.push_back(m.content);
  auto vectors = co_await embedder_->embed(texts, providers::TextRole::Document);
  if (!vectors) co_return std::unexpected(vectors.error());

  // One timestamp serves the whole batch, so every memory from a call gets equal created_at and
  // updated_at values.
  const std::string now = now_timestamp();
  std::vector<MemoryWriter::NewMemory> memories;
  // The loop stops at the shorter of the two lists. A message without a returned vector is neither
  // stored nor listed in the result.
  for (std::size_t i = 0; i < messages.size() && i < vectors->size(); ++i) {
    Uuid id = new_memory_id();
    Json payload = {{"text", messages[i].content},
                    {"role", messages[i].role},
                    {"user_id", scope_value(scope.user_id)},
                    {"agent_id", scope_value(scope.agent_id)},
                    {"run_id", scope_value(scope.run_id)},
                    {"created_at", now},
                    {"updated_at", now}};
    if (metadata) payload["metadata"] = *metadata;
    memories.push_back({id, (*vectors)[i], std::move(payload), messages[i].content});
    result.results.push_back({id, MemoryAction::Add, std::nullopt, messages[i].content});
  }
  // All memories are written in one call before any graph work. If that write fails, the whole add
  // fails and no graph extraction is tried.
  if (auto added = co_await writer_.add_all(std::move(memories)); !added) co_return std::unexpected(added.error());

  if (graph_) {
    // The graph sees one text for all messages, with lines joined by newlines. For example, texts
    // "hi" and "bye" become "hi\nbye".
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) joined += "\n";
      joined += texts[i];
    }
    auto relations = co_await add_graph(std::move(joined), scope.filter());
    // A graph failure is only logged. The memories are already written, so the add still succeeds,
    // with empty relations.
    if (relations) {
      result.relations = std::move(*relations);
    } else {
      KOVA_WARN(kTarget, "graph extraction failed during raw add", {"error", relations.error().display()});
    }
  }
  KOVA_INFO(kTarget, "raw memories stored", {"count", result.results.size()}, {"infer", false});
  co_return result;
}

}  // namespace kova::store
