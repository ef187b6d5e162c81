// What a logging call costs when its output is filtered out, and, for scale,
// when it is formatted into a line.
#include <benchmark/benchmark.h>

#include "trace/console.hpp"

namespace {

using kova::trace::ConsoleOptions;
using kova::trace::ConsoleSubscriber;
using kova::trace::Filter;

void install(const char* directives) {
  ConsoleOptions options;
  options.filter = Filter::parse(directives);
  options.sink = [](std::string_view line) { benchmark::DoNotOptimize(line.data()); };
  kova::trace::set_subscriber(std::make_shared<ConsoleSubscriber>(std::move(options)));
}

void debug_event(benchmark::State& state, const char* directives) {
  if (directives == nullptr) {
    kova::trace::set_subscriber(nullptr);
  } else {
    install(directives);
  }
  std::string id = "0190a3f2-7b1c-7def-8abc-0123456789ab";
  for (auto _ : state) {
    KOVA_DEBUG("kova_vector", "entry inserted", {"id", id}, {"count", 42});
  }
  kova::trace::set_subscriber(nullptr);
}

// No subscriber installed: telemetry never started.
BENCHMARK_CAPTURE(debug_event, no_subscriber, nullptr);
// KOVA_LOG unset: only ERROR passes, rejected by the level bound.
BENCHMARK_CAPTURE(debug_event, filter_error_only, "error");
// Another target is at DEBUG, so the bound passes and the per-site cache answers.
BENCHMARK_CAPTURE(debug_event, other_target_debug, "warn,kova_store::engine=debug");
// For scale: the event passes and is formatted into a line.
BENCHMARK_CAPTURE(debug_event, enabled_formatted, "debug");

}  // namespace

BENCHMARK_MAIN();
