/*
 * Implements the span batcher: on_end appends finished spans to a bounded queue under one mutex,
 * and the thread started by start() takes them off in batches and hands each batch to the exporter
 * with the lock released. The thread wakes when a batch fills, when the schedule delay passes, or
 * when shutdown sets stopping_. After that it keeps draining until the queue is empty or the stop
 * deadline passes. shutdown waits on finished_ and, if the deadline comes first, cancels the
 * exporter so the export in flight ends and the thread can be joined.
 */
#include "telemetry/batch_processor.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "trace/trace.hpp"

namespace kova::telemetry {
namespace {

constexpr std::string_view kTarget = "kova_telemetry";

// Reads a variable as a positive decimal integer. Unset, empty, signed, partly numeric,
// overflowing or zero values give nullopt. Example: "250" gives 250, while "-3" and "12ms" give
// nothing.
std::optional<std::uint64_t> positive_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

BatchOptions batch_options_from_env() {
  BatchOptions options;
  if (auto v = positive_env("OTEL_BSP_MAX_QUEUE_SIZE")) options.max_queue_size = *v;
  if (auto v = positive_env("OTEL_BSP_MAX_EXPORT_BATCH_SIZE")) options.max_export_batch_size = *v;
  if (auto v = positive_env("OTEL_BSP_SCHEDULE_DELAY")) options.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = positive_env("OTEL_BSP_EXPORT_TIMEOUT")) options.export_timeout = std::chrono::milliseconds(*v);
  // A batch larger than the queue could never fill.
  if (options.max_export_batch_size > options.max_queue_size) options.max_export_batch_size = options.max_queue_size;
  return options;
}

BatchProcessor::BatchProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options) {}

BatchProcessor::~BatchProcessor() {
  if (thread_.joinable()) (void)shutdown(options_.export_timeout);
}

void BatchProcessor::start() { thread_ = std::thread([this] { run(); }); }

void BatchProcessor::on_end(SpanData&& span) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= options_.max_queue_size) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    // Only the push that brings the queue to exactly one batch wakes the thread; smaller queues
    // wait for the schedule delay.
    wake = queue_.size() == options_.max_export_batch_size;
  }
  if (wake) wake_.notify_one();
}

std::size_t BatchProcessor::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

Result<void> BatchProcessor::shutdown(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return fail(ErrorKind::Other, "the span processor is already shut down");
    shut_down_ = true;
    stopping_ = true;
    stop_deadline_ = std::chrono::steady_clock::now() + timeout;
  }
  wake_.notify_one();
  // Without start() there is no thread to wait for, so the call returns at once.
  if (!thread_.joinable()) return {};
  {
    // An export in flight may be waiting on a collector that never answers:
    // past the deadline it is cut short.
    std::unique_lock lock(mutex_);
    if (!finished_.wait_until(lock, stop_deadline_, [this] { return done_; })) {
      // The lock is released first, so the export thread can take it again once the cancelled
      // export returns.
      lock.unlock();
      exporter_->cancel();
    }
  }
  thread_.join();
  return {};
}

void BatchProcessor::run() {
  export_until_stopped();
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  finished_.notify_all();
}

void BatchProcessor::export_until_stopped() {
  std::vector<SpanData> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, options_.schedule_delay, [this] {
      return stopping_ || queue_.size() >= options_.max_export_batch_size;
    });
    if (queue_.empty()) {
      if (stopping_) return;
      continue;
    }
    auto deadline = std::chrono::steady_clock::now() + options_.export_timeout;
    if (stopping_) {
      if (std::chrono::steady_clock::now() >= stop_deadline_) {
        dropped_ += queue_.size();
        queue_.clear();
        return;
      }
      // During shutdown a batch gets whichever deadline is sooner: its own export timeout or the
      // stop deadline.
      deadline = std::min(deadline, stop_deadline_);
    }
    // Example: 1200 spans queued at shutdown, with batches of 512, go out as 512, 512 and 176.
    std::size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    batch.clear();
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Unlocked during the export, so on_end keeps queueing while the collector is slow.
    lock.unlock();
    auto sent = exporter_->export_spans(batch, deadline);
    if (!sent) {
      // Outside any span, so this event never feeds back into the export.
      KOVA_WARN(kTarget, "failed to export spans", {"error", sent.error().display()},
                {"spans", batch.size()});
    }
    lock.lock();
  }
}

}  // namespace kova::telemetry
