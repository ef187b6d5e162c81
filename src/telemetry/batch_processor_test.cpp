/*
 * Tests BatchProcessor against FakeExporter, which records each batch by span names or, when stall
 * is set, holds every export until cancel() or its deadline. Shared is owned jointly by the test
 * and the exporter inside the processor, so the test can read what was exported and how often
 * cancel was called. Its mutex guards the vectors and counters, while stall is an atomic read
 * without it. The tests check that a full batch goes out without waiting for the delay and that
 * shutdown sends the rest and refuses a second call. They also check that a stalled collector
 * costs on_end neither time nor memory, and how the environment variables are parsed.
 */
#include "telemetry/batch_processor.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace kova::telemetry {
namespace {

// Records batches; can be told to hold every export until its deadline.
class FakeExporter : public SpanExporter {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::vector<std::string>> batches;
    std::atomic<bool> stall{false};
    std::condition_variable cancelled;
    int cancels = 0;
    int stalled_exports = 0;
  };
  explicit FakeExporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void cancel() override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->cancels;
    shared_->cancelled.notify_all();
  }

  Result<void> export_spans(std::span<const SpanData> spans,
                            std::chrono::steady_clock::time_point deadline) override {
    if (shared_->stall) {
      std::unique_lock lock(shared_->mutex);
      ++shared_->stalled_exports;
      // The predicate lets a cancel made before this wait end it at once; the error returned is
      // only logged by the processor, which then moves on.
      if (shared_->cancelled.wait_until(lock, deadline, [this] { return shared_->cancels > 0; })) {
        return fail(ErrorKind::Other, "cancelled");
      }
      return fail(ErrorKind::Other, "deadline exceeded");
    }
    std::vector<std::string> names;
    for (const SpanData& span : spans) names.push_back(span.name);
    std::lock_guard lock(shared_->mutex);
    shared_->batches.push_back(std::move(names));
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

SpanData named(std::string name) {
  SpanData span;
  span.name = std::move(name);
  return span;
}

BatchOptions small(std::size_t queue, std::size_t batch) {
  BatchOptions options;
  options.max_queue_size = queue;
  options.max_export_batch_size = batch;
  options.schedule_delay = std::chrono::hours(1);  // only full batches and shutdown export
  return options;
}

TEST(BatchProcessorTest, FullBatchesGoAtOnceAndShutdownSendsTheRest) {
  auto shared = std::make_shared<FakeExporter::Shared>();
  BatchProcessor processor(std::make_unique<FakeExporter>(shared), small(100, 2));
  processor.start();
  for (const char* name : {"a", "b", "c"}) processor.on_end(named(name));
  // The lock is not held while sleeping: the exporter needs it to record.
  auto exported = [&] {
    std::lock_guard lock(shared->mutex);
    return !shared->batches.empty();
  };
  // Polls for up to five seconds (500 times 10 ms) instead of sleeping a fixed time, so a slow
  // machine still passes and a fast one does not wait.
  for (int i = 0; i < 500 && !exported(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lock(shared->mutex);
    ASSERT_EQ(shared->batches.size(), 1u);  // the full batch, not waiting for the delay
    EXPECT_EQ(shared->batches[0], (std::vector<std::string>{"a", "b"}));
  }
  ASSERT_TRUE(processor.shutdown(std::chrono::seconds(5)).has_value());
  // Read without the lock: shutdown has joined the export thread, the only other writer.
  ASSERT_EQ(shared->batches.size(), 2u);
  EXPECT_EQ(shared->batches[1], (std::vector<std::string>{"c"}));

  // After shutdown stopping_ is set, so on_end drops the span and counts it.
  processor.on_end(named("late"));
  EXPECT_EQ(processor.dropped(), 1u);
  auto again = processor.shutdown(std::chrono::seconds(5));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().payload(), "the span processor is already shut down");
}

TEST(BatchProcessorTest, AStalledCollectorNeitherBlocksNorGrowsTheQueue) {
  auto shared = std::make_shared<FakeExporter::Shared>();
  shared->stall = true;
  BatchOptions options = small(4, 2);
  options.export_timeout = std::chrono::seconds(30);
  BatchProcessor processor(std::make_unique<FakeExporter>(shared), options);
  processor.start();
  auto started = std::chrono::steady_clock::now();
  // With queue 4 and batch 2, the thread takes two spans into the stalled export, four more fill
  // the queue, and on_end drops the rest without waiting; hence at least 994 dropped.
  for (int i = 0; i < 1000; ++i) processor.on_end(named("s"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_GE(processor.dropped(), 1000u - 4u - 2u);  // at most a queue and a batch in flight kept

  // Shutdown waits about as long as it was given, though the export in
  // flight would take 30 seconds: it is cancelled.
  auto stalled = [&] {
    std::lock_guard lock(shared->mutex);
    return shared->stalled_exports > 0;
  };
  // Shutdown is timed only once an export is stalled, so the measured wait is one that needs
  // cancelling.
  for (int i = 0; i < 1000 && !stalled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  started = std::chrono::steady_clock::now();
  // The 300 ms pass with the export still stalled, so shutdown calls cancel; the thread then finds
  // the stop deadline past, drops the queued spans and returns.
  ASSERT_TRUE(processor.shutdown(std::chrono::milliseconds(300)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(shared->cancels, 1);
}

TEST(BatchProcessorTest, OptionsComeFromTheStandardVariables) {
  setenv("OTEL_BSP_MAX_QUEUE_SIZE", "10", 1);
  setenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "64", 1);
  setenv("OTEL_BSP_SCHEDULE_DELAY", "250", 1);
  setenv("OTEL_BSP_EXPORT_TIMEOUT", "-3", 1);
  BatchOptions options = batch_options_from_env();
  // The variables are cleared before any check, so other tests in the process read the defaults.
  unsetenv("OTEL_BSP_MAX_QUEUE_SIZE");
  unsetenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE");
  unsetenv("OTEL_BSP_SCHEDULE_DELAY");
  unsetenv("OTEL_BSP_EXPORT_TIMEOUT");
  EXPECT_EQ(options.max_queue_size, 10u);
  EXPECT_EQ(options.max_export_batch_size, 10u);  // never larger than the queue
  EXPECT_EQ(options.schedule_delay, std::chrono::milliseconds(250));
  EXPECT_EQ(options.export_timeout, std::chrono::milliseconds(30000));  // a bad value keeps the default
}

}  // namespace
}  // namespace kova::telemetry
