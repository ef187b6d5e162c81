/*
 * Gives MemoryAction its text form through one name table, shared in both directions, and
 * implements the scope rule that every store uses.
 */
#include "core/records.hpp"

#include <array>

#include <fmt/format.h>

namespace kova {
namespace {

// The order must match the enum, because to_string indexes by the cast value and parse casts the
// index back.
constexpr std::array<std::string_view, 4> kActionNames = {"ADD", "UPDATE", "DELETE", "NONE"};

}  // namespace

bool in_scope(std::optional<std::string_view> user_id, std::optional<std::string_view> agent_id,
              std::optional<std::string_view> run_id, const MemoryFilter& filter) {
  // An absent filter value matches anything; a present one needs the record's value to be present
  // and equal.
  auto matches = [](const std::optional<std::string>& wanted, std::optional<std::string_view> held) {
    return !wanted || (held && *held == *wanted);
  };
  return matches(filter.user_id, user_id) && matches(filter.agent_id, agent_id) && matches(filter.run_id, run_id);
}

std::string_view to_string(MemoryAction action) {
  return kActionNames[static_cast<std::size_t>(action)];
}

std::optional<MemoryAction> parse_memory_action(std::string_view text) {
  // An exact byte comparison, so "add" or "ADD " finds no name.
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
