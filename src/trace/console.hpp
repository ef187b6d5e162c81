// The console layer: one human-readable line per event on standard output,
// filtered by KOVA_LOG, coloured unless NO_COLOR is set to a non-empty value.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "trace/filter.hpp"
#include "trace/trace.hpp"

namespace kova::trace {

struct ConsoleOptions {
  Filter filter;
  bool color = false;
  // Receives each finished line, newline included. Called under the
  // subscriber's lock, so lines never interleave.
  std::function<void(std::string_view)> sink;
};

// KOVA_LOG for the filter, NO_COLOR for colour, standard output as the sink.
ConsoleOptions console_options_from_env();

// The open spans from the outermost in, each as `name{fields}:`, as the
// console shows them before an event.
void append_span_context(std::string& out, const SpanRecord* innermost, bool color);

// "2026-01-05T09:03:07.123456Z  INFO add{user_id="u" infer=true}: kova_store::engine: message key=1"
std::string format_event_line(const Event& event, bool color);

class ConsoleSubscriber : public Subscriber {
 public:
  explicit ConsoleSubscriber(ConsoleOptions options);

  Level max_level() const override { return options_.filter.max_level(); }
  bool enabled(const Callsite& callsite) const override {
    return options_.filter.enabled(callsite.level, callsite.target);
  }
  void on_event(const Event& event) override;

 private:
  const ConsoleOptions options_;
  std::mutex write_mutex_;  // one line at a time on the sink
};

}  // namespace kova::trace
