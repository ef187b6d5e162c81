/*
 * Runs inferred adds against fake chat and embedding services, then checks both the request log
 * and the stored memories. The checks cover the order of calls, how decisions are applied, scope
 * merging on update, metadata and creation time kept on update, the early stop on no facts, NONE
 * and DELETE, an unparsable decision reply, and the independence of the graph and vector branches.
 */
#include <gtest/gtest.h>

#include "store/memory_engine.hpp"
#include "testing/fake_services.hpp"

namespace kova::store {
namespace {

class InferredAddTest : public kova::testing::EngineTest {
 protected:
  // Sets the reply for chat requests identified by a phrase of the prompt they carry; these two
  // phrases pick the fact and the decision prompts.
  void facts(const std::string& json) { services.chat(json, "Personal Information Organizer"); }
  void decisions(const std::string& json) { services.chat(json, "smart memory manager"); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    // The path of every request, in the order the fakes received them.
    for (auto& r : services.requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  Result<AddResult> infer(MemoryEngine& e, std::vector<ChatMessage> messages, Scope scope,
                          std::optional<Json> metadata = std::nullopt) {
    // Passes true as the add's last argument, unlike the raw adds in these tests, which pass
    // false.
    return run(e.add(std::move(messages), std::move(scope), std::move(metadata), true));
  }
};

// One inferred add makes exactly: facts, one embedding of all facts, (local
// searches), decisions, then one embedding per ADD or UPDATE.
TEST_F(InferredAddTest, CallsInOrderAndDecisionsApplied) {
  auto e = engine(config());
  Json metadata = {{"topic", "food"}};
  // A raw add stores the message text as is, with no chat or decision call; it seeds the memory
  // the UPDATE later targets.
  auto raw = run(e->add({{"user", "I like tea"}}, Scope{"alice"}, metadata, false));
  ASSERT_TRUE(raw);
  Uuid tea = raw->results[0].id;
  auto before = run(e->get(tea)).value();
  // Clears the request log so that paths() sees only the inferred add.
  services.reset();

  facts(R"({"facts": ["Likes green tea", "Lives in Paris"]})");
  // Id "0" is the tea memory, the only one retrieved. The ADD ids "7" and "8" are ignored, so both
  // ADDs store a new memory. "42" maps to nothing.
  decisions(R"({"memory": [
      {"id": "0", "text": "Likes green tea", "event": "UPDATE", "old_memory": "I like tea"},
      {"id": "7", "text": "Lives in Paris, France", "event": "ADD"},
      {"id": "8", "text": "Lives in Paris, France", "event": "ADD"},
      {"id": "42", "text": "ghost", "event": "DELETE"}]})");
  auto added = infer(*e, {{"user", "I like green tea and I live in Paris"}}, Scope{"alice"});
  ASSERT_TRUE(added) << added.error().display();

  // A stored text that is a fact keeps the fact's vector; the others are
  // embedded together, once each, before anything is stored.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/chat/completions", "/v1/embeddings", "/v1/chat/completions",
                                               "/v1/embeddings"}));
  // The two ADDs share one text, embedded once; "Likes green tea" reuses its fact vector and is
  // not sent again.
  EXPECT_EQ(requests_to("/embeddings")[1]["input"], (Json{"Lives in Paris, France"}));
  auto chats = requests_to("/chat/completions");
  // Fact extraction sees "Input:\n" followed by the role-prefixed transcript.
  EXPECT_EQ(chats[0]["messages"][1]["content"], "Input:\nuser: I like green tea and I live in Paris");
  std::string prompt = chats[1]["messages"][0]["content"];
  // The decision prompt goes as a single user message, with no system message.
  EXPECT_EQ(chats[1]["messages"].size(), 1u);
  EXPECT_EQ(chats[1]["messages"][0]["role"], "user");
  // Retrieved memories are shown to the LLM under the short ids the mapping resolves later.
  EXPECT_NE(prompt.find("\"id\": \"0\",\n    \"text\": \"I like tea\""), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("```\n[\"Likes green tea\",\"Lives in Paris\"]\n```"), std::string::npos);
  EXPECT_EQ(requests_to("/embeddings")[0]["input"], (Json{"Likes green tea", "Lives in Paris"}));

  ASSERT_EQ(added->results.size(), 3u);  // the unknown "42" is skipped
  EXPECT_EQ(added->results[0].action, MemoryAction::Update);
  EXPECT_EQ(added->results[0].id, tea);
  EXPECT_EQ(added->results[0].old_value, "I like tea");
  EXPECT_EQ(added->results[1].action, MemoryAction::Add);
  EXPECT_NE(added->results[1].id, tea);
  // The second ADD of the same text stores another memory rather than merging with the first.
  EXPECT_EQ(added->results[2].new_value, "Lives in Paris, France");

  // The update edits the stored payload: creation time, role and metadata stay.
  auto updated = run(e->get(tea)).value();
  EXPECT_EQ(updated.text, "Likes green tea");
  // The UPDATE edits the stored payload, so the raw add's creation time survives.
  EXPECT_EQ(updated.created_at, before.created_at);
  EXPECT_EQ(updated.metadata, metadata);
  auto rows = run(e->history(tea)).value();
  // One history row for the raw add and one for the update.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].action, MemoryAction::Update);
  EXPECT_EQ(rows[1].old_value, "I like tea");

  auto paris = run(e->get(added->results[1].id)).value();
  EXPECT_EQ(paris.user_id, "alice");
  // The inferred add passed no metadata, so the new memory has none.
  EXPECT_TRUE(paris.metadata.is_null());
}

// An add scoped by agent alone finds a user's memory of that agent;
// updating it must keep it in that user's scope (and run).
TEST_F(InferredAddTest, UpdateKeepsStoredScopeTheAddDoesNotGive) {
  auto e = engine(config());
  // The memory is stored under user "b", agent "agent-7" and run "r1".
  Uuid id = run(e->add({{"user", "Likes tea"}}, Scope{"b", "agent-7", "r1"}, std::nullopt, false))
                .value()
                .results[0]
                .id;
  facts(R"({"facts": ["Likes green tea"]})");
  decisions(R"({"memory": [{"id": "0", "text": "Likes green tea", "event": "UPDATE", "old_memory": "Likes tea"}]})");
  // The add gives only the agent, so its filter reaches the user's memory through the agent id.
  ASSERT_TRUE(infer(*e, {{"user", "I like green tea"}}, Scope{std::nullopt, "agent-7"}));
  auto item = run(e->get(id)).value();
  EXPECT_EQ(item.text, "Likes green tea");
  // merge_scope keeps the stored user and run because the add did not give them.
  EXPECT_EQ(item.user_id, "b");
  EXPECT_EQ(item.agent_id, "agent-7");
  EXPECT_EQ(item.run_id, "r1");
  // Still found by a search scoped to the user alone.
  auto found = run(e->search("green tea", Scope{"b"}, 5, std::nullopt, false)).value();
  ASSERT_EQ(found.memories.size(), 1u);
  EXPECT_EQ(found.memories[0].id, id);
}

TEST_F(InferredAddTest, UpdateKeepsRoleAndMetadataWhenTheAddHasNone) {
  auto e = engine(config());
  Json metadata = {{"source", "chat"}};
  Uuid id = run(e->add({{"user", "Works at Acme"}}, Scope{"u"}, metadata, false)).value().results[0].id;
  facts(R"({"facts": ["Works at Acme as an engineer"]})");
  // An UPDATE without old_memory; the memory's stored role and metadata must survive it.
  decisions(R"({"memory": [{"id": "0", "text": "Works at Acme as an engineer", "event": "UPDATE"}]})");
  auto added = infer(*e, {{"user", "I am an engineer at Acme"}}, Scope{"u"});
  ASSERT_TRUE(added) << added.error().display();
  ASSERT_EQ(added->results.size(), 1u);
  auto entry = run(e->get(id)).value();
  EXPECT_EQ(entry.text, "Works at Acme as an engineer");
  EXPECT_EQ(entry.metadata, metadata);
  EXPECT_FALSE(entry.created_at.empty());
  EXPECT_EQ(entry.user_id, "u");
  // The add gave no agent and none was stored, so it stays absent.
  EXPECT_FALSE(entry.agent_id);
}

TEST_F(InferredAddTest, NoFactsMeansNoDecisionCall) {
  auto e = engine(config());
  facts(R"({"facts": []})");
  auto added = infer(*e, {{"user", "hi"}}, Scope{"u"});
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->results.empty());
  // Only the fact extraction call is made.
  EXPECT_EQ(paths(), std::vector<std::string>{"/v1/chat/completions"});
}

TEST_F(InferredAddTest, EmptyStoreDeleteAndNone) {
  auto e = engine(config());
  facts(R"({"facts": ["Likes jazz"]})");
  decisions(R"({"memory": [{"id": "0", "text": "Likes jazz", "event": "ADD"}]})");
  auto first = infer(*e, {{"user", "I like jazz"}}, Scope{"u", "bot"});
  ASSERT_TRUE(first) << first.error().display();
  // With nothing stored, the decision prompt states that memory is empty.
  EXPECT_NE(requests_to("/chat/completions")[1]["messages"][0]["content"].get<std::string>().find(
                "Current memory is empty."),
            std::string::npos);
  Uuid jazz = first->results[0].id;
  auto stored = run(e->get(jazz)).value();
  // One timestamp per add makes both fields equal.
  EXPECT_EQ(stored.created_at, stored.updated_at);

  // NONE within the same scope changes nothing: no result, no history row.
  facts(R"({"facts": ["Likes jazz"]})");
  decisions(R"({"memory": [{"id": "0", "text": "Likes jazz", "event": "NONE"}]})");
  auto none = infer(*e, {{"user", "jazz!"}}, Scope{"u", "bot"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->results.empty());
  // Agent "bot" is already stored and no run is given, so the refresh writes nothing.
  EXPECT_EQ(run(e->get(jazz))->updated_at, stored.updated_at);
  EXPECT_EQ(run(e->history(jazz))->size(), 1u);

  // DELETE without old_memory records the decision's text as the old value.
  facts(R"({"facts": ["Hates jazz"]})");
  // DELETE without old_memory; the text recorded as old comes from the decision.
  decisions(R"({"memory": [{"id": "0", "text": "Likes jazz", "event": "DELETE"}]})");
  auto deleted = infer(*e, {{"user", "I hate jazz now"}}, Scope{"u", "bot"});
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->results.size(), 1u);
  EXPECT_EQ(deleted->results[0].old_value, "Likes jazz");
  // The memory is gone, but its history remains readable.
  EXPECT_FALSE(run(e->get(jazz)));
  auto rows = run(e->history(jazz)).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].action, MemoryAction::Delete);
  EXPECT_EQ(rows[1].old_value, "Likes jazz");
}

TEST_F(InferredAddTest, UnparsableDecisionsFailTheAddAndStoreNothing) {
  auto e = engine(config());
  facts(R"({"facts": ["x"]})");
  // A non-JSON decision reply fails the parse before any write.
  decisions("sure, here you go");
  auto added = infer(*e, {{"user", "x"}}, Scope{"u"});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display().rfind("Serialization error: Failed to parse memory update response: ", 0), 0u);
  // Nothing was stored, in any scope.
  EXPECT_TRUE(run(e->get_all(Scope{}, std::nullopt))->empty());
}

TEST_F(InferredAddTest, GraphFailureDoesNotFailTheVectorBranch) {
  // true turns on the graph branch.
  auto e = engine(config(true));
  facts(R"({"facts": ["Works at Acme"]})");
  decisions(R"({"memory": [{"id": "0", "text": "Works at Acme", "event": "ADD"}]})");
  // An unparsable entity reply makes the graph branch fail, which is only logged.
  services.chat("garbage", "extracts entities");
  auto added = infer(*e, {{"user", "I work at Acme"}}, Scope{"u"});
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(added->results.size(), 1u);
  EXPECT_TRUE(added->relations.empty());
  // The graph text is the transcript with roles.
  for (auto& chat : requests_to("/chat/completions")) {
    if (chat["messages"][0]["content"].get<std::string>().find("extracts entities") != std::string::npos) {
      // The graph branch gets the bare transcript, without the "Input:" prefix used for facts.
      EXPECT_EQ(chat["messages"][1]["content"], "user: I work at Acme");
    }
  }
}

TEST_F(InferredAddTest, VectorFailureFailsTheAddButTheGraphKeepsItsWork) {
  auto e = engine(config(true));
  // A non-JSON fact reply fails the vector branch with a Serialization error.
  facts("not json");
  services.chat(R"({"entities": [{"entity": "USER", "entity_type": "Person"}, {"entity": "Acme", "entity_type": "Organization"}]})",
                "extracts entities");
  services.chat(R"({"relations": [{"source": "USER", "relationship": "works_at", "destination": "Acme"}]})",
                "relationship extraction system");
  services.chat(R"({"deletions": []})", "graph memory manager");
  auto added = infer(*e, {{"user", "I work at Acme"}}, Scope{"u"});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), ErrorKind::Serialization);
  // A fresh entity reply for the search's own extraction of the query.
  services.chat(R"({"entities": [{"entity": "Acme", "entity_type": "Organization"}]})", "extracts entities");
  auto found = run(e->search_graph("Acme", MemoryFilter{"u", std::nullopt, std::nullopt, std::nullopt}, 5));
  ASSERT_TRUE(found) << found.error().display();
  // The relation stored by the failed add is found: the graph branch's writes persist.
  EXPECT_EQ(found->size(), 1u);
}

}  // namespace
}  // namespace kova::store
