/*
 * Checks the three reply parsers directly, then drives each extraction step against a fake chat
 * service. The fixture points an OpenAI-compatible client at the fake service and queues one
 * canned chat reply per call. It then decodes the recorded request bodies by position, so a test
 * can compare the system and user messages each step sent, in the order the calls ran.
 */
#include "graph/extraction.hpp"

#include <gtest/gtest.h>

#include "testing/fake_services.hpp"

namespace kova::graph {
namespace {

TEST(GraphParseTest, FencesEmptyListsAndErrors) {
  // The fence around the JSON is stripped, but the name keeps its leading space because parsing
  // does not trim, and the entity carries no embedding.
  auto fenced = parse_entities("```json\n{\"entities\": [{\"entity\": \" Alice\", \"entity_type\": \"Person\"}]}\n```");
  ASSERT_TRUE(fenced);
  ASSERT_EQ(fenced->size(), 1u);
  EXPECT_EQ((*fenced)[0].name, " Alice");
  EXPECT_FALSE((*fenced)[0].embedding);
  EXPECT_TRUE(parse_entities("```\n{\"entities\": []}\n```").value().empty());
  // A reply without the expected list key parses as an empty list rather than an error, for
  // entities and relations alike.
  EXPECT_TRUE(parse_entities("{}").value().empty());
  EXPECT_TRUE(parse_relations(R"({"other": 1})").value().empty());

  struct Case {
    const char* reply;
    const char* starts;
  };
  // A missing field, plain prose and text trailing a valid object each fail. Each payload must
  // start with the given prefix and end with a newline, "Raw: " and the whole reply.
  const Case failures[] = {
      {R"({"entities": [{"entity": "Alice"}]})", "JSON parse error: missing field `entity_type`"},
      {"I found Alice.", "JSON parse error: "},
      {R"({"entities": []} trailing)", "JSON parse error: trailing characters"},
  };
  for (const auto& c : failures) {
    auto parsed = parse_entities(c.reply);
    ASSERT_FALSE(parsed) << c.reply;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::GraphStore);
    // rfind from position 0 can only match at the start, so a result of 0 means the payload begins
    // with the prefix.
    EXPECT_EQ(parsed.error().payload().rfind(c.starts, 0), 0u) << parsed.error().payload();
    std::string tail = std::string("\nRaw: ") + c.reply;
    EXPECT_EQ(parsed.error().payload().substr(parsed.error().payload().size() - tail.size()), tail);
  }
  auto deletion = parse_deletions(R"({"deletions": [{"source": "a", "relationship": "b", "destination": "c"}]})");
  ASSERT_TRUE(deletion);
  EXPECT_EQ((*deletion)[0], (RelationTriple{"a", "b", "c"}));
}

class ExtractionTest : public kova::testing::ServiceTest {
 protected:
  std::shared_ptr<providers::LlmClient> llm() {
    LlmConfig c;
    c.base_url = services.url("/v1");
    c.model = "g";
    return std::make_shared<providers::OpenAICompatibleLlm>(c, runtime.executor());
  }
  void reply(const std::string& content) {
    // Wraps the content in the chat-completions shape choices[0].message.content.
    services.reply("chat", 200, Json{{"choices", {{{"message", {{"content", content}}}}}}});
  }
  Json sent(std::size_t i) { return Json::parse(services.requests()[i]["body"].get<std::string>()); }
};

TEST_F(ExtractionTest, RequestShapes) {
  auto client = llm();
  reply(R"({"entities": [{"entity": "USER", "entity_type": "Person"}]})");
  auto entities = run(extract_entities(*client, "I met Alice", std::nullopt));
  ASSERT_TRUE(entities) << entities.error().display();

  reply(R"({"relations": []})");
  ASSERT_TRUE(run(extract_relations(*client, "I met Alice", *entities, std::nullopt)));

  reply(R"({"deletions": []})");
  // Only the first result has a score, and the deletion message below shows no score for any of
  // them.
  std::vector<GraphSearchResult> existing = {{"a", "r1", "b", 0.9f}, {"c", "r2", "d", {}}, {"e", "r3", "f", {}}};
  ASSERT_TRUE(run(extract_deletions(*client, existing, "new text")));

  reply(R"({"entities": []})");
  ASSERT_TRUE(run(extract_entities(*client, "x", std::string("custom entity prompt"))));

  Json first = sent(0);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_EQ(first["messages"][0]["content"], std::string(kEntityPrompt));
  EXPECT_EQ(first["messages"][1], (Json{{"role", "user"}, {"content", "I met Alice"}}));
  EXPECT_EQ(first["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_EQ(sent(1)["messages"][0]["content"], std::string(kRelationPrompt));
  // The relation step puts the names of the extracted entities ahead of the text.
  EXPECT_EQ(sent(1)["messages"][1]["content"], "Entities: USER\nText: I met Alice");
  EXPECT_EQ(sent(2)["messages"][0]["content"], std::string(kDeletionPrompt));
  // Each stored relation becomes one line "source -- relationship -- destination", followed by a
  // blank line and then the new text.
  EXPECT_EQ(sent(2)["messages"][1]["content"],
            "Here are the existing memories:\na -- r1 -- b\nc -- r2 -- d\ne -- r3 -- f\n\nNew Information:\nnew text");
  // A custom prompt replaces the built-in system prompt.
  EXPECT_EQ(sent(3)["messages"][0]["content"], "custom entity prompt");
}

TEST_F(ExtractionTest, PromptsKeepTheirFixedLines) {
  for (std::string_view line : {"Return your response as JSON with the following structure:\n"
                                "{\"entities\": [{\"entity\": \"<entity name>\", \"entity_type\": \"<category>\"}]}",
                                "Categories to use: Person, Organization, Location, Activity, Concept, Product, "
                                "Event, Date, Other"}) {
    EXPECT_NE(kEntityPrompt.find(line), std::string_view::npos) << line;
  }
  EXPECT_TRUE(kEntityPrompt.starts_with("You are an information extraction system that extracts entities from text.\n\n"));
  EXPECT_TRUE(kRelationPrompt.starts_with("You are a relationship extraction system.\n\n"));
  EXPECT_NE(kDeletionPrompt.find("If nothing should be deleted, return:\n{\"deletions\": []}"), std::string_view::npos);
  for (auto prompt : {kEntityPrompt, kRelationPrompt, kDeletionPrompt}) {
    EXPECT_TRUE(prompt.ends_with("\n\nReturn ONLY the JSON. No explanation."));
  }
}

TEST_F(ExtractionTest, LlmFailurePassesThrough) {
  // A 503 from the service surfaces as the client's Llm error; it is not rewrapped as a GraphStore
  // error.
  services.reply("chat", 503, Json("busy"));
  auto entities = run(extract_entities(*llm(), "x", std::nullopt));
  ASSERT_FALSE(entities);
  EXPECT_EQ(entities.error().kind(), ErrorKind::Llm);
}

}  // namespace
}  // namespace kova::graph
