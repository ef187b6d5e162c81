// How a memory is stored in the vector index: its JSON payload, and the
// MemoryItem that every reading operation builds from it.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/records.hpp"

namespace kova::store {

// "text", "user_id", "agent_id", "run_id", "created_at" and "updated_at"
// when they are strings (scope members otherwise absent, texts empty),
// "metadata" whatever it holds (null when missing), and `score`. Never fails.
// Those members are moved out of `payload`, which the caller gives up.
MemoryItem payload_to_memory_item(const Uuid& id, Json&& payload, std::optional<float> score);

// The payload's "text" when it is a string.
std::optional<std::string> payload_text(const Json& payload);

// A scope identifier as a payload value: the string, or null.
Json scope_value(const std::optional<std::string>& id);

}  // namespace kova::store
