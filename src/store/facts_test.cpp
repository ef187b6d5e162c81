/*
 * Tests the three pure helpers behind fact extraction: choosing the agent or the user prompt,
 * building the transcript, and parsing the model's reply. The cases pin down exact strings,
 * including the date line appended to the system prompt and the error text of a failed parse.
 */
#include "store/facts.hpp"

#include <gtest/gtest.h>

#include "store/prompts.hpp"

namespace kova::store {
namespace {

TEST(FactsTest, PromptChoice) {
  std::vector<ChatMessage> with_assistant = {{"user", "hi"}, {"assistant", "hello"}};
  // The role here is "Assistant", not "assistant", so this list counts as user-only: the role
  // check is case-sensitive.
  std::vector<ChatMessage> user_only = {{"user", "hi"}, {"Assistant", "hello"}};
  EXPECT_TRUE(should_use_agent_extraction("bot", with_assistant));
  EXPECT_FALSE(should_use_agent_extraction(std::nullopt, with_assistant));
  EXPECT_FALSE(should_use_agent_extraction("bot", user_only));
  // An empty conversation has no assistant message, so even a given agent falls back to the user
  // prompt.
  EXPECT_FALSE(should_use_agent_extraction("bot", {}));

  EXPECT_EQ(build_fact_system_prompt(std::nullopt, false, "2026-01-05"),
            std::string(kUserFactPrompt) + "\nToday's date is 2026-01-05.");
  EXPECT_EQ(build_fact_system_prompt(std::nullopt, true, "2026-01-05"),
            std::string(kAgentFactPrompt) + "\nToday's date is 2026-01-05.");
  // A custom prompt wins even when the agent prompt would apply.
  EXPECT_EQ(build_fact_system_prompt("Custom.", true, "2026-01-05"), "Custom.\nToday's date is 2026-01-05.");
  // The user prompt ends with a line feed, so joining it with "\nToday's date..." leaves a blank
  // line before the date.
  EXPECT_TRUE(kUserFactPrompt.ends_with("\n"));
  EXPECT_TRUE(kUserFactPrompt.starts_with("You are a Personal Information Organizer, specialized in accurately "
                                          "storing facts, user memories, and preferences.\n\n"));
}

TEST(FactsTest, TranscriptKeepsEveryMessage) {
  EXPECT_EQ(build_transcript({{"user", "hi"}, {"assistant", "hello"}, {"system", "s"}}),
            "user: hi\nassistant: hello\nsystem: s");
  EXPECT_EQ(build_transcript({}), "");
}

TEST(FactsTest, ParsingReplies) {
  // Parsing strips the fence but does not filter: the empty fact and the repeated "Likes tea" both
  // come back, so three facts.
  auto fenced = parse_fact_response("```json\n{\"facts\": [\"Likes tea\", \"\", \"Likes tea\"]}\n```");
  ASSERT_TRUE(fenced);
  ASSERT_EQ(fenced->size(), 3u);
  EXPECT_EQ((*fenced)[1].text, "");
  // Keys other than "facts" are ignored.
  EXPECT_TRUE(parse_fact_response(R"({"facts": [], "other": 1})").value().empty());

  // Prose before the JSON, a wrong key, a non-string element and a non-array value each fail the
  // parse.
  for (const char* bad : {"Here you go: {\"facts\": []}", R"({"fact": []})", R"({"facts": [1]})", R"({"facts": "x"})"}) {
    auto parsed = parse_fact_response(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(parsed.error().payload().rfind("JSON parse error: ", 0), 0u);
    // The raw reply is appended unchanged after "\nRaw: ".
    EXPECT_TRUE(parsed.error().payload().ends_with(std::string("\nRaw: ") + bad)) << parsed.error().payload();
  }
}

}  // namespace
}  // namespace kova::store
