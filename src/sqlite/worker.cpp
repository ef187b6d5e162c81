#include "sqlite/worker.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kova::sqlite {

std::shared_ptr<Worker> Worker::start(std::string db_path) {
  return launch(std::shared_ptr<Worker>(new Worker(std::move(db_path), false)));
}

std::shared_ptr<Worker> Worker::start_owned(std::string db_path) {
  return launch(std::shared_ptr<Worker>(new Worker(std::move(db_path), true)));
}

std::shared_ptr<Worker> Worker::launch(std::shared_ptr<Worker> worker) {
  // The thread keeps the worker alive until it has drained the queue, so
  // dropping the store never waits for it.
  std::thread thread([worker] { worker->loop(); });
  worker->thread_id_ = thread.get_id();
  thread.detach();
  // Owners share one handle; the last one to let go closes the worker. An
  // owned file is released before that returns, so that it can be opened
  // again at once (unless the last owner is a job on the worker itself).
  struct Handle {
    std::shared_ptr<Worker> worker;
    ~Handle() {
      worker->close();
      if (!worker->owned_ || std::this_thread::get_id() == worker->thread_id_) return;
      std::unique_lock lock(worker->mutex_);
      worker->wake_.wait(lock, [&] { return worker->finished_; });
    }
  };
  auto handle = std::make_shared<Handle>(worker);
  return std::shared_ptr<Worker>(handle, worker.get());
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
  wake_.notify_all();
}

sqlite3* Worker::open() {
  if (owned_) {
    // flock, unlike SQLite's own fcntl locks, also conflicts between two
    // descriptors of one process, so a second engine here is refused too.
    lock_fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd_ < 0) {
      open_error_ = path_ + ": " + std::strerror(errno);
      return nullptr;
    }
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      open_error_ = path_ + " is already open in another engine (in this process or another)";
      return nullptr;
    }
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    open_error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  // Loading an owned file reads all of it: map it rather than copy it page
  // by page (SQLite caps the size at its compiled-in maximum).
  if (owned_) sqlite3_exec(db, "PRAGMA mmap_size = 1099511627776", nullptr, nullptr, nullptr);
  return db;
}

void Worker::loop() {
  sqlite3* db = open();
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
  if (lock_fd_ >= 0) ::close(lock_fd_);
  std::lock_guard lock(mutex_);
  finished_ = true;
  wake_.notify_all();
}

}  // namespace kova::sqlite
