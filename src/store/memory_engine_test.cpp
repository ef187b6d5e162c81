/*
 * Checks the engine against fake HTTP services from `EngineTest`, which records each request by
 * path and replays scripted chat replies. The tests cover the order in which construction fails,
 * raw adds, record operations and their history rows, scoping and filters, search and LLM
 * reranking, and the graph branch with its failure tolerance. `run` drives an awaitable to
 * completion on the test runtime, and `requests_to` returns the bodies sent to one endpoint.
 */
#include "store/memory_engine.hpp"

#include <gtest/gtest.h>

#include "testing/fake_services.hpp"

namespace kova::store {
namespace {

using kova::testing::EngineTest;

// Turns (role, content) pairs into chat messages in the same order.
std::vector<ChatMessage> chat(std::initializer_list<std::pair<const char*, const char*>> messages) {
  std::vector<ChatMessage> out;
  for (auto [role, content] : messages) out.push_back({role, content});
  return out;
}

class MemoryEngineTest : public EngineTest {
 protected:
  // Returns null Json when the fetch fails, after recording a test failure.
  Json payload_of(MemoryEngine& e, const Uuid& id) {
    auto item = run(e.get(id));
    EXPECT_TRUE(item);
    return item ? item->metadata : Json();
  }
};

// Each case breaks a component and often a later one as well. The expected error always belongs to
// the earliest broken component in build order: LLM, embedding, vector index, history, reranker,
// graph, graph LLM.
TEST_F(MemoryEngineTest, ConstructionStopsAtTheFirstFailingComponent) {
  struct Case {
    std::function<void(MemoryEngineConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& c) { c.llm.provider = "nope"; c.embedding.provider = "nope"; }, "Configuration error: unknown LLM provider: nope"},
      {[](auto& c) { c.embedding.provider = "fastembed"; c.vector.provider = "x"; },
       "Configuration error: fastembed provider requires the `fastembed` feature to be enabled"},
      {[](auto& c) { c.vector.provider = "Flat"; }, "Configuration error: unknown vector store provider: Flat"},
      {[](auto& c) { c.history.db_path = "/nonexistent-dir/x.db"; c.reranker = RerankerConfig{}; c.reranker->provider = "x"; },
       "SQLite error: unable to open database file"},
      {[](auto& c) { c.reranker = RerankerConfig{}; c.reranker->provider = "cohere"; }, "Configuration error: reranker api_key is required for Cohere"},
      {[](auto& c) { c.graph = GraphConfig{}; c.graph->provider = "kuzu"; }, "Configuration error: kuzu provider requires the `kuzu` feature"},
      {[](auto& c) { c.graph = GraphConfig{}; c.graph->llm = LlmConfig{}; c.graph->llm->provider = "x"; },
       "Configuration error: unknown LLM provider: x"},
  };
  for (const auto& c : cases) {
    MemoryEngineConfig cfg = config();
    c.change(cfg);
    auto built = run(MemoryEngine::create(cfg, runtime.executor()));
    ASSERT_FALSE(built) << c.error;
    // `rfind(prefix, 0) == 0` checks that the displayed error starts with the expected text, so
    // any detail after it is ignored.
    EXPECT_EQ(built.error().display().rfind(c.error, 0), 0u) << built.error().display();
  }
}

TEST_F(MemoryEngineTest, RawAddStoresEveryNonSystemMessage) {
  auto e = engine(config());
  // Only the exact role "system" is dropped; "System" is stored like any other message.
  auto added = run(e->add(chat({{"system", "be nice"}, {"user", "I like tea"}, {"System", "odd role"}}),
                          Scope{"alice", std::nullopt, "r1"}, std::nullopt, false));
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_EQ(added->results.size(), 2u);
  EXPECT_TRUE(added->relations.empty());
  EXPECT_EQ(added->results[0].action, MemoryAction::Add);
  EXPECT_EQ(added->results[0].new_value, "I like tea");
  EXPECT_FALSE(added->results[0].old_value);

  auto embeds = requests_to("/embeddings");
  ASSERT_EQ(embeds.size(), 1u);
  // Both stored texts are embedded in one request, in message order.
  EXPECT_EQ(embeds[0]["input"], (Json{"I like tea", "odd role"}));

  auto first = run(e->get(added->results[0].id));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "I like tea");
  EXPECT_EQ(first->user_id, "alice");
  EXPECT_FALSE(first->agent_id);
  EXPECT_EQ(first->run_id, "r1");
  EXPECT_TRUE(first->metadata.is_null());
  // Both timestamps are the same 20-character string on a fresh add, and the second item shares
  // the first one's `created_at`.
  EXPECT_EQ(first->created_at.size(), 20u);
  EXPECT_EQ(first->created_at, first->updated_at);
  auto second = run(e->get(added->results[1].id));
  EXPECT_EQ(second->created_at, first->created_at);

  auto rows = run(e->history(added->results[0].id));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].action, MemoryAction::Add);
  EXPECT_EQ((*rows)[0].new_value, "I like tea");

  // An add with nothing left after filtering returns no results and sends no embedding request.
  auto only_system = run(e->add(chat({{"system", "x"}}), Scope{}, std::nullopt, false));
  ASSERT_TRUE(only_system);
  EXPECT_TRUE(only_system->results.empty());
  EXPECT_EQ(requests_to("/embeddings").size(), 1u);  // nothing more was embedded
}

TEST_F(MemoryEngineTest, RecordOperations) {
  auto e = engine(config());
  Json metadata = {{"category", "work"}};
  auto added = run(e->add(chat({{"user", "Meeting on Monday"}}), Scope{"u", "a", std::nullopt}, metadata, false));
  ASSERT_TRUE(added);
  Uuid id = added->results[0].id;
  auto before = run(e->get(id)).value();

  Uuid unknown = new_memory_id();
  auto missing = run(e->get(unknown));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: memory " + unknown.to_string());
  // Update on an unknown id fails with the same NotFound message as get.
  auto missing_update = run(e->update(unknown, "x"));
  ASSERT_FALSE(missing_update);
  EXPECT_EQ(missing_update.error().display(), "Not found: memory " + unknown.to_string());

  ASSERT_TRUE(run(e->update(id, "Meeting moved to Tuesday")));
  auto after = run(e->get(id)).value();
  EXPECT_EQ(after.text, "Meeting moved to Tuesday");
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_EQ(after.user_id, "u");
  EXPECT_EQ(after.agent_id, "a");
  EXPECT_EQ(after.metadata, metadata);
  auto rows = run(e->history(id)).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].action, MemoryAction::Update);
  EXPECT_EQ(rows[1].old_value, "Meeting on Monday");
  EXPECT_EQ(rows[1].new_value, "Meeting moved to Tuesday");

  // Removing an unknown id succeeds and still leaves one DELETE row with neither an old nor a new
  // value.
  ASSERT_TRUE(run(e->remove(unknown)));
  auto unknown_rows = run(e->history(unknown)).value();
  ASSERT_EQ(unknown_rows.size(), 1u);
  EXPECT_EQ(unknown_rows[0].action, MemoryAction::Delete);
  EXPECT_FALSE(unknown_rows[0].old_value);
  EXPECT_FALSE(unknown_rows[0].new_value);

  ASSERT_TRUE(run(e->remove(id)));
  EXPECT_FALSE(run(e->get(id)));
  auto deleted_rows = run(e->history(id)).value();
  // The three rows are ADD, UPDATE and DELETE, and the DELETE keeps the text as it was last
  // updated.
  ASSERT_EQ(deleted_rows.size(), 3u);
  EXPECT_EQ(deleted_rows[2].old_value, "Meeting moved to Tuesday");
}

TEST_F(MemoryEngineTest, GetAllAndDeleteAllFollowTheScope) {
  auto e = engine(config());
  Json work = {{"category", "work"}};
  ASSERT_TRUE(run(e->add(chat({{"user", "a1"}, {"user", "a2"}}), Scope{"alice"}, work, false)));
  ASSERT_TRUE(run(e->add(chat({{"user", "b1"}}), Scope{"bob"}, std::nullopt, false)));
  // An empty scope restricts nothing, so the entries of both users are listed.
  EXPECT_EQ(run(e->get_all(Scope{}, std::nullopt))->size(), 3u);
  auto alice = run(e->get_all(Scope{"alice"}, std::nullopt)).value();
  ASSERT_EQ(alice.size(), 2u);
  EXPECT_EQ(alice[0].text, "a1");  // creation order
  EXPECT_EQ(run(e->get_all(Scope{}, Json{{"category", "work"}}))->size(), 2u);
  // Scope and metadata filters combine: the second user has no "work" entries.
  EXPECT_EQ(run(e->get_all(Scope{"bob"}, Json{{"category", "work"}}))->size(), 0u);

  Uuid kept_history = alice[0].id;
  ASSERT_TRUE(run(e->delete_all(Scope{"alice"})));
  EXPECT_EQ(run(e->get_all(Scope{}, std::nullopt))->size(), 1u);
  // The deleted memory's ADD row survives, because `delete_all` bypasses the history writer.
  EXPECT_EQ(run(e->history(kept_history))->size(), 1u);  // no DELETE rows from delete_all

  ASSERT_TRUE(run(e->reset()));
  EXPECT_TRUE(run(e->get_all(Scope{}, std::nullopt))->empty());
  // Reset empties the history as well as the index.
  EXPECT_TRUE(run(e->history(kept_history))->empty());
}

TEST_F(MemoryEngineTest, SearchRanksByMeaningWithinScope) {
  auto e = engine(config());
  ASSERT_TRUE(run(e->add(chat({{"user", "I love green tea in the morning"}, {"user", "My car is a red bicycle"},
                               {"user", "Tea with lemon is nice"}}),
                         Scope{"alice"}, Json{{"kind", "drink"}}, false)));
  ASSERT_TRUE(run(e->add(chat({{"user", "green tea"}}), Scope{"bob"}, std::nullopt, false)));

  // Rerank is requested but no reranker is configured, so results come from vector similarity
  // alone, limited to 2 and best first.
  auto found = run(e->search("green tea", Scope{"alice"}, 2, std::nullopt, true));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->memories.size(), 2u);
  EXPECT_EQ(found->memories[0].text, "I love green tea in the morning");
  EXPECT_GE(*found->memories[0].score, *found->memories[1].score);
  EXPECT_TRUE(found->relations.empty());

  // With no scope all four memories match, the other user's included, even for a query close to
  // only one of them.
  EXPECT_EQ(run(e->search("bicycle", Scope{}, 10, std::nullopt, false))->memories.size(), 4u);
  EXPECT_EQ(run(e->search("tea", Scope{}, 10, Json{{"kind", "drink"}}, false))->memories.size(), 3u);
  EXPECT_TRUE(run(e->search("tea", Scope{"carol"}, 10, std::nullopt, false))->memories.empty());
}

TEST_F(MemoryEngineTest, LlmRerankerFetchesMoreAndReorders) {
  MemoryEngineConfig c = config();
  // The last field, 3, is the multiplier: a limit of 2 fetches 2 × 3 = 6 candidates from the 7
  // stored, and each one is scored by its own chat call.
  c.reranker = RerankerConfig{"llm", "judge", std::nullopt, services.url("/v1"), 3};
  auto e = engine(c);
  ASSERT_TRUE(run(e->add(chat({{"user", "one"}, {"user", "two"}, {"user", "three"}, {"user", "four"},
                               {"user", "five"}, {"user", "six"}, {"user", "seven"}}),
                         Scope{}, std::nullopt, false)));
  services.reset();
  // Six scores, one per fetched hit, whatever order they are judged in.
  for (const char* score : {"0.1", "0.2", "0.3", "0.4", "0.5", "0.9"}) services.chat(score, "Rate the relevance");
  auto found = run(e->search("number", Scope{}, 2, std::nullopt, true));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(requests_to("/chat/completions").size(), 6u);  // 2 x multiplier 3
  ASSERT_EQ(found->memories.size(), 2u);
  // The two highest of the six scripted scores, 0.9 and 0.5, become the scores of the two results,
  // best first.
  EXPECT_FLOAT_EQ(*found->memories[0].score, 0.9f);
  EXPECT_FLOAT_EQ(*found->memories[1].score, 0.5f);

  services.reset();
  auto plain = run(e->search("number", Scope{}, 2, std::nullopt, false));
  EXPECT_EQ(plain->memories.size(), 2u);
  // With rerank off, the reranker is never called.
  EXPECT_TRUE(requests_to("/chat/completions").empty());
}

TEST_F(MemoryEngineTest, GraphFailureFailsNeitherAddNorSearch) {
  auto e = engine(config(true));
  // The entity step gets a reply that is not JSON; the add still succeeds with its one memory and
  // an empty relation list.
  services.chat("not json at all", "extracts entities");
  auto added = run(e->add(chat({{"user", "Alice works at Acme"}}), Scope{"u"}, std::nullopt, false));
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->results.size(), 1u);
  EXPECT_TRUE(added->relations.empty());

  // Every chat call now fails with HTTP 500, yet the search still returns its memory, with no
  // relations.
  services.reply("chat", 500, Json("down"));
  auto found = run(e->search("Alice", Scope{"u"}, 5, std::nullopt, true));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->memories.size(), 1u);
  EXPECT_TRUE(found->relations.empty());
}

TEST_F(MemoryEngineTest, GraphBranchStoresAndFindsRelations) {
  auto e = engine(config(true));
  // Each scripted reply is matched to its request by a phrase in the prompt: entity extraction,
  // relation extraction, then the deletion decision.
  services.chat(R"({"entities": [{"entity": "USER", "entity_type": "Person"}, {"entity": "Acme", "entity_type": "Organization"}]})",
                "extracts entities");
  services.chat(R"({"relations": [{"source": "USER", "relationship": "works_at", "destination": "Acme"}]})",
                "relationship extraction system");
  services.chat(R"({"deletions": []})", "graph memory manager");
  auto added = run(e->add(chat({{"user", "I work at Acme"}}), Scope{"u"}, std::nullopt, false));
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_EQ(added->relations.size(), 1u);
  EXPECT_EQ(added->relations[0].relationship, "works_at");

  // The graph text of a raw add is the contents alone.
  auto entity_request = requests_to("/chat/completions")[0];
  // The first chat request is entity extraction, and its second message carries the raw message
  // content alone.
  EXPECT_EQ(entity_request["messages"][1]["content"], "I work at Acme");

  services.chat(R"({"entities": [{"entity": "Acme", "entity_type": "Organization"}]})", "extracts entities");
  auto found = run(e->search("Who works at Acme?", Scope{"u"}, 5, std::nullopt, true));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->relations.size(), 1u);
  EXPECT_EQ(found->relations[0].destination, "Acme");
  // The stored relation belongs to scope "u", so a search in another scope finds none.
  EXPECT_TRUE(run(e->search("Who works at Acme?", Scope{"other"}, 5, std::nullopt, true))->relations.empty());
}

TEST_F(MemoryEngineTest, AddGraphWithoutGraphStoreIsAConfigError) {
  auto e = engine(config());
  auto added = run(e->add_graph("text", MemoryFilter{}));
  ASSERT_FALSE(added);
  // `add_graph` fails with a Config error when no graph store exists, while `search_graph`
  // succeeds with an empty list.
  EXPECT_EQ(added.error().display(), "Configuration error: graph store not configured");
  EXPECT_TRUE(run(e->search_graph("q", MemoryFilter{}, 5))->empty());
}

}  // namespace
}  // namespace kova::store
