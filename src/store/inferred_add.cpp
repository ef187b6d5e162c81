/*
 * Implements the inferred add. The vector branch and the graph branch run concurrently on the same
 * conversation. The vector branch extracts facts, embeds them in one request and searches the five
 * nearest memories per fact in parallel. It then has the LLM decide ADD, UPDATE, DELETE or NONE
 * against those memories, embeds only decided texts that are not facts, and applies the decisions
 * in order through the writer. The graph branch feeds the role-prefixed transcript to add_graph. A
 * vector failure fails the add, while a graph failure is only logged, and whatever either branch
 * has already written stays written.
 */
#include <algorithm>
#include <unordered_map>

#include "core/timestamp.hpp"
#include "runtime/join.hpp"
#include "store/decisions.hpp"
#include "store/facts.hpp"
#include "store/memory_engine.hpp"
#include "store/payload.hpp"
#include "trace/trace.hpp"

namespace kova::store {
namespace {

constexpr const char* kTarget = "kova_store::engine";

// What one inferred add needs from the engine, borrowed for its duration.
struct Pipeline {
  // References into the engine: the engine must outlive the add, since the coroutine keeps this
  // struct across suspensions.
  providers::LlmClient& llm;
  providers::EmbeddingClient& embedder;
  vector::VectorIndex& index;
  MemoryWriter& writer;
  const MemoryEngineConfig& config;
};

using Hits = std::vector<vector::VectorSearchResult>;

// Searches for the memories close to each fact, all facts side by side.
struct FactSearch {
  // Held as pointers, so the callable stays cheap to copy into join_all. Everything pointed to
  // must stay alive and unchanged in size until join_all returns.
  vector::VectorIndex* index;
  const std::vector<std::vector<float>>* vectors;
  const MemoryFilter* filter;
  std::vector<Result<Hits>>* hits;

  // Each task writes only its own slot `i` of the presized result vector, so the parallel searches
  // never share a slot.
  asio::awaitable<void> operator()(std::size_t i) const {
    (*hits)[i] = co_await index->search((*vectors)[i], 5, filter);
  }
};

// The vector of every text an ADD or UPDATE decision stores: a fact's own
// text keeps the vector the fact already has; the others are embedded
// together in one request, before any decision is applied.
asio::awaitable<Result<std::unordered_map<std::string, std::vector<float>>>> decision_vectors(
    providers::EmbeddingClient& embedder, const std::vector<std::string>& facts,
    std::vector<std::vector<float>> fact_vectors, const MemoryUpdateResponse& response, const IdMapping& mapping) {
  // try_emplace keeps the first vector when two facts share a text.
  std::unordered_map<std::string, std::vector<float>> known;
  for (std::size_t i = 0; i < facts.size() && i < fact_vectors.size(); ++i) {
    known.try_emplace(facts[i], std::move(fact_vectors[i]));
  }
  std::vector<std::string> missing;
  for (const MemoryDecision& d : response.memory) {
    // An UPDATE whose id does not resolve is skipped when applied, so it needs no vector; DELETE
    // and NONE store no text.
    bool stores = d.event == MemoryAction::Add || (d.event == MemoryAction::Update && mapping.resolve(d.id));
    // Repeated texts are embedded once, in first-seen order; with two ADDs of "Lives in Paris,
    // France", the request holds that text once.
    if (stores && !known.contains(d.text) && std::find(missing.begin(), missing.end(), d.text) == missing.end()) {
      missing.push_back(d.text);
    }
  }
  if (missing.empty()) co_return known;
  auto vectors = co_await embedder.embed(missing, providers::TextRole::Document);
  if (!vectors) co_return std::unexpected(vectors.error());
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // If the embedder returns fewer vectors than asked, the rest map to an empty vector, so every
    // stored text still has an entry for the later at() lookups.
    known[missing[i]] = i < vectors->size() ? std::move((*vectors)[i]) : std::vector<float>{};
  }
  co_return known;
}

// Writes all three identifiers from the add's scope; used only for new memories.
void set_scope(Json& payload, const Scope& scope) {
  payload["user_id"] = scope_value(scope.user_id);
  payload["agent_id"] = scope_value(scope.agent_id);
  payload["run_id"] = scope_value(scope.run_id);
}

// An update writes the identifiers the add gives and keeps the stored ones
// it does not: an add scoped by agent alone must not move a user's memory
// out of that user's scope.
void merge_scope(Json& payload, const Scope& scope) {
  if (scope.user_id) payload["user_id"] = *scope.user_id;
  if (scope.agent_id) payload["agent_id"] = *scope.agent_id;
  if (scope.run_id) payload["run_id"] = *scope.run_id;
  // Identifiers neither given nor stored become null, so the payload always carries all three
  // keys.
  for (const char* key : {"user_id", "agent_id", "run_id"}) {
    if (!payload.contains(key)) payload[key] = nullptr;
  }
}

// NONE: refresh the scope identifiers of the memory when the add brings an
// agent or run it lacks. Every failure here is ignored.
asio::awaitable<void> refresh_scope(Pipeline& p, Uuid id, const Scope& scope, const std::string& now) {
  // Only agent and run are refreshed; a NONE never changes the user.
  if (!scope.agent_id && !scope.run_id) co_return;
  auto entry = co_await p.index.get(id);
  // A failed lookup or a memory that is gone ends the refresh quietly.
  if (!entry || !*entry) co_return;
  Json payload = std::move((*entry)->second);
  bool changed = false;
  auto refresh = [&](const char* key, const std::optional<std::string>& wanted) {
    if (!wanted) return;
    auto it = payload.find(key);
    // An identifier already equal to the wanted string is left alone, so a NONE within the same
    // scope writes nothing and keeps updated_at.
    if (it != payload.end() && it->is_string() && it->get<std::string>() == *wanted) return;
    payload[key] = *wanted;
    changed = true;
  };
  refresh("agent_id", scope.agent_id);
  refresh("run_id", scope.run_id);
  if (!changed) co_return;
  payload["updated_at"] = now;
  (void)co_await p.index.update(id, std::nullopt, std::move(payload));
  KOVA_DEBUG(kTarget, "updated session IDs on NONE action", {"id", id.to_string()});
}

asio::awaitable<Result<std::vector<MemoryActionResult>>> vector_branch(Pipeline p, std::vector<ChatMessage> messages,
                                                                       Scope scope, std::optional<Json> metadata) {
  std::vector<MemoryActionResult> results;
  // The agent id decides whether the agent prompt is used.
  auto facts = co_await extract_facts(p.llm, messages, scope.agent_id, p.config.custom_fact_extraction_prompt);
  if (!facts) co_return std::unexpected(facts.error());
  // No facts means no embedding, no search and no decision call.
  if (facts->empty()) co_return results;
  KOVA_DEBUG(kTarget, "extracted facts", {"count", facts->size()});

  std::vector<std::string> fact_texts;
  // The fact texts are moved out; `facts` is not read again.
  for (auto& f : *facts) fact_texts.push_back(std::move(f.text));
  auto vectors = co_await p.embedder.embed(fact_texts, providers::TextRole::Document);
  if (!vectors) co_return std::unexpected(vectors.error());

  // The searches run side by side; their hits are taken fact by fact, hit
  // by hit.
  MemoryFilter filter = scope.filter();
  // One slot per returned vector. If the embedder returns fewer vectors than facts, the extra
  // facts are not searched.
  std::vector<Result<Hits>> per_fact(vectors->size());
  FactSearch search{&p.index, &*vectors, &filter, &per_fact};
  co_await runtime::join_all(search, 0, vectors->size());
  std::vector<RetrievedMemory> retrieved;
  for (auto& hits : per_fact) {
    // Any failed search fails the add before anything is decided or stored. Hits whose payload
    // yields no text are left out.
    if (!hits) co_return std::unexpected(hits.error());
    for (auto& hit : *hits) {
      if (auto text = payload_text(hit.payload)) retrieved.push_back({hit.id, std::move(*text), hit.score});
    }
  }

  // Returns the LLM's decisions together with the mapping from the short ids shown to the LLM back
  // to memory ids.
  auto decided = co_await decide_memory_updates(p.llm, fact_texts, std::move(retrieved),
                                                p.config.custom_update_memory_prompt);
  if (!decided) co_return std::unexpected(decided.error());
  auto& [response, mapping] = *decided;
  auto stored_vectors = co_await decision_vectors(p.embedder, fact_texts, std::move(*vectors), response, mapping);
  if (!stored_vectors) co_return std::unexpected(stored_vectors.error());

  // One timestamp for every decision, so an ADD's created_at and updated_at are equal.
  const std::string now = now_timestamp();
  // Decisions apply in the LLM's order; the first failed write returns its error, and earlier
  // writes remain.
  for (MemoryDecision& d : response.memory) {
    switch (d.event) {
      case MemoryAction::Add: {
        // New memories get a fresh id; the id the LLM gave an ADD is not used.
        Uuid id = new_memory_id();
        const std::vector<float>& vector = stored_vectors->at(d.text);
        Json payload = {{"text", d.text}, {"created_at", now}, {"updated_at", now}};
        set_scope(payload, scope);
        // Without metadata in the add, the new payload has no metadata key.
        if (metadata) payload["metadata"] = *metadata;
        auto added = co_await p.writer.add(id, vector, std::move(payload), d.text);
        if (!added) co_return std::unexpected(added.error());
        results.push_back({id, MemoryAction::Add, std::nullopt, d.text});
        break;
      }
      case MemoryAction::Update: {
        auto id = mapping.resolve(d.id);
        // An id the mapping cannot resolve is skipped with no result.
        if (!id) break;
        const std::vector<float>& vector = stored_vectors->at(d.text);
        // Edit the stored payload rather than replace it, so the memory keeps
        // its creation time, role and metadata. Gone meanwhile: the update
        // below fails with the index's NotFound error.
        auto entry = co_await p.index.get(*id);
        if (!entry) co_return std::unexpected(entry.error());
        Json payload = *entry ? std::move((*entry)->second) : Json::object();
        if (!payload.is_object()) payload = Json::object();
        payload["text"] = d.text;
        merge_scope(payload, scope);
        payload["updated_at"] = now;
        // Metadata is replaced only when the add brings some; otherwise the stored metadata stays.
        if (metadata) payload["metadata"] = *metadata;
        auto updated = co_await p.writer.update(*id, vector, std::move(payload), d.old_memory, d.text);
        if (!updated) co_return std::unexpected(updated.error());
        results.push_back({*id, MemoryAction::Update, d.old_memory, d.text});
        break;
      }
      case MemoryAction::Delete: {
        auto id = mapping.resolve(d.id);
        if (!id) break;
        // Without old_memory, the decision's own text is recorded as the old value.
        std::optional<std::string> old_value = d.old_memory ? d.old_memory : std::optional<std::string>(d.text);
        auto removed = co_await p.writer.remove(*id, old_value);
        if (!removed) co_return std::unexpected(removed.error());
        results.push_back({*id, MemoryAction::Delete, old_value, std::nullopt});
        break;
      }
      case MemoryAction::None: {
        // NONE never adds a result, even when it refreshes the scope.
        if (auto id = mapping.resolve(d.id)) co_await refresh_scope(p, *id, scope, now);
        break;
      }
    }
  }
  co_return results;
}

}  // namespace

asio::awaitable<Result<AddResult>> MemoryEngine::add_inferred(std::vector<ChatMessage> messages, Scope scope,
                                                              std::optional<Json> metadata) {
  // Built before `messages` is moved into the vector branch.
  std::string graph_text = build_transcript(messages);
  Pipeline pipeline{*llm_, *embedder_, *vector_index_, writer_, config_};

  // Captures nothing and takes the engine explicitly: coroutine parameters are copied into the
  // coroutine frame, while captures would live in the lambda object, which is a temporary here.
  auto graph_branch = [](MemoryEngine* self, std::string text,
                         MemoryFilter filter) -> asio::awaitable<Result<std::vector<GraphRelation>>> {
    // Without a graph store the branch yields no relations. A missing graph LLM still reaches
    // add_graph, whose Config error is then only logged.
    if (!self->graph_) co_return std::vector<GraphRelation>{};
    co_return co_await self->add_graph(std::move(text), std::move(filter));
  };
  // join waits for both branches, so the graph work finishes even when the vector branch fails.
  auto [results, relations] =
      co_await runtime::join(vector_branch(pipeline, std::move(messages), scope, std::move(metadata)),
                             graph_branch(this, std::move(graph_text), scope.filter()));
  // The vector error is returned even if the graph branch stored relations.
  if (!results) co_return std::unexpected(results.error());

  AddResult out;
  out.results = std::move(*results);
  if (relations) {
    out.relations = std::move(*relations);
  } else {
    KOVA_WARN(kTarget, "graph extraction failed", {"error", relations.error().display()});
  }
  KOVA_INFO(kTarget, "memory operations completed", {"count", out.results.size()},
            {"relations", out.relations.size()});
  co_return out;
}

}  // namespace kova::store
