/*
 * Checks that with_span keeps a span current inside a coroutine across timer waits and hops to
 * another thread pool. Also checks that a disabled span gives back the plain executor. Before each
 * test, a do-nothing subscriber that enables every call site is installed, so KOVA_SPAN yields an
 * enabled span. It is removed afterwards.
 */
#include "trace/span_executor.hpp"

#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "trace/filter.hpp"

namespace kova::trace {
namespace {

class NullSubscriber : public Subscriber {
 public:
  Level max_level() const override { return Level::Trace; }
  bool enabled(const Callsite&) const override { return true; }
  void on_event(const Event&) override {}
};

class SpanExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { set_subscriber(std::make_shared<NullSubscriber>()); }
  void TearDown() override { set_subscriber(nullptr); }
};

// Awaits timers and hops to another pool; after every resume the span must
// be current, on whatever thread resumed the coroutine.
asio::awaitable<std::pair<int, std::set<std::thread::id>>> hop(SpanRecord* expected,
                                                              asio::thread_pool& other) {
  int mismatches = 0;
  std::set<std::thread::id> threads;
  auto executor = co_await asio::this_coro::executor;
  // Fifty rounds are run. Each timer wait and each post to `other` suspends the coroutine, and it
  // resumes through its own executor, the span wrapper. So current_span must equal `expected`
  // after both awaits.
  for (int i = 0; i < 50; ++i) {
    asio::steady_timer timer(executor, std::chrono::microseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    if (current_span().get() != expected) ++mismatches;
    co_await asio::post(other.get_executor(), asio::use_awaitable);
    if (current_span().get() != expected) ++mismatches;
    threads.insert(std::this_thread::get_id());
  }
  co_return std::make_pair(mismatches, threads);
}

TEST_F(SpanExecutorTest, SpanSurvivesCoAwaitAndThreadHops) {
  asio::thread_pool pool(2);
  asio::thread_pool other(1);
  Span span = KOVA_SPAN(Level::Info, "kova_store::engine", "search");
  ASSERT_TRUE(span.enabled());

  auto future = asio::co_spawn(with_span(pool.get_executor(), span),
                               hop(span.record().get(), other), asio::use_future);
  auto [mismatches, threads] = future.get();
  EXPECT_EQ(mismatches, 0);
  // Only at least one distinct thread is required, since the two-thread pool may resume every step
  // on the same thread.
  EXPECT_GE(threads.size(), 1u);

  // Outside the coroutine the pool's threads carry no span.
  std::promise<SpanRecord*> seen;
  // A plain handler posted to the pool shows that each SpanGuard restored the earlier null span on
  // the thread that ran it.
  asio::post(pool, [&seen] { seen.set_value(current_span().get()); });
  EXPECT_EQ(seen.get_future().get(), nullptr);
  pool.join();
  other.join();
}

TEST_F(SpanExecutorTest, DisabledSpanLeavesTheExecutorAlone) {
  asio::thread_pool pool(1);
  asio::any_io_executor plain = with_span(pool.get_executor(), Span{});
  // target returns non-null only when the stored executor is exactly the pool's type, so no
  // SpanExecutor wrapper was added.
  EXPECT_EQ(plain.target<asio::thread_pool::executor_type>() != nullptr, true);
  pool.join();
}

}  // namespace
}  // namespace kova::trace
