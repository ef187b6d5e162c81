/*
 * Tests the reader's number handling through read_json_document, so each literal must be the whole
 * document. The first test feeds literals past and below the double range in integer, fraction and
 * exponent forms. The second compares each reading bit for bit against std::from_chars over many
 * random literals.
 */
#include "core/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kova {
namespace {

// Reads one value of any type and then requires that nothing but white space follows it.
std::expected<Json, std::string> read_value(const std::string& text) {
  return read_json_document<Json>(text, [](JsonReader& r, Json& v) { return r.read_value(v); });
}

// Literals beyond the range of a double are refused whatever their form;
// literals below it read as zero.
TEST(JsonReaderTest, NumbersBeyondRangeAreRefusedAndTinyOnesAreZero) {
  // A 401-digit integer, about 1.78e400, far past the double range even before a fraction or
  // exponent is added.
  const std::string many_digits = "1" + std::string(400, '7');
  struct Case {
    std::string literal;
    // An absent value means the reader must refuse the literal with "number out of range".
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
    // -0.0 == 0.0 holds, so only the sign bit shows whether "-1e-400" kept its minus sign.
    EXPECT_EQ(std::signbit(value->get<double>()), std::signbit(*c.value)) << c.literal;
  }

  float f = 0;
  JsonReader reader(many_digits);
  // read_f32 refuses the same too-large literal.
  EXPECT_FALSE(reader.read_f32(f));
}

// Every number reads as the nearest double, as the general parse gives it:
// the shapes embeddings use (and their neighbours) over many random digits.
TEST(JsonReaderTest, NumbersReadAsTheirNearestDouble) {
  // A fixed seed makes every run check the same literals.
  std::mt19937_64 rng(7);
  // Each {i}, {f} and {e} hole becomes 1–9, 1–20 or 1–2 random digits.
  const char* shapes[] = {"0.{f}", "-0.{f}", "{i}.{f}", "-{i}", "{i}e{e}", "{i}.{f}E-{e}", "0.000{f}", "9{i}.{f}e+{e}"};
  auto digits = [&](int count) {
    std::string out;
    for (int k = 0; k < count; ++k) out += static_cast<char>('0' + rng() % 10);
    return out;
  };
  for (int n = 0; n < 200'000; ++n) {
    std::string literal = shapes[n % std::size(shapes)];
    for (auto [hole, count] : {std::pair{"{i}", 1 + static_cast<int>(rng() % 9)},
                               std::pair{"{f}", 1 + static_cast<int>(rng() % 20)},
                               std::pair{"{e}", 1 + static_cast<int>(rng() % 2)}}) {
      // Every occurrence of a hole gets fresh digits of the same count.
      for (std::size_t at; (at = literal.find(hole)) != std::string::npos;) {
        std::string part = digits(count);
        // JSON forbids a leading zero in a multi-digit integer part, so "07" becomes "17".
        if (std::string_view(hole) == "{i}" && part.size() > 1 && part[0] == '0') part[0] = '1';
        // Three is the length of each hole marker.
        literal.replace(at, 3, part);
      }
    }
    double expected = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), expected);
    auto value = read_value(literal);
    ASSERT_TRUE(value) << literal << ": " << value.error();
    // A literal like "-42" is read as an integer, so it is compared through a cast to double.
    if (!value->is_number_float()) {  // integers stay integers ("-0" is 0)
      ASSERT_EQ(static_cast<double>(value->get<std::int64_t>()), expected) << literal;
      continue;
    }
    double got = value->get<double>();
    // Comparing the bytes makes a result one unit off in the last place, or a zero of the wrong
    // sign, a failure.
    ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << literal;
  }
}

}  // namespace
}  // namespace kova
