/*
 * Checks Filter in four ways: a table of directive strings and targets, the max_level bound, the
 * enabled comparison, and reading KOVA_LOG from the environment. Each row parses its own
 * directives, so rows share no state. The environment test sets the variable and clears it again
 * itself.
 */
#include "trace/filter.hpp"

#include <gtest/gtest.h>

namespace kova::trace {
namespace {

TEST(FilterTest, DirectivesDecideTheLevelPerTarget) {
  struct Case {
    const char* directives;
    const char* target;
    Level level;
  };
  // The rows pin the parsing rules. Empty or wholly invalid input falls back to ERROR, and level
  // case is ignored. The longest matching prefix wins in either order, and a bare target means
  // Trace. A prefix need not end at '::', so 'kova' matches 'kova_graph::neo4j'. Spaces and a
  // trailing comma are tolerated. A repeated target or bare level keeps the last one.
  const Case cases[] = {
      {"", "kova_store::engine", Level::Error},
      {"nonsense=loud", "kova_store::engine", Level::Error},  // no valid directive
      {"warn", "kova_vector", Level::Warn},
      {"WARN", "kova_vector", Level::Warn},
      {"warn,kova_store::engine=debug", "kova_store::engine", Level::Debug},
      {"warn,kova_store::engine=debug", "kova_store::pipeline", Level::Warn},
      {"kova_store=info,kova_store::engine=trace", "kova_store::engine", Level::Trace},
      {"kova_store=info,kova_store::engine=trace", "kova_store::pipeline", Level::Info},
      {"kova_store::engine=trace,kova_store=info", "kova_store::engine", Level::Trace},
      {"kova_vector", "kova_vector::upstash", Level::Trace},
      {"kova=debug", "kova_graph::neo4j", Level::Debug},
      {"kova_vector=off", "kova_vector", Level::Off},
      {"info, kova_llm::openai = debug ,", "kova_llm::openai", Level::Debug},
      {"kova_vector=debug,kova_vector=warn", "kova_vector", Level::Warn},
      {"debug,error", "kova_vector", Level::Error},
      {"kova_vector=loud", "kova_vector", Level::Error},  // invalid level is skipped
      {"kova vector=debug", "kova vector", Level::Error},  // invalid target is skipped
  };
  for (const auto& c : cases) {
    Filter filter = Filter::parse(c.directives);
    // The directives and target are streamed into the failure message, so a failing row can be
    // identified.
    EXPECT_EQ(filter.level_for(c.target), c.level) << c.directives << " / " << c.target;
  }
}

TEST(FilterTest, MaxLevelBoundsEveryTarget) {
  EXPECT_EQ(Filter().max_level(), Level::Error);
  // max_level is the most verbose level any target can get: bare warn plus engine=debug gives
  // Debug.
  EXPECT_EQ(Filter::parse("warn,kova_store::engine=debug").max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("off").max_level(), Level::Off);
}

TEST(FilterTest, EnabledComparesLevels) {
  Filter filter = Filter::parse("info");
  // With bare info, Error (1) and Info (3) are at most Info (3) and pass; Debug (4) does not.
  EXPECT_TRUE(filter.enabled(Level::Error, "x"));
  EXPECT_TRUE(filter.enabled(Level::Info, "x"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "x"));
}

TEST(FilterTest, FromEnvReadsKovaLog) {
  ::setenv("KOVA_LOG", "kova_vector=debug", 1);
  EXPECT_EQ(Filter::from_env().level_for("kova_vector"), Level::Debug);
  ::unsetenv("KOVA_LOG");
  EXPECT_EQ(Filter::from_env().level_for("kova_vector"), Level::Error);
}

}  // namespace
}  // namespace kova::trace
