#include "store/payload.hpp"

namespace kova::store {
namespace {

std::optional<std::string> string_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

MemoryItem payload_to_memory_item(const Uuid& id, const Json& payload, std::optional<float> score) {
  MemoryItem item;
  item.id = id;
  item.text = string_member(payload, "text").value_or("");
  item.user_id = string_member(payload, "user_id");
  item.agent_id = string_member(payload, "agent_id");
  item.run_id = string_member(payload, "run_id");
  if (payload.is_object()) {
    auto it = payload.find("metadata");
    if (it != payload.end()) item.metadata = *it;
  }
  item.created_at = string_member(payload, "created_at").value_or("");
  item.updated_at = string_member(payload, "updated_at").value_or("");
  item.score = score;
  return item;
}

std::optional<std::string> payload_text(const Json& payload) { return string_member(payload, "text"); }

Json scope_value(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace kova::store
