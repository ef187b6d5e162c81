// BM25 ordering of graph search results against the query text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph_store.hpp"

namespace kova::graph::bm25 {

// The first `limit` results ordered by BM25 score (k1 = 1.2, b = 0.75, in
// doubles) of "source relationship destination" against `query`, ties in
// input order, each with its score. A query without tokens keeps the input
// order and scores; so does a set of results without any token.
std::vector<GraphSearchResult> rerank(const std::vector<GraphSearchResult>& results, std::string_view query,
                                      std::size_t limit);

}  // namespace kova::graph::bm25
