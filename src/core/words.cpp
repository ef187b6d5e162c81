/*
 * Lower-cases text and splits it into word tokens by walking its UTF-8 code points, and supplies
 * the BM25 idf and per-word weight formulas that the ranking code adds up for each query word.
 */
#include "core/words.hpp"

#include <cmath>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/unicode.hpp"

namespace kova::words {
namespace {

// Alphabetic characters and decimal, letter and other numbers all count, so "x²½" and "Ⅻ" stay
// whole while "_" and "-" split tokens.
bool is_word_character(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::string lower = to_lower(text);
  std::vector<std::string> tokens;
  std::string current;
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
  const auto length = static_cast<int32_t>(lower.size());
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one code point and sets c negative on an ill-formed sequence, which
    // then acts as a separator; the bytes from start to i are what gets appended.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && is_word_character(c)) {
      current.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

double idf(double documents, double containing) {
  // The +1.0 keeps the result positive even when every text holds the word: idf(100, 100) =
  // ln(0.5/100.5 + 1) ≈ 0.005.
  return std::log((documents - containing + 0.5) / (containing + 0.5) + 1.0);
}

double weight(double idf, double count, double length, double average) {
  // 2.2 is k1 + 1 and 0.25 is 1 − b; at length == average the denominator is count + 1.2, so a
  // count of 1 gives exactly idf.
  return idf * count * 2.2 / (count + 1.2 * (0.75 * length / average + 0.25));
}

}  // namespace kova::words
