/*
 * Tests that each action's name round-trips, that parsing is exact and case-sensitive, and what a
 * default-constructed MemoryItem holds.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

namespace kova {
namespace {

TEST(MemoryActionTest, TextFormRoundTrips) {
  for (auto action : {MemoryAction::Add, MemoryAction::Update, MemoryAction::Delete, MemoryAction::None}) {
    auto parsed = parse_memory_action(to_string(action));
    ASSERT_TRUE(parsed.has_value()) << to_string(action);
    EXPECT_EQ(*parsed, action);
  }
  EXPECT_EQ(to_string(MemoryAction::Add), "ADD");
  EXPECT_EQ(to_string(MemoryAction::Update), "UPDATE");
  EXPECT_EQ(to_string(MemoryAction::Delete), "DELETE");
  EXPECT_EQ(to_string(MemoryAction::None), "NONE");
}

TEST(MemoryActionTest, ParsingIsCaseSensitive) {
  // Lower case, mixed case, empty text, a trailing space and an unknown word must all be rejected.
  for (const char* text : {"add", "Add", "", "ADD ", "REMOVE"}) {
    EXPECT_FALSE(parse_memory_action(text).has_value()) << text;
  }
  EXPECT_EQ(unknown_memory_action_message("add"),
            "unknown variant `add`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`");
}

// A default item has empty timestamp strings, null metadata and no score, rather than any
// placeholder value.
TEST(MemoryItemTest, AbsentTimestampsAreEmptyNotMissing) {
  MemoryItem item;
  EXPECT_EQ(item.created_at, "");
  EXPECT_TRUE(item.metadata.is_null());
  EXPECT_FALSE(item.score.has_value());
}

}  // namespace
}  // namespace kova
