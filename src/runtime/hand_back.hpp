// Completing a coroutine that waits on work done elsewhere (another strand,
// another operation) back on its own executor.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/defer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace kova::runtime {

// How the outcome travels to the waiting coroutine's executor. Defer when
// the caller of the returned function has nothing left to do: the waiting
// coroutine then runs on this thread once it is free, instead of waking
// another worker. Post when several waiters are completed in a row, so that
// idle workers take them up.
enum class HandOff { Post, Defer };

// A one-shot function that completes `handler` with its argument on the
// handler's associated executor (`fallback` when it has none), holding work
// on that executor until then. The handler's cancellation slot is cleared
// before it runs, so that a handler assigned to it by the caller does not
// outlive the wait. Take the slot with asio::get_associated_cancellation_slot
// before the handler is moved in here.
template <class T, class Handler, class Executor>
std::function<void(T)> hand_back(Handler handler, const Executor& fallback, HandOff how) {
  auto work = asio::make_work_guard(asio::get_associated_executor(handler, fallback));
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared, work, slot, how](T outcome) mutable {
    auto resume = [shared, slot, outcome = std::move(outcome)]() mutable {
      if (slot.is_connected()) slot.clear();
      (*shared)(std::move(outcome));
    };
    if (how == HandOff::Defer) {
      asio::defer(work.get_executor(), std::move(resume));
    } else {
      asio::post(work.get_executor(), std::move(resume));
    }
    work.reset();
  };
}

}  // namespace kova::runtime
