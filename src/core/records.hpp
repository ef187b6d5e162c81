// The plain records that cross every component boundary. Value types with no
// behaviour beyond construction, copying and the text form of MemoryAction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/uuid.hpp"

namespace kova {

// The four update actions, in their fixed order.
enum class MemoryAction { Add, Update, Delete, None };

// "ADD", "UPDATE", "DELETE" or "NONE".
std::string_view to_string(MemoryAction action);

// Parses the exact upper-case name. Any other text yields nothing; callers
// report it with unknown_memory_action_message().
std::optional<MemoryAction> parse_memory_action(std::string_view text);

// "unknown variant `x`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`".
std::string unknown_memory_action_message(std::string_view text);

// One stored memory as get, get_all and search return it.
struct MemoryItem {
  Uuid id;
  std::string text;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  Json metadata;  // null when none was stored
  std::string created_at;
  std::string updated_at;
  std::optional<float> score;  // set only in search results
};

// One row of change history.
struct MemoryEvent {
  Uuid id;
  Uuid memory_id;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  MemoryAction action = MemoryAction::None;
  std::string created_at;
};

// One change that add applied to the vector index (never NONE).
struct MemoryActionResult {
  Uuid id;
  MemoryAction action = MemoryAction::Add;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
};

struct GraphRelation {
  std::string source;
  std::string relationship;
  std::string destination;
};

struct AddResult {
  std::vector<MemoryActionResult> results;
  std::vector<GraphRelation> relations;
};

struct SearchResult {
  std::vector<MemoryItem> memories;
  std::vector<GraphRelation> relations;
};

struct Fact {
  std::string text;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

// Scope and metadata filter of index and graph queries.
struct MemoryFilter {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::optional<Json> filters;
};

// The one scope rule of every store: whether a record scoped by (user_id,
// agent_id, run_id) is in `filter`'s scope. Each filter value is a wildcard
// when absent, else must equal the record's, which must then be present.
bool in_scope(std::optional<std::string_view> user_id, std::optional<std::string_view> agent_id,
              std::optional<std::string_view> run_id, const MemoryFilter& filter);

}  // namespace kova
