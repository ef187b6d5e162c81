// Which events and spans the console shows: directives such as
// "warn,kova_store::engine=debug", read from the KOVA_LOG variable.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trace/trace.hpp"

namespace kova::trace {

class Filter {
 public:
  // Only ERROR passes.
  Filter() = default;

  // Comma-separated directives: a level ("info"), a target ("kova_vector",
  // meaning every level) or "target=level". Levels are off, error, warn,
  // info, debug and trace in any letter case. A target matches every target
  // that starts with it; the longest match wins; other targets use the bare
  // level, ERROR when none is given. Invalid directives are skipped.
  static Filter parse(std::string_view directives);

  // Reads KOVA_LOG; unset gives the default filter.
  static Filter from_env();

  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return level <= level_for(target); }
  Level max_level() const;

 private:
  void set_target(std::string_view target, Level level);

  Level default_level_ = Level::Error;
  std::vector<std::pair<std::string, Level>> targets_;  // longest target first
};

}  // namespace kova::trace
