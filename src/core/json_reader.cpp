/*
 * Parses JSON text with a cursor, pos_, either straight into typed targets or into a dynamic Json
 * value. peek skips white space and classifies the next value by its first character without
 * consuming it; each read method peeks, consumes one value and leaves pos_ just past it. Records
 * match member names against a span of FieldReader entries, and arrays call a callback per
 * element; both count nesting in depth_. Numbers are scanned once into NumberParts, and every
 * failure message ends with the line and column of pos_.
 */
#include "core/json_reader.hpp"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace kova {
namespace {

// Deeper documents are refused rather than risking the stack.
constexpr int kMaxDepth = 128;

// JSON's four white-space characters only, unlike trim_unicode_whitespace; any other space between
// tokens makes peek report Invalid.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Callers pass only scalar values (no surrogates, at most 0x10FFFF), so each of the one- to
// four-byte branches writes a well-formed sequence.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at `s[pos]`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) return 1;
  if ((b0 >> 5) == 0x6) { len = 2; min = 0x80; }
  else if ((b0 >> 4) == 0xE) { len = 3; min = 0x800; }
  else if ((b0 >> 3) == 0x1E) { len = 4; min = 0x10000; }
  else return 0;
  if (pos + len > s.size()) return 0;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), surrogate code
  // points and values past U+10FFFF, so every string read_string returns is valid UTF-8.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

// The value of the eight characters at `p` if all are digits: one load and
// a few multiplications instead of eight steps (JSON numbers from models
// run to ten and more digits each).
std::optional<std::uint32_t> eight_digits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  // Any byte that is not an ASCII digit fails the check and returns empty, sending the caller back
  // to one digit at a time.
  if ((((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4))) !=
      0x3333333333333333) {
    return std::nullopt;
  }
  v = ((v & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;   // pairs of digits
  v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;  // groups of four
  return static_cast<std::uint32_t>(((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32);
}

}  // namespace

// What scanning a number literal gathers on the way, for the exact
// conversion most literals allow without a second pass.
struct NumberParts {
  std::uint64_t mantissa = 0;
  int digits = 0;    // significant digits; past 19 the mantissa is not exact
  int exponent = 0;  // the power of ten the mantissa is scaled by
  bool negative = false;
  bool exact_exponent = true;  // false when the written exponent is too long to matter
};

namespace {

// Clinger's fast path: a literal whose digits fit in 53 bits, scaled by a
// power of ten up to 22, is one exactly rounded multiplication or division
// of two exact doubles, so it equals the general parse. Embedding values
// ("-0.0069186813") nearly all take it. Empty when the literal does not fit.
std::optional<double> exact_double(const NumberParts& d) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Past 2^53 a double no longer holds every integer, so converting the mantissa itself could
  // round; dropped digits or a cut-off exponent mean the parts no longer equal the literal.
  if (d.digits > 19 || !d.exact_exponent || d.mantissa > (std::uint64_t{1} << 53)) return std::nullopt;
  double value = static_cast<double>(d.mantissa);
  // A zero mantissa is zero for any exponent: "0e999" gives 0.0 and "-0" gives -0.0 without a
  // range check.
  if (d.mantissa != 0) {
    if (d.exponent < -22 || d.exponent > 22) return std::nullopt;
    // Example: "1.5" has mantissa 15 and exponent -1, so 15 / 1e1 = 1.5; both operands are exact
    // doubles, so the single rounding of the division is the correct one.
    value = d.exponent < 0 ? value / kPowers[-d.exponent] : value * kPowers[d.exponent];
  }
  return d.negative ? -value : value;
}

// A validated JSON number literal as the nearest double; out of range is
// infinite. No allocation: embeddings bring thousands of these per reply.
double parse_double(std::string_view literal, const NumberParts& decimal) {
  if (auto fast = exact_double(decimal)) return *fast;
  double value = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinite (rejected by the callers), underflow as
    // zero. Which one it is follows from the decimal magnitude: the digits
    // before the point (or minus the zeros after it) plus the exponent, so
    // "1" followed by 400 digits overflows without any exponent.
    bool negative = literal.front() == '-';
    std::string_view digits = literal.substr(negative ? 1 : 0);
    bool huge = false;
    std::size_t e = digits.find_first_of("eE");
    std::string_view exponent_text = e == std::string_view::npos ? "0" : digits.substr(e + 1);
    if (e != std::string_view::npos) digits = digits.substr(0, e);
    // std::from_chars does not accept a leading '+', so it is removed before the exponent is read.
    if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
    long long exponent = 0;
    if (std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent).ec !=
        std::errc()) {
      huge = exponent_text.front() != '-';  // an exponent beyond 64 bits decides alone
    } else {
      std::size_t point = digits.find('.');
      std::string_view whole = digits.substr(0, point);
      std::string_view fraction = point == std::string_view::npos ? "" : digits.substr(point + 1);
      std::size_t lead = whole.find_first_not_of('0');
      // Example: "1e400" has magnitude 1 and 400 > -1, so it is huge; "0.001e-330" has magnitude
      // -2 (two zeros open the fraction) and -330 > 2 fails, so it reads as zero.
      long long magnitude = lead != std::string_view::npos
                                ? static_cast<long long>(whole.size() - lead)
                                : -static_cast<long long>(std::min(fraction.find_first_not_of('0'), fraction.size()));
      huge = exponent > -magnitude;
    }
    return huge ? (negative ? -HUGE_VAL : HUGE_VAL) : (negative ? -0.0 : 0.0);
  }
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::unexpected<std::string> JsonReader::error(std::string_view message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return std::unexpected(fmt::format("{} at line {} column {}", message, line, pos_ - line_start));
}

// Advances pos_ past white space but never past the token; 't', 'f' and 'n' only promise a
// literal, which scan_literal then checks letter by letter.
JsonReader::Token JsonReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return Token::End;
  switch (text_[pos_]) {
    case '"': return Token::String;
    case '{': return Token::Object;
    case '[': return Token::Array;
    case 't': return Token::True;
    case 'f': return Token::False;
    case 'n': return Token::Null;
    default: return (text_[pos_] == '-' || is_digit(text_[pos_])) ? Token::Number : Token::Invalid;
  }
}

// True only when a complete "null" was read; for any other token nothing is consumed and the
// caller reads the value itself.
bool JsonReader::consume_null() {
  if (peek() != Token::Null) return false;
  return scan_literal("null").has_value();
}

ReadStatus JsonReader::scan_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return error("unexpected end of input while reading a literal");
    if (text_[pos_] != expected) return error("invalid literal");
    ++pos_;
  }
  return {};
}

// Requires that peek just returned Token::Number, so at least one character remains at pos_ and
// the first *p below is in range. Fills the literal text, whether it had neither fraction nor
// exponent, and its decimal parts.
ReadStatus JsonReader::scan_number(std::string_view& literal, bool& is_integer, NumberParts& decimal) {
  // Local cursors: embedding replies bring millions of digits, and the
  // member position would be stored back after every one of them.
  const char* const begin = text_.data() + pos_;
  const char* const end = text_.data() + text_.size();
  const char* p = begin;
  // Moves pos_ to the offending character before building the message, so the reported column
  // points at it.
  auto fail_at = [&](const char* at) {
    pos_ = static_cast<std::size_t>(at - text_.data());
    return error("invalid number");
  };
  decimal = NumberParts{};
  is_integer = true;
  // The significant digits go into the mantissa (up to 19 of them; more
  // only count); leading zeros only move the point.
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  // Example "-0.0069186813": the whole part is the lone '0'; the fraction run skips "00" while the
  // mantissa is 0, reads "69186813" in one eight_digits step, and leaves mantissa 69186813, digits
  // 8 and exponent -10, as all ten fraction digits move the point.
  auto digit_run = [&](bool fraction) {
    const char* first = p;
    // Leading zeros are dropped only while nothing significant has been read: in "1.05" the zero
    // enters the mantissa, giving 105 with exponent -2.
    if (mantissa == 0) {
      while (p != end && *p == '0') ++p;
    }
    const char* significant = p;
    // exact_end is where the 19-digit budget runs out; std::max keeps it at the first digit once
    // earlier runs used the whole budget.
    const char* exact_end = significant + std::max(0, 19 - digits);
    // Eight at a time only while both the budget and the remaining text hold eight characters, so
    // eight_digits never reads past the end.
    while (exact_end - p >= 8 && end - p >= 8) {
      auto eight = eight_digits(p);
      if (!eight) break;
      mantissa = mantissa * 100000000 + *eight;
      p += 8;
    }
    for (; p != end && p != exact_end && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    while (p != end && is_digit(*p)) ++p;
    // Digits beyond the budget were skipped but still count; each run's count is capped at 2^20 so
    // a huge literal cannot overflow int, and such a literal fails the fast path anyway.
    digits += static_cast<int>(std::min<std::ptrdiff_t>(p - significant, 1 << 20));
    if (fraction) exponent -= static_cast<int>(std::min<std::ptrdiff_t>(p - first, 1 << 20));
  };
  if (*p == '-') {
    decimal.negative = true;
    ++p;
  }
  if (p == end || !is_digit(*p)) return fail_at(p);
  // A leading zero stands alone: in "01" only "0" is consumed, and the '1' left behind fails
  // whoever next expects a separator or the end.
  if (*p == '0') {
    ++p;
  } else {
    digit_run(false);
  }
  if (p != end && *p == '.') {
    is_integer = false;
    ++p;
    // A point needs a digit after it, so "1." and "1.e5" fail here.
    if (p == end || !is_digit(*p)) return fail_at(p);
    digit_run(true);
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    is_integer = false;
    ++p;
    bool negative_exponent = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return fail_at(p);
    int written = 0;
    for (; p != end && is_digit(*p); ++p) {
      // Once the written exponent passes 1000 it stops growing and the fast path is ruled out;
      // parse_double then decides from the text alone, so "1e99999" still reads as infinite.
      if (written > 1000) {
        decimal.exact_exponent = false;
      } else {
        written = written * 10 + (*p - '0');
      }
    }
    exponent += negative_exponent ? -written : written;
  }
  decimal.mantissa = mantissa;
  decimal.digits = digits;
  decimal.exponent = exponent;
  pos_ = static_cast<std::size_t>(p - text_.data());
  // The view points into text_, so it is valid only as long as the reader's text.
  literal = std::string_view(begin, static_cast<std::size_t>(p - begin));
  return {};
}

std::unexpected<std::string> JsonReader::type_error(std::string_view expected) {
  // Consume a scalar so that the position points past the offending value.
  std::string found;
  switch (peek()) {
    case Token::End: return error("unexpected end of input while reading a value");
    case Token::Invalid: return error("expected a JSON value");
    case Token::Object: found = "an object"; break;
    case Token::Array: found = "an array"; break;
    case Token::Null: (void)scan_literal("null"); found = "null"; break;
    case Token::True: (void)scan_literal("true"); found = "boolean true"; break;
    case Token::False: (void)scan_literal("false"); found = "boolean false"; break;
    case Token::String: {
      std::string value;
      if (auto status = read_string(value); !status) return std::unexpected(status.error());
      found = fmt::format("string \"{}\"", value);
      break;
    }
    case Token::Number: {
      std::string_view literal;
      bool is_integer = false;
      NumberParts decimal;
      if (auto status = scan_number(literal, is_integer, decimal); !status) return std::unexpected(status.error());
      found = fmt::format("{} {}", is_integer ? "integer" : "number", literal);
      break;
    }
  }
  return error(fmt::format("invalid type: found {}, expected {}", found, expected));
}

ReadStatus JsonReader::read_string(std::string& out) {
  if (peek() != Token::String) return type_error("a string");
  ++pos_;
  out.clear();
  while (true) {
    if (pos_ >= text_.size()) return error("unexpected end of input inside a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (static_cast<unsigned char>(c) < 0x20) return error("control character inside a string");
    if (c != '\\') {
      std::size_t len = utf8_length(text_, pos_);
      if (len == 0) return error("invalid UTF-8 inside a string");
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return error("unexpected end of input inside a string");
    char escape = text_[pos_++];
    switch (escape) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&](char32_t& unit) -> bool {
          if (pos_ + 4 > text_.size()) return false;
          unit = 0;
          for (int i = 0; i < 4; ++i) {
            int d = hex_digit(text_[pos_ + i]);
            if (d < 0) return false;
            unit = unit << 4 | static_cast<char32_t>(d);
          }
          pos_ += 4;
          return true;
        };
        char32_t unit = 0;
        if (!read_hex4(unit)) return error("invalid \\u escape");
        if (unit >= 0xDC00 && unit <= 0xDFFF) return error("lone trailing surrogate in \\u escape");
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          char32_t low = 0;
          if (!text_.substr(pos_).starts_with("\\u")) return error("lone leading surrogate in \\u escape");
          pos_ += 2;
          if (!read_hex4(low)) return error("invalid \\u escape");
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in \\u escape");
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        break;
      }
      default:
        return error("invalid escape in string");
    }
  }
}

ReadStatus JsonReader::read_bool(bool& out) {
  Token token = peek();
  if (token == Token::True) {
    out = true;
    return scan_literal("true");
  }
  if (token == Token::False) {
    out = false;
    return scan_literal("false");
  }
  return type_error("a boolean");
}

ReadStatus JsonReader::read_integer(std::uint64_t max, std::string_view expected,
                                    std::uint64_t& out) {
  if (peek() != Token::Number) return type_error(expected);
  std::size_t start = pos_;
  std::string_view literal;
  bool is_integer = false;
  NumberParts decimal;
  if (auto status = scan_number(literal, is_integer, decimal); !status) return status;
  // A fraction or exponent, even "1.0" or "1e3", is a type error; rewinding to start lets
  // type_error scan the literal again and name it as a number.
  if (!is_integer) {
    pos_ = start;
    return type_error(expected);
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // Negative literals, "-0" included, are refused; from_chars fails past 2^64 - 1, and `max`
  // narrows further, so 4294967296 read as a u32 gives an invalid-value message.
  if (literal.front() == '-' || ec != std::errc() || value > max) {
    return error(fmt::format("invalid value: integer {}, expected {}", literal, expected));
  }
  out = value;
  return {};
}

ReadStatus JsonReader::read_u32(std::uint32_t& out) {
  std::uint64_t value = 0;
  auto status = read_integer(std::numeric_limits<std::uint32_t>::max(),
                             "an unsigned 32-bit integer", value);
  if (status) out = static_cast<std::uint32_t>(value);
  return status;
}

ReadStatus JsonReader::read_u64(std::uint64_t& out) {
  return read_integer(std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer", out);
}

ReadStatus JsonReader::read_f32(float& out) {
  if (peek() != Token::Number) return type_error("a number");
  std::string_view literal;
  bool is_integer = false;
  NumberParts decimal;
  if (auto status = scan_number(literal, is_integer, decimal); !status) return status;
  double value = parse_double(literal, decimal);
  // parse_double turns overflow into infinity, and no JSON literal spells NaN, so this catches
  // literals out of the double range.
  if (!std::isfinite(value)) return error("number out of range");
  // Narrowing a double beyond the float range is undefined, and an infinite
  // setting would only fail later, far from its cause.
  if (std::fabs(value) > std::numeric_limits<float>::max()) {
    return error(fmt::format("invalid value: number {}, expected a 32-bit float", literal));
  }
  out = static_cast<float>(value);
  return {};
}

// Each successful enter is undone by --depth_ when its container closes; the check fires once
// nesting goes past kMaxDepth.
ReadStatus JsonReader::enter() {
  if (++depth_ > kMaxDepth) return error("nesting too deep");
  return {};
}

ReadStatus JsonReader::read_record(std::string_view expected,
                                   std::span<const FieldReader> fields) {
  if (peek() != Token::Object) return type_error(expected);
  if (auto status = enter(); !status) return status;
  ++pos_;
  std::vector<bool> seen(fields.size(), false);
  if (peek() == Token::End) return error("unexpected end of input inside an object");
  if (text_[pos_] == '}') {
    ++pos_;
  } else {
    while (true) {
      std::string key;
      if (peek() != Token::String) return error("expected a member name");
      if (auto status = read_string(key); !status) return status;
      // A linear search by name; a name not among the fields leaves index at fields.size(), and
      // its value is skipped.
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != key) ++index;
      // Only known fields are checked for repeats; an unknown name may appear any number of times.
      if (index < fields.size() && seen[index]) {
        return error(fmt::format("duplicate field `{}`", key));
      }
      if (peek() != Token::End && text_[pos_] == ':') {
        ++pos_;
      } else {
        return error("expected `:` after a member name");
      }
      if (index < fields.size()) {
        seen[index] = true;
        // Each field's read callback must consume exactly its value, because the loop then expects
        // ',' or '}'.
        if (auto status = fields[index].read(*this); !status) return status;
      } else if (auto status = skip_value(); !status) {
        return status;
      }
      if (peek() == Token::End) return error("unexpected end of input inside an object");
      char c = text_[pos_++];
      if (c == '}') break;
      if (c != ',') return error("expected `,` or `}` after an object member");
    }
  }
  --depth_;
  // Required fields are checked only after '}', so the error reports the position just past the
  // object.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return error(fmt::format("missing field `{}`", fields[i].name));
    }
  }
  return {};
}

ReadStatus JsonReader::read_array(std::string_view expected,
                                  const std::function<ReadStatus(JsonReader&)>& element) {
  return read_elements(expected, element);
}

// out is appended to, not cleared, and keeps the elements read before a failure. The lambda goes
// straight to the template, with no std::function call per element.
ReadStatus JsonReader::read_f32_array(std::string_view expected, std::vector<float>& out) {
  return read_elements(expected, [&out](JsonReader& r) -> ReadStatus {
    float x = 0;
    if (auto status = r.read_f32(x); !status) return status;
    out.push_back(x);
    return {};
  });
}

// Shared array loop: after '[' an immediate ']' is an empty array; otherwise elements alternate
// with ','. A trailing comma fails, as the element reader then meets ']'.
template <class Element>
ReadStatus JsonReader::read_elements(std::string_view expected, const Element& element) {
  if (peek() != Token::Array) return type_error(expected);
  if (auto status = enter(); !status) return status;
  ++pos_;
  if (peek() == Token::End) return error("unexpected end of input inside an array");
  if (text_[pos_] == ']') {
    ++pos_;
  } else {
    while (true) {
      if (auto status = element(*this); !status) return status;
      if (peek() == Token::End) return error("unexpected end of input inside an array");
      char c = text_[pos_++];
      if (c == ']') break;
      if (c != ',') return error("expected `,` or `]` after an array element");
    }
  }
  --depth_;
  return {};
}

ReadStatus JsonReader::read_value(Json& out) {
  switch (peek()) {
    case Token::End: return error("unexpected end of input while reading a value");
    case Token::Invalid: return error("expected a JSON value");
    case Token::Null: out = nullptr; return scan_literal("null");
    case Token::True: out = true; return scan_literal("true");
    case Token::False: out = false; return scan_literal("false");
    case Token::String: {
      std::string value;
      if (auto status = read_string(value); !status) return status;
      out = std::move(value);
      return {};
    }
    case Token::Number: {
      std::string_view literal;
      bool is_integer = false;
      NumberParts decimal;
      if (auto status = scan_number(literal, is_integer, decimal); !status) return status;
      const char* first = literal.data();
      const char* last = first + literal.size();
      // Integers stay integral: non-negative ones that fit become unsigned, negative ones that fit
      // become signed, and only larger ones fall through to a double, e.g. 18446744073709551616
      // (2^64) becomes 1.8446744073709552e19.
      if (is_integer) {
        std::uint64_t u = 0;
        if (literal.front() != '-' && std::from_chars(first, last, u).ec == std::errc()) {
          out = u;
          return {};
        }
        std::int64_t i = 0;
        if (literal.front() == '-' && std::from_chars(first, last, i).ec == std::errc()) {
          out = i;
          return {};
        }
      }
      double d = parse_double(literal, decimal);
      if (!std::isfinite(d)) return error("number out of range");
      out = d;
      return {};
    }
    case Token::Array: {
      out = Json::array();
      return read_array("an array", [&out](JsonReader& reader) -> ReadStatus {
        Json element;
        if (auto status = reader.read_value(element); !status) return status;
        out.push_back(std::move(element));
        return {};
      });
    }
    case Token::Object: {
      if (auto status = enter(); !status) return status;
      ++pos_;
      out = Json::object();
      if (peek() == Token::End) return error("unexpected end of input inside an object");
      if (text_[pos_] == '}') {
        ++pos_;
        --depth_;
        return {};
      }
      while (true) {
        std::string key;
        if (peek() != Token::String) return error("expected a member name");
        if (auto status = read_string(key); !status) return status;
        if (peek() != Token::End && text_[pos_] == ':') {
          ++pos_;
        } else {
          return error("expected `:` after a member name");
        }
        Json member;
        if (auto status = read_value(member); !status) return status;
        // A repeated name overwrites the earlier member, so the last one wins.
        out[key] = std::move(member);
        if (peek() == Token::End) return error("unexpected end of input inside an object");
        char c = text_[pos_++];
        if (c == '}') break;
        if (c != ',') return error("expected `,` or `}` after an object member");
      }
      --depth_;
      return {};
    }
  }
  return error("expected a JSON value");
}

ReadStatus JsonReader::skip_value() {
  // Skipped values are still checked for well-formedness.
  Json ignored;
  return read_value(ignored);
}

// Only white space may follow the last value; peek skips it, and anything else fails as trailing
// characters.
ReadStatus JsonReader::finish() {
  if (peek() != Token::End) return error("trailing characters");
  return {};
}

}  // namespace kova
