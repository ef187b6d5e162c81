/*
 * Reranks documents through Cohere's rerank endpoint: rerank posts the query and document texts,
 * read_rerank_reply parses the scored indices, and each index is mapped back to its input
 * document, sorted by the new score and cut to top_n. A non-2xx reply is not an error: the first
 * top_n documents come back in input order with their own scores.
 */
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "providers/reranker.hpp"
#include "trace/trace.hpp"

namespace kova::providers {
namespace {

// {"results": [{"index": n, "relevance_score": x}]}; other members ignored.
ReadStatus read_rerank_response(JsonReader& reader, std::vector<RerankScore>& results) {
  // Each result object fills a fresh RerankScore, which is appended only once its record has been
  // read.
  auto read_result = [&results](JsonReader& r) -> ReadStatus {
    RerankScore scored;
    const std::array fields = {
        FieldReader{"index", true, [&scored](JsonReader& ri) { return ri.read_u64(scored.index); }},
        FieldReader{"relevance_score", true, [&scored](JsonReader& rs) { return rs.read_f32(scored.relevance); }}};
    if (auto status = r.read_record("a rerank result object", fields); !status) return status;
    results.push_back(scored);
    return {};
  };
  const std::array fields = {FieldReader{"results", true, [&](JsonReader& r) {
    return r.read_array("an array of rerank results", read_result);
  }}};
  return reader.read_record("a rerank response object", fields);
}

// The document's own score is passed after the new one, so both travel with the result.
RerankResult result_of(const RerankDocument& document, float score) {
  return {document.id, document.text, document.payload, score, document.score};
}

}  // namespace

// The error string is the JSON reader's message; rerank prefixes it with its parse-error text.
std::expected<std::vector<RerankScore>, std::string> read_rerank_reply(std::string_view body) {
  return read_json_document<std::vector<RerankScore>>(body, read_rerank_response);
}

CohereReranker::CohereReranker(std::string api_key, std::string model, asio::any_io_executor executor,
                               std::string endpoint, net::RequestPolicy policy)
    : api_key_(std::move(api_key)), model_(std::move(model)), endpoint_(std::move(endpoint)), policy_(policy),
      http_(std::move(executor)) {}

asio::awaitable<Result<std::vector<RerankResult>>> CohereReranker::rerank(
    std::string_view query, const std::vector<RerankDocument>& documents, std::size_t top_n) {
  std::vector<RerankResult> results;
  // No documents means no request and an empty result.
  if (documents.empty()) co_return results;

  nlohmann::ordered_json body;
  body["model"] = model_;
  body["query"] = query;
  body["documents"] = nlohmann::ordered_json::array();
  for (const auto& document : documents) body["documents"].push_back(document.text);
  body["top_n"] = static_cast<std::uint64_t>(top_n);

  // Dumping with error_handler_t::replace substitutes invalid UTF-8 in the texts rather than
  // throwing.
  auto response = co_await http_.post(endpoint_, json_headers(api_key_),
                                      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                                      policy_);
  if (!response) co_return fail(ErrorKind::Reranker, "Cohere HTTP error: " + response.error().payload());
  if (response->status < 200 || response->status > 299) {
    KOVA_WARN("kova_reranker::cohere", "Cohere rerank failed, falling back to original order",
              {"status", response->status}, {"body", net::to_utf8_lossy(response->body)});
    // For 5 documents and top_n 3, the fallback keeps the first 3; top_n 0 keeps none.
    std::size_t keep = std::min(top_n, documents.size());
    for (std::size_t i = 0; i < keep; ++i) results.push_back(result_of(documents[i], documents[i].score));
    co_return results;
  }
  auto scored = read_rerank_reply(response->body);
  if (!scored) co_return fail(ErrorKind::Reranker, "Cohere response parse error: " + scored.error());
  for (const RerankScore& s : *scored) {
    // Indices past the last document are skipped.
    if (s.index < documents.size()) results.push_back(result_of(documents[s.index], s.relevance));
  }
  // stable_sort keeps the reply's order among equal scores.
  std::stable_sort(results.begin(), results.end(),
                   [](const RerankResult& a, const RerankResult& b) { return a.score > b.score; });
  if (results.size() > top_n) results.resize(top_n);
  co_return results;
}

}  // namespace kova::providers
