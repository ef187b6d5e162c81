/*
 * Re-orders graph search results by BM25 relevance to a query. Each result's source, relationship
 * and destination are tokenized together as one document. Each query token adds its weight to
 * every document's score. A stable sort by descending score then picks the first `limit` results,
 * each carrying its new score.
 */
#include "graph/bm25.hpp"

#include <algorithm>
#include <numeric>

#include "core/words.hpp"

namespace kova::graph::bm25 {

std::vector<GraphSearchResult> rerank(const std::vector<GraphSearchResult>& results, std::string_view query,
                                      std::size_t limit) {
  std::vector<GraphSearchResult> out;
  std::vector<std::string> query_tokens = words::tokenize(query);
  std::vector<std::vector<std::string>> documents;
  std::size_t total = 0;
  for (const auto& r : results) {
    // The spaces keep the last token of one field from merging with the first token of the next.
    documents.push_back(words::tokenize(r.source + " " + r.relationship + " " + r.destination));
    total += documents.back().size();
  }
  // Without query tokens, or without any document token (the average
  // length would be zero), there is nothing to score: keep the given order.
  if (results.empty() || query_tokens.empty() || total == 0) {
    // On this path the incoming scores are returned unchanged.
    out.assign(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(std::min(limit, results.size())));
    return out;
  }

  const double n = static_cast<double>(documents.size());
  const double average = static_cast<double>(total) / n;
  std::vector<double> scores(documents.size(), 0.0);
  // Query tokens are not deduplicated, so a word repeated in the query adds its weight once per
  // occurrence.
  for (const std::string& t : query_tokens) {
    double containing = 0;
    for (const auto& doc : documents) {
      // Document frequency: a document counts once however often it holds the token.
      if (std::find(doc.begin(), doc.end(), t) != doc.end()) containing += 1;
    }
    double idf = words::idf(n, containing);
    for (std::size_t d = 0; d < documents.size(); ++d) {
      double tf = static_cast<double>(std::count(documents[d].begin(), documents[d].end(), t));
      double length = static_cast<double>(documents[d].size());
      scores[d] += words::weight(idf, tf, length, average);
    }
  }
  std::vector<std::size_t> order(documents.size());
  std::iota(order.begin(), order.end(), 0);
  // A document matching no query token has tf 0 in every weight and scores exactly 0; the stable
  // sort keeps such documents, and any other ties, in input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  for (std::size_t i = 0; i < order.size() && i < limit; ++i) {
    GraphSearchResult r = results[order[i]];
    // The incoming score is replaced by the BM25 score, narrowed to float.
    r.score = static_cast<float>(scores[order[i]]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kova::graph::bm25
