#include "core/words.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kova::words {
namespace {

TEST(WordsTest, Tokenize) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tokenize("alice works_at Google"), (V{"alice", "works", "at", "google"}));
  EXPECT_EQ(tokenize("Größe-42, ÉCOLE!"), (V{"größe", "42", "école"}));
  EXPECT_EQ(tokenize("東京 に 住む"), (V{"東京", "に", "住む"}));
  EXPECT_EQ(tokenize("x²½ Ⅻ"), (V{"x²½", "ⅻ"}));  // No and Nl count as word characters
  EXPECT_EQ(tokenize("?!, --"), V{});
  EXPECT_EQ(tokenize("bad \xff byte"), (V{"bad", "byte"}));
}

TEST(WordsTest, WeightSaturatesAndFavoursShortTexts) {
  EXPECT_DOUBLE_EQ(idf(2, 1), std::log(2.0));
  EXPECT_GT(idf(100, 100), 0.0);  // a word in every text still counts a little
  double once = weight(1.0, 1, 10, 10);
  EXPECT_DOUBLE_EQ(once, 1.0);  // at the average length one occurrence weighs idf
  EXPECT_LT(weight(1.0, 10, 10, 10), 2.2);
  EXPECT_GT(weight(1.0, 1, 5, 10), once);
}

}  // namespace
}  // namespace kova::words
