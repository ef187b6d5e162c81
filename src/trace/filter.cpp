/*
 * Parses a comma-separated list of directives, such as "info,kova_vector=debug,kova_store", into a
 * default level plus per-target prefix levels. level_for returns the level of the longest prefix
 * that matches, or the default if none does. max_level reports the highest level any target could
 * allow. Directives that fail to parse are skipped without an error.
 */
#include "trace/filter.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace kova::trace {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  // Lowercases ASCII letters only, so "INFO", "Info" and "info" all parse the same.
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// Rejects an empty target and any character outside letters, digits, '_', ':', '-' and '.'.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    std::size_t comma = directives.find(',');
    std::string_view directive = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (directive.empty()) continue;

    std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that names a level sets the default. Otherwise a valid target gets Trace, so
      // "kova_store" allows everything under that prefix. A target spelled like a level name is
      // always read as the level.
      if (auto level = parse_level(directive)) {
        filter.default_level_ = *level;
      } else if (valid_target(directive)) {
        filter.set_target(directive, Level::Trace);
      }
      continue;
    }
    std::string_view target = trim(directive.substr(0, eq));
    auto level = parse_level(trim(directive.substr(eq + 1)));
    // For example, "kova_vector=debug" sets kova_vector to Debug. A bad level or a bad target
    // drops the whole directive.
    if (level && valid_target(target)) filter.set_target(target, *level);
  }
  // Longest first, so the first prefix that matches is the most specific.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

void Filter::set_target(std::string_view target, Level level) {
  // A later directive for the same target replaces the earlier one.
  for (auto& entry : targets_) {
    if (entry.first == target) {
      entry.second = level;
      return;
    }
  }
  targets_.emplace_back(std::string(target), level);
}

Filter Filter::from_env() {
  const char* value = std::getenv("KOVA_LOG");
  return value == nullptr ? Filter{} : parse(value);
}

// Plain string prefix matching: "kova" also matches "kova_store::engine". Because the list is
// sorted longest first, with kova_store=debug and kova=warn the target "kova_store::engine" gets
// Debug.
Level Filter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : targets_) {
    if (target.starts_with(prefix)) return level;
  }
  return default_level_;
}

Level Filter::max_level() const {
  Level max = default_level_;
  // Takes the largest Level over the default and every target.
  for (const auto& entry : targets_) max = std::max(max, entry.second);
  return max;
}

}  // namespace kova::trace
