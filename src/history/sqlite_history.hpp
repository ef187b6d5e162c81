// The audit trail: one row per memory change in the SQLite table
// memory_history, read back per memory, oldest first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/records.hpp"
#include "core/uuid.hpp"

#include "sqlite/worker.hpp"

namespace kova::history {

// Shared by all concurrent engine calls. Every statement runs on one worker
// thread that owns the connection, one job at a time in arrival order;
// callers suspend without blocking a runtime thread. Dropping the last
// holder ends the worker: jobs still queued fail with "ConnectionClosed".
// Every failure is a Sqlite error.
class SqliteHistory {
 public:
  // Opens `db_path` (":memory:" for a private in-memory database; URI names
  // allowed; the directory must exist), starts the worker and creates the
  // table and index if missing.
  static asio::awaitable<Result<std::shared_ptr<SqliteHistory>>> open(std::string db_path);
  // The same on a connection that a durable store of the engine already
  // owns, so that a change there and its row can commit together.
  static asio::awaitable<Result<std::shared_ptr<SqliteHistory>>> open(std::shared_ptr<sqlite::Worker> worker);

  ~SqliteHistory();
  SqliteHistory(const SqliteHistory&) = delete;
  SqliteHistory& operator=(const SqliteHistory&) = delete;

  // Appends one row and returns it as stored, with SQLite's created_at.
  asio::awaitable<Result<MemoryEvent>> add_event(Uuid memory_id, std::optional<std::string> old_value,
                                                 std::optional<std::string> new_value, MemoryAction action);

  // Deletes the row `event_id` (a row add_event returned): takes back the
  // record of a change that could not be made after all.
  asio::awaitable<Result<void>> remove_event(Uuid event_id);

  // Every row of `memory_id`, oldest first; rows of the same second keep the
  // order in which they were written.
  asio::awaitable<Result<std::vector<MemoryEvent>>> get_history(Uuid memory_id);

  // Deletes every row; the table stays.
  asio::awaitable<Result<void>> reset();

  // The connection rows are written on.
  const std::shared_ptr<sqlite::Worker>& worker() const { return worker_; }

  // What add_event() and reset() write, for a store on the same connection
  // to run inside its own transaction.
  static sqlite::Write event_write(Uuid memory_id, std::optional<std::string> old_value,
                                   std::optional<std::string> new_value, MemoryAction action);
  static sqlite::Write reset_write();

 private:
  explicit SqliteHistory(std::shared_ptr<sqlite::Worker> worker);

  std::shared_ptr<sqlite::Worker> worker_;
};

}  // namespace kova::history
