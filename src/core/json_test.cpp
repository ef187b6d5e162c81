/*
 * Tests the helpers of core/json.hpp: member order and UTF-8 repair in compact output, shortest
 * float32 text, Unicode trimming, and code-fence stripping.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace kova {
namespace {

TEST(JsonTest, CompactOutputSortsMembersByBytes) {
  Json value = Json::parse(R"({"b": 1, "a": [true, null], "B": "x", "é": 2.5})");
  // Raw byte order puts "B" (0x42) before "a" (0x61), and "é", whose UTF-8 starts at 0xC3, last.
  EXPECT_EQ(to_compact_json(value), R"({"B":"x","a":[true,null],"b":1,"é":2.5})");
}

TEST(JsonTest, CompactOutputReplacesInvalidUtf8) {
  Json value = std::string("ok\xff");
  // The invalid byte 0xFF becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(to_compact_json(value), "\"ok\xEF\xBF\xBD\"");
}

TEST(JsonTest, Float32IsWrittenAsItsShortestDecimal) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"}, {0.0f, "0.0"}, {1.0f, "1.0"}, {0.7f, "0.7"},
      {-2.5f, "-2.5"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e38"}, {123456.0f, "123456.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text);
    Json number = json_from_f32(c.value);
    // Casting back to float must give the same value, so the short text loses nothing.
    EXPECT_EQ(static_cast<float>(number.get<double>()), c.value) << c.text;
    // 0.1f widened to double is 0.100000001490116…, so a run of zeros would show that the widened
    // value was written.
    EXPECT_EQ(to_compact_json(Json{{"t", number}}).find("000000"), std::string::npos)
        << to_compact_json(number);
  }
  EXPECT_EQ(to_compact_json(json_from_f32(0.1f)), "0.1");
}

TEST(JsonTest, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\u00A0\u3000x\u2028"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\u00E9"), "\u00E9");  // not white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

TEST(JsonTest, CodeFencesAreStripped) {
  struct Case {
    const char* reply;
    const char* cleaned;
  };
  const Case cases[] = {
      {"```json\n{\"facts\": []}\n```", "{\"facts\": []}"},
      {"```\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"  ```json```json {} ``````  ", "{}"},
      {"{\"a\": 1}```", "{\"a\": 1}```"},  // only a leading fence starts removal
      {"Here you go: ```json {}```", "Here you go: ```json {}```"},
      {"```", ""},
      {"```js\n{}\n```", "js\n{}"},
      {"\n {\"a\": 1} \n", "{\"a\": 1}"},
  };
  // Only a leading fence starts removal, and only a "json" tag is dropped: "```js" keeps "js".
  for (const auto& c : cases) EXPECT_EQ(strip_code_fences(c.reply), c.cleaned) << c.reply;
}

}  // namespace
}  // namespace kova
