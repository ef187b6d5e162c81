#include "core/json_reader.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kova {
namespace {

std::expected<Json, std::string> read_value(const std::string& text) {
  return read_json_document<Json>(text, [](JsonReader& r, Json& v) { return r.read_value(v); });
}

// Literals beyond the range of a double are refused whatever their form;
// literals below it read as zero.
TEST(JsonReaderTest, NumbersBeyondRangeAreRefusedAndTinyOnesAreZero) {
  const std::string many_digits = "1" + std::string(400, '7');
  struct Case {
    std::string literal;
    std::optional<double> value;  // absent: "number out of range"
  };
  const Case cases[] = {
      {many_digits, std::nullopt},
      {"-" + many_digits, std::nullopt},
      {many_digits + ".5", std::nullopt},
      {"1e400", std::nullopt},
      {"-1.5E+400", std::nullopt},
      {"0.0000001e400", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      {many_digits + "e-800", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    auto value = read_value(c.literal);
    if (!c.value) {
      ASSERT_FALSE(value) << c.literal;
      EXPECT_TRUE(value.error().starts_with("number out of range")) << value.error();
      continue;
    }
    ASSERT_TRUE(value) << c.literal << ": " << value.error();
    EXPECT_EQ(value->get<double>(), *c.value) << c.literal;
    EXPECT_EQ(std::signbit(value->get<double>()), std::signbit(*c.value)) << c.literal;
  }

  float f = 0;
  JsonReader reader(many_digits);
  EXPECT_FALSE(reader.read_f32(f));
}

}  // namespace
}  // namespace kova
