/*
 * Shares text helpers around nlohmann::json: compact serialisation, shortest-decimal output for
 * 32-bit floats, and cleaning of model replies before parsing. json_from_f32 reparses format_f32's
 * text, so the stored double prints the same digits. trim_unicode_whitespace walks UTF-8 from both
 * ends with decode_at and previous_start, and strip_code_fences trims, drops fences, then trims
 * again, returning a view into the caller's text.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace kova {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `pos`; returns its length, or 0 when
// the bytes there are not a well-formed sequence.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  // The lead byte alone picks the length: below 0x80 one byte, then the 110, 1110 and 11110 bit
  // patterns for two, three and four; any other byte gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) return 0;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Steps back over at most three continuation bytes, the most a four-byte sequence has, and never
  // below 0; the caller needs end > 0.
  std::size_t pos = end - 1;
  while (pos > 0 && end - pos < 4 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

std::string_view strip_repeated_prefix(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string_view strip_repeated_suffix(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

}  // namespace

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string format_f32(float value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (!std::isfinite(value)) return text;
  auto exp = text.find('e');
  if (exp == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes "1e-07"; the shorter "1e-7" is the form JSON readers expect.
  std::string mantissa = text.substr(0, exp);
  std::string exponent = text.substr(exp + 1);
  bool negative = exponent[0] == '-';
  // Example: "1e+38" has exponent "+38", whose first character outside "+-0" is at 1, giving
  // "1e38"; "1e-07" gives "1e-7".
  std::size_t digits = exponent.find_first_not_of("+-0");
  return mantissa + "e" + (negative ? "-" : "") +
         (digits == std::string::npos ? "0" : exponent.substr(digits));
}

Json json_from_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The double nearest to the float's shortest decimal prints as that
  // decimal, because a double keeps every decimal of up to 15 digits.
  return std::strtod(format_f32(value).c_str(), nullptr);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    char32_t c = 0;
    std::size_t len = decode_at(text, start, c);
    // The backward step must decode to a sequence that ends exactly at end; a malformed tail stops
    // trimming. Example: "a" followed by C2 A0 (U+00A0) steps back to 1, decodes two bytes, and
    // trims to "a".
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view strip_code_fences(std::string_view text) {
  constexpr std::string_view kFence = "```";
  constexpr std::string_view kJsonFence = "```json";
  std::string_view body = trim_unicode_whitespace(text);
  if (body.starts_with(kJsonFence)) {
    body = strip_repeated_prefix(body, kJsonFence);
  } else if (body.starts_with(kFence)) {
    body = strip_repeated_prefix(body, kFence);
  } else {
    return body;
  }
  return trim_unicode_whitespace(strip_repeated_suffix(body, kFence));
}

}  // namespace kova
