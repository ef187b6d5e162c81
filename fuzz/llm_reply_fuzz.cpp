// Every parser of a chat model's reply: facts, memory decisions, graph
// extraction and relevance scores.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/extraction.hpp"
#include "providers/reranker.hpp"
#include "store/decisions.hpp"
#include "store/facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)kova::store::parse_fact_response(reply);
  (void)kova::store::parse_memory_update_response(reply);
  (void)kova::graph::parse_entities(reply);
  (void)kova::graph::parse_relations(reply);
  (void)kova::graph::parse_deletions(reply);
  float score = kova::providers::read_relevance_score(reply);
  if (!(score >= 0.0f && score <= 1.0f)) std::abort();
  return 0;
}
