/*
 * A bounded, mutex-guarded record queue: producers add with push, and one reader drains it whole
 * with take. close ends the reader's wait, and every push refused by a full or closed queue is
 * counted for take_dropped. LogQueueLayer turns each event its filter lets through into a
 * LogRecord and pushes it.
 */
#include "telemetry/log_queue.hpp"

#include "trace/console.hpp"

namespace kova::telemetry {

void LogQueue::push(LogRecord&& record) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || records_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    records_.push_back(std::move(record));
  }
  // Notifying after the lock is released lets the woken reader take the mutex at once.
  ready_.notify_one();
}

std::vector<LogRecord> LogQueue::take() {
  std::unique_lock lock(mutex_);
  // Returns once records exist or the queue is closed. Records still queued at close are handed
  // out first, and only the next call returns empty.
  ready_.wait(lock, [this] { return closed_ || !records_.empty(); });
  std::vector<LogRecord> out(std::make_move_iterator(records_.begin()), std::make_move_iterator(records_.end()));
  records_.clear();
  return out;
}

void LogQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t LogQueue::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

void LogQueueLayer::on_event(const trace::Event& event) {
  if (!filter_.enabled(event.callsite.level, event.callsite.target)) return;
  LogRecord record{event.callsite.level, std::string(event.callsite.target), std::string(event.callsite.name),
                   {}, event.time, {}};
  record.fields.reserve(event.fields.size());
  for (const trace::Field& field : event.fields) {
    if (!std::holds_alternative<std::monostate>(field.value)) record.fields.emplace_back(field.name, field.value);
  }
  trace::append_span_context(record.spans, event.parent, false);
  if (!record.spans.empty()) record.spans.pop_back();  // the trailing ':'
  queue_.push(std::move(record));
}

}  // namespace kova::telemetry
