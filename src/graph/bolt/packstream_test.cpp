/*
 * Checks the PackStream codec in four ways. Fixed values are matched against their exact bytes,
 * values at each size-class edge are round-tripped, each decode error text is checked, and random
 * or corrupted input must end as a value or an error.
 */
#include "graph/bolt/packstream.hpp"

#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace kova::graph::bolt {
namespace {

std::vector<std::uint8_t> bytes_of(const Value& value) {
  std::vector<std::uint8_t> out;
  encode(value, out);
  return out;
}

// Compares values by their encodings, which needs no equality on Value and also tells -0.0 from
// 0.0 by their bits.
bool same(const Value& a, const Value& b) { return bytes_of(a) == bytes_of(b); }

TEST(PackStreamTest, KnownEncodings) {
  using B = std::vector<std::uint8_t>;
  struct Case {
    Value value;
    B bytes;
  };
  // The cases sit on the tiny-integer edges (-16 and 127) and on the first values that need 8, 16,
  // 32 and 64 bits. Each one is also decoded and compared back.
  const Case cases[] = {
      {nullptr, {0xC0}},
      {true, {0xC3}},
      {false, {0xC2}},
      {1, {0x01}},
      {-1, {0xFF}},
      {-16, {0xF0}},
      {-17, {0xC8, 0xEF}},
      {127, {0x7F}},
      {128, {0xC9, 0x00, 0x80}},
      {-129, {0xC9, 0xFF, 0x7F}},
      {32768, {0xCA, 0x00, 0x00, 0x80, 0x00}},
      {std::int64_t{1} << 32, {0xCB, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {1.1, {0xC1, 0x3F, 0xF1, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {"a", {0x81, 0x61}},
      {"", {0x80}},
      {List{1, 2}, {0x92, 0x01, 0x02}},
      {Map{{"k", 1}}, {0xA1, 0x81, 0x6B, 0x01}},
      {Bytes{1, 2}, {0xCC, 0x02, 0x01, 0x02}},
      {Structure{0x70, {Map{}}}, {0xB1, 0x70, 0xA0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(c.value), c.bytes);
    auto back = decode(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(same(*back, c.value));
  }
}

TEST(PackStreamTest, EverySizeClassRoundTrips) {
  std::vector<Value> values;
  // Each integer sits at an edge of a width; 255 needs the 16-bit form because int8 stops at 127.
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{INT32_MIN} - 1, std::int64_t{INT32_MIN},
                         std::int64_t{INT16_MIN}, std::int64_t{-128}, std::int64_t{0}, std::int64_t{255},
                         std::int64_t{INT32_MAX} + 1, std::numeric_limits<std::int64_t>::max()}) {
    values.emplace_back(v);
  }
  // The sizes straddle each size width: 15 and 16 leave the tiny form, 255 and 256 leave the 8-bit
  // size, and 65535 and 65536 leave the 16-bit size.
  for (std::size_t n : {15u, 16u, 255u, 256u, 65535u, 65536u}) {
    values.emplace_back(std::string(n, 'x'));
    values.emplace_back(List(n, Value(7)));
    Map map;
    for (std::size_t i = 0; i < n; ++i) map.emplace_back("k" + std::to_string(i), Value(nullptr));
    values.emplace_back(std::move(map));
  }
  values.emplace_back(Structure{0x4E, {1, List{"Entity"}, Map{{"name", "Alice"}, {"mentions", 2}}, "4:abc:1"}});
  // Covers negative zero, infinity, and 2-byte and 4-byte UTF-8 sequences.
  values.emplace_back(List{-0.0, std::numeric_limits<double>::infinity(), "\u00e9\U0001F600"});
  for (const Value& value : values) {
    auto back = decode(bytes_of(value));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(same(*back, value));
  }
}

TEST(PackStreamTest, BadBytesAreErrors) {
  using B = std::vector<std::uint8_t>;
  // One hundred one-element lists nested around the integer 1 go past the limit, so decoding fails
  // when the read reaches depth 65.
  B deep(100, 0x91);
  deep.push_back(0x01);
  // For the map case, DA 7F FF FF FF claims 0x7FFFFFFF entries with 1 byte left, and half of 1 is
  // 0.
  const std::pair<B, const char*> cases[] = {
      {{}, "truncated value"},
      {{0xC4}, "unknown marker 0xC4"},
      {{0xCB, 0x00}, "truncated integer"},
      {{0xC1, 0x00}, "truncated float"},
      {{0x85, 0x61}, "text longer than the data"},
      {{0xD2, 0xFF, 0xFF, 0xFF, 0xFF}, "text longer than the data"},
      {{0xD6, 0xFF, 0xFF, 0xFF, 0xFF}, "list longer than the data"},
      {{0xDA, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, "map longer than the data"},
      {{0xCE, 0xFF, 0xFF, 0xFF, 0xFF}, "byte array longer than the data"},
      {{0xD1, 0x00}, "truncated size"},
      {{0xB1}, "truncated structure"},
      {{0xA1, 0x01, 0x01}, "map key is not text"},
      {{0x82, 0xC3, 0x28}, "text is not UTF-8"},
      {{0x83, 0xED, 0xA0, 0x80}, "text is not UTF-8"},
      {{0x01, 0x02}, "bytes left after the value"},
      {deep, "values nested too deeply"},
  };
  for (const auto& [bytes, error] : cases) {
    auto value = decode(bytes);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), error);
  }
}

// Random and mutated messages: every input ends as a value or an error,
// never a read out of bounds (the sanitizer builds run this too).
TEST(PackStreamTest, RandomAndMutatedBytesNeverReadOutOfBounds) {
  // The fixed seed makes the same inputs come back on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  auto valid = bytes_of(Structure{0x71, {List{"Alice", "knows", "Bob", 0.5, Map{{"n", List{1, 2, 3}}}}}});
  std::size_t decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes;
    if (round % 2 == 0) {
      bytes.resize(rng() % 64);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    } else {
      bytes = valid;
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
        bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      }
      // After one to four bytes are overwritten, the copy is cut to a random length from 0 to its
      // full size, so truncation at each point gets tried.
      bytes.resize(rng() % (bytes.size() + 1));
    }
    // A copy of exactly that size, so that a read past the end is caught.
    auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    if (decode({exact.get(), bytes.size()}).has_value()) ++decoded;
  }
  // Some inputs must decode, so a decoder that refused everything would fail here.
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace kova::graph::bolt
