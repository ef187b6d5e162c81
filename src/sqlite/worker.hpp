// A thread that owns one SQLite connection and runs jobs from an unbounded
// queue, one at a time, in arrival order. The history and the durable
// embedded stores all reach their files through one.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.hpp"

struct sqlite3;

namespace kova::sqlite {

// A job runs with the connection (null when opening failed) and whether the
// worker is gone (it must then report "ConnectionClosed").
using Job = std::function<void(sqlite3* db, bool closed)>;

// Statements that must commit in the same transaction as another store's
// change; run on the worker thread inside that transaction.
using Write = std::function<Result<void>(sqlite3* db)>;

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  // Starts the thread, which opens `db_path` before running any job. An
  // open failure is kept and reported by every job as SQLite's message.
  // The returned pointer and its copies are the owners: when the last one
  // is dropped the worker closes.
  static std::shared_ptr<Worker> start(std::string db_path);

  // The same for a file that one engine owns alone: the file is locked
  // (flock) for the connection's lifetime, so a second engine in this
  // process or another fails to open it. Dropping the last owner waits for
  // the file to be released.
  static std::shared_ptr<Worker> start_owned(std::string db_path);

  ~Worker();

  // The path given to start().
  const std::string& path() const { return path_; }

  // Queues `job`; runs it at once as closed when the worker is closed.
  void push(Job job);


  // Runs `work` on the worker and resumes the caller on its own executor
  // with the result.
  template <class T>
  asio::awaitable<Result<T>> run(std::function<Result<T>(sqlite3*)> work) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<T>)>(
        [self = shared_from_this()](auto handler, std::function<Result<T>(sqlite3*)> work) {
          auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          self->push([self, work = std::move(work), shared, guard](sqlite3* db, bool closed) mutable {
            Result<T> outcome = closed ? fail(ErrorKind::Sqlite, "ConnectionClosed")
                                : db   ? work(db)
                                       : fail(ErrorKind::Sqlite, self->open_error_);
            // Drop what the work holds before the caller resumes: it may hold
            // a store, whose last owner must not end up being this thread.
            work = nullptr;
            asio::post(guard.get_executor(), [shared, outcome = std::move(outcome)]() mutable {
              (*shared)(std::move(outcome));
            });
            guard.reset();
          });
        },
        asio::use_awaitable, std::move(work));
  }

 private:
  // Stops taking jobs. Jobs still queued run as closed; the thread then
  // closes the connection and ends on its own.
  void close();

  Worker(std::string path, bool owned) : path_(std::move(path)), owned_(owned) {}
  static std::shared_ptr<Worker> launch(std::shared_ptr<Worker> worker);
  sqlite3* open();
  void loop();

  const std::string path_;
  const bool owned_;
  std::thread::id thread_id_;  // constant once launched
  std::mutex mutex_;           // guards queue_, closed_ and finished_
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool closed_ = false;
  bool finished_ = false;  // the connection is closed and the file released
  std::string open_error_;  // why opening failed; worker thread only
  int lock_fd_ = -1;        // the owned file's lock; worker thread only
};

}  // namespace kova::sqlite
