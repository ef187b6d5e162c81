// Scope values (user_id, agent_id, run_id) as small integers, so that scope
// filters compare one integer column instead of parsing every payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"

namespace kova::vector::internal {

class ScopeInterner {
 public:
  // The code of `value` when it is a string (taking a reference), else 0.
  std::uint32_t acquire(const Json& value);
  // Drops a reference taken by acquire(); 0 is ignored.
  void release(std::uint32_t code) noexcept;
  // The code of `text` if some entry holds it.
  std::optional<std::uint32_t> lookup(const std::string& text) const;
  void clear() noexcept;

 private:
  std::unordered_map<std::string, std::uint32_t> codes_;
  std::vector<std::uint32_t> refs_{0};                  // by code; code 0 unused
  std::vector<const std::string*> texts_{nullptr};      // by code, keys of codes_
  std::vector<std::uint32_t> free_;                     // released codes
};

}  // namespace kova::vector::internal
