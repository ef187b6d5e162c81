/*
 * Scores documents against a query by asking a chat model for one number per document. rerank
 * starts up to eight Scorer coroutines through join_all. They share an atomic next-index counter
 * and a scores vector prefilled with 0.5, and each claims indices until none remain. Each scorer
 * builds the prompt, sends it and turns the reply into a score with read_relevance_score. The
 * results are then stable-sorted by score, highest first, and cut to top_n.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "core/json.hpp"
#include "providers/reranker.hpp"
#include "runtime/join.hpp"
#include "trace/trace.hpp"

namespace kova::providers {
namespace {

constexpr std::string_view kPrompt =
    "Rate the relevance of the following document to the query on a scale from 0.0 to 1.0.\n"
    "Respond with ONLY a single number (e.g. 0.85). No explanation.\n"
    "\n"
    "Query: {query}\n"
    "\n"
    "Document: {document}\n"
    "\n"
    "Score:";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    // The search resumes after the inserted text, so a replacement that itself contains the
    // placeholder is not expanded again.
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    // Only `a` is lowercased, and only ASCII letters, so `b` must already be lowercase.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A decimal number as commonly written: optional sign, then "inf",
// "infinity" or "nan" in any case, or digits with at most one ".", at least
// one digit, and an optional exponent. Nothing else may surround it.
std::optional<float> read_float(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity") ||
      equals_ignoring_case(body, "nan")) {
    // strtof gets the original text, sign included, so "-inf" gives negative infinity.
    return std::strtof(std::string(text).c_str(), nullptr);
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
    // An exponent marker needs at least one digit, so "1e" and "1e+" are rejected.
    if (exponent_digits == 0) return std::nullopt;
  }
  // Any trailing character rejects the text, e.g. "0.8x" or "0.85.".
  if (i != body.size()) return std::nullopt;
  // Out-of-range text such as "1e99" makes strtof return infinity, which the caller later clamps
  // to 1.
  return std::strtof(std::string(text).c_str(), nullptr);
}

}  // namespace

std::string build_rerank_prompt(std::string_view query, std::string_view document) {
  return replace_all(replace_all(std::string(kPrompt), "{query}", query), "{document}", document);
}

float read_relevance_score(std::string_view reply) {
  std::string_view trimmed = trim_unicode_whitespace(reply);
  std::optional<float> value = read_float(trimmed);
  if (!value) {
    std::size_t start = 0;
    // Runs of digits and dots are tried in order until one reads. The `<=` bound lets the final
    // run be tried at the end of the text. Signs and exponents act as separators here, so "score
    // -0.3" yields 0.3, and the single run "0.85." fails and leaves 0.5.
    for (std::size_t i = 0; i <= trimmed.size() && !value; ++i) {
      bool separator = i == trimmed.size() || !((trimmed[i] >= '0' && trimmed[i] <= '9') || trimmed[i] == '.');
      if (!separator) continue;
      if (i > start) value = read_float(trimmed.substr(start, i - start));
      start = i + 1;
    }
  }
  // NaN would sort unpredictably and means nothing as a relevance.
  if (!value || std::isnan(*value)) return 0.5f;
  // Infinities are clamped like any other value: +inf gives 1 and -inf gives 0.
  return std::clamp(*value, 0.0f, 1.0f);
}

LlmReranker::LlmReranker(std::shared_ptr<LlmClient> llm) : llm_(std::move(llm)) {}

namespace {

constexpr std::size_t kMaxInFlight = 8;

// One of the scorers working through the documents side by side: each takes
// the next unscored document until none is left.
struct Scorer {
  // These point at rerank's locals, which stay alive because rerank awaits join_all before it
  // leaves.
  LlmClient* llm;
  std::string_view query;
  const std::vector<RerankDocument>* documents;
  std::atomic<std::size_t>* next;
  std::vector<float>* scores;

  // The argument is ignored; every scorer runs the same claim loop.
  asio::awaitable<void> operator()(std::size_t) const {
    // Each atomic increment hands out a distinct index, so no two scorers write the same slot and
    // the scores need no lock. Indices past the end stop the loop.
    for (std::size_t i = (*next)++; i < documents->size(); i = (*next)++) {
      const RerankDocument& document = (*documents)[i];
      std::vector<LlmMessage> messages = {LlmMessage::user(build_rerank_prompt(query, document.text))};
      auto reply = co_await llm->chat_completion(messages, std::nullopt);
      if (reply) {
        (*scores)[i] = read_relevance_score(reply->content);
      } else {
        // The slot keeps its preset 0.5.
        KOVA_WARN("kova_reranker::llm", "LLM rerank scoring failed, using 0.5", {"doc_id", document.id.to_string()},
                  {"error", reply.error().display()});
      }
    }
  }
};

}  // namespace

asio::awaitable<Result<std::vector<RerankResult>>> LlmReranker::rerank(
    std::string_view query, const std::vector<RerankDocument>& documents, std::size_t top_n) {
  // Documents are scored concurrently, at most kMaxInFlight requests at a
  // time; the results keep the documents' order before the stable sort.
  std::vector<float> scores(documents.size(), 0.5f);
  std::atomic<std::size_t> next = 0;
  Scorer scorer{llm_.get(), query, &documents, &next, &scores};
  // The scorer count is min(8, size), so an empty document list passes a count of 0.
  co_await runtime::join_all(scorer, 0, std::min(kMaxInFlight, documents.size()));

  std::vector<RerankResult> results;
  results.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const RerankDocument& document = documents[i];
    // The reranker's score goes in `score`, and the document's vector score is kept as
    // `vector_score`.
    results.push_back({document.id, document.text, document.payload, scores[i], document.score});
  }
  // A stable sort keeps ties in input order, e.g. when every call fails and all scores are 0.5.
  std::stable_sort(results.begin(), results.end(),
                   [](const RerankResult& a, const RerankResult& b) { return a.score > b.score; });
  // A top_n of 0 leaves an empty list.
  if (results.size() > top_n) results.resize(top_n);
  co_return results;
}

}  // namespace kova::providers
