// Events kept as records for a host that delivers them itself (the Python
// module hands them to the `logging` package): the threads that emit events
// only queue them, and the host's own thread takes them out, so an event
// never waits for the host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "trace/filter.hpp"
#include "trace/trace.hpp"

namespace kova::telemetry {

struct LogRecord {
  trace::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, trace::FieldValue>> fields;  // absent values left out
  std::chrono::system_clock::time_point time;
  std::string spans;  // the open spans, outermost first: "add{user_id=\"u\"}:search{}"
};

class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity) : capacity_(capacity) {}
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues `record` without blocking; a full or closed queue drops it.
  void push(LogRecord&& record);

  // Waits until records are queued or the queue is closed, and takes them
  // all. An empty result means closed and drained.
  std::vector<LogRecord> take();

  // Wakes every waiter; later pushes are dropped.
  void close();

  // Records dropped so far, and forgets the count.
  std::size_t take_dropped();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_;
  std::deque<LogRecord> records_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

// The console layer for such a host: events that pass `filter` become records.
class LogQueueLayer : public trace::Subscriber {
 public:
  LogQueueLayer(trace::Filter filter, LogQueue& queue) : filter_(std::move(filter)), queue_(queue) {}

  trace::Level max_level() const override { return filter_.max_level(); }
  bool enabled(const trace::Callsite& callsite) const override {
    return filter_.enabled(callsite.level, callsite.target);
  }
  void on_event(const trace::Event& event) override;

 private:
  const trace::Filter filter_;
  LogQueue& queue_;
};

}  // namespace kova::telemetry
