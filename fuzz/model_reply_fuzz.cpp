// The reply bodies of model services: embeddings, chat completions and
// hosted reranking.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/embedding.hpp"
#include "providers/llm.hpp"
#include "providers/reranker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto vectors = kova::providers::read_embedding_reply(body)) {
    // A stored vector never holds infinity or NaN.
    for (const auto& vector : *vectors) {
      for (float x : vector) {
        if (!std::isfinite(x)) std::abort();
      }
    }
  }
  (void)kova::providers::read_chat_reply(body);
  if (auto scores = kova::providers::read_rerank_reply(body)) {
    for (const auto& score : *scores) {
      if (!std::isfinite(score.relevance)) std::abort();
    }
  }
  return 0;
}
