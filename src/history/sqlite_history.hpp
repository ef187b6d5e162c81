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

  // A row to append.
  struct NewEvent {
    Uuid memory_id;
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
    MemoryAction action;
  };
  // What add_events() stored, in order, and the failure that stopped it
  // before the end, if one did.
  struct Appended {
    std::vector<MemoryEvent> events;
    std::optional<KovaError> error;
  };
  // Appends the rows in order, each as add_event() would, in one job (one
  // trip to the connection's thread for a whole batch).
  asio::awaitable<Appended> add_events(std::vector<NewEvent> rows);

  // Deletes the rows `event_ids` (rows add_event returned): takes back the
  // record of changes that could not be made after all.
  asio::awaitable<Result<void>> remove_events(std::vector<Uuid> event_ids);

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
