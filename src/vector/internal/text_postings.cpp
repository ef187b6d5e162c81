/*
 * Keeps an inverted index from words to document numbers for keyword search. add counts a text's
 * distinct words, finds or assigns an id for each word, takes a document number, and appends that
 * number once per occurrence to each word's postings. remove undoes this given the same word list.
 * score walks the postings of the query's distinct words and sums a per-document weight. Word ids
 * and document numbers freed by remove go onto free lists, and add hands them out again.
 */
#include "vector/internal/text_postings.hpp"

#include <algorithm>
#include <string_view>

#include "core/words.hpp"
#include "vector/internal/growth.hpp"

namespace kova::vector::internal {
namespace {

// Distinct words with their number of occurrences, in word order.
std::vector<std::pair<std::string_view, std::uint32_t>> counted(const std::vector<std::string>& words) {
  // Sorting views brings equal words together, so one pass counts the runs. For example,
  // {"b","a","b"} becomes {("a",1),("b",2)}. The views point into `words`, so the result must not
  // outlive that vector.
  std::vector<std::string_view> sorted(words.begin(), words.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::string_view, std::uint32_t>> out;
  for (std::string_view w : sorted) {
    if (!out.empty() && out.back().first == w) {
      ++out.back().second;
    } else {
      out.emplace_back(w, 1);
    }
  }
  return out;
}

}  // namespace

TextPostings::Doc TextPostings::add(const std::vector<std::string>& words) {
  auto counts = counted(words);
  // Allocation first: a word created here and then left without postings
  // is invisible to searches and is reused when the word comes back.
  std::vector<std::uint32_t> ids;
  ids.reserve(counts.size());
  for (const auto& [word, count] : counts) {
    auto found = ids_.find(std::string(word));
    std::uint32_t id;
    if (found != ids_.end()) {
      id = found->second;
    } else {
      if (free_words_.empty()) {
        words_.emplace_back();
        // Reserving free_words_ up to the word count here leaves room for every id. remove, which
        // is noexcept, can then push a freed id without allocating.
        free_words_.reserve(words_.size());
        free_words_.push_back(static_cast<std::uint32_t>(words_.size() - 1));
      }
      id = free_words_.back();
      ids_.emplace(std::string(word), id);
      free_words_.pop_back();
    }
    ids.push_back(id);
    // Room for this word's `count` new postings is made before a document number is taken. The
    // insert loop below then only fills space made here.
    make_room(words_[id].postings, count);
  }
  if (free_docs_.empty()) {
    make_room(lengths_, 1);
    // The +1 covers the number about to be pushed. free_docs_ can then hold every document at
    // once, which remove relies on when it pushes without allocating.
    free_docs_.reserve(lengths_.size() + 1);
    lengths_.push_back(0);
    free_docs_.push_back(static_cast<Doc>(lengths_.size() - 1));
  }

  Doc doc = free_docs_.back();
  free_docs_.pop_back();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    Word& w = words_[ids[i]];
    // All occurrences go in at once, so each document forms one contiguous run. A word seen 3
    // times appends doc 3 times.
    w.postings.insert(w.postings.end(), counts[i].second, doc);
    ++w.documents;
  }
  // The length counts repeats: the words "a b a" give a length of 3.
  lengths_[doc] = static_cast<std::uint32_t>(words.size());
  total_length_ += words.size();
  ++live_;
  return doc;
}

void TextPostings::remove(Doc doc, const std::vector<std::string>& words) noexcept {
  for (const auto& [word, count] : counted(words)) {
    auto found = ids_.find(std::string(word));
    if (found == ids_.end()) continue;
    Word& w = words_[found->second];
    // Only the first posting of `doc` is searched for, and `count` entries are erased from there.
    // This relies on add having written the whole run contiguously.
    auto first = std::find(w.postings.begin(), w.postings.end(), doc);
    if (first == w.postings.end()) continue;
    w.postings.erase(first, first + count);
    // When the last document holding a word leaves, swapping with an empty vector releases the
    // postings' memory. The id returns to the free list and the map entry is dropped, so a later
    // add creates the word again.
    if (--w.documents == 0) {
      std::vector<Doc>().swap(w.postings);
      free_words_.push_back(found->second);
      ids_.erase(found);
    }
  }
  total_length_ -= lengths_[doc];
  lengths_[doc] = 0;
  free_docs_.push_back(doc);
  --live_;
}

void TextPostings::clear() noexcept {
  ids_.clear();
  words_.clear();
  free_words_.clear();
  lengths_.clear();
  free_docs_.clear();
  total_length_ = 0;
  live_ = 0;
}

std::vector<std::pair<TextPostings::Doc, double>> TextPostings::score(const std::vector<std::string>& query) const {
  std::vector<std::pair<Doc, double>> out;
  // Nothing is scored when there are no live texts or every text is empty. This also keeps the
  // average length below from dividing by zero.
  if (live_ == 0 || total_length_ == 0) return out;
  const double n = static_cast<double>(live_);
  const double average = static_cast<double>(total_length_) / n;
  // Scores are indexed by document number. `touched` records a document the first time its score
  // leaves 0, so the output lists only documents that were hit.
  std::vector<double> scores(lengths_.size(), 0.0);
  std::vector<Doc> touched;
  for (const auto& [word, count] : counted(query)) {
    auto found = ids_.find(std::string(word));
    if (found == ids_.end()) continue;
    const Word& w = words_[found->second];
    const double idf = words::idf(n, w.documents);
    // Each run's length is the word's frequency in that document. For example, postings {4,4,9}
    // give doc 4 a frequency of 2 and doc 9 a frequency of 1.
    for (std::size_t i = 0; i < w.postings.size();) {
      Doc doc = w.postings[i];
      std::size_t run = 1;
      while (i + run < w.postings.size() && w.postings[i + run] == doc) ++run;
      i += run;
      if (scores[doc] == 0.0) touched.push_back(doc);
      scores[doc] += words::weight(idf, static_cast<double>(run), lengths_[doc], average);
    }
  }
  out.reserve(touched.size());
  for (Doc doc : touched) out.emplace_back(doc, scores[doc]);
  return out;
}

std::size_t TextPostings::bytes() const {
  // Each map entry is a node (next pointer, cached hash, key, value) and a
  // bucket pointer.
  std::size_t bytes = ids_.bucket_count() * sizeof(void*) +
                      ids_.size() * (2 * sizeof(void*) + sizeof(std::string) + sizeof(std::uint32_t));
  for (const auto& [word, id] : ids_) {
    // A string whose capacity is above 15 is taken to hold its text on the heap, plus a
    // terminator. Shorter strings are counted inside sizeof(std::string).
    if (word.capacity() > 15) bytes += word.capacity() + 1;
  }
  bytes += words_.capacity() * sizeof(Word);
  for (const Word& w : words_) bytes += w.postings.capacity() * sizeof(Doc);
  bytes += (free_words_.capacity() + lengths_.capacity() + free_docs_.capacity()) * sizeof(std::uint32_t);
  return bytes;
}

}  // namespace kova::vector::internal
