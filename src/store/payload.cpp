/*
 * Converts between a memory's JSON payload in the vector index and the `MemoryItem` that reads
 * return. Strings are moved out of the payload rather than copied.
 */
#include "store/payload.hpp"

#include <utility>

namespace kova::store {
namespace {

// The member `key` of an object payload when it is a string.
const std::string* string_at(const Json& payload, const char* key) {
  // Returns a pointer into `payload`, so it stays valid only while the payload is alive and
  // unchanged.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Moves that member out of the payload.
std::optional<std::string> take_string(Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  // The string is moved out, leaving the key in place with a moved-from value, so later lookups of
  // other keys still work.
  return std::move(it->get_ref<std::string&>());
}

}  // namespace

MemoryItem payload_to_memory_item(const Uuid& id, Json&& payload, std::optional<float> score) {
  MemoryItem item;
  item.id = id;
  item.text = take_string(payload, "text").value_or("");
  item.user_id = take_string(payload, "user_id");
  item.agent_id = take_string(payload, "agent_id");
  item.run_id = take_string(payload, "run_id");
  if (payload.is_object()) {
    auto it = payload.find("metadata");
    // Metadata is moved whatever its JSON type; if it is absent, the item keeps its default
    // metadata.
    if (it != payload.end()) item.metadata = std::move(*it);
  }
  item.created_at = take_string(payload, "created_at").value_or("");
  item.updated_at = take_string(payload, "updated_at").value_or("");
  item.score = score;
  return item;
}

std::optional<std::string> payload_text(const Json& payload) {
  const std::string* text = string_at(payload, "text");
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// An absent scope member is stored as JSON null, not left out.
Json scope_value(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace kova::store
