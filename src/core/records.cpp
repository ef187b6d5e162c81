#include "core/records.hpp"

#include <array>

#include <fmt/format.h>

namespace kova {
namespace {

constexpr std::array<std::string_view, 4> kActionNames = {"ADD", "UPDATE", "DELETE", "NONE"};

}  // namespace

std::string_view to_string(MemoryAction action) {
  return kActionNames[static_cast<std::size_t>(action)];
}

std::optional<MemoryAction> parse_memory_action(std::string_view text) {
  for (std::size_t i = 0; i < kActionNames.size(); ++i) {
    if (text == kActionNames[i]) return static_cast<MemoryAction>(i);
  }
  return std::nullopt;
}

std::string unknown_memory_action_message(std::string_view text) {
  return fmt::format("unknown variant `{}`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`",
                     text);
}

}  // namespace kova
