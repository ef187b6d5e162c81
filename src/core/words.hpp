// Words of a text and the BM25 weight of a word in a text, shared by every
// keyword ranking (graph relations, memory texts) so that they agree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::words {

// Lower-cased maximal runs of alphabetic or numeric characters ("works_at"
// gives "works" and "at").
std::vector<std::string> tokenize(std::string_view text);

// Inverse document frequency of a word found in `containing` of `documents`
// texts; never negative.
double idf(double documents, double containing);

// BM25 (k1 = 1.2, b = 0.75) weight of a word found `count` times in a text
// of `length` words, when texts average `average` words.
double weight(double idf, double count, double length, double average);

}  // namespace kova::words
