/*
 * Pins the behaviour of the decision helpers: deduplication order and score choice, temporary
 * identifiers and their JSON, the prompt's exact section layout, and the parser's acceptance,
 * fallback and error format.
 */
#include "store/decisions.hpp"

#include <gtest/gtest.h>

namespace kova::store {
namespace {

// The best hit for `a` sits in the middle. This checks that a later, lower score (0.7) does not
// override it, and that `a` keeps its first-seen position ahead of `b`.
TEST(DecisionsTest, DeduplicationKeepsTheBestScoredText) {
  Uuid a = new_memory_id();
  Uuid b = new_memory_id();
  auto distinct = deduplicate_memories({{a, "a at 0.8", 0.8f}, {b, "b", 0.5f}, {a, "a at 0.9", 0.9f}, {a, "a at 0.7", 0.7f}});
  ASSERT_EQ(distinct.size(), 2u);
  EXPECT_EQ(distinct[0], std::make_pair(a, std::string("a at 0.9")));
  EXPECT_EQ(distinct[1].first, b);
}

// Identifiers are plain indices. Near-miss forms such as "01" or " 1" must not resolve.
TEST(DecisionsTest, TemporaryIdentifiersAndTheirJson) {
  Uuid a = new_memory_id();
  Uuid b = new_memory_id();
  auto [json, mapping] = build_existing_memory_dict({{a, "first"}, {b, "second"}});
  EXPECT_EQ(mapping.resolve("0"), a);
  EXPECT_EQ(mapping.resolve("1"), b);
  EXPECT_FALSE(mapping.resolve("2"));
  EXPECT_FALSE(mapping.resolve("01"));
  EXPECT_FALSE(mapping.resolve(" 1"));
  EXPECT_EQ(json.dump(2), "[\n  {\n    \"id\": \"0\",\n    \"text\": \"first\"\n  },\n  {\n    \"id\": \"1\",\n    \"text\": \"second\"\n  }\n]");
  // The empty case must dump to exactly "[]", because the prompt builder compares against that
  // string to choose its "empty" wording.
  EXPECT_EQ(build_existing_memory_dict({}).first.dump(2), "[]");
}

// `rfind(x, 0) == 0` is a prefix test. Here "BASE" stands in for a custom prompt and is followed
// directly by the empty-memory wording, the facts block and the response structure.
TEST(DecisionsTest, PromptSections) {
  std::string empty = build_update_memory_prompt("BASE", "[]", R"(["a","b"])");
  EXPECT_EQ(empty.rfind("BASE\n\nCurrent memory is empty.\n\nThe new retrieved facts are mentioned in the triple backticks.", 0), 0u);
  EXPECT_NE(empty.find("\n\n```\n[\"a\",\"b\"]\n```\n\nYou must return your response in the following JSON structure only:\n\n{\n    \"memory\" : ["),
            std::string::npos);
  EXPECT_NE(empty.find("\n\nFollow the instructions mentioned below:\n- Do not return anything from the examples provided above.\n"),
            std::string::npos);
  EXPECT_TRUE(empty.ends_with("only the value needs to be updated.\n\nDo not return anything except the JSON format."));

  // With no custom prompt, the built-in instructions come first. The search for "}\n\nBelow" also
  // pins that those instructions end with a closing brace.
  std::string full = build_update_memory_prompt(std::nullopt, "[\n  {}\n]", "[]");
  EXPECT_NE(full.find("}\n\nBelow is the current content of my memory:\n\n```\n[\n  {}\n]\n```\n\nThe new retrieved"),
            std::string::npos);
  EXPECT_EQ(full.rfind("You are a smart memory manager which controls the memory of a system.", 0), 0u);
}

// Unknown keys are ignored at both levels ("extra", "note"), and a null old_memory reads as
// absent. The fenced reply succeeds only through the second, fence-stripped attempt.
TEST(DecisionsTest, ParsingReplies) {
  auto direct = parse_memory_update_response(
      R"({"memory": [{"id": "0", "text": "t", "event": "UPDATE", "old_memory": "o"},
                     {"id": "1", "text": "u", "event": "NONE", "old_memory": null},
                     {"id": "x", "text": "v", "event": "ADD", "extra": 1}], "note": "ignored"})");
  ASSERT_TRUE(direct) << direct.error().display();
  ASSERT_EQ(direct->memory.size(), 3u);
  EXPECT_EQ(direct->memory[0].event, MemoryAction::Update);
  EXPECT_EQ(direct->memory[0].old_memory, "o");
  EXPECT_FALSE(direct->memory[1].old_memory);
  EXPECT_TRUE(parse_memory_update_response("```json\n{\"memory\": []}\n```").has_value());

  // Each input fails for a different reason: a lowercase event, a numeric id, a missing "text",
  // the wrong top-level key, and non-JSON text. Every error must keep the Serialization kind, the
  // fixed prefix and the raw reply as its suffix.
  for (const char* bad : {R"({"memory": [{"id": "0", "text": "t", "event": "add"}]})",
                          R"({"memory": [{"id": 0, "text": "t", "event": "ADD"}]})",
                          R"({"memory": [{"id": "0", "event": "ADD"}]})", R"({"memories": []})", "prose"}) {
    auto parsed = parse_memory_update_response(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(parsed.error().payload().rfind("Failed to parse memory update response: ", 0), 0u);
    EXPECT_TRUE(parsed.error().payload().ends_with(std::string("\nRaw: ") + bad));
  }
  // The reported detail comes from the retry, yet it still names the rejected event and lists the
  // accepted names.
  auto unknown = parse_memory_update_response(R"({"memory": [{"id": "0", "text": "t", "event": "add"}]})");
  EXPECT_NE(unknown.error().payload().find("unknown variant `add`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`"),
            std::string::npos);
}

}  // namespace
}  // namespace kova::store
