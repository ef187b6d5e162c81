#include "store/payload.hpp"

#include <type_traits>
#include <utility>

namespace kova::store {
namespace {

// The member `key` of an object payload when it is a string; const when the
// payload is.
template <class Payload>
auto* string_at(Payload& payload, const char* key) {
  using Text = std::conditional_t<std::is_const_v<Payload>, const std::string, std::string>;
  Text* found = nullptr;
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) found = &it->template get_ref<Text&>();
  }
  return found;
}

std::optional<std::string> take_string(Json& payload, const char* key) {
  std::string* text = string_at(payload, key);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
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

Json scope_value(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace kova::store
