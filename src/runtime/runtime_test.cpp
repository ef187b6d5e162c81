/*
 * Tests Runtime and the join helpers: block_on runs its coroutine on the worker threads, join runs
 * both branches to completion, nested join_all holds up across workers, and cancellation reaches a
 * suspended wait. It also covers an interruptible wait that gives up, teardown with work still
 * pending, the shared runtime and process_id across a fork. Most tests build a small runtime of
 * their own and drive coroutines from the test thread.
 */
#include "runtime/runtime.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "runtime/join.hpp"

namespace kova::runtime {
namespace {

// Finishes after `ms` on a timer and counts itself in `finished`, so a test can tell that a branch
// ran to its end.
asio::awaitable<Result<int>> after(int ms, Result<int> value, std::atomic<int>* finished) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  ++*finished;
  co_return value;
}

TEST(RuntimeTest, BlockOnRunsOnTheWorkers) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.thread_count(), 2u);
  EXPECT_FALSE(runtime.in_worker_thread());
  // Coroutine lambdas take what they use as parameters: captures would die
  // with the temporary lambda object.
  bool on_worker = runtime.block_on(
      [](Runtime* r) -> asio::awaitable<bool> { co_return r->in_worker_thread(); }(&runtime));
  EXPECT_TRUE(on_worker);
}

TEST(RuntimeTest, JoinRunsBothBranchesToCompletionEvenWhenOneFails) {
  Runtime runtime(2);
  std::atomic<int> finished{0};
  // The failing branch ends after 1 ms and the other after 30 ms; a count of 2 shows the failure
  // did not cancel the slower branch.
  auto [a, b] = runtime.block_on(join(after(1, fail(ErrorKind::Llm, "first failed"), &finished),
                                      after(30, 42, &finished)));
  EXPECT_EQ(finished.load(), 2);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "LLM error: first failed");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 42);
}

// Each level joins three children, so depth 3 ends in 3^3 = 27 leaves, and each leaf counts once.
asio::awaitable<void> nested_joins(int depth, std::atomic<int>* finished) {
  if (depth == 0) {
    (void)co_await after(0, 0, finished);
    co_return;
  }
  // Capturing by reference holds because this frame, which owns depth and finished, lives until
  // join_all completes.
  co_await join_all([&](std::size_t) { return nested_joins(depth - 1, finished); }, 0, 3);
}

// Branches finishing on several workers at once must not race the join that
// waits for them (ThreadSanitizer reports it if they do).
TEST(RuntimeTest, NestedJoinsOnSeveralWorkers) {
  Runtime runtime(4);
  std::atomic<int> finished{0};
  for (int round = 0; round < 20; ++round) runtime.block_on(nested_joins(3, &finished));
  // 20 rounds of 27 leaves each.
  EXPECT_EQ(finished.load(), 20 * 27);
}

TEST(RuntimeTest, CancellationReachesTheNextSuspensionPoint) {
  Runtime runtime(2);
  std::atomic<int> steps{0};
  asio::cancellation_signal signal;
  // The signal is emitted on the coroutine's strand: a cancellation state
  // may not be touched from two threads at once.
  auto strand = asio::make_strand(runtime.executor());
  auto future = asio::co_spawn(
      strand,
      [](std::atomic<int>* count) -> asio::awaitable<void> {
        ++*count;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        ++*count;  // never reached
      }(&steps),
      asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  while (steps.load() == 0) std::this_thread::yield();
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  // The aborted timer wait surfaces through the future as a system_error.
  EXPECT_THROW(future.get(), std::system_error);
  EXPECT_EQ(steps.load(), 1);
}

TEST(RuntimeTest, AnInterruptedWaitCancelsTheOperation) {
  Runtime runtime(2);
  auto wait_an_hour = []() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  int asked = 0;
  auto started = std::chrono::steady_clock::now();
  auto interrupted = runtime.block_on_interruptible(wait_an_hour(), std::chrono::milliseconds(10),
                                                    std::chrono::seconds(30), [&asked] { return ++asked == 3; });
  EXPECT_FALSE(interrupted.has_value());
  EXPECT_EQ(asked, 3);
  // The timer was cancelled, well before the grace period ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  auto quick = []() -> asio::awaitable<int> { co_return 7; };
  // Interruptions are looked for only while the operation is unfinished.
  EXPECT_EQ(runtime.block_on_interruptible(quick(), std::chrono::seconds(5), std::chrono::seconds(1),
                                           [] { return true; }),
            7);
}

TEST(RuntimeTest, DestroyingARuntimeWithPendingWorkDoesNotHang) {
  auto runtime = std::make_unique<Runtime>(2);
  // The hour-long timer keeps the context from running out of work, so the destructor reaches its
  // two-second deadline and stops the workers.
  asio::co_spawn(runtime->executor(),
                 []() -> asio::awaitable<void> {
                   asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
                   co_await timer.async_wait(asio::use_awaitable);
                 }(),
                 asio::detached);
  runtime.reset();
  SUCCEED();
}

TEST(RuntimeTest, SharedRuntimeIsOne) {
  EXPECT_EQ(&Runtime::shared(), &Runtime::shared());
  EXPECT_GE(Runtime::shared().thread_count(), 1u);
}

TEST(RuntimeTest, ProcessIdFollowsAFork) {
  EXPECT_EQ(process_id(), ::getpid());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status whether process_id followed the fork; the fork
  // handler refreshed the cached id.
  if (child == 0) _exit(process_id() == ::getpid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's cached id is unchanged by the child's refresh.
  EXPECT_EQ(process_id(), ::getpid());
}

}  // namespace
}  // namespace kova::runtime
