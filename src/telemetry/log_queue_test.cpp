/*
 * Tests the queue and its layer. One test sends macro-emitted events through LogQueueLayer and
 * checks the single record that results; the other covers dropping, draining and close.
 */
#include "telemetry/log_queue.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kova::telemetry {
namespace {

using trace::Level;

TEST(LogQueueTest, EventsThatPassTheFilterBecomeRecordsWithTheirSpans) {
  LogQueue queue(100);
  trace::set_subscriber(std::make_shared<LogQueueLayer>(trace::Filter::parse("kova_store=info"), queue));
  {
    auto span = KOVA_SPAN(Level::Info, "kova_store::engine", "add", {"user_id", "u"});
    auto entered = span.enter();
    // The empty optional is an absent value, so only count reaches the record. The debug event and
    // the kova_vector target both fail the kova_store=info filter.
    KOVA_INFO("kova_store::engine", "stored", {"count", 2}, {"missing", std::optional<int>()});
    KOVA_DEBUG("kova_store::engine", "too verbose");
    KOVA_INFO("kova_vector", "other target");
  }
  trace::set_subscriber(nullptr);

  auto records = queue.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "kova_store::engine");
  EXPECT_EQ(records[0].message, "stored");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].first, "count");
  EXPECT_EQ(records[0].fields[0].second, trace::FieldValue(std::int64_t{2}));
  EXPECT_EQ(records[0].spans, "add{user_id=\"u\"}");
}

TEST(LogQueueTest, AFullQueueDropsAndAClosedOneWakesItsReader) {
  LogQueue queue(2);
  // With capacity 2, five pushes keep two records and count three drops.
  for (int i = 0; i < 5; ++i) queue.push(LogRecord{Level::Info, "t", "m", {}, {}, {}});
  EXPECT_EQ(queue.take_dropped(), 3u);
  EXPECT_EQ(queue.take_dropped(), 0u);
  EXPECT_EQ(queue.take().size(), 2u);

  std::thread reader([&queue] { EXPECT_TRUE(queue.take().empty()); });
  // The reader gets an empty result whether or not it is already waiting, because the queue is
  // closed and drained.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.close();
  reader.join();
  queue.push(LogRecord{Level::Info, "t", "m", {}, {}, {}});
  EXPECT_TRUE(queue.take().empty());
}

}  // namespace
}  // namespace kova::telemetry
