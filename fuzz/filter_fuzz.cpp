// The metadata filter language: evaluation against a payload, and its
// translation for the hosted index. Input: {"payload": ..., "filter": ...}.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "vector/filter.hpp"
#include "vector/upstash_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kova::Json input = kova::Json::parse(text, nullptr, false);
  if (input.is_discarded() || !input.is_object()) return 0;
  kova::Json payload = input.value("payload", kova::Json());
  kova::Json filter = input.value("filter", kova::Json());
  kova::MemoryFilter scoped;
  if (input.contains("user_id") && input["user_id"].is_string()) scoped.user_id = input["user_id"].get<std::string>();
  scoped.filters = filter;

  const kova::Json& metadata = payload.is_object() && payload.contains("metadata") ? payload["metadata"] : kova::Json();
  bool holds = kova::vector::eval_filter_object(metadata, filter);
  // Scope and metadata are checked independently: a payload in scope matches
  // exactly when its metadata does.
  bool in_scope = !scoped.user_id || (payload.is_object() && payload.contains("user_id") &&
                                      payload["user_id"] == *scoped.user_id);
  if (kova::vector::matches_filter(payload, scoped) != (in_scope && holds)) std::abort();
  (void)kova::vector::upstash::filter_text(scoped);
  return 0;
}
