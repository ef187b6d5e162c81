// The subscriber layer that turns every span, of every level, into a
// finished SpanData: its fields as attributes, the code location, the
// thread that opened it, its busy and idle times, and the events recorded
// inside it as span events with their "level" and "target".
#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "telemetry/span_data.hpp"
#include "trace/trace.hpp"

namespace kova::telemetry {

class OtlpLayer : public trace::Subscriber {
 public:
  // `on_end` receives each span once, when it closes, on the thread that
  // closed it; it must not block.
  explicit OtlpLayer(std::function<void(SpanData&&)> on_end);

  trace::Level max_level() const override { return trace::Level::Trace; }
  bool enabled(const trace::Callsite&) const override { return true; }
  void on_event(const trace::Event& event) override;
  void on_span_open(const trace::SpanRecord& span) override;
  void on_span_close(const trace::SpanRecord& span) override;

 private:
  struct OpenSpan {
    TraceId trace_id;
    SpanId span_id;
    std::optional<SpanId> parent_span_id;
    std::int64_t thread_id;
    std::string thread_name;
    std::vector<SpanEventData> events;
  };

  const std::function<void(SpanData&&)> on_end_;
  std::mutex mutex_;  // guards open_
  std::unordered_map<std::uint64_t, OpenSpan> open_;  // by SpanRecord::id()
};

// Appends `fields` as attributes; absent values are left out.
void append_attributes(std::vector<Attribute>& out, std::span<const trace::Field> fields);

}  // namespace kova::telemetry
