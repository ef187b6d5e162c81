/*
 * Tests new_memory_id's text form, version and variant, its millisecond prefix, and creation-order
 * sorting both across and within one millisecond. It also tests which texts Uuid::parse accepts
 * and rejects, and nil detection.
 */
#include "core/uuid.hpp"

#include <chrono>
#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace kova {
namespace {

TEST(UuidTest, TextFormIsLowerCaseHyphenatedVersion7) {
  Uuid id = new_memory_id();
  std::string text = id.to_string();
  ASSERT_EQ(text.size(), 36u);
  // These are the hyphen positions of the 8-4-4-4-12 layout.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[i], '-') << text;
  // Index 14 is the high nibble of byte 6, which holds the version, 7.
  EXPECT_EQ(text[14], '7') << "version nibble: " << text;
  // Index 19 is the high nibble of byte 8; its top bits are 10, so it can only be 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << "variant: " << text;
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos) << text;
}

TEST(UuidTest, LeadingBitsAreTheUnixMilliseconds) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  Uuid id = new_memory_id();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t millis = 0;
  // Rebuilds the big-endian 48-bit timestamp from the first six bytes.
  for (int i = 0; i < 6; ++i) millis = millis << 8 | id.bytes[i];
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
}

TEST(UuidTest, IdentifiersAMillisecondApartSortInCreationOrder) {
  Uuid previous = new_memory_id();
  for (int i = 0; i < 20; ++i) {
    // The two-millisecond sleep makes each identifier start in a later millisecond than the one
    // before.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Uuid next = new_memory_id();
    EXPECT_LT(previous, next);
    EXPECT_LT(previous.to_string(), next.to_string());
    previous = next;
  }
}

TEST(UuidTest, IdentifiersOfOneMillisecondDifferAndStillSortInOrder) {
  std::vector<Uuid> made;
  // Ten thousand quick calls mostly share milliseconds, which exercises the counting path.
  for (int i = 0; i < 10000; ++i) made.push_back(new_memory_id());
  // The set drops duplicates, so equal sizes mean every identifier is distinct.
  std::set<Uuid> seen(made.begin(), made.end());
  EXPECT_EQ(seen.size(), made.size());
  // Sorting holds only if the count within a millisecond never steps backward.
  EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
  for (const auto& id : made) {
    std::string text = id.to_string();
    EXPECT_EQ(text[14], '7');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  }
}

TEST(UuidTest, ParseAcceptsTheUsualFormsInEitherCase) {
  const std::string canonical = "0190a3f2-7b1c-7def-8abc-0123456789ab";
  const char* accepted[] = {
      "0190a3f2-7b1c-7def-8abc-0123456789ab",
      "0190A3F2-7B1C-7DEF-8ABC-0123456789AB",
      "0190a3f27b1c7def8abc0123456789ab",
      "0190A3F27B1C7DEF8ABC0123456789AB",
      "urn:uuid:0190a3f2-7b1c-7def-8abc-0123456789ab",
      "URN:UUID:0190A3F2-7B1C-7DEF-8ABC-0123456789AB",
  };
  for (const char* text : accepted) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << text;
    // Every accepted spelling must print back as the lower-case hyphenated form.
    EXPECT_EQ(id->to_string(), canonical) << text;
  }
}

TEST(UuidTest, ParseRejectsMalformedText) {
  const char* rejected[] = {
      "",
      "not-a-uuid",
      "0190a3f2-7b1c-7def-8abc-0123456789a",    // one digit short
      "0190a3f2-7b1c-7def-8abc-0123456789abc",  // one digit long
      "0190a3f2x7b1c-7def-8abc-0123456789ab",   // wrong separator
      "0190a3f-27b1c-7def-8abc-0123456789ab",   // hyphen misplaced
      "0190a3g2-7b1c-7def-8abc-0123456789ab",   // not hex
      "{0190a3f2-7b1c-7def-8abc-0123456789ab}",
      "urn:uuid:",
  };
  // Each input fails because its length after any "urn:uuid:" prefix is neither 36 nor 32, or
  // because of a misplaced hyphen or a non-hex digit; braces give 38 characters and a bare prefix
  // leaves none.
  for (const char* text : rejected) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
}

TEST(UuidTest, NilIsRecognised) {
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(new_memory_id().is_nil());
}

}  // namespace
}  // namespace kova
