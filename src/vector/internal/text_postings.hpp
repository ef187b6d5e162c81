// Word -> text postings behind keyword search in the flat index. A text is
// a document number; each word keeps one list of the documents holding it,
// a number repeated once per occurrence, so a posting costs four bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kova::vector::internal {

// Not thread-safe; FlatTable guards it.
class TextPostings {
 public:
  using Doc = std::uint32_t;

  // Adds a text given as its words (see words::tokenize) and returns its
  // number. Throws (std::bad_alloc) before any change a search could see.
  Doc add(const std::vector<std::string>& words);

  // Removes text `doc`, which add() returned for these same words.
  void remove(Doc doc, const std::vector<std::string>& words) noexcept;

  void clear() noexcept;

  // Every text holding a query word, with its BM25 score over the distinct
  // query words, statistics taken over all texts; in no particular order.
  std::vector<std::pair<Doc, double>> score(const std::vector<std::string>& query) const;

  // One past the highest number add() may return without growing.
  std::size_t doc_capacity() const { return lengths_.size(); }
  std::size_t bytes() const;

 private:
  struct Word {
    std::vector<Doc> postings;  // runs of one document, in insertion order
    std::uint32_t documents = 0;
  };

  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<Word> words_;
  std::vector<std::uint32_t> free_words_;  // capacity covers every word
  std::vector<std::uint32_t> lengths_;     // words per text; 0 when free
  std::vector<Doc> free_docs_;             // capacity covers every text
  std::uint64_t total_length_ = 0;
  std::size_t live_ = 0;
};

}  // namespace kova::vector::internal
