/*
 * Installs a ConsoleSubscriber whose filter is parsed from a directive string and whose sink
 * appends each line to `lines`. The tests match whole lines against regular expressions, check
 * that colour codes appear only when asked for, and read the options from the environment.
 */
#include "trace/console.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace kova::trace {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void install(const char* directives, bool color) {
    ConsoleOptions options;
    options.filter = Filter::parse(directives);
    options.color = color;
    options.sink = [this](std::string_view line) { lines.emplace_back(line); };
    set_subscriber(std::make_shared<ConsoleSubscriber>(std::move(options)));
  }
  // Removing the subscriber stops later events from writing into the `lines` of a fixture that no
  // longer exists.
  void TearDown() override { set_subscriber(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(ConsoleTest, WritesOneLinePerEventWithSpanContext) {
  install("info", false);
  {
    Span span = KOVA_SPAN(Level::Info, "kova_store::engine", "add",
                          {"user_id", "alice"}, {"agent_id", std::optional<std::string>()},
                          {"infer", true}, {"msg_count", 2u});
    auto guard = span.enter();
    KOVA_INFO("kova_store::engine", "memory added", {"memory_id", "m-1"}, {"score", 0.5},
              {"text", "a \"quoted\"\nline"});
    // Debug is above the "info" filter, so this event is dropped and only two lines are expected.
    KOVA_DEBUG("kova_store::engine", "hidden");
  }
  KOVA_WARN("kova_vector", "no span", {"n", -1});

  ASSERT_EQ(lines.size(), 2u);
  // Expects two spaces before INFO (from the width-5 padding), the absent field as None, and the
  // quote and newline inside `text` escaped.
  std::regex first(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO add\{user_id="alice" agent_id=None infer=true msg_count=2\}: )"
      R"(kova_store::engine: memory added memory_id="m-1" score=0\.5 text="a \\"quoted\\"\\nline"\n)");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  std::regex second(R"(\S+  WARN kova_vector: no span n=-1\n)");
  EXPECT_TRUE(std::regex_match(lines[1], second)) << lines[1];
}

TEST_F(ConsoleTest, ColourCodesOnlyWhenAsked) {
  install("error", true);
  KOVA_ERROR("kova_vector", "coloured");
  ASSERT_EQ(lines.size(), 1u);
  // ERROR is wrapped in the red code and the reset code.
  EXPECT_NE(lines[0].find("\x1b[31mERROR\x1b[0m"), std::string::npos) << lines[0];

  lines.clear();
  install("error", false);
  KOVA_ERROR("kova_vector", "plain");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << lines[0];
}

TEST_F(ConsoleTest, OptionsFromEnvironment) {
  ::unsetenv("KOVA_LOG");
  ::setenv("NO_COLOR", "1", 1);
  // With KOVA_LOG unset, the default Filter's most verbose level is Error.
  ConsoleOptions options = console_options_from_env();
  EXPECT_FALSE(options.color);
  EXPECT_EQ(options.filter.max_level(), Level::Error);
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(console_options_from_env().color);
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(console_options_from_env().color);
}

}  // namespace
}  // namespace kova::trace
