#include "graph/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/unicode.hpp"

namespace kova::graph::bm25 {
namespace {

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

std::vector<GraphSearchResult> rerank(const std::vector<GraphSearchResult>& results, std::string_view query,
                                      std::size_t limit) {
  std::vector<GraphSearchResult> out;
  std::vector<std::string> query_tokens = tokenize(query);
  std::vector<std::vector<std::string>> documents;
  std::size_t total = 0;
  for (const auto& r : results) {
    documents.push_back(tokenize(r.source + " " + r.relationship + " " + r.destination));
    total += documents.back().size();
  }
  // Without query tokens, or without any document token (the average
  // length would be zero), there is nothing to score: keep the given order.
  if (results.empty() || query_tokens.empty() || total == 0) {
    out.assign(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(std::min(limit, results.size())));
    return out;
  }

  const double n = static_cast<double>(documents.size());
  const double average = static_cast<double>(total) / n;
  std::vector<double> scores(documents.size(), 0.0);
  for (const std::string& t : query_tokens) {
    double containing = 0;
    for (const auto& doc : documents) {
      if (std::find(doc.begin(), doc.end(), t) != doc.end()) containing += 1;
    }
    double idf = std::log((n - containing + 0.5) / (containing + 0.5) + 1.0);
    for (std::size_t d = 0; d < documents.size(); ++d) {
      double tf = static_cast<double>(std::count(documents[d].begin(), documents[d].end(), t));
      double length = static_cast<double>(documents[d].size());
      scores[d] += idf * tf * 2.2 / (tf + 1.2 * (0.75 * length / average + 0.25));
    }
  }
  std::vector<std::size_t> order(documents.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  for (std::size_t i = 0; i < order.size() && i < limit; ++i) {
    GraphSearchResult r = results[order[i]];
    r.score = static_cast<float>(scores[order[i]]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kova::graph::bm25
