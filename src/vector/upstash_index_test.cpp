/*
 * Tests for upstash::filter_text and strip_nulls. Each case gives a MemoryFilter and expects
 * either the service's filter text or a VectorStore error. Together the cases fix which filter
 * shapes drop out with no clause and which fail outright.
 */
#include "vector/upstash_index.hpp"

#include <gtest/gtest.h>

namespace kova::vector::upstash {
namespace {

// Builds a metadata filter from JSON text, with an optional user scope. When a user is given, the
// expected text puts the user_id clause before the metadata clauses.
MemoryFilter metadata(const char* json, std::optional<std::string> user = std::nullopt) {
  MemoryFilter f;
  f.user_id = std::move(user);
  f.filters = Json::parse(json);
  return f;
}

TEST(UpstashFilterTest, TextOfEachKindOfFilter) {
  struct Case {
    MemoryFilter filter;
    std::optional<std::string> text;
  };
  MemoryFilter scope;
  scope.user_id = "u1";
  scope.agent_id = "a";
  scope.run_id = "r";
  // The expected texts show these rules. Clauses come out in key order (category before priority;
  // eq, ne, nin). An OR group is parenthesised, with its AND members bare. Non-object AND members
  // and empty objects are dropped. Each NOT member gets its own NOT (...). icontains becomes a
  // case-kept GLOB. A null value, an array value, an unknown operator, a non-array OR or a
  // non-object filter yields no clause.
  const Case cases[] = {
      {scope, "user_id = 'u1' AND agent_id = 'a' AND run_id = 'r'"},
      {metadata(R"({"priority": {"gte": 2, "lt": 5}, "category": {"in": ["a", "b"]}})", "u1"),
       "user_id = 'u1' AND metadata.category IN ('a', 'b') AND metadata.priority >= 2 AND metadata.priority < 5"},
      {metadata(R"({"OR": [{"a": 1}, {"b": "x", "c": true}]})"), "(metadata.a = 1 OR metadata.b = 'x' AND metadata.c = true)"},
      {metadata(R"({"AND": [{"a": 1}, 5, {}]})"), "(metadata.a = 1)"},
      {metadata(R"({"NOT": [{"a": 1}, {"b": 2}]})"), "NOT (metadata.a = 1) AND NOT (metadata.b = 2)"},
      {metadata(R"({"name": {"icontains": "Al"}})"), "metadata.name GLOB '*Al*'"},
      {metadata(R"({"n": {"ne": 1.5, "nin": [], "eq": null}})"), "metadata.n = null AND metadata.n != 1.5 AND metadata.n NOT IN ()"},
      {metadata(R"({"x": null, "y": [1, 2], "z": {"like": 1}, "OR": 3})"), std::nullopt},
      {metadata(R"([1])"), std::nullopt},
      {MemoryFilter{}, std::nullopt},
      // A single quote is carried between double quotes instead.
      {metadata(R"({"owner": "O'Brien"})"), "metadata.owner = \"O'Brien\""},
  };
  // ASSERT stops at the first case that fails and prints its error, since a failed Result has no
  // text to compare.
  for (const auto& c : cases) {
    auto text = filter_text(c.filter);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(UpstashFilterTest, WhatCannotBeQuotedSafelyFailsInsteadOfWidening) {
  MemoryFilter injected;
  // This value holds only single quotes, so it is wrapped in double quotes and the injected OR
  // stays inside the literal.
  injected.user_id = "x' OR user_id != 'x";
  auto quoted = filter_text(injected);
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(*quoted, "user_id = \"x' OR user_id != 'x\"");

  struct Case {
    MemoryFilter filter;
    const char* message;
  };
  MemoryFilter both;
  both.agent_id = "a' OR \"b";
  MemoryFilter backslash;
  backslash.run_id = "r\\";
  // Each of these must fail and name the field. The cases are: both quote kinds or a backslash in
  // a scope or operator value, a name with spaces and "=", an object operand, and an array nested
  // in an in list even inside an OR.
  const Case cases[] = {
      {both, "Vector store error: cannot filter on agent_id: its value holds both quote characters or a backslash"},
      {backslash, "Vector store error: cannot filter on run_id: its value holds both quote characters or a backslash"},
      {metadata(R"({"t": {"contains": "it's \"x\""}})"),
       "Vector store error: cannot filter on metadata.t: its value holds both quote characters or a backslash"},
      {metadata(R"({"a = 1 OR b": 1})"),
       "Vector store error: cannot filter on metadata.a = 1 OR b: the name is not letters, digits and \"_\""},
      {metadata(R"({"a": {"eq": {"x": "' OR '"}}})"), "Vector store error: cannot filter on metadata.a: the value is not a scalar"},
      {metadata(R"({"OR": [{"a": {"in": [["x"]]}}]})"), "Vector store error: cannot filter on metadata.a: the value is not a scalar"},
  };
  for (const auto& c : cases) {
    auto text = filter_text(c.filter);
    ASSERT_FALSE(text.has_value()) << c.message;
    EXPECT_EQ(text.error().display(), c.message);
  }
}

TEST(UpstashFilterTest, StripNullsCleansTheTopLevelOnly) {
  EXPECT_EQ(strip_nulls(Json::parse(R"({"text": "x", "run_id": null, "metadata": {"a": null}})")),
            Json::parse(R"({"text": "x", "metadata": {"a": null}})"));
  EXPECT_EQ(strip_nulls(Json::parse("[null, 1]")), Json::parse("[null, 1]"));
  // A null Json comes back as null.
  EXPECT_EQ(strip_nulls(Json()), Json());
}

}  // namespace
}  // namespace kova::vector::upstash
