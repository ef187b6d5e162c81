/*
 * Turns trace spans and events into SpanData for OTLP export. on_span_open stores ids and thread
 * details for each span in the mutex-guarded open_ map, and on_event attaches events to the open
 * span they occur in. on_span_close removes the entry, adds timing, code and thread attributes,
 * and passes the finished SpanData to on_end_. A child takes its parent's trace id when the parent
 * is in open_; otherwise it starts a new trace.
 */
#include "telemetry/otlp_layer.hpp"

#include <pthread.h>

#include <atomic>
#include <limits>
#include <random>

namespace kova::telemetry {
namespace {

constexpr std::size_t kMaxEventsPerSpan = 128;

std::uint64_t unix_nanos(std::chrono::system_clock::time_point time) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// Identifiers are random, as the trace context wants, and never all zero.
template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  // Each thread has one engine, seeded once from random_device, so making an id needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::array<std::uint8_t, N> id{};
  do {
    // Each 64-bit draw fills up to eight bytes, low byte first: an 8-byte span id takes one draw,
    // a 16-byte trace id two.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = engine();
      for (std::size_t b = 0; b < 8 && i + b < N; ++b) id[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  } while (id == std::array<std::uint8_t, N>{});
  return id;
}

// A small number per thread, in the order threads first open a span.
std::int64_t this_thread_number() {
  static std::atomic<std::int64_t> next{1};
  // The number is assigned on the thread's first call. Relaxed ordering is enough because only
  // distinct values are needed.
  thread_local std::int64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// Read once per thread (threads are named as they start): the system call
// would otherwise cost every span.
const std::string& this_thread_name() {
  thread_local const std::string name = [] {
    char buffer[64] = {};
    // A failed lookup gives an empty name, and on_span_close then leaves thread.name out.
    return pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0 ? std::string(buffer) : std::string();
  }();
  return name;
}

AttributeValue attribute_value(const trace::FieldValue& value) {
  struct Visitor {
    // append_attributes skips absent values before they reach this overload.
    AttributeValue operator()(std::monostate) const { return std::string(); }
    AttributeValue operator()(bool v) const { return v; }
    AttributeValue operator()(std::int64_t v) const { return v; }
    AttributeValue operator()(std::uint64_t v) const {
      // Beyond the signed range an integer would change its value; its
      // decimal text keeps it exact.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(v);
      return static_cast<std::int64_t>(v);
    }
    AttributeValue operator()(double v) const { return v; }
    AttributeValue operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

void append_attributes(std::vector<Attribute>& out, std::span<const trace::Field> fields) {
  for (const trace::Field& field : fields) {
    if (std::holds_alternative<std::monostate>(field.value)) continue;
    out.push_back({std::string(field.name), attribute_value(field.value)});
  }
}

OtlpLayer::OtlpLayer(std::function<void(SpanData&&)> on_end) : on_end_(std::move(on_end)) {}

void OtlpLayer::on_span_open(const trace::SpanRecord& span) {
  // The span id and thread details are computed before the lock is taken; the trace and parent ids
  // wait for the lookup.
  OpenSpan open{{}, random_id<8>(), std::nullopt, this_thread_number(), this_thread_name(), {}};
  std::lock_guard lock(mutex_);
  // A parent opened before this layer was installed is not in open_, so its child starts a new
  // trace as a root.
  auto parent = span.parent() != nullptr ? open_.find(span.parent()->id()) : open_.end();
  if (parent != open_.end()) {
    open.trace_id = parent->second.trace_id;
    open.parent_span_id = parent->second.span_id;
  } else {
    open.trace_id = random_id<16>();
  }
  open_.emplace(span.id(), std::move(open));
}

void OtlpLayer::on_event(const trace::Event& event) {
  if (event.parent == nullptr) return;  // only events inside a span are exported
  SpanEventData data{unix_nanos(event.time), std::string(event.callsite.name), {}};
  // Two extra slots hold the level and target attributes pushed after the fields.
  data.attributes.reserve(event.fields.size() + 2);
  append_attributes(data.attributes, event.fields);
  data.attributes.push_back({"level", std::string(trace::level_name(event.callsite.level))});
  data.attributes.push_back({"target", std::string(event.callsite.target)});
  std::lock_guard lock(mutex_);
  auto open = open_.find(event.parent->id());
  // As many events per span as the usual span limits keep; a long-lived
  // span must not grow without bound.
  if (open != open_.end() && open->second.events.size() < kMaxEventsPerSpan) {
    // Events past the 128th, or for a span not in open_, are dropped without a count.
    open->second.events.push_back(std::move(data));
  }
}

void OtlpLayer::on_span_close(const trace::SpanRecord& span) {
  OpenSpan open;
  {
    std::lock_guard lock(mutex_);
    auto found = open_.find(span.id());
    if (found == open_.end()) return;  // opened before this layer was installed
    // The entry is moved out under the lock, and the rest of the work runs without the lock.
    open = std::move(found->second);
    open_.erase(found);
  }
  const trace::Callsite& site = span.callsite();
  auto busy = span.busy();
  auto idle = span.idle();
  SpanData data;
  data.trace_id = open.trace_id;
  data.span_id = open.span_id;
  data.parent_span_id = open.parent_span_id;
  data.name = std::string(site.name);
  data.start_unix_nano = unix_nanos(span.start_time());
  // The end time is the start plus the busy and idle counts, taken as nanoseconds. A start of 1000
  // with 300 busy and 200 idle ends at 1500.
  data.end_unix_nano = data.start_unix_nano + static_cast<std::uint64_t>((busy + idle).count());
  // Seven slots cover the attributes added after the fields, counting thread.name when it is
  // present.
  data.attributes.reserve(span.fields().size() + 7);
  append_attributes(data.attributes, span.fields());
  data.attributes.push_back({"code.file.path", std::string(site.file)});
  data.attributes.push_back({"code.line.number", static_cast<std::int64_t>(site.line)});
  data.attributes.push_back({"code.module.name", std::string(site.target)});
  data.attributes.push_back({"thread.id", open.thread_id});
  if (!open.thread_name.empty()) data.attributes.push_back({"thread.name", std::move(open.thread_name)});
  data.attributes.push_back({"busy_ns", static_cast<std::int64_t>(busy.count())});
  data.attributes.push_back({"idle_ns", static_cast<std::int64_t>(idle.count())});
  data.events = std::move(open.events);
  // on_end_ runs without the mutex held.
  on_end_(std::move(data));
}

}  // namespace kova::telemetry
