/*
 * Tests the filter language in three layers: eval_filter_object on parsed filter and metadata
 * pairs, values_equal in both argument orders, and matches_filter, which combines scope strings
 * with a metadata filter. Every table row carries its inputs in the failure message, so a broken
 * case names itself.
 */
#include "vector/filter.hpp"

#include <gtest/gtest.h>

namespace kova::vector {
namespace {

Json j(const char* text) { return Json::parse(text); }

TEST(FilterLanguageTest, ClausesAgainstMetadata) {
  struct Case {
    const char* filter;
    const char* metadata;
    bool holds;
  };
  // Each row is {filter, metadata, expected}. Note that eval_filter_object below takes the
  // metadata first.
  const Case cases[] = {
      // no constraint
      {"{}", R"({"a": 1})", true},
      {"null", "null", true},
      {"5", R"({"a": 1})", true},
      {"[1]", R"({"a": 1})", true},
      // shorthand equality, missing fields read as null
      {R"({"category": "work"})", R"({"category": "work"})", true},
      {R"({"category": "work"})", R"({"category": "home"})", false},
      {R"({"category": "work"})", R"({})", false},
      {R"({"category": "work"})", "null", false},
      {R"({"category": null})", R"({})", true},
      {R"({"n": 3})", R"({"n": 3.0})", true},
      {R"({"n": "3"})", R"({"n": 3})", false},
      // ranges
      {R"({"priority": {"gte": 2, "lt": 5}})", R"({"priority": 2})", true},
      {R"({"priority": {"gte": 2, "lt": 5}})", R"({"priority": 4.5})", true},
      {R"({"priority": {"gte": 2, "lt": 5}})", R"({"priority": 4})", true},
      {R"({"priority": {"gte": 2, "lt": 5}})", R"({"priority": 5})", false},
      {R"({"priority": {"gte": 2, "lt": 5}})", R"({"priority": 1})", false},
      {R"({"priority": {"gte": 2, "lt": 5}})", R"({"priority": "3"})", false},
      {R"({"p": {"gt": -1}})", R"({"p": 0})", true},
      {R"({"p": {"lte": 1}})", R"({"p": 1.0})", true},
      {R"({"p": {"gt": 1}})", R"({})", false},
      // eq / ne with null and objects
      {R"({"x": {"eq": null}})", R"({})", true},
      {R"({"x": {"ne": null}})", R"({})", false},
      {R"({"x": {"ne": 1}})", R"({"x": 2})", true},
      {R"({"x": {"eq": {"a": 1}}})", R"({"x": {"a": 1}})", true},
      {R"({"x": {}})", R"({"x": 1})", true},
      // in / nin
      {R"({"tag": {"in": []}})", R"({"tag": "a"})", false},
      {R"({"tag": {"nin": []}})", R"({"tag": "a"})", true},
      {R"({"tag": {"in": "a"}})", R"({"tag": "a"})", false},
      {R"({"tag": {"nin": "a"}})", R"({"tag": "a"})", true},
      {R"({"tag": {"in": ["b", "a"]}})", R"({"tag": "a"})", true},
      {R"({"tag": {"nin": ["b", "a"]}})", R"({"tag": "a"})", false},
      {R"({"tag": {"in": [1.0]}})", R"({"tag": 1})", true},
      // substrings
      {R"({"name": {"icontains": "ALI"}})", R"({"name": "Alice"})", true},
      {R"({"name": {"contains": "ALI"}})", R"({"name": "Alice"})", false},
      {R"({"name": {"contains": "lic"}})", R"({"name": "Alice"})", true},
      {R"({"name": {"contains": ""}})", R"({"name": ""})", true},
      {R"({"name": {"contains": "1"}})", R"({"name": 1})", false},
      {R"({"city": {"icontains": "ÖSTER"}})", R"({"city": "Östersund"})", true},
      {R"({"word": {"icontains": "STRASSE"}})", R"({"word": "straße"})", false},  // lower-casing, not folding
      {R"({"greek": {"icontains": "ΣΟΦΊΑ"}})", R"({"greek": "σοφία"})", true},
      // logical clauses
      {R"({"OR": []})", R"({"a": 1})", false},
      {R"({"AND": []})", R"({"a": 1})", true},
      {R"({"NOT": []})", R"({"a": 1})", true},
      {R"({"NOT": [{"category": "work"}]})", R"({"category": "work"})", false},
      {R"({"NOT": [{"category": "work"}]})", R"({"category": "home"})", true},
      {R"({"OR": [{"a": 1}, {"b": 2}]})", R"({"b": 2})", true},
      {R"({"OR": [{"a": 1}, {"b": 2}]})", R"({"c": 3})", false},
      {R"({"AND": [{"a": 1}, {"b": {"gt": 1}}]})", R"({"a": 1, "b": 2})", true},
      {R"({"AND": [{"a": 1}, 7]})", R"({"a": 1})", true},  // a non-object element holds
      {R"({"OR": "nope"})", R"({})", true},  // non-array value: clause ignored
      {R"({"and": [1]})", R"({"and": [1]})", true},  // lower case is a field clause
      {R"({"and": [1]})", R"({})", false},
      // unknown operators hold
      {R"({"x": {"between": [1, 2]}})", R"({})", true},
      // every clause must hold
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3})", false},
  };
  // The metadata text "null" parses to a JSON null, which the field clauses read as having no
  // members.
  for (const auto& c : cases) {
    EXPECT_EQ(eval_filter_object(j(c.metadata), j(c.filter)), c.holds)
        << "filter " << c.filter << " on " << c.metadata;
  }
}

TEST(FilterLanguageTest, ValuesEqual) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // "3" against "3.0" is equal, but "[1]" against "[1.0]" is not: the tolerance for mixed kinds
  // applies only when both top-level values are numbers.
  const Case cases[] = {
      {"null", "null", true},     {"true", "true", true},      {"true", "false", false},
      {"\"a\"", "\"a\"", true},   {"\"3\"", "3", false},       {"3", "3.0", true},
      {"-3", "-3.0", true},       {"3", "4", false},           {"0.1", "0.1", true},
      {"[1]", "[1.0]", false},    {"[1, 2]", "[1, 2]", true},  {"[1]", "[1, 2]", false},
      {R"({"a": 1})", R"({"a": 1})", true},                    {R"({"a": 1})", R"({"a": 1.0})", false},
      {R"({"a": 1})", R"({"b": 1})", false},                   {"[]", "{}", false},
      {"null", "false", false},   {"0", "false", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_equal(j(c.a), j(c.b)), c.equal) << c.a << " vs " << c.b;
    // Each pair is also checked reversed, since the signed and unsigned branches of exactly_equal
    // are not symmetric in form.
    EXPECT_EQ(values_equal(j(c.b), j(c.a)), c.equal) << c.b << " vs " << c.a;
  }
  // Signed and unsigned representations of one value are equal.
  EXPECT_TRUE(values_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  // Nested in arrays, so the comparison reaches exactly_equal directly. There a negative signed
  // value meeting an unsigned one is unequal without any conversion.
  EXPECT_FALSE(values_equal(Json::array({std::int64_t{-1}}), Json::array({std::uint64_t{1}})));
}

TEST(FilterLanguageTest, ScopeThenMetadata) {
  Json alice = j(R"({"user_id": "alice", "agent_id": "bot", "metadata": {"category": "work"}})");
  struct Case {
    const char* payload;
    MemoryFilter filter;
    bool matches;
  };
  // MemoryFilter is built positionally as {user_id, agent_id, run_id, filters}. An empty optional
  // leaves that scope unconstrained.
  const Case cases[] = {
      {R"({"user_id": "alice"})", {"alice", {}, {}, {}}, true},
      {R"({"user_id": null})", {"alice", {}, {}, {}}, false},
      {R"({})", {"alice", {}, {}, {}}, false},
      {R"({"user_id": 5})", {"5", {}, {}, {}}, false},
      {R"({"user_id": "Alice"})", {"alice", {}, {}, {}}, false},
      {R"([])", {"alice", {}, {}, {}}, false},
      {R"({"agent_id": "bot"})", {{}, "bot", {}, {}}, true},
      {R"({"run_id": "r1"})", {{}, {}, "r2", {}}, false},
      {R"({"user_id": "alice", "run_id": "r1"})", {"alice", {}, "r1", {}}, true},
      {R"({"text": "no metadata"})", {{}, {}, {}, Json::object()}, true},
      {R"({"text": "no metadata"})", {{}, {}, {}, Json(nullptr)}, true},
      {R"({"text": "no metadata"})", {{}, {}, {}, j(R"({"category": "work"})")}, false},
      {R"({"metadata": {"category": "work"}})", {{}, {}, {}, j(R"({"category": "work"})")}, true},
      {R"({"user_id": "bob", "metadata": {"category": "work"}})", {"alice", {}, {}, j(R"({"category": "work"})")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_filter(j(c.payload), c.filter), c.matches) << c.payload;
  }
  // A default MemoryFilter constrains nothing, so any payload matches.
  EXPECT_TRUE(matches_filter(alice, MemoryFilter{}));
}

}  // namespace
}  // namespace kova::vector
