// The asynchronous runtime: a pool of threads running one Asio I/O context,
// on which every engine operation runs as a coroutine.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace kova::runtime {

// This process's id without a system call (hot paths ask it to tell a
// forked child from its parent); a forked child sees its own.
pid_t process_id();

// Owns `threads` worker threads. Non-copyable. Destruction lets outstanding
// work finish for up to two seconds, then stops the workers and joins them
// (work still queued is dropped, its coroutines destroyed without resuming).
class Runtime {
 public:
  // 0 means one thread per core.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return threads_.size(); }

  // True on one of this runtime's worker threads.
  bool in_worker_thread() const;

  // Runs `operation` on the workers and waits for it on the calling thread,
  // which must not be one of the workers. An exception escaping the
  // operation is rethrown here. The operation runs on a strand of its own,
  // which runtime::join needs.
  template <class T>
  T block_on(asio::awaitable<T> operation) {
    // The completion is delivered on this runtime's threads. (asio::use_future
    // may hand it to Asio's process-wide system thread pool, which a forked
    // child inherits without its threads, so the wait would never end.)
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(asio::make_strand(context_), std::move(operation), fulfil(promise));
    return future.get();
  }

  // Like block_on, but every `slice` of waiting asks `interrupted`; once it
  // answers true the operation is cancelled at its next suspension point
  // and nullopt is returned when it has ended, or after `grace` at most (a
  // model request in flight may hold it up: it then ends on its own). As in
  // block_on, the operation runs on a strand of its own, which also keeps
  // the cancellation from racing its steps.
  template <class T, class Interrupted>
  std::optional<T> block_on_interruptible(asio::awaitable<T> operation, std::chrono::milliseconds slice,
                                          std::chrono::milliseconds grace, Interrupted interrupted) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto strand = asio::make_strand(context_);
    asio::co_spawn(strand, std::move(operation), asio::bind_cancellation_slot(signal->slot(), fulfil(promise, signal)));
    while (future.wait_for(slice) != std::future_status::ready) {
      if (!interrupted()) continue;
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
      future.wait_for(grace);
      return std::nullopt;
    }
    return future.get();
  }

  // The process-wide runtime of the asyncio engine, created on first use
  // (and again in a forked child) with one thread per core and never
  // destroyed (it must outlive every operation still running when the
  // interpreter exits).
  static Runtime& shared();

 private:
  // The completion handler that hands the operation's outcome to `promise`,
  // keeping `keep` alive until then.
  template <class T, class... Keep>
  static auto fulfil(std::shared_ptr<std::promise<T>> promise, Keep... keep) {
    return [promise = std::move(promise), ... keep = std::move(keep)](std::exception_ptr error, auto... value) {
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value(std::move(value)...);
      }
    };
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kova::runtime
