// Update decisions: the LLM compares new facts with similar stored memories,
// presented under temporary identifiers "0", "1", ..., and decides per fact.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "providers/llm.hpp"

namespace kova::store {

// One vector-search hit gathered for the decision: (memory, its text, score).
struct RetrievedMemory {
  Uuid id;
  std::string text;
  float score = 0.0f;
};

struct MemoryDecision {
  std::string id;  // a temporary identifier; ignored for ADD
  std::string text;
  MemoryAction event = MemoryAction::None;
  std::optional<std::string> old_memory;
};

struct MemoryUpdateResponse {
  std::vector<MemoryDecision> memory;
};

// Temporary identifier -> memory, for one add.
class IdMapping {
 public:
  void insert(std::string temporary, Uuid id) { map_.emplace(std::move(temporary), id); }
  // Exact text match: "01" and " 1" do not resolve.
  std::optional<Uuid> resolve(const std::string& temporary) const;

 private:
  std::unordered_map<std::string, Uuid> map_;
};

// One (memory, text) per distinct memory, keeping for each the text of its
// best-scored hit, in order of first appearance.
std::vector<std::pair<Uuid, std::string>> deduplicate_memories(std::vector<RetrievedMemory> retrieved);

// [{"id": "<i>", "text": ...}] and the mapping of each "<i>".
std::pair<Json, IdMapping> build_existing_memory_dict(const std::vector<std::pair<Uuid, std::string>>& memories);

// The base prompt (custom or built-in) followed by the fixed sections.
std::string build_update_memory_prompt(const std::optional<std::string>& custom_prompt,
                                       std::string_view existing_json, std::string_view facts_json);

// Parses as is, then once more after fence removal; a Serialization error
// "Failed to parse memory update response: ...\nRaw: <reply>" otherwise.
Result<MemoryUpdateResponse> parse_memory_update_response(std::string_view reply);

asio::awaitable<Result<std::pair<MemoryUpdateResponse, IdMapping>>> decide_memory_updates(
    providers::LlmClient& llm, const std::vector<std::string>& facts, std::vector<RetrievedMemory> retrieved,
    const std::optional<std::string>& custom_prompt);

}  // namespace kova::store
