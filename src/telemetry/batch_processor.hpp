// Queues finished spans and exports them in batches on a thread of its own,
// so that the thread that ended a span never waits for the collector.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "core/error.hpp"
#include "telemetry/span_data.hpp"

namespace kova::telemetry {

// Sends batches of spans somewhere. Called from the processor's thread only.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `spans`, giving up at `deadline`.
  virtual Result<void> export_spans(std::span<const SpanData> spans,
                                    std::chrono::steady_clock::time_point deadline) = 0;
  // Ends the export in flight, if any, and makes later ones fail at once.
  // Called from another thread.
  virtual void cancel() = 0;
};

struct BatchOptions {
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

// The defaults above, changed by OTEL_BSP_MAX_QUEUE_SIZE,
// OTEL_BSP_MAX_EXPORT_BATCH_SIZE, OTEL_BSP_SCHEDULE_DELAY and
// OTEL_BSP_EXPORT_TIMEOUT (milliseconds) where they hold a positive integer.
BatchOptions batch_options_from_env();

class BatchProcessor {
 public:
  BatchProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options);
  ~BatchProcessor();  // shuts down if still running
  BatchProcessor(const BatchProcessor&) = delete;
  BatchProcessor& operator=(const BatchProcessor&) = delete;

  // Starts the export thread. Spans ended before are kept for it.
  void start();

  // Queues `span` without blocking. A full queue drops it (counted), and so
  // does a processor that has shut down. Thread-safe.
  void on_end(SpanData&& span);

  // Exports everything queued, waits at most `timeout` for it, then stops
  // the thread; what could not be sent by then is dropped. A second call
  // fails. Thread-safe.
  Result<void> shutdown(std::chrono::milliseconds timeout);

  std::size_t dropped() const;

 private:
  void run();
  void export_until_stopped();

  const std::unique_ptr<SpanExporter> exporter_;
  const BatchOptions options_;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;      // the export thread waits on it
  std::condition_variable finished_;  // shutdown waits on it for the thread's end
  std::deque<SpanData> queue_;
  std::size_t dropped_ = 0;
  bool stopping_ = false;
  bool shut_down_ = false;
  bool done_ = false;  // the export thread has returned
  std::chrono::steady_clock::time_point stop_deadline_{};
};

}  // namespace kova::telemetry
