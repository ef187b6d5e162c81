#include "history/worker.hpp"

#include <sqlite3.h>

namespace kova::history::internal {

std::shared_ptr<Worker> Worker::start(std::string db_path) {
  std::shared_ptr<Worker> worker(new Worker());
  // The thread keeps the worker alive until it has drained the queue, so
  // dropping the store never waits for it.
  std::thread([worker, db_path = std::move(db_path)]() mutable { worker->loop(std::move(db_path)); }).detach();
  return worker;
}

Worker::~Worker() = default;

void Worker::push(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  job(nullptr, true);
}

void Worker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_one();
}

void Worker::loop(std::string db_path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    open_error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    db = nullptr;
  } else {
    sqlite3_busy_timeout(db, 5000);
  }

  for (;;) {
    Job job;
    bool closed = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      closed = closed_;
    }
    if (job) {
      // Once closed, queued jobs get their error instead of running.
      job(db, closed);
      continue;
    }
    if (closed) break;
  }
  sqlite3_close(db);
}

}  // namespace kova::history::internal
