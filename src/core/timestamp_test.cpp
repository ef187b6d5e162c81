/*
 * Tests exact output for chosen epoch seconds, including clamping and a leap day, and the shape
 * and ordering of the live clock readings.
 */
#include "core/timestamp.hpp"

#include <gtest/gtest.h>

namespace kova {
namespace {

TEST(TimestampTest, FormatsSecondsSinceTheEpoch) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {1767603787, "2026-01-05T09:03:07Z"},  // leading zeros kept
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},  // before the epoch clamps to it
      {951782400, "2000-02-29T00:00:00Z"},  // leap day
      {4102444799, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.seconds), c.text) << c.seconds;
}

TEST(TimestampTest, NowHasTwentyCharactersAndSortsAsText) {
  std::string now = now_timestamp();
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
  // The clock must read no earlier than a fixed lower bound.
  EXPECT_GE(now, "2026-01-01T00:00:00Z");
  // Fixed-width text sorts like time, so a later call must compare greater than or equal.
  EXPECT_LE(now, now_timestamp());
}

TEST(TimestampTest, UtcDateIsTheDayPartOfNow) {
  std::string date = utc_date();
  ASSERT_EQ(date.size(), 10u);
  EXPECT_EQ(now_timestamp().substr(0, 10), date);
}

}  // namespace
}  // namespace kova
